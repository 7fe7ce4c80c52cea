/*
 * Pins the character classes, case mappings, script lookup and string helpers to literal
 * expectations, largely through tables of inputs and results. The rows favour inputs where simple
 * rules go wrong: title case letters, number categories other than decimal digits, surrogates,
 * values past U+10FFFF and broken UTF-8. The tests share no state and can run in any order.
 */
#include "helper/base/unicode.h"

#include <gtest/gtest.h>

#include "helper/base/utf8.h"

namespace qiro {
namespace {

TEST(UnicodeTest, CategoriesFollowGeneralCategory) {
  // The rows below fill these fields by position, so the booleans after the code point must keep
  // this order.
  struct classes {
    char32_t r;
    bool letter, number, digit, mark, punct, symbol, upper, lower;
  };
  const classes cases[] = {
      {U'a', true, false, false, false, false, false, false, true},
      {U'Z', true, false, false, false, false, false, true, false},
      {U'7', false, true, true, false, false, false, false, false},
      {U'Ω', true, false, false, false, false, false, true, false},
      {U'ǅ', true, false, false, false, false, false, false, false},  // title case: neither
      {U'ª', true, false, false, false, false, false, false, false},  // Lo, not lower
      {U'٣', false, true, true, false, false, false, false, false},   // Arabic-Indic digit
      {U'Ⅻ', false, true, false, false, false, false, false, false},  // Nl: number, not digit
      {U'½', false, true, false, false, false, false, false, false},  // No
      {0x0301, false, false, false, true, false, false, false, false},  // combining acute
      {U'!', false, false, false, false, true, false, false, false},
      {U'«', false, false, false, false, true, false, false, false},
      {U'+', false, false, false, false, false, true, false, false},
      {U'$', false, false, false, false, false, true, false, false},
      {U'😀', false, false, false, false, false, true, false, false},
      {U'漢', true, false, false, false, false, false, false, false},
      {0xD800, false, false, false, false, false, false, false, false},
      {0x110000, false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the cast makes the stream print the code point as a
    // hexadecimal number.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << uint32_t(c.r));
    EXPECT_EQ(isLetter(c.r), c.letter);
    EXPECT_EQ(isNumber(c.r), c.number);
    EXPECT_EQ(isDigit(c.r), c.digit);
    EXPECT_EQ(isMark(c.r), c.mark);
    EXPECT_EQ(isPunct(c.r), c.punct);
    EXPECT_EQ(isSymbol(c.r), c.symbol);
    EXPECT_EQ(isUpper(c.r), c.upper);
    EXPECT_EQ(isLower(c.r), c.lower);
  }
}

TEST(UnicodeTest, SpaceIsGoWhiteSpace) {
  // The first eight values come from the fixed Latin-1 list in isSpace, the last four from the
  // property lookup. The casts give the list a single element type, which the loop needs.
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xA0),
                     char32_t(0x1680), char32_t(0x2003), char32_t(0x2028), char32_t(0x3000)}) {
    EXPECT_TRUE(isSpace(r)) << std::hex << uint32_t(r);
  }
  // U+200B, U+180E and U+FEFF are invisible but lack the White_Space property. The replacement
  // rune is here because trimSpace relies on broken bytes not being taken for space.
  for (char32_t r : {char32_t(0x1C), char32_t(0x200B), char32_t(0x180E), char32_t(0xFEFF), U'x',
                     replacementRune}) {
    EXPECT_FALSE(isSpace(r)) << std::hex << uint32_t(r);
  }
}

TEST(UnicodeTest, SimpleCaseMappings) {
  EXPECT_EQ(toLower(U'A'), U'a');
  EXPECT_EQ(toLower(U'Σ'), U'σ');
  // A three-byte character becomes a one-byte one, so lowering a string can shorten it.
  EXPECT_EQ(toLower(0x212A), U'k');   // Kelvin sign
  EXPECT_EQ(toLower(U'İ'), U'i');      // simple mapping drops the dot
  EXPECT_EQ(toUpper(U'ß'), U'ß');      // no single-code-point upper case
  EXPECT_EQ(toUpper(U'ſ'), U'S');
  EXPECT_EQ(toUpper(U'ǆ'), U'Ǆ');
  EXPECT_EQ(toTitle(U'ǆ'), U'ǅ');
  // Both small sigmas share one capital, so raising and then lowering 'ς' ends at 'σ'.
  EXPECT_EQ(toUpper(U'ς'), U'Σ');
  EXPECT_EQ(toLower(U'7'), U'7');
  // A value beyond the Unicode range comes back as it was.
  EXPECT_EQ(toUpper(0x110000), char32_t(0x110000));
}

