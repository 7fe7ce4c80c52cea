#include "helper/android/android_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::capturedLog;
using testing::eventually;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// The AppSupport program as the tests script it, driven by files next to it:
// - every short run appends its arguments (or "show" for none) to "calls"; "status-<first
//   argument or show>" holds its exit status; "hang-<...>" makes it hang; "block-<...>" makes it
//   wait for "release" after recording;
// - "cursorstream" appends its pid to "cursor.starts", greets as "greeting" says (READY, a
//   padded READY, by default), then copies its input to "cursor.<pid>".
constexpr const char* fakeAppSupport = R"sh(#!/bin/sh
d=$(dirname "$0")
if [ "$1" = cursorstream ]; then
  echo "$$" >> "$d/cursor.starts"
  n=$(wc -l < "$d/cursor.starts")
  mode=$(cat "$d/greeting" 2>/dev/null || echo READY)
  case "$mode" in
    READY) printf ' READY \r\n' ;;
    silent) exec sleep 1000 ;;
    exit) exit 0 ;;
    second) if [ "$n" -ge 2 ]; then echo READY; else echo HELLO; fi ;;
    *) echo "$mode" ;;
  esac
  exec cat >> "$d/cursor.$$"
fi
what=${1:-show}
if [ $# -eq 0 ]; then echo show >> "$d/calls"; else echo "$*" >> "$d/calls"; fi
if [ -e "$d/block-$what" ]; then
  while [ ! -e "$d/release" ]; do sleep 0.01; done
fi
[ -e "$d/hang-$what" ] && exec sleep 1000
exit "$(cat "$d/status-$what" 2>/dev/null || echo 0)"
)sh";

// systemctl as the tests script it: records its arguments, fails with "status-systemctl".
constexpr const char* fakeSystemctl = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/systemctl.calls"
if [ -e "$d/block-systemctl" ]; then
  while [ ! -e "$d/release" ]; do sleep 0.01; done
fi
exit "$(cat "$d/status-systemctl" 2>/dev/null || echo 0)"
)sh";

