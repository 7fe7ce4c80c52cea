/*
 * Checks that encoding and decoding undo each other for all 256 byte values, and that refused
 * input gives the exact error text.
 */
#include "helper/base/hex.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string text = hexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hexDecode(text).value(), all);
  // The encoder writes lower case, so upper-case and mixed digits need this check of their own.
  EXPECT_EQ(hexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(hexDecode("").value(), "");
}

TEST(Hex, RefusesBadInputWithGoTexts) {
  const struct {
    // A std::string with an explicit length carries the NUL byte of one case. Literals such as
    // "\xff" "0" are split so that the 0 is not read as part of the escape.
    std::string input;
    std::string message;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"a", "encoding/hex: odd length hex string"},
      // A bad character is reported before the odd length.
      {"zzz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("0\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\xad" "0", "encoding/hex: invalid byte: U+00AD"},
      {"\x85" "0", "encoding/hex: invalid byte: U+0085"},
  };
  // 0xFF is shown as a character, in its two UTF-8 bytes, while 0xAD, 0x85 and NUL are not
  // printable and give the code point alone.
  for (const auto& c : cases) {
    auto r = hexDecode(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qiro
