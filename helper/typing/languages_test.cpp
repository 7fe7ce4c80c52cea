/*
 * Pins the language table and the functions built on it with lists of inputs and expected results.
 * Exact positions, sums and row counts are fixed here, so adding a language or changing a letter
 * set can require matching edits.
 */
#include "helper/typing/languages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qiro {
namespace {

TEST(Languages, TableShapeAndOrder) {
  const auto table = supportedLanguages();
  ASSERT_EQ(table.size(), 73u);
  EXPECT_EQ(table.front().Code, "EN");
  EXPECT_EQ(table.front().File, "en_US.qksidx");
  EXPECT_EQ(table[18].Code, "ES_419");
  EXPECT_EQ(table[72].Code, "ZGH");
  EXPECT_EQ(table[72].Name, "ⵜⴰⵎⴰⵣⵉⵖⵜ");
  // Compares each pair once. findLanguage returns the first match, so a second row with the same
  // code could not be reached.
  for (size_t i = 0; i < table.size(); ++i) {
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].Code, table[j].Code);
  }
}

TEST(Languages, NormalizeLanguage) {
  struct testCase {
    std::string_view input;
    std::optional<std::string> want;
  } cases[] = {
      {"en", "EN"},     {" de_ch \t", "DE_CH"}, {"EN-US", std::nullopt}, {"en_us", std::nullopt},
      {"", std::nullopt}, {"es_419", "ES_419"}, {"tok", "TOK"},          {"xx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLanguage(c.input), c.want) << c.input;
}

TEST(Languages, NormalizeLanguages) {
  using list = std::vector<std::string>;
  EXPECT_EQ(normalizeLanguages("de, EN ,xx,de"), (list{"DE", "EN"}));
  EXPECT_EQ(normalizeLanguages(""), (list{"EN"}));
  EXPECT_EQ(normalizeLanguages("xx"), (list{"EN"}));
  EXPECT_EQ(normalizeLanguages(",,fi,"), (list{"FI"}));
  // Repeats are detected after normalising, so sv and SV are one code.
  EXPECT_EQ(normalizeLanguages("sv,en,sv,SV"), (list{"SV", "EN"}));
}

TEST(Languages, JSONListsEveryRowInOrder) {
  const auto text = supportedLanguagesJSON();
  ASSERT_TRUE(text.has_value());
  // rfind limited to position 0 can match only at the start, which makes this a prefix test; it
  // also fixes the key order and the compact spacing.
  EXPECT_EQ(text->rfind(R"j([{"Code":"EN","File":"en_US.qksidx","Name":"English (US)"},{"Code":"AF",)j", 0), 0u);
  const auto rows = nlohmann::json::parse(*text);
  ASSERT_EQ(rows.size(), 73u);
  EXPECT_EQ(rows[2]["Name"], "العربية");
  EXPECT_EQ(rows[72]["Code"], "ZGH");
}

// Each sum is a multiple of 350000000: "ışık" as TR has ı, ş and ı, giving 3 × 350000000 =
// 1050000000. Regional codes such as ES_419 reach the set of their base language, and UK shows
// that Cyrillic letters earn nothing unless the language has a rule for them.
TEST(Languages, RuneBonus) {
  struct testCase {
    std::string_view code, word;
    int64_t want;
  } cases[] = {
      {"DE", "Grüß", 700000000},
      {"DE_CH", "Grüß", 700000000},
      {"EN", "Grüß", 0},
      {"FA", "پدر", 1400000000},       // three Arabic-script letters, one of them Persian
      {"AR", "مدرسة", 2100000000},     // five Arabic letters, "ة" counts twice
      {"RU", "приве", 1750000000},  // five Cyrillic letters
      {"UK", "приве", 0},
      {"SR", "приве", 1750000000},
      {"EL", "λόγος", 1750000000},
      {"TR", "ışık", 1050000000},
      {"FR_CA", "élève", 700000000},
      {"ES_419", "niño", 350000000},
      {"NL_BE", "ĳs", 350000000},
      {"PT_PT", "pü", 0},               // ü belongs to Brazilian Portuguese only
      {"PT_BR", "pü", 350000000},
      {"EN_IN", "café", 0},
      {"TOK", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(languageRuneBonus(c.code, c.word), c.want) << c.code << " " << c.word;
}

TEST(Languages, ValidWord) {
  struct testCase {
    // An owning string, because several inputs are temporaries built at run time, which a view
    // would outlive.
    std::string word;
    bool want;
  } cases[] = {
      {"hello", true},
      {"don't", true},
      {"don\u2019t", true},
      {"well-known", true},
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", true},  // zero-width non-joiner inside
      {"Straße", true},
      {"", false},
      {"abc1", false},
      {"two words", false},
      {"tab\t", false},
      {"line\n", false},
      {"cr\r", false},
      {"e\u0301", false},  // combining mark
      {"dot.", false},
      {std::string("ab\xff", 3), false},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 48; ++i) s += "ж"; return s; }(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validWord(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace qiro