// A file that does not exist gives an empty list, so the tests can ask for records before a script
// has run and read the answer as "nothing yet".
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a child of ours has ended (reaped, or a zombie not reaped yet).
bool processEnded(pid_t pid) {
  // Signal 0 delivers nothing and just checks that the pid exists. A zombie still exists, so
  // success here does not mean the process is running and its state has to be read from /proc.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // search starts from the last one. In "42 (sh) Z 1" the closing parenthesis is at index 6 and
  // the state letter two further on, at index 8.
  const size_t paren = text.rfind(')');
  // A stat text without a parenthesis means the entry went away after the kill() check, which
  // counts as ended too.
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// Whether the process is gone for good: ended and reaped.
bool processReaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(androidInputArgumentTest, namedKeysAndSinglePrintableCharacters) {
  struct testCase {
    int32_t key;
    std::string text;
    std::optional<androidInputCommand> want;
  };
  // The key code decides before the text does: 0x01000003 gives KEYCODE_DEL although its text is a
  // backspace. The text counts for the other keys, which is why a space is accepted under 0x20 as
  // a named key but refused as the text of 0x41.
  const std::vector<testCase> cases = {
      {0x01000002, "", androidInputCommand{"keyevent", "KEYCODE_TAB"}},  // Backtab
      {0x01000003, "\b", androidInputCommand{"keyevent", "KEYCODE_DEL"}},
      {0x01000005, "\n", androidInputCommand{"keyevent", "KEYCODE_ENTER"}},
      {0x01000017, "", androidInputCommand{"keyevent", "KEYCODE_PAGE_DOWN"}},
      {0x20, " ", androidInputCommand{"keyevent", "KEYCODE_SPACE"}},
      {0x41, "a", androidInputCommand{"text", "a"}},
      {0x21, "!", androidInputCommand{"text", "!"}},
      {0x7E, "~", androidInputCommand{"text", "~"}},
      {0x41, " ", std::nullopt},
      {0x41, "ab", std::nullopt},
      {0x41, "", std::nullopt},
      {0x41, "\x7f", std::nullopt},
      {0xE9, "\xc3\xa9", std::nullopt},     // é: two bytes
      {0x01000006, "", std::nullopt},       // Insert has no Android key here
      {0x01000002 + 0x1000, "", std::nullopt},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(androidInputArgument(c.key, c.text), c.want) << std::hex << c.key << " " << c.text;
  }
}

TEST(validAndroidSwipeWordTest, lettersAndWordJoinersOnly) {
  // The three long words sit exactly on the limit of 64 characters with letters of one, two and
  // four bytes, so 64, 128 and 256 bytes. A check that counted bytes as characters would refuse
  // the last two.
  std::string letters64(64, 'a');
  std::string cyrillic64;
  for (int i = 0; i < 64; ++i) cyrillic64 += "\xd0\xb6";  // ж
  std::string bold64;
  for (int i = 0; i < 64; ++i) bold64 += "\xf0\x9d\x90\x80";  // U+1D400, a letter of four bytes
  // The 65-letter Cyrillic word is 130 bytes, far below 256, so it is the character count that
  // must refuse it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"don't", true},
      {"rock'n'roll", true},
      {"can\xe2\x80\x99t", true},                       // U+2019
      {"\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xb4\xd9\x88\xd8\xaf", true},  // Persian with U+200C
      {"well-known", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {letters64, true},
      {cyrillic64, true},
      {bold64, true},  // exactly 256 bytes
      {letters64 + "a", false},
      {cyrillic64 + "\xd0\xb6", false},
      {"", false},
      {"abc1", false},
      {"two words", false},
      {"dot.", false},
      {"\xe2\x80\x8d", false},  // zero-width joiner is not allowed
      {"caf\xc3", false},       // truncated UTF-8
      {"\xff", false},
      {"\xf0\x9f\x98\x80", false},  // emoji
  };
  for (const auto& [word, valid] : cases) EXPECT_EQ(validAndroidSwipeWord(word), valid) << word;
}

TEST(androidCursorLinesTest, horizontalLineFirstThenVertical) {
  // A negative dx turns into L and a negative dy into U, with the sign dropped from the count.
  EXPECT_EQ(androidCursorLines(-3, 2, false), "L 3 0\nD 2 0\n");
  EXPECT_EQ(androidCursorLines(48, 0, true), "R 48 1\n");
  EXPECT_EQ(androidCursorLines(0, -24, false), "U 24 0\n");
  EXPECT_EQ(androidCursorLines(0, 0, true), "");
  // The magnitude of INT32_MIN does not fit in int32_t, so negating it at that width would
  // overflow; the count has to be worked out in a wider or unsigned type.
  EXPECT_EQ(androidCursorLines(INT32_MIN, 0, false), "L 2147483648 0\n");
}

class androidCursorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { writeExecutable(program(), fakeAppSupport); }

  std::string program() const { return dir_.path() + "/appsupport"; }
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  // The script adds its pid before it greets, so even a refused worker is listed. The size is the
  // number of workers started, and index 0 is the oldest.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    for (const std::string& line : fileLines(file("cursor.starts"))) pids.push_back(std::stoi(line));
    return pids;
  }
  // Waits until the worker has copied want to its file.
  bool received(pid_t pid, const std::string& want) const {
    // send() reads no answer, so the copy may appear some time after it returns and has to be
    // polled for. The whole content is compared, so a missing or reordered line runs into the
    // timeout.
    return eventually([&] { return readTextFile(file("cursor." + std::to_string(pid))) == want; }, 20s);
  }

  tempDirectory dir_;
};

TEST_F(androidCursorProcessTest, oneWorkerTakesEveryMovement) {
  // The greeting limit is raised from 2 s to 20 s so that a busy machine does not cause a retry,
  // which would spoil the count of starts. The script's default greeting is padded with blanks and
  // a carriage return, so success also shows that these are ignored.
  androidCursorProcess cursor(program(), {.greeting = 20s});
  ASSERT_TRUE(cursor.send("R 1 0\n"));
  ASSERT_TRUE(cursor.send("L 3 0\nD 2 0\n"));
  // No waiting is needed here: a successful send() means the greeting was read, and the script
  // writes its pid before that.
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(received(starts()[0], "R 1 0\nL 3 0\nD 2 0\n"));

  cursor.close();
  // Checked without polling, because close() must have killed and reaped the worker by the time it
  // returns.
  EXPECT_TRUE(processReaped(starts()[0]));
  ASSERT_TRUE(cursor.send("U 1 1\n"));
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_TRUE(received(starts()[1], "U 1 1\n"));
}

