/*
 * Checks the options parser, its written form and the lookup tables against literal texts. The
 * refusal cases fix both the messages and the order of the checks, and the size cases sit exactly
 * on and one byte past the 2048-byte limit. Several tests feed compositionOptionsJSON back into
 * parseCompositionOptions, because an accepted set has to survive that round trip.
 */
#include "helper/composition/composition_options.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/result_text.h"

namespace qiro {
namespace {

using testing::errorText;

TEST(compositionOptions, RefusedTextsGiveTheirMessages) {
  // One brace, 2046 blanks, one brace and a trailing blank make 2049 bytes. The JSON itself is
  // well formed, so only its size can cause the refusal.
  const std::string tooLong = "{" + std::string(2046, ' ') + "}" + " ";
  ASSERT_EQ(tooLong.size(), 2049u);
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid conversion options"},
      {"{", "invalid conversion options"},
      {"{} {}", "invalid conversion options"},
      {"[]", "invalid conversion options"},
      {"\"FullPinyin\"", "invalid conversion options"},
      {tooLong, "invalid conversion options"},
      {R"({"flickOnly":"true"})", "invalid conversion options"},
      {R"({"correction":1})", "invalid conversion options"},
      {R"({"pinyinScheme":null,"fuzzyPinyin":7})", "invalid conversion options"},
      {R"({"pinyinScheme":""})", "invalid Pinyin scheme"},
      {R"({"pinyinScheme":"fullpinyin"})", "invalid Pinyin scheme"},
      {R"({"pinyinScheme":"double_pinyin"})", "invalid Pinyin scheme"},
      // The scheme is checked before the script.
      {R"({"pinyinScheme":"X","outputScript":"Y"})", "invalid Pinyin scheme"},
      {R"({"outputScript":"simplified"})", "invalid Chinese output script"},
      {R"({"outputScript":""})", "invalid Chinese output script"},
      {R"({"outputScript":"Traditional","fuzzyPinyin":"Z_ZH, K_G"})", "invalid fuzzy Pinyin option"},
      {R"({"fuzzyPinyin":"z_zh"})", "invalid fuzzy Pinyin option"},
      {R"({"fuzzyPinyin":"K_G,G_K"})", "invalid fuzzy Pinyin option"},
  };
  // The input is printed on a mismatch, since the cases share a handful of messages.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(errorText(parseCompositionOptions(text)), message) << text;
  }
}

TEST(compositionOptions, DecodesOverTheDefaultsWithGoKeyMatching) {
  // A document of null counts as one that sets nothing, and a null pinyinScheme keeps FullPinyin
  // instead of clearing it.
  for (const char* text : {"null", "{}", R"({"unknown":[1,2],"pinyinScheme":null})"}) {
    auto options = parseCompositionOptions(text);
    ASSERT_TRUE(options.has_value()) << text << ": " << errorText(options);
    EXPECT_EQ(compositionOptionsJSON(*options),
              R"({"flickOnly":false,"halfWidthSpace":false,"pinyinScheme":"FullPinyin","outputScript":"ByLanguage",)"
              R"("fuzzyPinyin":"","correction":true})")
        << text;
  }

  // Exact key first, then case-insensitive; with several keys for one field the last one wins.
  const std::string text = R"({"FLICKONLY":true,"halfwidthspace":true,"pinyinScheme":"FlyPY","PinyinScheme":"MS",)"
                           R"("outputScript":"Traditional","fuzzyPinyin":",Z_ZH,,K_G,","Correction":false})";
  ASSERT_EQ(text.size() <= 2048, true);
  // PinyinScheme stands after pinyinScheme, so MS replaces FlyPY. The fuzzy text comes back as
  // sent, empty items included: parsing checks it but does not tidy it.
  auto options = parseCompositionOptions(text);
  ASSERT_TRUE(options.has_value()) << errorText(options);
  EXPECT_TRUE(options->flickOnly);
  EXPECT_TRUE(options->halfWidthSpace);
  EXPECT_EQ(options->pinyinScheme, "MS");
  EXPECT_EQ(options->outputScript, "Traditional");
  EXPECT_EQ(options->fuzzyPinyin, ",Z_ZH,,K_G,");
  EXPECT_FALSE(options->correction);

  // Exactly 2048 bytes are accepted.
  const std::string padded = "{" + std::string(2046, ' ') + "}";
  // 1 + 2046 + 1 = 2048 bytes, the largest text that passes.
  EXPECT_TRUE(parseCompositionOptions(padded).has_value());
}

