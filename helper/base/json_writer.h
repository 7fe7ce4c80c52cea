#pragma once

// Writes JSON values with the exact bytes of Go's encoding/json: json.Marshal (compact) and
// json.MarshalIndent(v, "", "  ").
//
// Strings escape '"' '\\', \b \f \n \r \t, other control bytes as \u00XX, '<' '>' '&' as
// \u003c \u003e \u0026, U+2028 and U+2029; every invalid UTF-8 byte becomes \ufffd; all other
// bytes are written as they are. Floats are written as Go writes float64 values; NaN and the
// infinities are refused. Objects come out in the order the value holds them: nlohmann::json
// keeps keys in ascending byte order (Go's map order), nlohmann::ordered_json in insertion order
// (a record's field order).

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/error.h"

namespace qiro {

result<std::string> goJSON(const nlohmann::ordered_json& value);
result<std::string> goJSON(const nlohmann::json& value);
result<std::string> goJSONIndent(const nlohmann::ordered_json& value);
result<std::string> goJSONIndent(const nlohmann::json& value);

// The exact length in bytes of the encoding of value.
result<size_t> goJSONLength(const nlohmann::ordered_json& value, bool indent = false);
result<size_t> goJSONLength(const nlohmann::json& value, bool indent = false);

// The encoding of a document that carries secrets (the vault, a reply with a password): the
// length is measured first and the bytes written into one buffer of exactly that size, which is
// wiped when dropped. The buffer never grows, so no freed partial copy of the document is left.
result<secretBytes> goJSONSecret(const nlohmann::ordered_json& value, bool indent = false);
result<secretBytes> goJSONSecret(const nlohmann::json& value, bool indent = false);

// Appends the encoding of value to out. On failure out holds a partial encoding.
result<void> appendGoJSON(std::string& out, const nlohmann::ordered_json& value, bool indent = false);
result<void> appendGoJSON(std::string& out, const nlohmann::json& value, bool indent = false);

// Appends s as a quoted JSON string.
void appendGoJSONString(std::string& out, std::string_view s);

// Appends a finite float64 as encoding/json writes it (0.000001, 1e-7, 100, 1e+21, -0).
// Returns false, appending nothing, for NaN and the infinities.
bool appendGoFloat(std::string& out, double value);

// An object with the entries of a map-like container (key convertible to std::string) in
// ascending byte order of the keys, the order Go writes a map in.
template <class M>
nlohmann::ordered_json sortedObject(const M& entries) {
  std::vector<const typename M::value_type*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto* entry : sorted) object[std::string(entry->first)] = entry->second;
  return object;
}

}  // namespace qiro
