#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::engine {

// The longest word the engine stores or corrects, in code points.
inline constexpr size_t maxWordCodePoints = 48;

// Decodes strict UTF-8 (no overlongs, surrogates or values above U+10FFFF) into out, which is
// cleared first. False on invalid input.
bool decodeUtf8(std::string_view text, std::vector<char32_t>& out);

// True when text is strict UTF-8.
bool validUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t c);

// The simple lower-case mapping of one code point (no context, one code point in and out), so
// that a folded key has exactly as many code points as the word.
char32_t foldCodePoint(char32_t c);

// The letter without its accents: the first code point of the canonical decomposition
// ("ä" gives "a"), or c itself.
char32_t baseLetter(char32_t c);

// The word with every code point lower-cased; nothing when it is not valid UTF-8.
std::optional<std::string> foldText(std::string_view text);

// Folds already decoded code points in place and writes their UTF-8 form to out (cleared first).
void foldCodePoints(std::vector<char32_t>& codePoints, std::string& out);

}  // namespace qiro::engine
