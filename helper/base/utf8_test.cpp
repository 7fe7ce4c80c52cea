/*
 * Checks the UTF-8 functions against literal byte strings, with the stress on malformed input and
 * on the edges of each encoded length. The two decoders run over tables of input, expected rune
 * and expected size. The other tests compare whole results, so that a bad byte which is skipped,
 * merged with its neighbour or counted twice changes the outcome. The tests share no state and can
 * run in any order.
 */
#include "helper/base/utf8.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

struct decodeCase {
  std::string_view input;
  char32_t rune;
  size_t size;
};

TEST(Utf8Test, DecodeRuneTakesBadInputOneByteAtATime) {
  // The input holding a NUL gives its length explicitly, because a string_view built from a plain
  // literal would stop at the NUL and be empty.
  const decodeCase cases[] = {
      {"", replacementRune, 0},
      {"a", U'a', 1},
      {std::string_view("\0x", 2), 0, 1},
      {"\xC3\xA9", U'é', 2},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", replacementRune, 3},  // a real U+FFFD is three bytes
      {"\x80", replacementRune, 1},          // lone continuation byte
      {"\xC0\x80", replacementRune, 1},      // overlong NUL
      {"\xC1\xBF", replacementRune, 1},      // overlong
      {"\xE0\x9F\xBF", replacementRune, 1},  // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", replacementRune, 1},  // overlong four-byte form
      {"\xED\xA0\x80", replacementRune, 1},  // surrogate U+D800
      {"\xED\x9F\xBF", 0xD7FF, 3},           // just below the surrogates
      {"\xF4\x90\x80\x80", replacementRune, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", replacementRune, 1},
      {"\xFF", replacementRune, 1},
      {"\xE2\x82", replacementRune, 1},      // truncated
      {"\xE2\x82x", replacementRune, 1},
      {"\xF0\x9F\x98", replacementRune, 1},
  };
  for (const auto& c : cases) {
    const decodedRune d = decodeRune(c.input);
    // PrintToString escapes unprintable bytes, so a failure message shows which row broke.
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.input));
  }
}

TEST(Utf8Test, DecodeLastRune) {
  // With five 0x80 bytes the search stops at index 1, and one decoded byte from there does not
  // reach the end, so only the last byte is taken.
  const decodeCase cases[] = {
      {"", replacementRune, 0},
      {"ab", U'b', 1},
      {"a\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"a\xE2\x82", replacementRune, 1},      // truncated at the end
      {"\xE2\x82\xAC\x80", replacementRune, 1},  // extra continuation byte
      {"\x80\x80\x80\x80\x80", replacementRune, 1},
      {"x\xC3", replacementRune, 1},
      {"\xED\xA0\x80", replacementRune, 1},
  };
  for (const auto& c : cases) {
    const decodedRune d = decodeLastRune(c.input);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.input));
  }
}

TEST(Utf8Test, ValidityAndCountingPerByte) {
  EXPECT_TRUE(validUTF8(""));
  EXPECT_TRUE(validUTF8("héllo 漢字 😀"));
  EXPECT_FALSE(validUTF8("a\xE2\x82"));
  EXPECT_FALSE(validUTF8("\xED\xA0\x80"));
  // Six bytes but five runes, as é takes two bytes.
  EXPECT_EQ(runeCount("héllo"), 5u);
  EXPECT_EQ(runeCount("😀"), 1u);
  // E2 82 is a truncated sequence: two bad bytes, two runes.
  EXPECT_EQ(runeCount("a\xE2\x82" "b"), 4u);
  // ED does not accept A0 as its second byte, and A0 and 80 then fail as lead bytes, which makes
  // three.
  EXPECT_EQ(runeCount("\xED\xA0\x80"), 3u);
}

TEST(Utf8Test, ReplaceInvalidPerByte) {
  EXPECT_EQ(replaceInvalidPerByte("plain é"), "plain é");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFE
  // escape.
  EXPECT_EQ(replaceInvalidPerByte("a\xFF\xFE" "b"), "a\uFFFD\uFFFDb");
  EXPECT_EQ(replaceInvalidPerByte("c\xE2\x82" "d"), "c\uFFFD\uFFFDd");
  EXPECT_EQ(replaceInvalidPerByte("\xED\xA0\x80" "e"), "\uFFFD\uFFFD\uFFFDe");
  // Only C3 is replaced. 0x28 is not a continuation byte and is kept as the character it stands
  // for.
  EXPECT_EQ(replaceInvalidPerByte("\xC3\x28"), "\uFFFD(");
  EXPECT_EQ(replaceInvalidPerByte("end\xF0\x9F\x98"), "end\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8Test, RunesRoundTripAndInvalidCodePoints) {
  EXPECT_EQ(toRunes("aé€😀"), (std::u32string{U'a', U'é', U'€', U'\U0001F600'}));
  EXPECT_EQ(toRunes("a\xFF"), (std::u32string{U'a', replacementRune}));
  EXPECT_EQ(fromRunes(U"aé€😀"), "aé€😀");
  std::string out;
  appendRune(out, 0xD800);
  appendRune(out, 0x110000);
  // From here on the values lie on both sides of each length change: 0x7F and 0x80, 0x7FF and
  // 0x800, 0xFFFF and 0x10000.
  appendRune(out, 0x7F);
  appendRune(out, 0x80);
  appendRune(out, 0x7FF);
  appendRune(out, 0x800);
  appendRune(out, 0xFFFF);
  appendRune(out, 0x10000);
  EXPECT_EQ(out, "\uFFFD\uFFFD\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
  // A surrogate is as long as the U+FFFD that appendRune writes in its place.
  EXPECT_EQ(runeLength(0xD800), 3u);
  EXPECT_EQ(runeLength(0x10000), 4u);
}

}  // namespace
}  // namespace qiro
