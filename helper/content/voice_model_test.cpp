/*
 * Covers which voice model is selected, what the table holds and which file is found for the
 * selection. Plain members of the fixture take the place of the environment and the dconf reader,
 * so a test sets them and then calls the functions. File lookups run in a temporary tree that has
 * its own system root.
 */
#include "helper/content/voice_model.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

// Both readers capture this and look at the members when they are called, so a value changed
// between two calls counts at once. They may be declared ahead of those members because nothing
// calls them before the fixture is complete.
class VoiceModelTest : public ::testing::Test {
 protected:
  environmentReader getenv = [this](const char* name) {
    const auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
  };
  // The dconf value, or a read error when unset.
  settingReader readSetting = [this](const std::string& key) -> result<std::string> {
    // Recorded before the outcome is known, so failed reads are listed too.
    readKeys.push_back(key);
    if (!setting) return fail("exit status 1");
    return *setting;
  };

  std::map<std::string, std::string> environment;
  std::optional<std::string> setting;
  std::vector<std::string> readKeys;
};

TEST_F(VoiceModelTest, SelectionFromEnvironmentThenSetting) {
  struct selectionCase {
    std::string label;
    std::string env;
    std::optional<std::string> setting;
    std::string want;
  };
  // The unknown environment value shows that a variable which is set but not in the table leads to
  // the default, not on to the setting. Text inside the quotes is not trimmed, so a leading space
  // there makes the identifier unknown.
  const selectionCase cases[] = {
      {"nothing set", "", std::nullopt, "voice-multilingual-39"},
      {"environment", " voice-english-74\n", "'voice-english-244'", "voice-english-74"},
      {"unknown environment value", "voice-klingon", "'voice-english-244'", "voice-multilingual-39"},
      {"setting in dconf notation", "", "'voice-english-244'\n", "voice-english-244"},
      {"first quoted text", "", "['voice-english-39', 'voice-english-74']", "voice-english-39"},
      {"setting without quotes", "", "voice-english-39", "voice-multilingual-39"},
      {"empty quotes", "", "''", "voice-multilingual-39"},
      {"spaces inside the quotes", "", "' voice-english-39'", "voice-multilingual-39"},
  };
  for (const auto& c : cases) {
    // An empty c.env is stored as an empty value, which the reader returns just as it does for an
    // unset variable.
    environment["QIRO_VOICE_MODEL"] = c.env;
    setting = c.setting;
    EXPECT_EQ(selectedVoiceModelID(getenv, readSetting), c.want) << c.label;
  }
  // The last case has an empty variable, so the setting was read and readKeys cannot be empty
  // here.
  EXPECT_EQ(readKeys.back(), "/sailfish/text_input/qiro_keyboard/voiceModel");
  // The variable is still empty from the last case, so selection gets as far as the setting and
  // has to skip a null reader.
  EXPECT_EQ(selectedVoiceModelID(getenv, nullptr), "voice-multilingual-39");
}

TEST_F(VoiceModelTest, TableHasSixModelsWithTheirTiers) {
  ASSERT_EQ(voiceModels().size(), 6u);
  const voiceModel* fallback = findVoiceModel("voice-multilingual-39");
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->file, "tiny_acft_q8_0.bin");
  EXPECT_FALSE(fallback->englishOnly);
  EXPECT_EQ(fallback->sizeTier, 39);
  const voiceModel* english = findVoiceModel("voice-english-244");
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->displayName, "English - Slowest, most accurate");
  EXPECT_TRUE(english->englishOnly);
  // The stem of a file name is not enough; the whole identifier has to match.
  EXPECT_EQ(findVoiceModel("english-39"), nullptr);
}

TEST_F(VoiceModelTest, ModelFileFromContentRootThenPackageForTheDefault) {
  testing::tempDirectory dir("qiro-voice-model");
  const systemPaths system = systemPaths::forRoot(dir.path() + "/system");
  const std::string root = dir.path() + "/content";
  const std::string shipped = system.shareDirectory + "/voice/tiny_acft_q8_0.bin";
  environment["QIRO_CONTENT_ROOT"] = root;

  // The default model falls back to the packaged copy.
  EXPECT_EQ(resolvedVoiceModel(getenv, readSetting, system).path, "");
  testing::writeTextFile(shipped, "model");
  auto chosen = resolvedVoiceModel(getenv, readSetting, system);
  EXPECT_EQ(chosen.model.id, "voice-multilingual-39");
  EXPECT_EQ(chosen.path, shipped);
  // Both copies exist from here on, and the one in the content root comes first.
  testing::writeTextFile(root + "/voice/tiny_acft_q8_0.bin", "model");
  EXPECT_EQ(resolvedVoiceModel(getenv, readSetting, system).path, root + "/voice/tiny_acft_q8_0.bin");

  // Without a content root only the packaged copy is left.
  environment.erase("QIRO_CONTENT_ROOT");
  EXPECT_EQ(resolvedVoiceModel(getenv, readSetting, system).path, shipped);

  // Other models live only in the content root, and an empty file is not a model.
  environment["QIRO_CONTENT_ROOT"] = root;
  environment["QIRO_VOICE_MODEL"] = "voice-english-74";
  // Put there to be passed over: it has content, but the share directory counts for the default
  // model only.
  testing::writeTextFile(system.shareDirectory + "/voice/english-74.bin", "model");
  testing::writeTextFile(root + "/voice/english-74.bin", "");
  chosen = resolvedVoiceModel(getenv, readSetting, system);
  // The selection is still reported when no file was found; only path is empty.
  EXPECT_EQ(chosen.model.id, "voice-english-74");
  EXPECT_EQ(chosen.model.sizeTier, 74);
  EXPECT_EQ(chosen.path, "");
  testing::writeTextFile(root + "/voice/english-74.bin", "model");
  EXPECT_EQ(resolvedVoiceModel(getenv, readSetting, system).path, root + "/voice/english-74.bin");
}

}  // namespace
}  // namespace qiro
