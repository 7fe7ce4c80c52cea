/*
 * Exercises the unlock handshake with hooks that record what they are asked to do, while
 * authentication mostly runs a small shell script as the device program. A typical test writes the
 * script, begins a handshake, waits for its completion and then calls shutdown before it looks at
 * the results. The fakes run on handshake threads and share their fields with the test under mu_.
 * Once shutdown has joined those threads, the test reads the fields without the lock.
 */
#include "helper/vault/vault_unlock.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/vault/device_authentication.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;

// Covers both length limits, 64 accepted against 65 and 0 refused, and bytes outside the permitted
// set, including a two-byte UTF-8 letter.
TEST(validVaultUnlockRequestTest, Cases) {
  struct testCase {
    std::string id;
    bool valid;
  };
  const testCase cases[] = {
      {"a", true},
      {"req-0123456789-abcdefghijklmnopqrstuvwxyz", true},
      {std::string(64, 'f'), true},
      {"", false},
      {std::string(65, 'f'), false},
      {"Req-1", false},
      {"req_1", false},
      {"req 1", false},
      {"req\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validVaultUnlockRequest(c.id), c.valid) << c.id;
}

struct completion {
  std::string caller;
  std::string requestId;
  std::string token;
};

// Handshakes wired to recording fakes; the device authentication is the real one around a
// script when the test gives one.
class vaultUnlockTest : public ::testing::Test {
 protected:
  // Each fake captures this, so the fixture must outlive the handshakes; they are locals of the
  // test body and are destroyed first.
  vaultUnlockHooks hooks() {
    vaultUnlockHooks h;
    h.pidOf = [this](const std::string&) -> result<uint32_t> {
      std::lock_guard lock(mu_);
      return pid_;
    };
    h.authenticate = [this](const context& ctx, uint32_t pid, std::string_view action) {
      return auth_->authenticate(ctx, pid, action);
    };
    h.unlockVaultSession = [this](const std::string& caller) -> result<std::string> {
      std::lock_guard lock(mu_);
      unlocked_.push_back(caller);
      // The number is the count of sessions so far, so the first session after unlocked_ is empty
      // is token-1.
      return "token-" + std::to_string(unlocked_.size());
    };
    h.closeSession = [this](const std::string&, const std::string& token) {
      std::lock_guard lock(mu_);
      closed_.push_back(token);
    };
    h.sendCompletion = [this](const std::string& caller, const std::string& id,
                              const std::string& token) -> result<void> {
      std::lock_guard lock(mu_);
      // Recorded before failSend_ is looked at, so a test can wait for a completion whose sending
      // fails.
      completions_.push_back({caller, id, token});
      changed_.notify_all();
      if (failSend_) return fail("connection closed");
      return {};
    };
    return h;
  }

  // The authenticate fake looks at auth_ when it is called, so this may come before or after
  // hooks(), but must precede begin when that fake is used.
  void useProgram(const std::string& body, std::chrono::nanoseconds deadline = 30s) {
    const std::string path = dir_.path() + "/device-auth";
    writeExecutable(path, "#!/bin/sh\n" + body);
    auth_ = std::make_unique<deviceAuthenticator>(path, deadline);
  }

  // Returns false when fewer than n completions have arrived after 10 seconds, so a stuck
  // handshake fails the test instead of hanging here.
  bool waitForCompletions(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return completions_.size() >= n; });
  }

  tempDirectory dir_;
  std::unique_ptr<deviceAuthenticator> auth_;
  std::mutex mu_;
  std::condition_variable changed_;
  uint32_t pid_ = 4242;
  bool failSend_ = false;
  std::vector<std::string> unlocked_;
  std::vector<std::string> closed_;
  std::vector<completion> completions_;
};

TEST_F(vaultUnlockTest, SuccessSendsTheTokenToTheCaller) {
  // The script succeeds only if its first argument is --use-login, so a token also shows that this
  // argument reached the program.
  useProgram("[ \"$1\" = --use-login ] && exit 0\nexit 1\n");
  vaultUnlockHooks h = hooks();
  std::vector<std::string> restored;
  h.suspendAndroid = [](const std::string&) { return std::string("android-7"); };
  h.restoreAndroid = [&](const std::string&, const std::string& id) { restored.push_back(id); };
  vaultUnlockHandshakes handshakes(h);

  ASSERT_TRUE(handshakes.begin(":1.9", "req-1").has_value());
  ASSERT_TRUE(waitForCompletions(1));
  // Joins the handshake thread, so the vectors below can no longer change.
  handshakes.shutdown();
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].caller, ":1.9");
  EXPECT_EQ(completions_[0].requestId, "req-1");
  EXPECT_EQ(completions_[0].token, "token-1");
  EXPECT_EQ(restored, std::vector<std::string>{"android-7"});
  EXPECT_TRUE(closed_.empty());
}

TEST_F(vaultUnlockTest, FailuresSendAnEmptyToken) {
  struct testCase {
    const char* name;
    std::string body;
    std::chrono::nanoseconds deadline;
    bool changePid;
  };
  // The script refuses, outlasts its 200 ms, or succeeds while the process ID changes from 4242 to
  // 5151. Each must end in one completion with an empty token and no session.
  const testCase cases[] = {
      {"refused", "exit 1\n", 30s, false},
      {"timed out", "exec sleep 30\n", 200ms, false},
      {"keyboard restarted", "exit 0\n", 30s, true},
  };
  for (const auto& c : cases) {
    // Without this the completion of the previous case would satisfy waitForCompletions at once.
    completions_.clear();
    unlocked_.clear();
    pid_ = 4242;
    useProgram(c.body, c.deadline);
    vaultUnlockHooks h = hooks();
    if (c.changePid) {
      h.authenticate = [this](const context& ctx, uint32_t pid, std::string_view action) {
        // The ID changes only after authentication has returned, so begin has seen 4242 and the
        // second lookup in run sees 5151.
        auto r = auth_->authenticate(ctx, pid, action);
        std::lock_guard lock(mu_);
        pid_ = 5151;
        return r;
      };
    }
    vaultUnlockHandshakes handshakes(h, c.deadline);
    ASSERT_TRUE(handshakes.begin(":1.9", "req-2").has_value()) << c.name;
    ASSERT_TRUE(waitForCompletions(1)) << c.name;
    handshakes.shutdown();
    ASSERT_EQ(completions_.size(), 1u) << c.name;
    EXPECT_EQ(completions_[0].requestId, "req-2") << c.name;
    EXPECT_EQ(completions_[0].token, "") << c.name;
    EXPECT_TRUE(unlocked_.empty()) << c.name;
  }
}