// The options are kept in their written form (all six keys); a text that fits the limit only
// because it leaves keys out must still fit once they are written back.
TEST(compositionOptions, OptionsWhoseWrittenFormPassesTheLimitAreRefused) {
  // The defaults take 133 bytes with an empty fuzzyPinyin. Commas and item names need no escaping,
  // so a fuzzy text of n bytes is written in 133 + n.
  const size_t writtenDefaults = compositionOptionsJSON(compositionOptions{}).size();
  const auto withFuzzy = [](const std::string& fuzzy) { return R"({"fuzzyPinyin":")" + fuzzy + R"("})"; };
  // Written back: exactly 2048 bytes.
  const std::string fits = "Z_ZH," + std::string(2048 - writtenDefaults - 8, ',') + "K_G";
  // The 8 taken off above stands for "Z_ZH," (5) and "K_G" (3), so fits has 5 + 1907 + 3 = 1915
  // bytes and its written form 133 + 1915 = 2048.
  auto kept = parseCompositionOptions(withFuzzy(fits));
  ASSERT_TRUE(kept.has_value()) << errorText(kept);
  ASSERT_EQ(compositionOptionsJSON(*kept).size(), 2048u);
  // The written form names all six keys and lies on the limit, so this read proves that the
  // largest accepted set can be loaded again.
  auto back = parseCompositionOptions(compositionOptionsJSON(*kept));
  ASSERT_TRUE(back.has_value()) << errorText(back);
  EXPECT_EQ(back->fuzzyPinyin, fits);

  // One comma more: the text is far below the limit, its written form one byte above it.
  const std::string text = withFuzzy("," + fits);
  // The wrapper adds 18 bytes to 1916, giving 1934 as sent but 133 + 1916 = 2049 as written.
  ASSERT_LT(text.size(), 2048u);
  EXPECT_EQ(errorText(parseCompositionOptions(text)), "invalid conversion options");
  // The fuzzer's finding (kept in its corpus): 1,943 bytes of items and empty items.
  const std::string finding = withFuzzy("Z_ZH,,,,,,,UAN_UANG" + std::string(1903, ',') + "K_G");
  // 18 + 19 + 1903 + 3 = 1943 bytes as sent; written back it takes 133 + 1925 = 2058.
  ASSERT_EQ(finding.size(), 1943u);
  EXPECT_EQ(errorText(parseCompositionOptions(finding)), "invalid conversion options");
}

TEST(compositionOptions, ScriptAndJapaneseFlags) {
  struct scriptCase {
    std::string script, language;
    bool simplified;
  };
  // An explicit script wins over any language, even JA, and ByLanguage matches "ZH" by exact case,
  // so "zh" gives false.
  const scriptCase scripts[] = {
      {"ByLanguage", "ZH", true},       {"ByLanguage", "ZH_HANT", false}, {"Simplified", "ZH_HANT", true},
      {"Traditional", "ZH", false},     {"Simplified", "JA", true},       {"ByLanguage", "zh", false},
  };
  for (const auto& c : scripts) {
    compositionOptions options;
    options.outputScript = c.script;
    EXPECT_EQ(options.simplified(c.language), c.simplified) << c.script << " " << c.language;
  }

  // One object is changed step by step, so each expectation depends on the assignments before it.
  compositionOptions options;
  EXPECT_EQ(options.mozcFlags(), "toggle");
  options.halfWidthSpace = true;
  EXPECT_EQ(options.mozcFlags(), "toggle,half");
  options.flickOnly = true;
  EXPECT_EQ(options.mozcFlags(), "flick,half");
  options.halfWidthSpace = false;
  EXPECT_EQ(options.mozcFlags(), "flick");
}

TEST(compositionOptions, SchemeAndFuzzyTables) {
  // An empty schema and no schema are different answers: "" means a known scheme, nullopt an
  // unknown one.
  EXPECT_EQ(pinyinSchemeSchema("FullPinyin"), std::optional<std::string>(""));
  EXPECT_EQ(pinyinSchemeSchema("Natural"), std::optional<std::string>("double_pinyin"));
  EXPECT_EQ(pinyinSchemeSchema("MS"), std::optional<std::string>("double_pinyin_mspy"));
  EXPECT_EQ(pinyinSchemeSchema("ST"), std::optional<std::string>("double_pinyin_st"));
  EXPECT_EQ(pinyinSchemeSchema(""), std::nullopt);
  EXPECT_EQ(pinyinSchemeSchema("flypy"), std::nullopt);

  ASSERT_NE(fuzzyPinyinRules("R_L"), nullptr);
  EXPECT_EQ(*fuzzyPinyinRules("R_L"), std::vector<std::string>{"derive/^r/l/"});
  ASSERT_NE(fuzzyPinyinRules("IAN_IANG"), nullptr);
  EXPECT_EQ(*fuzzyPinyinRules("IAN_IANG"), (std::vector<std::string>{"derive/ian$/iang/", "derive/iang$/ian/"}));
  EXPECT_EQ(fuzzyPinyinRules(""), nullptr);
  // The lookup takes a single item; splitting at commas is left to forEachFuzzyPinyinItem.
  EXPECT_EQ(fuzzyPinyinRules("Z_ZH,"), nullptr);
}

TEST(compositionOptions, EncodingEscapesAsEncodingJSONAndParsesBack) {
  compositionOptions options;
  options.flickOnly = true;
  options.pinyinScheme = "a<b>&\"\\\x01";
  options.fuzzyPinyin = "\xe2\x80\xa8\xff";
  EXPECT_EQ(compositionOptionsJSON(options),
            R"({"flickOnly":true,"halfWidthSpace":false,"pinyinScheme":"a\u003cb\u003e\u0026\"\\\u0001",)"
            R"("outputScript":"ByLanguage","fuzzyPinyin":"\u2028\ufffd","correction":true})");

  // The round trip needs a second set whose scheme and fuzzy items the parser accepts.
  compositionOptions valid;
  valid.halfWidthSpace = true;
  valid.pinyinScheme = "PYJJ";
  valid.outputScript = "Simplified";
  valid.fuzzyPinyin = "UAN_UANG,,F_H";
  valid.correction = false;
  auto back = parseCompositionOptions(compositionOptionsJSON(valid));
  ASSERT_TRUE(back.has_value()) << errorText(back);
  EXPECT_EQ(compositionOptionsJSON(*back), compositionOptionsJSON(valid));
}

}  // namespace
}  // namespace qiro