TEST(UnicodeTest, ScriptProperty) {
  EXPECT_TRUE(isScript(U'ب', USCRIPT_ARABIC));
  EXPECT_TRUE(isScript(U'α', USCRIPT_GREEK));
  EXPECT_TRUE(isScript(U'д', USCRIPT_CYRILLIC));
  EXPECT_FALSE(isScript(U'a', USCRIPT_CYRILLIC));
  // Script, not Script_Extensions: the Arabic comma is Common.
  EXPECT_EQ(scriptOf(U'،'), USCRIPT_COMMON);
  // Digits are shared between scripts, and a combining mark takes the script of the character it
  // follows, so neither reports a script of its own.
  EXPECT_EQ(scriptOf(U'1'), USCRIPT_COMMON);
  EXPECT_EQ(scriptOf(0x0301), USCRIPT_INHERITED);
}

TEST(UnicodeTest, GoCaseMappingOfStrings) {
  struct mapCase {
    std::string_view input, lower, upper;
  };
  // The literal "A\xFF" "b" is written in two pieces because a \x escape takes in every hex digit
  // after it, and b is one. The broken inputs expect one U+FFFD for each bad byte.
  const mapCase cases[] = {
      {"", "", ""},
      {"Hello, World 123", "hello, world 123", "HELLO, WORLD 123"},
      {"ÀÉÎ straße ǅ", "àéî straße ǆ", "ÀÉÎ STRAßE Ǆ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},  // no final-sigma rule
      {"İ", "i", "İ"},
      {"A\xFF" "b", "a\uFFFDb", "A\uFFFDB"},
      {"\xE2\x82" "x", "\uFFFD\uFFFDx", "\uFFFD\uFFFDX"},
      {"\xEF\xBF\xBD", "\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goToLower(c.input), c.lower) << c.input;
    EXPECT_EQ(goToUpper(c.input), c.upper) << c.input;
  }
}

TEST(UnicodeTest, TrimSpace) {
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(trimSpace("  a b  "), "a b");
  // The outer characters take two or three bytes and must be removed whole; cutting by bytes would
  // leave fragments.
  EXPECT_EQ(trimSpace("\u00A0\u2003x y\u3000\u0085"), "x y");
  EXPECT_EQ(trimSpace("\u200Bx\u200B"), "\u200Bx\u200B");
  // Stray bytes stop the trimming and stay as they are, whereas goToLower would replace them.
  EXPECT_EQ(trimSpace(" \xFFx\xE2\x80 "), "\xFFx\xE2\x80");
}

TEST(UnicodeTest, EqualFoldUsesSimpleFolding) {
  struct foldCase {
    std::string_view a, b;
    bool equal;
  };
  // Simple folding maps one code point to one, so 'ß' cannot match "SS". 'İ' and 'ı' fold to
  // themselves and match neither 'i' nor 'I'.
  const foldCase cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "", false},
      {"a[", "A{", false},        // '[' and '{' differ by the ASCII case bit but are not letters
      {"kelvin", "\u212Aelvin", true},
      {"\u017F", "S", true},      // long s
      {"\u00B5", "\u039C", true}, // micro sign and capital mu
      {"σ", "ς", true},
      {"ΣΑΣ", "σας", true},
      {"straße", "STRASSE", false},
      {"İ", "i", false},
      {"ı", "I", false},
      {"\xFF", "\xFE", true},     // both read as U+FFFD, as Go's EqualFold does
      {"é", "É", true},
      {"é", "e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The comparison is repeated with the sides swapped because each has its own index, and either
    // one may run out first.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace qiro