TEST_F(vaultUnlockTest, CancelKillsTheProgramAndSendsNothing) {
  const std::string pidFile = dir_.path() + "/pid";
  // exec keeps the shell's process ID, so the number written to the file is also that of the
  // sleep.
  useProgram("echo $$ > " + pidFile + "\nexec sleep 30\n");
  vaultUnlockHandshakes handshakes(hooks());
  ASSERT_TRUE(handshakes.begin(":1.9", "req-3").has_value());

  struct stat st {};
  // Polls for up to 1000 times 10 ms, about 10 seconds. The size is checked too, because the shell
  // creates the file before echo writes to it.
  for (int i = 0; i < 1000 && (::stat(pidFile.c_str(), &st) != 0 || st.st_size == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::stat(pidFile.c_str(), &st), 0);
  // Caller and request ID must both match. The last call finds nothing, since the successful one
  // removed the entry.
  EXPECT_FALSE(handshakes.cancel(":1.9", "req-4"));
  EXPECT_FALSE(handshakes.cancel(":1.8", "req-3"));
  EXPECT_TRUE(handshakes.cancel(":1.9", "req-3"));
  EXPECT_FALSE(handshakes.cancel(":1.9", "req-3"));
  handshakes.shutdown();  // waits for the handshake task

  const pid_t pid = std::stoi(readTextFile(pidFile));
  // Signal 0 only tests whether the process exists. ESRCH also means it has been reaped, since a
  // zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(completions_.empty());
  EXPECT_TRUE(unlocked_.empty());
}

TEST_F(vaultUnlockTest, BeginRefusals) {
  vaultUnlockHooks h = hooks();
  // Authentication that lasts until the request ends.
  h.authenticate = [](const context& ctx, uint32_t, std::string_view) -> result<void> {
    ctx.wait();
    return fail("device security-code authentication was canceled or failed");
  };
  vaultUnlockHandshakes handshakes(h);

  // req-5 stays registered for as long as its context lives, so the second begin is certain to
  // meet it.
  ASSERT_TRUE(handshakes.begin(":1.9", "req-5").has_value());
  auto again = handshakes.begin(":1.9", "req-6");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "authorization already in progress");
  EXPECT_TRUE(handshakes.begin(":1.10", "req-6").has_value());  // another caller is independent

  auto upper = handshakes.begin(":1.11", "Req-7");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "trusted keyboard authorization required");
  {
    // The two waiting handshakes already hold their process ID, so this affects only later
    // lookups.
    std::lock_guard lock(mu_);
    pid_ = 0;
  }
  auto noPid = handshakes.begin(":1.11", "req-7");
  ASSERT_FALSE(noPid.has_value());
  EXPECT_EQ(noPid.error().message(), "keyboard unavailable");

  // Shutdown ends the waiting handshakes without sending anything.
  handshakes.shutdown();
  EXPECT_TRUE(completions_.empty());
  EXPECT_FALSE(handshakes.begin(":1.12", "req-8").has_value());
}

TEST_F(vaultUnlockTest, SessionsMadeTooLateAreClosed) {
  // The request is cancelled while the session is being made: nothing is sent and the session
  // is closed again.
  vaultUnlockHooks h = hooks();
  h.authenticate = [](const context&, uint32_t, std::string_view) -> result<void> { return {}; };
  // The hook needs the handshakes before they are constructed, so it holds a reference to this
  // pointer, which is filled in before begin.
  vaultUnlockHandshakes* self = nullptr;
  std::promise<void> made;
  h.unlockVaultSession = [&self, &made](const std::string& caller) -> result<std::string> {
    // Runs on the handshake's own thread, which works because run holds no lock while it calls a
    // hook.
    EXPECT_TRUE(self->cancel(caller, "req-9"));
    made.set_value();
    return std::string("token-late");
  };
  vaultUnlockHandshakes handshakes(h);
  self = &handshakes;
  ASSERT_TRUE(handshakes.begin(":1.9", "req-9").has_value());
  ASSERT_EQ(made.get_future().wait_for(10s), std::future_status::ready);
  handshakes.shutdown();
  EXPECT_TRUE(completions_.empty());
  EXPECT_EQ(closed_, std::vector<std::string>{"token-late"});

  // A completion that cannot be sent closes the session it carried.
  closed_.clear();
  failSend_ = true;
  vaultUnlockHooks h2 = hooks();
  h2.authenticate = h.authenticate;
  vaultUnlockHandshakes second(h2);
  ASSERT_TRUE(second.begin(":1.9", "req-10").has_value());
  ASSERT_TRUE(waitForCompletions(1));
  second.shutdown();
  // The first half replaced the recording unlock fake, so unlocked_ is still empty and this
  // session is number one.
  EXPECT_EQ(completions_[0].token, "token-1");
  EXPECT_EQ(closed_, std::vector<std::string>{"token-1"});
}

}  // namespace
}  // namespace qiro
