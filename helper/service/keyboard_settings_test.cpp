/*
 * Checks the keyboard settings against real effects: dconf values, files on disk, started scripts
 * and log text. The migration tests share one private settings instance for the whole suite, so
 * each table row sets its three keys before it runs the migration and then compares keys and log.
 * The restart test uses small shell scripts in place of systemctl and depends on the 300 ms delay,
 * so its waiting times must be kept in step with that value. The remaining tests feed text to the
 * parsers directly, apart from one that reads the installed XKB list and is skipped where there is
 * none.
 */
#include "helper/service/keyboard_settings.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "helper/base/process.h"
#include "helper/service/settings.h"
#include "tests/support/captured_log.h"
#include "tests/support/private_settings.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::capturedLog;
using testing::tempDirectory;

// Spelled out again because the migration keeps its own key constants in an unnamed namespace. A
// changed key has to be changed in both places.
constexpr const char* enabledKey = "/sailfish/text_input/enabled_layouts";
constexpr const char* activeKey = "/sailfish/text_input/active_layout";
constexpr const char* previousKey = "/sailfish/text_input/previous_layout";

// Holds the private settings for all tests of the suite. Values written by one table row are still
// there for the next, so a row must set or reset each key it depends on.
class legacyLayouts : public ::testing::Test {
 protected:
  // Created once per suite, not once per test, and deleted after the last test; the pointer is
  // static for that reason.
  static void SetUpTestSuite() { settings_ = new testing::privateSettings(); }
  static void TearDownTestSuite() {
    delete settings_;
    settings_ = nullptr;
  }

  // Sets a key to a dconf value, or resets it when value is empty.
  static void set(const char* key, const std::string& value) {
    // A reset removes the key, so an empty string in the table tests the unset case and not a
    // stored empty string. A failed assertion leaves only this helper; the calling loop goes on.
    if (value.empty()) {
      processSpec reset{.path = "/usr/bin/dconf", .args = {"reset", key}};
      auto run = runProcess(context::background(), reset);
      ASSERT_TRUE(run && run->status.success()) << key;
    } else {
      ASSERT_TRUE(dconfWrite(key, value).has_value()) << key << " " << value;
    }
  }
  // An unset key reads as empty text, so "" in the want columns means that the key is still unset.
  static std::string get(const char* key) { return dconfRead(key).text; }

  static inline testing::privateSettings* settings_ = nullptr;
};

