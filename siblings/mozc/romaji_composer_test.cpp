#include "siblings/mozc/romaji_composer.h"

#include <gtest/gtest.h>

namespace qiro::mozc {
namespace {

std::string compose(std::string_view typed) {
  romajiComposer composer;
  std::string out;
  for (char c : typed) out += composer.push(c);
  return out + composer.flush();
}

TEST(romajiComposerTest, spellsKana) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nihongo", "にほんご"},
      {"kyouhaiitenkidesu", "きょうはいいてんきです"},
      {"watashinonamae", "わたしのなまえ"},
      {"konnnichiha", "こんにちは"},  // "nn" is ん
      {"kanji", "かんじ"},            // n before a consonant is ん
      {"hon", "ほん"},                // a lone n at the end becomes ん
      {"kin'en", "きんえん"},
      {"kitte", "きって"},            // doubled consonant: small tsu
      {"macchi", "まっち"},
      {"xtu", "っ"},
      {"ltsu", "っ"},
      {"xya", "ゃ"},
      {"ra-men", "らーめん"},
      {"shichi", "しち"},
      {"tsunami", "つなみ"},
      {"fairu", "ふぁいる"},
      {"NIHON", "にほん"},            // capitals spell the same
      {"qa", "qあ"},                  // a letter that begins no syllable stays as typed
      {"k", "k"},
  };
  for (const auto& [typed, kana] : cases) EXPECT_EQ(compose(typed), kana) << typed;
}

TEST(romajiComposerTest, keepsPendingLettersUntilASyllableEnds) {
  romajiComposer composer;
  EXPECT_EQ(composer.push('k'), "");
  EXPECT_EQ(composer.push('y'), "");
  EXPECT_EQ(composer.pending(), "ky");
  EXPECT_TRUE(composer.backspace());
  EXPECT_EQ(composer.push('a'), "か");
  EXPECT_EQ(composer.pending(), "");
  EXPECT_FALSE(composer.backspace());
}

}  // namespace
}  // namespace qiro::mozc
