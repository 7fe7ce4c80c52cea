#include "helper/service/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "tests/support/private_settings.h"

namespace qiro {
namespace {


// The real dconf tool against a private bus and a private home.
class dconfSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { settings_ = new testing::privateSettings(); }
  static void TearDownTestSuite() {
    delete settings_;
    settings_ = nullptr;
  }

  static inline testing::privateSettings* settings_ = nullptr;
};

TEST_F(dconfSettings, UnsetKeyReadsEmptyWithoutError) {
  auto reading = dconfRead("/sailfish/text_input/qiro_keyboard/never_written");
  EXPECT_TRUE(reading.ok()) << reading.err->message();
  EXPECT_EQ(reading.text, "");
}

TEST_F(dconfSettings, WrittenValuesReadBack) {
  // dconf prints a value in GVariant text form: a string holding a single quote comes back in
  // double quotes, which shows the quote and the backslash were stored as one character each.
  struct testCase {
    const char* key;
    std::string value;
    std::string printed;
  } cases[] = {
      {"/sailfish/text_input/qiro_keyboard/keyboard_mode", "7", "7"},
      {"/sailfish/text_input/qiro_keyboard/layout_name", quoteDconfString("a \\ b"), "'a \\\\ b'"},
      {"/sailfish/text_input/qiro_keyboard/quoted", quoteDconfString("it's a \\ test"), "\"it's a \\\\ test\""},
      {"/sailfish/text_input/qiro_keyboard/empty_text", quoteDconfString(""), "''"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dconfWrite(c.key, c.value).has_value()) << c.key;
    auto reading = dconfRead(c.key);
    EXPECT_TRUE(reading.ok()) << c.key;
    EXPECT_EQ(reading.text, c.printed) << c.key;
  }
  EXPECT_TRUE(fileExists(settings_->home() + "/.config/dconf/user"));
}

TEST_F(dconfSettings, ValuesTooLongForOneArgumentAreStoredAllTheSame) {
  const std::string key = "/sailfish/text_input/qiro_keyboard/customLayoutsJson";
  // Sizes of the written value: the longest one argument takes, one byte more, and 2 MiB.
  for (const size_t size : {maxDconfArgument, maxDconfArgument + 1, size_t{2} << 20}) {
    SCOPED_TRACE(size);
    // Quoted, "it's \ x...x" is 6 + 5 characters plus the filling.
    const std::string text = "it's \\ " + std::string(size - 11, 'x');
    const std::string value = quoteDconfString(text);
    ASSERT_EQ(value.size(), size);
    ASSERT_TRUE(dconfWrite(key, value).has_value());
    auto reading = dconfRead(key);
    ASSERT_TRUE(reading.ok());
    // Printed in double quotes because of the single quote; the backslash is doubled.
    EXPECT_EQ(reading.text, "\"it's \\\\ " + std::string(size - 11, 'x') + "\"");
  }
  // A line end cannot go through the key file; nothing is written.
  const std::string broken = "'" + std::string(maxDconfArgument, 'y') + "\n'";
  auto refused = dconfWrite(key, broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dconf value too long for " + key);
  EXPECT_EQ(dconfRead(key).text.size(), (size_t{2} << 20) - 1);  // the 2 MiB value is still there
}

TEST_F(dconfSettings, FailingRunsGiveTheExitStatus) {
  // dconf refuses a key without a leading slash and an unparsable value with status 2.
  auto badKey = dconfRead("nokey");
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.err->message(), "exit status 2");
  EXPECT_TRUE(badKey.err->is(errorKind::exitStatus));
  EXPECT_EQ(badKey.err->exitCode(), 2);
  EXPECT_EQ(badKey.text, "");

  auto badValue = dconfWrite("/sailfish/text_input/qiro_keyboard/layout_name", "'unterminated");
  ASSERT_FALSE(badValue.has_value());
  EXPECT_EQ(badValue.error().message(), "exit status 2");
  EXPECT_TRUE(badValue.error().is(errorKind::exitStatus));
}

TEST_F(dconfSettings, MissingProgramGivesTheStartError) {
  const std::string missing = settings_->path() + "/no/dconf";
  auto reading = dconfRead("/a/b", missing);
  ASSERT_FALSE(reading.ok());
  EXPECT_EQ(reading.err->message(), "fork/exec " + missing + ": no such file or directory");
  EXPECT_EQ(reading.text, "");

  auto written = dconfWrite("/a/b", "1", missing);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "fork/exec " + missing + ": no such file or directory");
}

TEST(QuoteDconfString, EscapesBackslashesThenQuotes) {
  struct testCase {
    std::string text;
    std::string want;
  } cases[] = {
      {"it's", "'it\\'s'"},
      {"\\'", "'\\\\\\''"},
      {"", "''"},
      {"a\\b", "'a\\\\b'"},
      {"\"quoted\"", "'\"quoted\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteDconfString(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qiro
