#pragma once

// User-designed keyboard layouts: the record the layout editor and the keyboard exchange, its
// strict decoder and the validator that every saved, imported or stored layout passes through.
// Error texts are shown to the user as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

inline constexpr size_t customLayoutFileLimit = 262144;  // bytes of one layout document

struct customLayoutKey {
  std::string action;
  std::string label;
  std::string output;
  std::string shifted;  // written only when not empty
  double width = 0;
  std::vector<std::string> more;  // long-press characters
  int64_t defaultMore = 0;
  bool dead = false;
  std::string target;  // written only when not empty
  std::string style;   // written only when not empty

  bool operator==(const customLayoutKey&) const = default;
};

struct customLayoutPage {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<std::vector<customLayoutKey>> rows;

  bool operator==(const customLayoutPage&) const = default;
};

struct customLayout {
  std::string format;
  int64_t version = 0;
  std::string id;
  std::string name;
  std::vector<customLayoutPage> pages;

  bool operator==(const customLayout&) const = default;
};

struct customLayoutCollection {
  int64_t version = 1;
  std::vector<customLayout> layouts;

  bool operator==(const customLayoutCollection&) const = default;
};

// Decodes one layout document: size and UTF-8 check, strict record decoding (unknown keys and
// out-of-range numbers refused), nothing but white space after the value, then validation with
// the id not required. On success the layout is returned validated and normalised.
result<customLayout> decodeCustomLayout(std::string_view content);

// Checks every rule in order; the first failing rule's message is the error. Trims the name and
// normalises long-press lists in place.
result<void> validateCustomLayout(customLayout& layout, bool idRequired);

bool customActionAllowed(std::string_view action);

// Well-formed UTF-8, at most maxCharacters code points, no NUL.
bool layoutTextValid(std::string_view text, size_t maxCharacters);

// Whether id has the form of a stored layout's identifier ("custom-" and 32 lower-case hex digits).
bool customLayoutIdValid(std::string_view id);

// The layout as JSON: compact, or indented with two spaces per level (exchange files).
result<std::string> encodeCustomLayout(const customLayout& layout, bool indent = false);

// The stored collection as compact JSON.
result<std::string> encodeCustomLayoutCollection(const customLayoutCollection& collection);

// Decodes a stored collection leniently (unknown keys ignored, no validation); the error is the
// decoder's own text, which the caller replaces with its message.
result<customLayoutCollection> decodeCustomLayoutCollection(std::string_view content);

}  // namespace qiro
