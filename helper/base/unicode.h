#pragma once

// Character classes, case mapping and script lookup with the rules of Go's unicode and strings
// packages (per code point, simple mappings), on ICU's Unicode 15 data.

#include <string>
#include <string_view>

#include <unicode/uscript.h>

namespace qiro {

bool isLetter(char32_t r) noexcept;  // general category L
bool isNumber(char32_t r) noexcept;  // N
bool isDigit(char32_t r) noexcept;   // Nd
bool isMark(char32_t r) noexcept;    // M
bool isPunct(char32_t r) noexcept;   // P
bool isSymbol(char32_t r) noexcept;  // S
bool isUpper(char32_t r) noexcept;   // Lu
bool isLower(char32_t r) noexcept;   // Ll
// '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0, and the White_Space property above Latin-1.
bool isSpace(char32_t r) noexcept;

// Simple (one code point to one code point) case mappings; other values come back unchanged.
char32_t toLower(char32_t r) noexcept;
char32_t toUpper(char32_t r) noexcept;
char32_t toTitle(char32_t r) noexcept;

// The simple case folding of r. Two code points are in the same case orbit (Go's
// unicode.SimpleFold) exactly when their foldRune values are equal.
char32_t foldRune(char32_t r) noexcept;

// The Script property (not Script_Extensions), as Go's unicode.Is(unicode.Arabic, r).
UScriptCode scriptOf(char32_t r) noexcept;
bool isScript(char32_t r, UScriptCode script) noexcept;

// strings.ToLower / strings.ToUpper: each rune mapped on its own; every invalid byte becomes
// one U+FFFD.
std::string goToLower(std::string_view s);
std::string goToUpper(std::string_view s);

// strings.TrimSpace: drops leading and trailing isSpace runes. Invalid bytes are not space.
std::string_view trimSpace(std::string_view s) noexcept;

// strings.EqualFold: equal under simple case folding, rune by rune (invalid bytes read as
// U+FFFD).
bool equalFold(std::string_view a, std::string_view b) noexcept;

}  // namespace qiro
