/*
 * Checks the Base64 encoder and decoder against fixed texts. One test runs each pair in both
 * directions; the other decodes texts with line breaks, then malformed ones whose exact error
 * message must match.
 */
#include "helper/base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(base64, EncodesAndDecodesTheReferenceVectors) {
  // The plain lengths run from 0 to 6, so each remainder modulo 3 and its padding occurs. The last
  // input needs an explicit length because it starts with a NUL; its bits split into 0, 15, 63 and
  // 62, which reach both '/' and '+'.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64EncodedLength(plain.size()), encoded.size());
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, plain) << encoded;
  }
}

TEST(base64, DecodingSkipsLineBreaksAndRefusesWhatGoRefuses) {
  EXPECT_EQ(base64Decode("Zm9v\r\nYmE=\n").value(), "fooba");
  EXPECT_EQ(base64Decode("Zm\n8=").value(), "fo");
  // Unused bits of the last quantum are not checked.
  EXPECT_EQ(base64Decode("Zh==").value(), "f");

  // An incomplete quantum is reported at its first byte (4 for "Zm9vY"), a misplaced character at
  // its own offset.
  const std::pair<std::string, std::string> bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},       // padding is required
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=x", "illegal base64 data at input byte 3"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // nothing after padding
      {"Zm-v", "illegal base64 data at input byte 2"},      // URL alphabet
      {"Zm9v Zm9v", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, message] : bad) {
    auto decoded = base64Decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace qiro
