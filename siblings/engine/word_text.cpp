/*
 * Converts between UTF-8 and code points, and derives lower-case and accent-free forms from them.
 * Decoding is the gate: text that fails it yields no folded form, and folding then works on one
 * code point at a time before encoding it again. ASCII letters are folded directly, while other
 * characters go through ICU.
 */
#include "siblings/engine/word_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

namespace qiro::engine {

bool decodeUtf8(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t len;
    char32_t c;
    // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the text. Since i < n, the subtraction cannot wrap.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += len;
  }
  return true;
}

bool validUtf8(std::string_view text) {
  // Kept per thread so that repeated checks reuse its capacity; the contents are not used.
  thread_local std::vector<char32_t> scratch;
  return decodeUtf8(text, scratch);
}

// Appends one to four bytes without checking c: U+00E4 becomes C3 A4.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t foldCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t baseLetter(char32_t c) {
  // No character below U+00C0 has a canonical decomposition.
  if (c < 0xC0) return c;
  UErrorCode status = U_ZERO_ERROR;
  static const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (nfd == nullptr) return c;
  status = U_ZERO_ERROR;
  UChar buf[8];
  const int32_t length = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf, 8, &status);
  // ICU returns a negative length when c has no decomposition, and a failure status when the
  // result does not fit in buf; c is kept in both cases.
  if (U_FAILURE(status) || length <= 0) return c;
  UChar32 first;
  int32_t i = 0;
  // Joins a surrogate pair, so a first letter above U+FFFF comes out whole.
  U16_NEXT(buf, i, length, first);
  return static_cast<char32_t>(first);
}

std::optional<std::string> foldText(std::string_view text) {
  std::vector<char32_t> cps;
  if (!decodeUtf8(text, cps)) return std::nullopt;
  std::string out;
  foldCodePoints(cps, out);
  return out;
}

void foldCodePoints(std::vector<char32_t>& codePoints, std::string& out) {
  out.clear();
  for (char32_t& c : codePoints) {
    // Writing through the reference keeps the vector and out in step.
    c = foldCodePoint(c);
    appendUtf8(out, c);
  }
}

}  // namespace qiro::engine