TEST_F(androidCursorProcessTest, killedWorkerIsReplacedWithinTheNextMovement) {
  androidCursorProcess cursor(program(), {.greeting = 20s});
  ASSERT_TRUE(cursor.send("R 1 0\n"));
  // The script ends in exec, which keeps the pid, so this is also the pid of the cat that reads
  // the movements.
  const pid_t first = starts().at(0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // kill() may return before the process has died. Sending too early could put the line into the
  // pipe of a dying worker, where the write succeeds and the movement is lost.
  ASSERT_TRUE(eventually([&] { return processEnded(first); }));

  ASSERT_TRUE(cursor.send("D 4 1\n"));
  ASSERT_EQ(starts().size(), 2u);
  // The dead worker must be collected as part of the replacement, or a zombie would remain after
  // each one.
  EXPECT_TRUE(processReaped(first));
  EXPECT_TRUE(received(starts()[1], "D 4 1\n"));
}

TEST_F(androidCursorProcessTest, refusedGreetingsKillTheWorkerAndRetryOnce) {
  struct testCase {
    std::string greeting;
    // Kept short where the worker never greets, since that case waits out the limit twice, about
    // 600 ms in all.
    std::chrono::milliseconds limit;
    std::optional<std::string> error;  // none: the movement gets through
  };
  // "READY NOW" shows that the whole line must match and not just its start. "exit" closes its
  // output without a line, which is reported as EOF and not as a timeout.
  const std::vector<testCase> cases = {
      {"HELLO", 20s, "invalid Android cursor bridge greeting"},
      {"READY NOW", 20s, "invalid Android cursor bridge greeting"},
      {"silent", 300ms, "Android cursor bridge startup timed out"},
      {"exit", 20s, "EOF"},
      {"second", 20s, std::nullopt},  // the retry's worker greets properly
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.greeting);
    ::unlink(file("cursor.starts").c_str());
    // The list of starts is removed before each case because the "second" mode counts its lines: a
    // leftover pid would make the first worker greet properly, and the retry would not be tested.
    writeTextFile(file("greeting"), c.greeting + "\n");
    androidCursorProcess cursor(program(), {.greeting = c.limit});
    auto sent = cursor.send("R 2 0\n");
    const std::vector<pid_t> pids = starts();
    // Two starts in each case: the refused first attempt is followed by one retry, whether or not
    // that one succeeds.
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(processReaped(pids[0]));
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), *c.error);
      // A send() that fails must not leave its last worker running either.
      EXPECT_TRUE(processReaped(pids[1]));
    } else {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(received(pids[1], "R 2 0\n"));
    }
  }
}

TEST_F(androidCursorProcessTest, missingProgramIsAnError) {
  // SetUp() installs the script under another name, so this path does not exist and starting the
  // program is what fails, before a greeting is awaited.
  androidCursorProcess cursor(file("missing"));
  auto sent = cursor.send("R 1 0\n");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("no such file or directory"));
}

// A settable clock for the forced-input deadline.
struct manualClock {
  // Atomic, so the test can move the time on while another thread asks for it.
  std::atomic<int64_t> seconds{1000};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  }
};

class androidInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeExecutable(file("appsupport"), fakeAppSupport);
    writeExecutable(file("systemctl"), fakeSystemctl);
  }

  // Shortens the pauses but keeps the run limits at their defaults: the two pauses between three
  // show runs take about 40 ms instead of 2 s, while the runs together still have 5 s.
  androidInjectionLimits shortLimits() const {
    androidInjectionLimits limits;
    limits.showPause = 20ms;
    limits.resetDelay = 10ms;
    limits.cursor.greeting = 20s;
    return limits;
  }

  // The callbacks hold a pointer to the fixture. The tests keep the result in a local variable, so
  // the injection and its tasks are gone before the members they use.
  std::unique_ptr<androidInjection> make(androidInjectionLimits limits) {
    return std::make_unique<androidInjection>(androidInjectionSettings{
        .program = file("appsupport"),
        .systemctl = file("systemctl"),
        .writeForcedKeyEvents =
            [this](std::string_view value) -> result<void> {
              std::lock_guard lock(settingsMu_);
              // Recorded before the failure is returned, so settingsWritten() lists failed writes
              // as well.
              settings_.emplace_back(value);
              if (settingsFail_) return fail("exit status 1");
              return {};
            },
        .now = [this] { return clock_.now(); },
        .limits = limits,
    });
  }
  std::unique_ptr<androidInjection> make() { return make(shortLimits()); }

  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  std::vector<std::string> calls() const { return fileLines(file("calls")); }
  // Leaves out the show and hide runs, so that the order of keys and words can be compared
  // exactly. An injected word "show" would be recorded as "text show" and stays in.
  std::vector<std::string> keyCalls() const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c != "show" && c != "hide") out.push_back(c);
    }
    return out;
  }
  size_t count(const std::string& call) const { return static_cast<size_t>(std::ranges::count(calls(), call)); }
  std::vector<std::string> settingsWritten() {
    std::lock_guard lock(settingsMu_);
    return settings_;
  }
  // Shows and waits for the show task to end, so that its runs do not mix with what follows.
  void showAndSettle(androidInjection& injection) {
    injection.show();
    // ASSERT_TRUE returns from this helper alone; after a timeout the calling test is marked as
    // failed but goes on.
    ASSERT_TRUE(eventually([&] { return !injection.showTaskRunning(); }));
  }

  tempDirectory dir_;
  // Declared after dir_ because its file lies in that directory: the directory must exist first
  // and be removed last.
  capturedLog log_{dir_.path() + "/log"};
  manualClock clock_;
  std::mutex settingsMu_;
  std::vector<std::string> settings_;
  // The callback reads it under settingsMu_, but the tests set it without the lock, so set it
  // before the injection is made.
  bool settingsFail_ = false;
};

TEST_F(androidInjectionTest, keysOnlyWhileForcedInputLasts) {
  auto injection = make();
  EXPECT_FALSE(injection->injectKey(0x41, "a"));
  EXPECT_FALSE(injection->injectSwipe("word", false));

  showAndSettle(*injection);
  // The show at 1000 s set the deadline to 1600 s. This key comes at 1599 s, and the next one at
  // 1601 s is too late.
  clock_.seconds += 599;
  EXPECT_TRUE(injection->injectKey(0x41, "b"));
  clock_.seconds += 2;  // 601 s after the show
  EXPECT_FALSE(injection->injectKey(0x41, "c"));
  EXPECT_FALSE(injection->injectSwipe("word", false));

  showAndSettle(*injection);
  EXPECT_TRUE(injection->injectKey(0x41, "d"));
  // The clock stands still here, so the refusals that follow come from end() and not from the
  // deadline.
  injection->end();
  EXPECT_FALSE(injection->injectKey(0x41, "e"));
  EXPECT_FALSE(injection->injectSwipe("word", false));

  // The refused keys and words are absent, so they were turned away before the program was run.
  EXPECT_THAT(keyCalls(), ElementsAre("text b", "text d"));
}

TEST_F(androidInjectionTest, keyCommandsAndRefusedKeys) {
  auto injection = make();
  showAndSettle(*injection);
  EXPECT_TRUE(injection->injectKey(0x01000002, ""));
  EXPECT_TRUE(injection->injectKey(0x41, "a"));
  EXPECT_TRUE(injection->injectKey(0x01000004, "\r"));
  EXPECT_FALSE(injection->injectKey(0x41, " "));
  EXPECT_FALSE(injection->injectKey(0x41, "ab"));
  EXPECT_FALSE(injection->injectKey(0xE9, "\xc3\xa9"));
  EXPECT_THAT(keyCalls(), ElementsAre("keyevent KEYCODE_TAB", "text a", "keyevent KEYCODE_ENTER"));
}

