/*
 * Decodes, checks, counts and encodes UTF-8 text. Non-ASCII bytes are read through decodeRune,
 * which takes the allowed second byte from lead and returns a rune with the number of bytes to
 * skip. The scanning loops add that size to their index; it is at least 1 on non-empty input, so
 * they always reach the end. Writing goes through appendRune. A size of 1 for a byte of 0x80 or
 * more marks bad input, and callers test the size, not the rune.
 */
#include "helper/base/utf8.h"

#include <cstdint>

namespace qiro {

namespace {

// The accepted range of the second byte of a multi-byte sequence, by lead byte. The later
// continuation bytes are always 0x80..0xBF.
struct leadInfo {
  uint8_t size;  // 0: not a valid lead byte
  uint8_t lo;
  uint8_t hi;
};

constexpr leadInfo lead(uint8_t b) noexcept {
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  // A second byte below 0xA0 would be overlong: E0 9F BF would give 0x7FF, which fits in two
  // bytes.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // excludes the surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // up to U+10FFFF
  return {0, 0, 0};
}

constexpr bool continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

decodedRune decodeRune(std::string_view s) noexcept {
  if (s.empty()) return {replacementRune, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const leadInfo info = lead(b0);
  // The length test comes before p[1] is read, as a lead byte may be the last byte of s.
  if (info.size == 0 || s.size() < 2 || p[1] < info.lo || p[1] > info.hi) {
    return {replacementRune, 1};
  }
  if (info.size == 2) return {char32_t(b0 & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2};
  if (s.size() < 3 || !continuation(p[2])) return {replacementRune, 1};
  if (info.size == 3) {
    // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = 0x20AC.
    return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F), 3};
  }
  if (s.size() < 4 || !continuation(p[3])) return {replacementRune, 1};
  return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
              char32_t(p[3] & 0x3F),
          4};
}

decodedRune decodeLastRune(std::string_view s) noexcept {
  const size_t end = s.size();
  if (end == 0) return {replacementRune, 0};
  const auto last = static_cast<uint8_t>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Look back at most three more bytes for a byte that can start a sequence.
  const size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && continuation(static_cast<uint8_t>(s[start]))) --start;
  const decodedRune d = decodeRune(s.substr(start));
  // The sequence must end exactly at the end of s. For E2 82 AC 80, start goes back to 0 and
  // decodeRune reads 3 bytes, but end is 4, so the last byte is a stray.
  if (start + d.size != end) return {replacementRune, 1};
  return d;
}

bool validUTF8(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const decodedRune d = decodeRune(s.substr(i));
    // ASCII was skipped above, so size 1 means failure. A real U+FFFD in the input has size 3 and
    // passes.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t runeCount(std::string_view s) noexcept {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    i += static_cast<uint8_t>(s[i]) < 0x80 ? 1 : decodeRune(s.substr(i)).size;
    ++count;
  }
  return count;
}

size_t runeLength(char32_t r) noexcept {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  if (r <= maxRune) return 4;
  return 3;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Done before the length is chosen, so a replaced value is written in the three-byte form.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > maxRune) r = replacementRune;
  char buf[4];
  size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

std::string replaceInvalidPerByte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of valid bytes in one piece.
    size_t j = i;
    size_t size = 0;
    while (j < s.size()) {
      if (static_cast<uint8_t>(s[j]) < 0x80) {
        ++j;
        continue;
      }
      size = decodeRune(s.substr(j)).size;
      if (size == 1) break;
      j += size;
    }
    out.append(s.data() + i, j - i);
    // The run stopped at a bad byte. Two in a row, as in a FF FE b, give an empty run between them
    // and two U+FFFD.
    if (j < s.size()) {
      appendRune(out, replacementRune);
      ++j;
    }
    i = j;
  }
  return out;
}

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  // A rune takes at least one byte of input, so this is enough for the whole result.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const decodedRune d = decodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string fromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) appendRune(out, r);
  return out;
}

}  // namespace qiro
