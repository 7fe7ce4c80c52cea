#pragma once

// Reading JSON with the rules of Go's encoding/json: syntax errors carry Go's texts, invalid
// UTF-8 and lone surrogate escapes inside strings become U+FFFD instead of failing, and records
// are filled field by field with Go's key matching and checked numbers.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/error.h"

namespace qiro {

// Parses one JSON value. Syntax errors read as Go's: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character '}' after array
// element", ...; nesting deeper than 10000 gives
// "invalid character '[' exceeded max depth". Duplicate keys keep the
// last value. A number beyond double's range fails the whole parse with "json: cannot unmarshal
// number 1e400 into Go value of type float64" (Go stores the rest and reports it at the end).
result<nlohmann::json> parseJSON(std::string_view text);
result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text);

// Checks text against the JSON grammar as Go's decoder does, with the same error texts.
result<void> checkJSONSyntax(std::string_view text);

// Fills a record's fields from a JSON object, as json.Unmarshal fills a Go struct:
//
//   recordReader r("layoutInfo");
//   r.field("code", info.code).field("count", info.count).field("tags", info.tags);
//   if (auto ok = r.decode(value); !ok) return fail(ok.error());
//
// Each key of the object goes to the field with exactly that name, else to the first declared
// field whose name is equal under simple case folding; keys are taken in the object's order, so
// with several keys for one field the last one wins (use the ordered variant to keep the
// document's order). An absent key or a JSON null leaves the field as it was, except that null
// empties a list or map field. A value of the wrong type, a number with a fraction or exponent
// for an integer field, or one out of the field's range is an error such as
// "json: cannot unmarshal number 1.5 into Go struct field layoutInfo.count of type int64";
// decoding goes on and the first such error is returned, as Go does. With refuseUnknown
// (inherited by nested records) a key that matches no field is the error
// `json: unknown field "name"`. Field names are kept by view: pass literals.
template <class Json>
class basicRecordReader {
 public:
  explicit basicRecordReader(std::string_view typeName, bool refuseUnknown = false);
  basicRecordReader(const basicRecordReader&) = delete;
  basicRecordReader& operator=(const basicRecordReader&) = delete;

  basicRecordReader& field(std::string_view name, std::string& out);
  basicRecordReader& field(std::string_view name, bool& out);
  basicRecordReader& field(std::string_view name, int64_t& out);
  basicRecordReader& field(std::string_view name, int32_t& out);
  basicRecordReader& field(std::string_view name, uint32_t& out);
  basicRecordReader& field(std::string_view name, double& out);
  basicRecordReader& field(std::string_view name, std::vector<std::string>& out);
  // Entries are added to (or replace those in) out, as Go adds to an existing map.
  basicRecordReader& field(std::string_view name, std::map<std::string, int64_t>& out);
  // The raw value, whatever its type (null included).
  basicRecordReader& field(std::string_view name, Json& out);

  // A nested record: when the key holds an object, fields declares the nested fields on a
  // reader for it (typeName names it in error texts).
  basicRecordReader& record(std::string_view name, std::string_view typeName,
                            std::function<void(basicRecordReader&)> fields);

  // A list of records: each element is decoded into a new T appended to out (null elements
  // give a default T); the list replaces out's contents.
  template <class T>
  basicRecordReader& records(std::string_view name, std::string_view typeName, std::vector<T>& out,
                             std::function<void(basicRecordReader&, T&)> fields) {
    return custom(name, [&out, typeName, fields = std::move(fields)](const Json& value, scope& s) {
      if (value.is_null()) {
        out.clear();
        return;
      }
      if (!value.is_array()) {
        s.typeError(describe(value), "[]" + std::string(typeName));
        return;
      }
      out.clear();
      out.reserve(value.size());
      for (const auto& item : value) {
        T& element = out.emplace_back();
        s.decodeRecord(item, typeName, [&](basicRecordReader& r) { fields(r, element); });
      }
    });
  }

  // Decodes value into the declared fields. A null value changes nothing.
  result<void> decode(const Json& value);

  // What a field handler may do with the field's value.
  class scope {
   public:
    // Records "json: cannot unmarshal <valueText> into Go struct field <type>.<path> of type
    // <goType>" unless an earlier error was recorded.
    void typeError(std::string_view valueText, std::string_view goType);
    // Decodes value as a nested record whose fields are declared by fields.
    void decodeRecord(const Json& value, std::string_view typeName,
                      const std::function<void(basicRecordReader&)>& fields);

   private:
    friend class basicRecordReader;
    scope(basicRecordReader& owner, std::string_view name) : owner_(owner), name_(name) {}
    basicRecordReader& owner_;
    std::string_view name_;
  };

  // A field with its own handler, for types the field overloads do not cover.
  basicRecordReader& custom(std::string_view name, std::function<void(const Json&, scope&)> handler);

  // "string", "number", "bool", "array", "object" or "null": the word Go uses for a value.
  static std::string_view describe(const Json& value) noexcept;

 private:
  struct entry {
    std::string_view name;
    std::function<void(const Json&, scope&)> handler;
  };

  const entry* find(std::string_view key) const noexcept;
  void saveError(std::string message);
  void decodeObject(const Json& value);

  std::string_view typeName_;
  bool refuseUnknown_;
  std::string path_;  // JSON names of the enclosing fields, each followed by '.'
  std::vector<entry> entries_;
  std::optional<error> ownError_;
  std::optional<error>* firstError_;
};

using recordReader = basicRecordReader<nlohmann::json>;
using orderedRecordReader = basicRecordReader<nlohmann::ordered_json>;

extern template class basicRecordReader<nlohmann::json>;
extern template class basicRecordReader<nlohmann::ordered_json>;

}  // namespace qiro
