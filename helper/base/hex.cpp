#include "helper/base/hex.h"

#include <fmt/core.h>

namespace qiro {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError text: the byte as a code point, "%#U", quoted when printable
// (ASCII graphic and space, and Latin-1 letters and signs apart from NBSP and the soft hyphen).
error invalidByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back(static_cast<char>(0xc0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
    text += "'";
  }
  return error(std::move(text));
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0f];
  }
  return out;
}

result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const auto p = static_cast<unsigned char>(text[j - 1]);
    const auto q = static_cast<unsigned char>(text[j]);
    const int a = hexValue(p);
    const int b = hexValue(q);
    if (a < 0) return fail(invalidByte(p));
    if (b < 0) return fail(invalidByte(q));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is reported before the length, as Go does.
    const auto last = static_cast<unsigned char>(text[j - 1]);
    if (hexValue(last) < 0) return fail(invalidByte(last));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace qiro
