#pragma once

// UTF-8 handling with Go's unicode/utf8 rules: invalid input is taken one byte at a time, so
// each bad byte counts as one rune and becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace qiro {

inline constexpr char32_t replacementRune = U'\uFFFD';
inline constexpr char32_t maxRune = 0x10FFFF;

struct decodedRune {
  char32_t rune;
  size_t size;
};

// The first rune of s and its length in bytes. Empty input gives {U+FFFD, 0}; an invalid,
// overlong, surrogate, out-of-range or truncated sequence gives {U+FFFD, 1}.
decodedRune decodeRune(std::string_view s) noexcept;

// The last rune of s and its length in bytes, with the same rules as decodeRune.
decodedRune decodeLastRune(std::string_view s) noexcept;

bool validUTF8(std::string_view s) noexcept;

// The number of runes in s; each invalid byte counts as one.
size_t runeCount(std::string_view s) noexcept;

// The number of bytes appendRune writes for r (3 for an invalid code point).
size_t runeLength(char32_t r) noexcept;

// Appends the UTF-8 encoding of r; surrogates and values above U+10FFFF append U+FFFD.
void appendRune(std::string& out, char32_t r);

// s with every byte that is not part of a valid sequence replaced by one U+FFFD.
std::string replaceInvalidPerByte(std::string_view s);

// The runes of s, each invalid byte as one U+FFFD.
std::u32string toRunes(std::string_view s);

// The UTF-8 encoding of runes; invalid code points become U+FFFD.
std::string fromRunes(std::u32string_view runes);

}  // namespace qiro