TEST_F(androidInjectionTest, failedOrHangingKeyRunAnswersFalse) {
  androidInjectionLimits limits = shortLimits();
  // Bounds the hanging run below; the default would make the test wait 2 s.
  limits.key = 300ms;
  auto injection = make(limits);
  showAndSettle(*injection);

  // The script looks its exit status up by its first argument, so this fails text runs and leaves
  // keyevent runs alone.
  writeTextFile(file("status-text"), "3\n");
  EXPECT_FALSE(injection->injectKey(0x41, "a"));
  EXPECT_THAT(log_.text(), HasSubstr("could not inject Android AppSupport key: exit status 3\n"));

  ::unlink(file("status-text").c_str());
  writeTextFile(file("hang-keyevent"), "");
  EXPECT_FALSE(injection->injectKey(0x01000003, ""));
  EXPECT_THAT(log_.text(), HasSubstr("could not inject Android AppSupport key: context deadline exceeded\n"));
  // The hanging run was killed, so the next key runs at once.
  ::unlink(file("hang-keyevent").c_str());
  EXPECT_TRUE(injection->injectKey(0x01000003, ""));
}

TEST_F(androidInjectionTest, swipeWords) {
  auto injection = make();
  showAndSettle(*injection);
  EXPECT_TRUE(injection->injectSwipe("don't", true));
  EXPECT_TRUE(injection->injectSwipe("\xc3\xa9t\xc3\xa9", false));
  // The word is checked before the space key is sent. Otherwise this call and the next would each
  // add a KEYCODE_SPACE to the list below.
  EXPECT_FALSE(injection->injectSwipe("abc1", true));
  EXPECT_FALSE(injection->injectSwipe("", true));
  EXPECT_FALSE(injection->injectSwipe(std::string(65, 'a'), false));
  EXPECT_THAT(keyCalls(), ElementsAre("keyevent KEYCODE_SPACE", "text don't", "text \xc3\xa9t\xc3\xa9"));

  // A failing space key stops the word.
  writeTextFile(file("status-keyevent"), "1\n");
  EXPECT_FALSE(injection->injectSwipe("next", true));
  EXPECT_EQ(count("text next"), 0u);
  EXPECT_THAT(log_.text(), HasSubstr("could not inject Android AppSupport swipe word: exit status 1\n"));
}

TEST_F(androidInjectionTest, cursorMovementChecksAndStream) {
  auto injection = make();
  // Forced input is not needed for the cursor.
  EXPECT_FALSE(injection->injectCursor(49, 0, false));
  EXPECT_FALSE(injection->injectCursor(-49, 0, false));
  EXPECT_FALSE(injection->injectCursor(0, -25, false));
  EXPECT_FALSE(injection->injectCursor(0, 25, true));
  // No movement is within the range and counts as success, but it gives no lines, so no worker is
  // started for it.
  EXPECT_TRUE(injection->injectCursor(0, 0, true));
  EXPECT_THAT(fileLines(file("cursor.starts")), IsEmpty());

  // Both values are on their limits and must be accepted; the movement reaches the worker as two
  // lines.
  EXPECT_TRUE(injection->injectCursor(-48, 24, true));
  EXPECT_TRUE(injection->injectCursor(0, -3, false));
  const auto pids = fileLines(file("cursor.starts"));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return readTextFile(file("cursor." + pids[0])) == "L 48 1\nD 24 1\nU 3 0\n"; }, 20s));

  // Closing drops the running worker, so the next movement must start one that reads the new
  // greeting. It also shows that a movement after close() still tries to start a worker, unlike
  // the background tasks.
  injection->close();
  writeTextFile(file("greeting"), "HELLO\n");
  EXPECT_FALSE(injection->injectCursor(1, 0, false));
  EXPECT_THAT(log_.text(), HasSubstr("could not stream Android AppSupport cursor movement: invalid Android cursor "
                                     "bridge greeting\n"));
}

