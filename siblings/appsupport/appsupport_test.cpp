/*
 * Drives the program at QIRO_APPSUPPORT_STANDIN, first through androidInjection and then directly,
 * and compares its log, output and exit codes with fixed text. The fixture's temporary directory
 * ties both sides together: it reaches the program through QIRO_STANDIN_LOG_DIR and holds the log
 * as well as the autofill status that a test writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "helper/android/android_input.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using ::testing::HasSubstr;
using testing::eventually;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

class appsupportStandinTest : public ::testing::Test {
 protected:
  // Set in the test process itself, because neither run() nor the injection settings name an
  // environment for the child.
  void SetUp() override { ::setenv("QIRO_STANDIN_LOG_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QIRO_STANDIN_LOG_DIR"); }

  std::string log() const { return readTextFile(dir_.path() + "/appsupport.log"); }
  result<processResult> run(std::vector<std::string> args) {
    return runProcess(context::background().withTimeout(std::chrono::seconds(30)),
                      processSpec{.path = QIRO_APPSUPPORT_STANDIN, .args = std::move(args)});
  }

  tempDirectory dir_;
};

// The stand-in speaks what the service's injection sends: short runs, and the greeting and
// movement lines of the cursor stream.
TEST_F(appsupportStandinTest, recordsWhatTheInjectionSends) {
  androidInjection injection(androidInjectionSettings{
      .program = QIRO_APPSUPPORT_STANDIN,
      .systemctl = dir_.path() + "/no-systemctl",
      .limits = {.showPause = std::chrono::milliseconds(10)},
  });
  injection.show();
  // The shows run in the background. The log is compared as a whole, so they must be over before
  // the first key is sent.
  ASSERT_TRUE(eventually([&] { return !injection.showTaskRunning(); }));
  EXPECT_TRUE(injection.injectKey(0x01000003, ""));
  EXPECT_TRUE(injection.injectSwipe("don't", true));
  // The sign becomes a direction letter and each axis gets its own line: (-3, 2) gives L 3 and D
  // 2, while (1, 0) gives R 1 alone.
  EXPECT_TRUE(injection.injectCursor(-3, 2, false));
  EXPECT_TRUE(injection.injectCursor(1, 0, true));
  const std::string want =
      "show\nshow\nshow\nkeyevent KEYCODE_DEL\nkeyevent KEYCODE_SPACE\ntext don't\n"
      "cursor L 3 0\ncursor D 2 0\ncursor R 1 1\n";
  EXPECT_TRUE(eventually([&] { return log() == want; }, std::chrono::seconds(20))) << log();
}

TEST_F(appsupportStandinTest, autofillStatusAndRefusedCommands) {
  auto none = run({"autofill-status"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->status.success());
  EXPECT_EQ(none->stdoutData, "");

  // The second line is there to be dropped: the answer must stop after the first.
  writeTextFile(dir_.path() + "/appsupport-autofill-status", "org.marrow.qiro.autofill/.QiroAutofillService\nextra\n");
  auto selected = run({"autofill-status"});
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->stdoutData, "org.marrow.qiro.autofill/.QiroAutofillService\n");

  // Too few arguments, too many, and an unknown command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"keyevent"}, {"text", "a", "b"}, {"paste"}}) {
    auto refused = run(args);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.exitCode, 2) << args[0];
    EXPECT_THAT(refused->stderrData, HasSubstr("usage:"));
  }
  EXPECT_THAT(log(), HasSubstr("refused: paste\n"));
}

}  // namespace
}  // namespace qiro
