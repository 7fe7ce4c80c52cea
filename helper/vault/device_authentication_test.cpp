/*
 * Runs the authenticator against small shell scripts instead of the real program and checks what
 * gets started, what is reported and when a run is stopped. The fixture writes each script into a
 * temporary directory, and the scripts leave traces there: their arguments, a process ID or a log.
 * The tests read these traces after authenticate has returned, so they see what the program did as
 * well as what the caller was told.
 */
#include "helper/vault/device_authentication.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;

// One text covers an exit code of 1, death by a signal, a program that cannot be started and a
// cancelled parent. Running out of time has a text of its own.
constexpr const char* refused = "device security-code authentication was canceled or failed";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits (bounded) for a file to appear with content.
bool waitForFile(const std::string& path) {
  // At most 1000 rounds of 10 ms, so about ten seconds. The content is checked too, because the
  // shell creates the file for a redirection before echo writes into it.
  for (int i = 0; i < 1000; ++i) {
    if (exists(path) && !readTextFile(path).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class deviceAuthenticationTest : public ::testing::Test {
 protected:
  // The path is the same on each call, so a later script replaces the earlier one.
  std::string program(const std::string& body) {
    const std::string path = dir_.path() + "/device-auth";
    writeExecutable(path, "#!/bin/sh\n" + body);
    return path;
  }
  std::string file(const char* name) const { return dir_.path() + "/" + name; }

  tempDirectory dir_;
};

TEST_F(deviceAuthenticationTest, ArgumentsPerAction) {
  struct testCase {
    std::string_view action;
    std::string args;
  };
  // The script joins its arguments with $* inside brackets, so a run without arguments still
  // leaves a visible "[]".
  const testCase cases[] = {{savedLoginAction, "[--use-login]\n"}, {saveLoginAction, "[]\n"}};
  for (const auto& c : cases) {
    deviceAuthenticator auth(program("echo \"[$*]\" > " + file("args") + "\nexit 0\n"), 10s);
    auto ok = auth.authenticate(context::background(), 42, c.action);
    EXPECT_TRUE(ok.has_value()) << c.action << ": " << (ok ? "" : ok.error().message());
    EXPECT_EQ(readTextFile(file("args")), c.args) << c.action;
  }
}

TEST_F(deviceAuthenticationTest, RefusalsAndBadRequests) {
  const std::string ran = file("ran");
  struct testCase {
    std::string body;
    uint32_t pid;
    std::string_view action;
    std::string want;
    bool runs;
  };
  const testCase cases[] = {
      {"exit 1\n", 42, savedLoginAction, refused, true},
      {"kill -9 $$\n", 42, saveLoginAction, refused, true},
      {"exit 0\n", 0, savedLoginAction, "could not identify the keyboard for device authentication", false},
      {"exit 0\n", 42, "org.zell.qiro.keyboard.other", "unsupported vault authorization action", false},
  };
  for (const auto& c : cases) {
    ::unlink(ran.c_str());
    // The touch comes before the body, so the trace exists even when the script kills itself. For
    // pid 0 and the unknown action it must be missing: the refusal comes before any start, though
    // the script would have succeeded.
    deviceAuthenticator auth(program("touch " + ran + "\n" + c.body), 10s);
    auto got = auth.authenticate(context::background(), c.pid, c.action);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
    EXPECT_EQ(exists(ran), c.runs) << c.body;
  }

  deviceAuthenticator missing(dir_.path() + "/no-such-program", 10s);
  auto got = missing.authenticate(context::background(), 42, savedLoginAction);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), refused);
}

TEST_F(deviceAuthenticationTest, DeadlineKillsTheProgram) {
  // exec turns the shell into sleep under the same process ID, so the ID in the file is that of
  // the process that has to die.
  deviceAuthenticator auth(program("echo $$ > " + file("pid") + "\nexec sleep 30\n"), 300ms);
  auto got = auth.authenticate(context::background(), 42, savedLoginAction);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "device authentication timed out");
  const pid_t pid = std::stoi(readTextFile(file("pid")));
  // Signal 0 delivers nothing and just looks the process up. ESRCH means it has also been reaped,
  // since a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(deviceAuthenticationTest, CancelKillsTheProgram) {
  deviceAuthenticator auth(program("echo $$ > " + file("pid") + "\nexec sleep 30\n"), 60s);
  const context parent = context::background().withCancel();
  // Cancelling waits for the process ID in the file, so it hits a program that is already running.
  // The 60-second deadline is too far off to be what ends the run.
  std::thread canceller([&] {
    if (waitForFile(file("pid"))) parent.cancel();
  });
  auto got = auth.authenticate(parent, 42, savedLoginAction);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), refused);
  const pid_t pid = std::stoi(readTextFile(file("pid")));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A context that has already ended runs nothing.
  ::unlink(file("pid").c_str());
  EXPECT_FALSE(auth.authenticate(parent, 42, savedLoginAction).has_value());
  EXPECT_FALSE(exists(file("pid")));
}

TEST_F(deviceAuthenticationTest, OneRunAtATime) {
  const std::string log = file("log");
  // The 0.3-second sleep gives a second run time to get in between. Overlapping runs would log
  // "start" twice in a row; which thread goes first makes no difference to the log.
  deviceAuthenticator auth(
      program("echo start >> " + log + "\nsleep 0.3\necho end >> " + log + "\n"), 10s);
  std::thread other([&] { EXPECT_TRUE(auth.authenticate(context::background(), 7, saveLoginAction)); });
  EXPECT_TRUE(auth.authenticate(context::background(), 42, savedLoginAction));
  other.join();
  EXPECT_EQ(readTextFile(log), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace qiro
