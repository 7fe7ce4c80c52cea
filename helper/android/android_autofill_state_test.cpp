/*
 * Runs load and save against real files in temporary directories. The first test covers a missing
 * file and a round trip. The second writes one text per case and checks that accepted files stay
 * in place, while refused ones are moved, named in the log and followed by a load that succeeds.
 */
#include "helper/android/android_autofill_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/base/files.h"
#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

TEST(androidAutofillState, MissingFileGivesTheDefaultsAndAWrittenStateReadsBack) {
  testing::tempDirectory dir;
  const std::string path = dir.path() + "/android-autofill.json";
  auto loaded = loadAndroidAutofillState(path);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->enabled);
  EXPECT_TRUE(loaded->token.empty());

  androidAutofillState state{true, std::string(64, 'f')};
  ASSERT_TRUE(saveAndroidAutofillState(path, state));
  auto again = loadAndroidAutofillState(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(again->token, state.token);
}

TEST(androidAutofillState, AnInvalidFileIsAnErrorAndMovedAside) {
  // One short of the required 64, so it serves as the refused length and, with one character
  // appended, as the accepted one.
  const std::string token63(63, 'a');
  struct fileCase {
    std::string text;
    bool valid;
  };
  // The last case shows that a differently cased field name and an unknown field do not make a
  // file invalid.
  const std::vector<fileCase> cases = {
      {R"({"enabled":true,"token":""})", false},
      {R"({"enabled":true})", false},
      {"{\"enabled\":false,\"token\":\"" + token63 + "\"}", false},
      {"{\"enabled\":true,\"token\":\"" + token63 + "b\"}", true},
      {R"({"enabled":false,"token":""})", true},
      {R"({"enabled":"yes"})", false},
      {"{\"enabled\":", false},
      {"", false},
      {"[]", false},
      {R"({"Enabled":false,"other":1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new directory for each case, so the copies counted below come from this case alone.
    testing::tempDirectory dir;
    const std::string path = dir.path() + "/android-autofill.json";
    testing::writeTextFile(path, c.text);
    testing::capturedLog log(dir.path() + "/log");
    auto loaded = loadAndroidAutofillState(path);
    if (c.valid) {
      EXPECT_TRUE(loaded);
      EXPECT_TRUE(fileExists(path));
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "invalid Android autofill configuration");
    const auto copies = testing::unreadableCopies(path);
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_EQ(testing::readTextFile(copies[0]), c.text);
    EXPECT_FALSE(fileExists(path));
    EXPECT_NE(log.text().find(copies[0]), std::string::npos);
    // With the file gone, this load takes the missing-file path.
    EXPECT_TRUE(loadAndroidAutofillState(path));
  }
}

}  // namespace
}  // namespace qiro
