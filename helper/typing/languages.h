#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// One supported language: upper-case code, dictionary file name, display name in the language.
struct languageInfo {
  std::string_view Code;
  std::string_view File;
  std::string_view Name;
};

// The built-in table in its fixed order; the first row (EN) is the default language.
std::span<const languageInfo> supportedLanguages();

// The row of a code of the table, if any.
const languageInfo* findLanguage(std::string_view code);

// Trims, upper-cases and accepts only an exact code of the table.
std::optional<std::string> normalizeLanguage(std::string_view text);

// Comma-separated codes, normalised, refused and repeated parts dropped, first-seen order kept;
// never empty (EN when nothing is left).
std::vector<std::string> normalizeLanguages(std::string_view text);

// The whole table as a compact JSON array of {"Code","File","Name"} objects.
result<std::string> supportedLanguagesJSON();

// Sum of 350000000 per character of the word that is characteristic of the language.
int64_t languageRuneBonus(std::string_view code, std::string_view word);

// The word check of every typing and learning request: 1 to 48 code points of valid UTF-8, each a
// Unicode letter, an apostrophe, a hyphen-minus, U+2019 or U+200C.
bool validWord(std::string_view text);

}  // namespace qiro
