#include "helper/base/base64.h"

#include <array>
#include <cstdint>

namespace qiro {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Bytes outside the alphabet map to -1, '=' among them, so the decoder has
// to test for padding before it looks a character up.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> values = decodeTable();

bool lineBreak(char c) noexcept { return c == '\r' || c == '\n'; }

resultError corrupt(size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// The index of the first byte at or after from that is not a line break; text.size() if none.
size_t skipLineBreaks(std::string_view text, size_t from) noexcept {
  while (from < text.size() && lineBreak(text[from])) ++from;
  return from;
}

}  // namespace

void base64EncodeTo(std::string_view bytes, char* out) noexcept {
  // out must have room for base64EncodedLength(bytes.size()) characters; no terminating NUL is
  // written.
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    *out++ = alphabet[v >> 18 & 63];
    *out++ = alphabet[v >> 12 & 63];
    *out++ = alphabet[v >> 6 & 63];
    *out++ = alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, and the missing ones count as zero bits: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  *out++ = alphabet[v >> 18 & 63];
  *out++ = alphabet[v >> 12 & 63];
  *out++ = rest == 2 ? alphabet[v >> 6 & 63] : '=';
  *out = '=';
}

std::string base64Encode(std::string_view bytes) {
  std::string out(base64EncodedLength(bytes.size()), '\0');
  base64EncodeTo(bytes, out.data());
  return out;
}

// out must be large enough for the decoded bytes. On an error it may already hold the quanta
// decoded before the bad spot.
result<size_t> base64DecodeTo(std::string_view text, std::span<unsigned char> out) {
  size_t written = 0;
  uint32_t quantum = 0;
  int count = 0;     // characters in the current quantum
  size_t start = 0;  // where the current quantum began
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lineBreak(c)) continue;
    if (c != '=') {
      const int8_t v = values[static_cast<unsigned char>(c)];
      if (v < 0) return corrupt(i);
      if (count == 0) start = i;
      quantum = quantum << 6 | static_cast<uint32_t>(v);
      if (++count == 4) {
        out[written++] = static_cast<unsigned char>(quantum >> 16);
        out[written++] = static_cast<unsigned char>(quantum >> 8);
        out[written++] = static_cast<unsigned char>(quantum);
        quantum = 0;
        count = 0;
      }
      continue;
    }
    // Padding: it may only complete a quantum of two or three characters and must end the text.
    if (count < 2) return corrupt(i);
    size_t next = skipLineBreaks(text, i + 1);
    if (count == 2) {
      // A single '=' after two characters is not enough: "TQ=" fails at offset 3, the end of the
      // text.
      if (next == text.size()) return corrupt(text.size());
      if (text[next] != '=') return corrupt(next);
      next = skipLineBreaks(text, next + 1);
    }
    if (next != text.size()) return corrupt(next);
    if (count == 2) {
      // Two characters carry 12 bits, of which the top 8 are the byte: "TQ" is 19 * 64 + 16 =
      // 1232, and 1232 >> 4 is 77, "M".
      out[written++] = static_cast<unsigned char>(quantum >> 4);
    } else {
      // Three characters carry 18 bits: two bytes and two spare bits, which are dropped.
      out[written++] = static_cast<unsigned char>(quantum >> 10);
      out[written++] = static_cast<unsigned char>(quantum >> 2);
    }
    return written;
  }
  // Text that ends inside a quantum without padding is reported where that quantum began: "QUJDRA"
  // fails at offset 4.
  if (count != 0) return corrupt(start);
  return written;
}

result<std::string> base64Decode(std::string_view text) {
  std::string out(base64DecodedMaxLength(text.size()), '\0');
  auto size = base64DecodeTo(text, std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  if (!size) return fail(size.error());
  out.resize(*size);
  return out;
}

}  // namespace qiro