// Each row runs the whole migration, because the three keys influence each other. The log
// expectations tell a repair from a value that was right already, which the final settings alone
// could not show.
TEST_F(legacyLayouts, RenamesDeduplicatesAndRepairsActiveAndPrevious) {
  struct testCase {
    const char* name;
    std::string enabled, active, previous;
    std::string wantEnabled, wantActive, wantPrevious;
    std::vector<std::string> wantLog;  // lines expected in the log, in order
    std::vector<std::string> noLog;    // texts the log must not hold
  } cases[] = {
      {"legacy trio becomes one",
       "['qiro_en.qml', 'qiro_nl.qml', 'qiro_tr.qml']", "'qiro_nl.qml'", "'qiro_en.qml'",
       "['qiro.qml']", "'qiro.qml'", "'qiro.qml'",
       {"migrated legacy QIRO layouts to qiro.qml", "repaired active keyboard layout from qiro_nl.qml to qiro.qml",
        "repaired previous keyboard layout from qiro.qml to qiro.qml"},
       {}},
      {"current names are left alone",
       "['qiro.qml', 'ru.qml']", "'ru.qml'", "'qiro.qml'",
       "['qiro.qml', 'ru.qml']", "'ru.qml'", "'qiro.qml'",
       {},
       {"migrated", "repaired"}},
      {"repeats and empty names dropped",
       "['de.qml', '', 'de.qml', 'qiro_tr.qml']", "'de.qml'", "'de.qml'",
       "['de.qml', 'qiro.qml']", "'de.qml'", "'de.qml'",
       {"migrated legacy QIRO layouts to qiro.qml"},
       {"repaired"}},
      {"unset active takes qiro.qml when enabled",
       "['de.qml', 'qiro.qml']", "", "'de.qml'",
       "['de.qml', 'qiro.qml']", "'qiro.qml'", "'de.qml'",
       {},
       {"migrated", "repaired"}},
      {"unset active takes the first enabled layout",
       "['de.qml', 'fr.qml']", "", "",
       "['de.qml', 'fr.qml']", "'de.qml'", "'fr.qml'",
       {"repaired previous keyboard layout from  to fr.qml"},
       {"migrated", "active"}},
      {"active no longer enabled",
       "['de.qml', 'fr.qml']", "'ru.qml'", "'fr.qml'",
       "['de.qml', 'fr.qml']", "'de.qml'", "'fr.qml'",
       {"repaired active keyboard layout from ru.qml to de.qml"},
       {"previous"}},
      {"previous not enabled takes the first layout other than the active one",
       "['de.qml', 'fr.qml', 'qiro.qml']", "'de.qml'", "'ru.qml'",
       "['de.qml', 'fr.qml', 'qiro.qml']", "'de.qml'", "'fr.qml'",
       {"repaired previous keyboard layout from ru.qml to fr.qml"},
       {"active"}},
      {"previous with only the active layout enabled",
       "['de.qml']", "'de.qml'", "'ru.qml'",
       "['de.qml']", "'de.qml'", "'de.qml'",
       {"repaired previous keyboard layout from ru.qml to de.qml"},
       {}},
      {"empty enabled list leaves active and previous alone",
       "", "'qiro_en.qml'", "'ru.qml'",
       "", "'qiro.qml'", "'ru.qml'",
       {"repaired active keyboard layout from qiro_en.qml to qiro.qml"},
       {"previous", "migrated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(enabledKey, c.enabled);
    set(activeKey, c.active);
    set(previousKey, c.previous);
    tempDirectory dir;
    std::string log;
    {
      // The capture lives in its own block, and its text is copied out before the block ends, so
      // the checks below run without it.
      capturedLog captured(dir.path() + "/log");
      migrateLegacyLayouts();
      log = captured.text();
    }
    EXPECT_EQ(get(enabledKey), c.wantEnabled);
    EXPECT_EQ(get(activeKey), c.wantActive);
    EXPECT_EQ(get(previousKey), c.wantPrevious);
    // Each search starts behind the previous match, so the expected lines must appear in the given
    // order. A missing line leaves the position alone and the remaining lines are still looked
    // for.
    size_t from = 0;
    for (const std::string& line : c.wantLog) {
      const size_t at = log.find(line, from);
      EXPECT_NE(at, std::string::npos) << "missing \"" << line << "\" in\n" << log;
      if (at != std::string::npos) from = at + line.size();
    }
    // These are fragments, not lines: "repaired" rules out both repair messages at once,
    // "previous" only the one for the previous layout.
    for (const std::string& text : c.noLog) EXPECT_EQ(log.find(text), std::string::npos) << log;
  }
}

// The empty log proves two things: failed reads are silent, and no write was tried, because a
// write through the missing tool would have failed and been logged.
TEST_F(legacyLayouts, UnreadableSettingsOnlyLog) {
  tempDirectory dir;
  capturedLog captured(dir.path() + "/log");
  // The settings tool is missing: every read fails, nothing is written, nothing stops.
  migrateLegacyLayouts(dir.path() + "/no-dconf");
  EXPECT_EQ(captured.text(), "");
}

TEST(KeyboardModes, OrientationIsCleanedAndModeClamped) {
  struct testCase {
    const char* orientation;
    int32_t mode;
    const char* wantOrientation;
    const char* wantKey;
    int32_t wantMode;
  } cases[] = {
      {" Portrait\t", 7, "portrait", "/sailfish/text_input/qiro_keyboard/portraitKeyboardMode", 3},
      {"LANDSCAPE", -4, "landscape", "/sailfish/text_input/qiro_keyboard/landscapeKeyboardMode", 0},
      {"landscape", 2, "landscape", "/sailfish/text_input/qiro_keyboard/landscapeKeyboardMode", 2},
  };
  for (const auto& c : cases) {
    auto choice = keyboardModeSetting(c.orientation, c.mode);
    ASSERT_TRUE(choice.has_value()) << c.orientation;
    EXPECT_EQ(choice->orientation, c.wantOrientation);
    EXPECT_EQ(choice->key, c.wantKey);
    EXPECT_EQ(choice->mode, c.wantMode);
  }
  // Trimming touches only the ends, so a space or newline inside the word still makes it
  // unsupported.
  for (const char* bad : {"", "upside-down", "port rait", "portrait\n\"x"}) {
    auto choice = keyboardModeSetting(bad, 1);
    ASSERT_FALSE(choice.has_value()) << bad;
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(choice.error().message().rfind("unsupported keyboard orientation \"", 0), 0u);
  }
  // The message quotes the cleaned text, not the input: lower case and without the trailing space.
  EXPECT_EQ(keyboardModeSetting("Upside Down ", 1).error().message(), "unsupported keyboard orientation \"upside down\"");
  // The trailing newline is trimmed away before quoting, while the inner quote stays and is
  // escaped.
  EXPECT_EQ(keyboardModeSetting("a\"b\n", 1).error().message(), "unsupported keyboard orientation \"a\\\"b\"");
}

TEST(KeyboardModes, StoredTextReads) {
  struct testCase {
    const char* text;
    int32_t want;
  } cases[] = {{"", 0},  {"2", 2},   {" 3 ", 3},   {"+1", 1},   {"-1", 0}, {"9", 3},
               {"x", 0}, {"1.5", 0}, {"++1", 0}, {"99999999999999999999", 0}, {"int64 2", 0}};
  // Contrast "9", which parses and is clamped to 3, with the twenty-digit number, which does not
  // fit int64 and so counts as no number at all.
  for (const auto& c : cases) EXPECT_EQ(storedKeyboardMode(c.text), c.want) << c.text;
}

TEST(HardwarePolicyMarker, WritesPrivateMarkerAndDeletesIt) {
  tempDirectory home;
  const std::string marker = hardwarePolicyMarkerPath(home.path());
  EXPECT_EQ(marker, home.path() + "/.local/share/qiro-keyboard-sailfish/keep-virtual-hardware");
  // The directories below the fresh home do not exist yet, so this also covers their creation;
  // their mode is checked further down.
  ASSERT_TRUE(writeHardwarePolicyMarker(home.path(), true).has_value());
  EXPECT_EQ(testing::readTextFile(marker), "enabled\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask removes the file type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dirName(marker).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(writeHardwarePolicyMarker(home.path(), false).has_value());
  EXPECT_FALSE(fileExists(marker));
  // Already absent is fine.
  EXPECT_TRUE(writeHardwarePolicyMarker(home.path(), false).has_value());

  EXPECT_EQ(hardwarePolicyMarkerPath(""), "");
  EXPECT_EQ(writeHardwarePolicyMarker("", true).error().message(), "home directory is unavailable");
}

TEST(MaliitRestart, RunsSystemctlAfterTheDelayAndStopsWithItsGroup) {
  tempDirectory dir;
  const std::string record = dir.path() + "/calls";
  const std::string systemctl = dir.path() + "/systemctl";
  // The script appends its arguments, so each run leaves one line and the number of runs can be
  // read from the file.
  testing::writeExecutable(systemctl, "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
  {
    taskGroup tasks;
    scheduleMaliitRestart(tasks, systemctl);
    // Scheduled again while the first is still waiting, to show that requests are not merged.
    scheduleMaliitRestart(tasks, systemctl);
    // Both restarts run (two quick changes give two restarts); the group's end waits for them.
    testing::eventually([&] { return fileExists(record) && testing::readTextFile(record).size() >= 2 * 37; });
  }
  EXPECT_EQ(testing::readTextFile(record), "--user restart maliit-server.service\n--user restart maliit-server.service\n");

  // Stopped during the delay: nothing runs.
  const std::string late = dir.path() + "/late";
  testing::writeExecutable(dir.path() + "/late-systemctl", "#!/bin/sh\ntouch '" + late + "'\n");
  {
    taskGroup tasks;
    scheduleMaliitRestart(tasks, dir.path() + "/late-systemctl");
    // Called right after scheduling, well inside the 300 ms wait, so the task should end before it
    // starts the script.
    tasks.stop();
  }
  // Longer than the 300 ms delay: a task that had ignored the stop would have had time to create
  // the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(fileExists(late));

  // A failing restart is logged.
  capturedLog captured(dir.path() + "/log");
  {
    taskGroup tasks;
    scheduleMaliitRestart(tasks, dir.path() + "/missing-systemctl");
    // Leaves room for the delay and the failed start. If the group ended during the wait, the task
    // would return early and nothing would be logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_NE(captured.text().find("could not restart Maliit after hardware policy change: fork/exec " + dir.path() +
                                 "/missing-systemctl: no such file or directory"),
            std::string::npos)
      << captured.text();
}

TEST(DeadKeys, VariantSectionOfTheRules) {
  // Each line probes one rule: entries before and after the variant section, a tab as separator, a
  // colon inside the field, a missing layout field and a missing colon.
  const std::string rules =
      "! model\n"
      "  intl            us: not a variant line\n"
      "! variant\n"
      "  intl            us: English (US, intl., with dead keys)\n"
      "  nodeadkeys      de: German (no dead keys)\n"
      "\tnodeadkeys\tse:\tSwedish\n"
      "  nodeadkeys      no:Norwegian\n"
      "  intl\n"
      "  intl            fr\n"
      "! option\n"
      "  intl            it: after the section\n";
  struct testCase {
    const char* layout;
    bool enabled;
    const char* want;
  } cases[] = {
      {"us", true, "intl"}, {"us", false, ""},          {"de", false, "nodeadkeys"}, {"de", true, ""},
      {"se", false, "nodeadkeys"}, {"no", false, ""}, {"fr", true, "intl"}, {"it", true, ""},           {"u", true, ""},
  };
  // "u" must not match us, as the layout is compared whole; "fr" matches although its line has no
  // colon.
  for (const auto& c : cases) {
    EXPECT_EQ(deadKeyVariantFromRules(rules, c.layout, c.enabled), c.want) << c.layout << " " << c.enabled;
  }
  // The line holding only "intl" has no second field and is skipped, so it cannot pass for an
  // entry with an empty layout.
  EXPECT_FALSE(xkbVariantExistsInRules(rules, "", "intl"));
  EXPECT_EQ(deadKeyVariant("/nonexistent/evdev.lst", "us", true), "");
}

TEST(DeadKeys, RealRulesList) {
  const std::string real = "/usr/share/X11/xkb/rules/evdev.lst";
  // The list belongs to the system, so its absence skips the test instead of failing it.
  if (!fileExists(real)) GTEST_SKIP() << "xkb-data is not installed";
  EXPECT_EQ(deadKeyVariant(real, "us", true), "intl");
  EXPECT_EQ(deadKeyVariant(real, "de", false), "nodeadkeys");
  // Russian has neither variant.
  EXPECT_EQ(deadKeyVariant(real, "ru", true), "");
  EXPECT_EQ(deadKeyVariant(real, "ru", false), "");
}

}  // namespace
}  // namespace qiro