TEST_F(androidInjectionTest, showRunsThreeTimesEvenAfterASuccess) {
  auto injection = make();
  showAndSettle(*injection);
  EXPECT_EQ(count("show"), 3u);
  // The setting is written once for the show() call, not once for each of its three runs.
  EXPECT_THAT(settingsWritten(), ElementsAre("true"));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(androidInjectionTest, showFailuresAreLoggedAndForcedInputStillStarts) {
  writeTextFile(file("status-show"), "2\n");
  settingsFail_ = true;
  auto injection = make();
  showAndSettle(*injection);
  // A failed run does not cut the series short, just as a successful one does not.
  EXPECT_EQ(count("show"), 3u);
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("could not enable forced AppSupport key events: exit status 1\n"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THAT(log, HasSubstr("could not show Android AppSupport keyboard (attempt " + std::to_string(attempt) +
                               "): exit status 2\n"));
  }
  // Neither the failed setting nor the failed runs take back the deadline that show() has set.
  EXPECT_TRUE(injection->injectKey(0x41, "a"));
}

TEST_F(androidInjectionTest, showWhileTheTaskRunsOnlyExtendsTheDeadline) {
  writeTextFile(file("block-show"), "");
  auto injection = make();
  injection->show();
  // The first run has recorded itself and now waits for "release", so the task is certain to be
  // running when show() is called again.
  ASSERT_TRUE(eventually([&] { return count("show") == 1; }));
  clock_.seconds += 500;
  injection->show();
  EXPECT_TRUE(injection->showTaskRunning());
  writeTextFile(file("release"), "");
  ASSERT_TRUE(eventually([&] { return !injection->showTaskRunning(); }));
  // Three and not six: the second call started no runs of its own, although it wrote the setting
  // again.
  EXPECT_EQ(count("show"), 3u);
  EXPECT_THAT(settingsWritten(), ElementsAre("true", "true"));

  // The second show came at 1500 s and moved the deadline to 2100 s. The clock now reads 2099 s,
  // long past the first deadline of 1600 s.
  clock_.seconds += 599;  // 1099 s after the first show, 599 s after the second
  EXPECT_TRUE(injection->injectKey(0x41, "a"));
}

TEST_F(androidInjectionTest, forcedInputThatLapsesWritesTheSettingFalse) {
  androidInjectionLimits limits = shortLimits();
  // The lapse task looks at the manual clock again this often; the clock alone decides.
  limits.forcedInput = 50ms;
  auto injection = make(limits);
  for (size_t round = 1; round <= 2; ++round) {
    showAndSettle(*injection);
    EXPECT_TRUE(injection->injectKey(0x41, "a")) << "the clock has not moved";
    clock_.seconds += 1;
    ASSERT_TRUE(eventually([&] { return settingsWritten().size() == 2 * round; })) << "round " << round;
    EXPECT_FALSE(injection->injectKey(0x41, "b"));
  }
  EXPECT_THAT(settingsWritten(), ElementsAre("true", "false", "true", "false"));

  // Ended before it lapses: end() writes "false" once and the task writes nothing more.
  showAndSettle(*injection);
  injection->end();
  clock_.seconds += 1;
  injection->close();  // joins the task
  EXPECT_THAT(settingsWritten(), ElementsAre("true", "false", "true", "false", "true", "false"));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(androidInjectionTest, endHidesAndRestartsTheInputMethodServerOnce) {
  writeTextFile(file("block-systemctl"), "");
  auto injection = make();
  showAndSettle(*injection);
  injection->end();
  // The restart is now recorded and held by its block file, so the next two calls to end() fall
  // inside it.
  ASSERT_TRUE(eventually([&] { return !fileLines(file("systemctl.calls")).empty(); }));
  injection->end();
  injection->end();
  EXPECT_TRUE(injection->resetTaskRunning());
  // A second restart would have begun by now; the grace only bounds how long the test looks.
  EXPECT_FALSE(eventually([&] { return fileLines(file("systemctl.calls")).size() > 1; }, 1s));
  // Must come within the 5 s limit of the restart, which shortLimits() leaves in place; the
  // one-second look above fits into that.
  writeTextFile(file("release"), "");
  ASSERT_TRUE(eventually([&] { return !injection->resetTaskRunning(); }));

  EXPECT_THAT(fileLines(file("systemctl.calls")), ElementsAre("--user restart maliit-server.service"));
  // Only the restart is shared between overlapping calls. Each end() still hides the input path
  // and writes "false".
  EXPECT_EQ(count("hide"), 3u);
  EXPECT_THAT(settingsWritten(), ElementsAre("true", "false", "false", "false"));
  EXPECT_EQ(log_.text(), "");

  // Once the restart has finished, the next end restarts again.
  ::unlink(file("block-systemctl").c_str());
  injection->end();
  ASSERT_TRUE(eventually([&] { return fileLines(file("systemctl.calls")).size() == 2; }));
}

TEST_F(androidInjectionTest, endFailuresAreLoggedAndEveryStepStillRuns) {
  writeTextFile(file("status-hide"), "1\n");
  writeTextFile(file("status-systemctl"), "5\n");
  settingsFail_ = true;
  auto injection = make();
  // No show() came before, so hiding and restarting do not depend on forced input being active.
  injection->end();
  // The task already counts as running when end() returns, so false means that it has finished and
  // not that it has yet to start.
  ASSERT_TRUE(eventually([&] { return !injection->resetTaskRunning(); }));
  EXPECT_EQ(count("hide"), 1u);
  EXPECT_THAT(fileLines(file("systemctl.calls")), ElementsAre("--user restart maliit-server.service"));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("could not disable forced AppSupport key events: exit status 1\n"));
  EXPECT_THAT(log, HasSubstr("could not close forced Android AppSupport keyboard: exit status 1\n"));
  EXPECT_THAT(log, HasSubstr("could not reset Maliit after forced AppSupport input: exit status 5\n"));
}

TEST_F(androidInjectionTest, closeWakesWaitingTasksAndStopsThem) {
  // With limits this long, only close() can end the tasks: a pause that did not wake would hang
  // the test.
  androidInjectionLimits limits = shortLimits();
  // This limit covers the three runs and their pauses together, so it must be long too, or the
  // task would end by itself during the first pause.
  limits.show = 1h;
  limits.showPause = 1h;
  limits.resetDelay = 1h;
  auto injection = make(limits);
  injection->show();
  ASSERT_TRUE(eventually([&] { return count("show") == 1; }));
  ASSERT_TRUE(injection->injectCursor(1, 0, false));
  const pid_t worker = std::stoi(fileLines(file("cursor.starts")).at(0));
  // The reset task now waits out its delay beside the paused show task, so close() has to wake
  // both.
  injection->end();
  ASSERT_TRUE(injection->resetTaskRunning());

  injection->close();
  EXPECT_FALSE(injection->showTaskRunning());
  EXPECT_FALSE(injection->resetTaskRunning());
  EXPECT_EQ(count("show"), 1u);
  // The woken reset task must give up and not go on to the restart; the script would have created
  // this file.
  EXPECT_FALSE(std::filesystem::exists(file("systemctl.calls")));
  EXPECT_TRUE(processReaped(worker));

  // Nothing starts in the background any more.
  injection->show();
  // A refused start must not leave the task marked as running.
  EXPECT_FALSE(injection->showTaskRunning());
}

TEST_F(androidInjectionTest, closeKillsAShowRunInProgress) {
  androidInjectionLimits limits = shortLimits();
  limits.show = 1h;
  // The script records the call and then turns into a long sleep, so close() meets a run in
  // progress here and not a pause as in the test before.
  writeTextFile(file("hang-show"), "");
  auto injection = make(limits);
  injection->show();
  ASSERT_TRUE(eventually([&] { return count("show") == 1; }));
  injection->close();
  EXPECT_FALSE(injection->showTaskRunning());
  // The killed run must end the series; treated as an ordinary failure, it would be followed by
  // the next attempt.
  EXPECT_EQ(count("show"), 1u);
}

}  // namespace
}  // namespace qiro
