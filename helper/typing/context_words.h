#pragma once

// The word rule shared by the prediction history and the ranking code: a text is split into
// maximal runs of word characters (Unicode letters, the apostrophe, the hyphen-minus, U+2019
// and U+200C); every other character separates words and is dropped.

#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// Whether r belongs to a context word.
bool contextWordRune(char32_t r) noexcept;

// The context words of text, in order, as views into text. Invalid UTF-8 bytes separate words.
std::vector<std::string_view> contextWords(std::string_view text);

// The last context word of text, or "" when there is none.
std::string lastContextWord(std::string_view text);

// The form every word takes in the prediction history: surrounding white space removed, then
// each code point simply lower-cased.
std::string normalizedHistoryWord(std::string_view word);

// normalizedHistoryWord without an allocation when the trimmed word is ASCII without capitals:
// the result views either word or buffer.
std::string_view normalizedHistoryWord(std::string_view word, std::string& buffer);

}  // namespace qiro
