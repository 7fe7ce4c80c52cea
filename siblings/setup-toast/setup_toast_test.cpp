#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include <string>
#include <vector>

#include "helper/base/process.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using ::testing::HasSubstr;
using testing::eventually;
using testing::readTextFile;
using testing::tempDirectory;

class setupToastStandinTest : public ::testing::Test {
 protected:
  std::string log() const { return readTextFile(dir_.path() + "/setup-toast.log"); }

  processSpec toast(const std::string& seconds, std::vector<std::string> args = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QIRO_STANDIN_LOG_DIR=" + dir_.path()};
    // With empty seconds the variable is left out altogether, so the first case tests an unset
    // duration, not an empty one.
    if (!seconds.empty()) env.push_back("QIRO_SETUP_TOAST_SECONDS=" + seconds);
    return processSpec{.path = QIRO_SETUP_TOAST_STANDIN, .args = std::move(args), .env = std::move(env)};
  }

  result<processResult> run(const processSpec& command) const {
    return runProcess(context::background().withTimeout(std::chrono::seconds(30)), command);
  }

  tempDirectory dir_;
};

TEST_F(setupToastStandinTest, logsEachShowing) {
  struct showCase {
    std::string seconds;
    std::string log;
    bool complains;
  };
  const std::vector<showCase> cases = {
      {"", "shown\n", false},
      {"0", "shown\n", false},
      {"1", "shown\nhidden after 1 s\n", false},
      {"-1", "shown\n", true},
      {"2s", "shown\n", true},
  };
  for (const auto& c : cases) {
    // The comparison below is with the whole log, so the lines of the previous case must go first.
    std::remove((dir_.path() + "/setup-toast.log").c_str());
    auto shown = run(toast(c.seconds));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->status.success()) << c.seconds << ": " << shown->describe();
    EXPECT_EQ(log(), c.log) << c.seconds;
    EXPECT_EQ(!shown->stderrData.empty(), c.complains) << c.seconds << ": " << shown->stderrData;
  }

  auto refused = run(toast("", {"--now"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.exitCode, 2);
  EXPECT_THAT(refused->stderrData, HasSubstr("usage:"));
  // Nothing removes the log after the loop, so only a part of it is matched.
  EXPECT_THAT(log(), HasSubstr("refused: --now\n"));
}

// A hint stopped while it is up ends at once and takes its wait with it: nothing keeps the
// output open that its caller may be reading.
TEST_F(setupToastStandinTest, stoppedWhileUpEndsWithItsWait) {
  auto child = childProcess::start(toast("60"));
  ASSERT_TRUE(child) << child.error().message();
  // The signal must not arrive before the program is up.
  ASSERT_TRUE(eventually([&] { return log() == "shown\n"; }, std::chrono::seconds(30)));
  ASSERT_TRUE((*child)->signal(SIGTERM));
  // End of file comes only once no process holds the output open; a 60 second wait left behind
  // would run into the 30 second limit.
  auto line = (*child)->readLine(context::background().withTimeout(std::chrono::seconds(30)));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "EOF");
  // 143 is 128 + 15, the shell's status for an end by SIGTERM.
  EXPECT_EQ((*child)->wait().exitCode, 143);
  EXPECT_EQ(log(), "shown\n");
}

}  // namespace
}  // namespace qiro
