/*
 * Classifies and maps single code points, and builds string lowering, raising, trimming and
 * comparison on top of that. Letters, digits and case are settled for ASCII by plain comparisons;
 * other values go to ICU after a check against maxRune. The string functions walk UTF-8 through
 * decodeRune and advance by the size it reports, so a broken byte is passed one at a time. Nothing
 * here keeps state between calls.
 */
#include "helper/base/unicode.h"

#include <unicode/uchar.h>

#include "helper/base/utf8.h"

namespace qiro {

namespace {

// The mask has one bit per general category, so a single test covers a whole group such as all
// letter categories. Values above maxRune belong to none.
bool inCategory(char32_t r, uint32_t mask) noexcept {
  if (r > maxRune) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & mask) != 0;
}

// Applies a per-rune mapping the way strings.Map does, returning s's bytes unchanged (but
// copied) when nothing maps differently.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The cast to one byte needs a map that keeps ASCII within ASCII; toLower and toUpper do so
      // in their first branch.
      out.push_back(static_cast<char>(map(b)));
      ++i;
      continue;
    }
    const decodedRune d = decodeRune(s.substr(i));
    // The byte is not ASCII here, so a size of 1 can only mean a broken sequence. "\xE2\x82x"
    // therefore gives two U+FFFD and then the x.
    if (d.size == 1) {
      appendRune(out, replacementRune);
    } else {
      const char32_t mapped = map(d.rune);
      if (mapped == d.rune) {
        out.append(s.data() + i, d.size);
      } else {
        appendRune(out, mapped);
      }
    }
    i += d.size;
  }
  return out;
}

bool asciiOnly(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool isLetter(char32_t r) noexcept {
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). '[' (0x5B) becomes '{' (0x7B), which lies
  // past 'z' and is refused.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inCategory(r, U_GC_L_MASK);
}
bool isNumber(char32_t r) noexcept {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inCategory(r, U_GC_N_MASK);
}
bool isDigit(char32_t r) noexcept {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inCategory(r, U_GC_ND_MASK);
}
bool isMark(char32_t r) noexcept { return inCategory(r, U_GC_M_MASK); }
bool isPunct(char32_t r) noexcept { return inCategory(r, U_GC_P_MASK); }
bool isSymbol(char32_t r) noexcept { return inCategory(r, U_GC_S_MASK); }
bool isUpper(char32_t r) noexcept {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return inCategory(r, U_GC_LU_MASK);
}
bool isLower(char32_t r) noexcept {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return inCategory(r, U_GC_LL_MASK);
}

bool isSpace(char32_t r) noexcept {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  if (r > maxRune) return false;
  // This tests the White_Space property. ICU's similarly named u_isWhitespace follows other rules:
  // it leaves out no-break spaces such as U+2007.
  return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0;
}

char32_t toLower(char32_t r) noexcept {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  if (r > maxRune) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}
char32_t toUpper(char32_t r) noexcept {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 0x20 : r;
  if (r > maxRune) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}
// Differs from toUpper for digraph letters: U+01C6 has the title case U+01C5 but the upper case
// U+01C4.
char32_t toTitle(char32_t r) noexcept {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 0x20 : r;
  if (r > maxRune) return r;
  return static_cast<char32_t>(u_totitle(static_cast<UChar32>(r)));
}

char32_t foldRune(char32_t r) noexcept {
  // This branch must pick the same representative as ICU: U+212A folds to 'k', so 'K' has to
  // become lower case too.
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  if (r > maxRune) return r;
  // Simple case folding sends every member of a case orbit (k K U+212A, s S U+017F,
  // U+00B5 U+039C U+03BC, ...) to one code point, which is what Go's SimpleFold walks.
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

UScriptCode scriptOf(char32_t r) noexcept {
  if (r > maxRune) return USCRIPT_UNKNOWN;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode code = uscript_getScript(static_cast<UChar32>(r), &status);
  return U_FAILURE(status) ? USCRIPT_UNKNOWN : code;
}

bool isScript(char32_t r, UScriptCode script) noexcept { return scriptOf(r) == script; }

std::string goToLower(std::string_view s) {
  if (asciiOnly(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return out;
  }
  return mapRunes(s, [](char32_t r) { return toLower(r); });
}

std::string goToUpper(std::string_view s) {
  if (asciiOnly(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return out;
  }
  return mapRunes(s, [](char32_t r) { return toUpper(r); });
}

// The result is a view into the argument and lasts only as long as the text behind it. Text made
// of spaces alone is used up by the first loop and comes back empty.
std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);  // an invalid byte reads as U+FFFD, not a space
    if (!isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const decodedRune d = decodeLastRune(s);
    if (!isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) {
        const unsigned char la = ca | 0x20;
        // Differing bytes match only if they are the two cases of one letter: 'G' (0x47) and 'g'
        // (0x67) both give 0x67.
        if (la != (cb | 0x20) || la < 'a' || la > 'z') return false;
      }
      ++i;
      ++j;
      continue;
    }
    // An ASCII letter can match a longer sequence, as 'k' with one byte matches U+212A with three,
    // so each side moves by its own size.
    const decodedRune ra = decodeRune(a.substr(i));
    const decodedRune rb = decodeRune(b.substr(j));
    i += ra.size;
    j += rb.size;
    if (ra.rune == rb.rune) continue;
    if (foldRune(ra.rune) != foldRune(rb.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace qiro
