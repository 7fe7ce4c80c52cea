#pragma once

// Reading JSON with the rules of Go's encoding/json: syntax errors carry Go's texts, invalid
// UTF-8 and lone surrogate escapes inside strings become U+FFFD instead of failing, and records
// are filled field by field with Go's key matching and checked numbers.

#include <cstddef>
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

// How Go's error texts show a byte: quoted as a rune of that value ('\x01', 'ÿ', '\u00a0').
std::string quoteByte(unsigned char c);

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

// A JSON text as it was written, for decoding records exactly as Go does: the members of every
// object stay in document order with repeated keys kept, and every number keeps its literal
// ("1e2", "-0", "1.50"). Strings are read as parseJSON reads them. The decoded keys, strings and
// literals live in one buffer that parsing never leaves copies of and that is wiped when the
// document is destroyed, assigned over or wiped, so a document may hold decrypted data.
class jsonDocument {
 public:
  enum class kind : unsigned char { null, boolean, number, string, array, object };

  // One value of a document; valid while the document lives and is not moved.
  class value {
   public:
    value() = default;
    kind type() const noexcept;
    bool boolean() const noexcept;
    // A string's contents, or a number's literal.
    std::string_view text() const noexcept;
    // The value's key when it is a member of an object.
    std::string_view key() const noexcept;
    // A number's value, rounded to the nearest double.
    double number() const noexcept;
    // A number written as an integer within int64 ("-0", not "1e2" or "1.0"), as Go's
    // strconv.ParseInt reads the literal; nullopt for anything else.
    std::optional<int64_t> integer() const noexcept;
    // How many elements (array) or members (object).
    size_t size() const noexcept;
    // Calls f(value) with each element of an array or member of an object, in document order
    // (a member's key is value.key()).
    template <class F>
    void forEach(F&& f) const;
    // The value as a DOM; of repeated keys the last one's value is kept.
    template <class Json>
    Json toJSON() const;

   private:
    friend class jsonDocument;
    value(const jsonDocument* document, size_t index) : document_(document), index_(index) {}
    const jsonDocument* document_ = nullptr;
    size_t index_ = 0;
  };

  // A document holding only null.
  jsonDocument();
  jsonDocument(jsonDocument&&) noexcept = default;
  jsonDocument& operator=(jsonDocument&& other) noexcept;
  jsonDocument(const jsonDocument&) = delete;
  jsonDocument& operator=(const jsonDocument&) = delete;
  ~jsonDocument();

  value root() const noexcept { return value(this, 0); }

  // Overwrites the decoded text with zeros and leaves a document holding only null; values
  // taken from it before are no longer valid.
  void wipe() noexcept;

 private:
  friend result<jsonDocument> parseJSONDocument(std::string_view text);
  class builder;

  enum class numberKind : unsigned char { integer, unsignedInteger, floating };
  // The values in document order, each followed by everything inside it.
  struct token {
    kind type = kind::null;
    bool boolean = false;
    numberKind number = numberKind::integer;
    size_t end = 0;  // the index after this value and everything inside it
    size_t count = 0;  // elements or members
    size_t keyOffset = 0, keySize = 0;  // in text_
    size_t textOffset = 0, textSize = 0;  // in text_
    union {
      int64_t integer;
      uint64_t unsignedInteger;
      double floating;
    } numeric{};
  };
  std::vector<token> tokens_;
  std::string text_;  // keys, string contents and number literals
};

// Parses text as parseJSON does (same errors, same string repairs) into a jsonDocument.
result<jsonDocument> parseJSONDocument(std::string_view text);

// Parses the first JSON value of text as Go's json.Decoder reads one value from a stream: an
// object or array ends at its closing bracket, a string, number or literal with its last byte.
// On success end is the offset just after the value; nothing after it is looked at, so the
// caller decides what may follow. Errors inside the value read as parseJSONDocument's; text
// holding only white space gives "EOF" and a value cut short "unexpected EOF".
result<jsonDocument> parseFirstJSONDocument(std::string_view text, size_t& end);

template <class F>
void jsonDocument::value::forEach(F&& f) const {
  const std::vector<token>& tokens = document_->tokens_;
  const size_t end = tokens[index_].end;
  for (size_t i = index_ + 1; i < end; i = tokens[i].end) f(value(document_, i));
}

// Go's description of a number in decoding errors, "number 1.5". A document's number reads as
// written ("number 1e2"); a DOM keeps the value, not the literal, so its numbers read in their
// shortest form.
std::string numberText(const jsonDocument::value& value);
std::string numberText(const nlohmann::json& value);
std::string numberText(const nlohmann::ordered_json& value);

// Fills a record's fields from a JSON object, as json.Unmarshal fills a Go struct:
//
//   recordReader r("layoutInfo");
//   r.field("code", info.code).field("count", info.count).field("tags", info.tags);
//   auto document = parseJSONDocument(text);
//   if (!document) return fail(document.error());
//   if (auto ok = r.decode(*document); !ok) return fail(ok.error());
//
// Each key of the object goes to the field with exactly that name, else to the first declared
// field whose name is equal under simple case folding; keys are taken in the object's order and
// each one is stored, so with several keys for one field the last one wins. A jsonDocument gives
// Go's result exactly: {"name":"a","Name":"b"} gives "b", {"code":1,"Code":2,"code":3} gives 3,
// and numbers in error texts read as written. A DOM has already merged repeated keys (and
// nlohmann::json sorted them), and numbers print in their shortest form. An absent key or
// a JSON null leaves the field as it was, except that null empties a list or map field. A value
// of the wrong type, a number with a fraction or exponent for an integer field, or one out of
// the field's range is an error such as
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
  // An integer field whose Go type reads goType in error texts (a Go int, say); kept by view.
  basicRecordReader& field(std::string_view name, int64_t& out, std::string_view goType);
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
    return recordList(
        name, typeName,
        [&out](size_t size) {
          out.clear();
          out.reserve(size);
        },
        [&out, fields = std::move(fields)](basicRecordReader& r) { fields(r, out.emplace_back()); });
  }

  // A list of lists of records: each inner list is decoded as records decodes one (a null inner
  // list gives an empty one); the lists replace out's contents.
  template <class T>
  basicRecordReader& recordLists(std::string_view name, std::string_view typeName,
                                 std::vector<std::vector<T>>& out,
                                 std::function<void(basicRecordReader&, T&)> fields) {
    return recordListOfLists(
        name, typeName,
        [&out](size_t size) {
          out.clear();
          out.reserve(size);
        },
        [&out](size_t size) { out.emplace_back().reserve(size); },
        [&out, fields = std::move(fields)](basicRecordReader& r) { fields(r, out.back().emplace_back()); });
  }

  // Decodes value into the declared fields. A null value changes nothing.
  result<void> decode(const jsonDocument& document);
  result<void> decode(const jsonDocument::value& value);
  result<void> decode(const Json& value);

  // What a field handler may do with the field's value.
  class scope {
   public:
    // Records "json: cannot unmarshal <valueText> into Go struct field <type>.<path> of type
    // <goType>" unless an earlier error was recorded.
    void typeError(std::string_view valueText, std::string_view goType);

   private:
    friend class basicRecordReader;
    scope(basicRecordReader& owner, std::string_view name) : owner_(owner), name_(name) {}
    basicRecordReader& owner_;
    std::string_view name_;
  };

  // A field with its own handler, for types the field overloads do not cover. From a
  // jsonDocument the handler sees the member as a DOM.
  basicRecordReader& custom(std::string_view name, std::function<void(const Json&, scope&)> handler);
  // The same with the member as a document value, which keeps repeated keys and the literals of
  // numbers. From a DOM the handler sees the member written out and read back as a document.
  basicRecordReader& custom(std::string_view name,
                            std::function<void(const jsonDocument::value&, scope&)> handler);

  // "string", "number", "bool", "array", "object" or "null": the word Go uses for a value.
  static std::string_view describe(const Json& value) noexcept;
  static std::string_view describe(const jsonDocument::value& value) noexcept;

 private:
  // A value being decoded: a member of a jsonDocument or of a DOM.
  class valueRef;
  using handler = std::function<void(const valueRef&, scope&)>;
  struct entry {
    std::string_view name;
    handler handle;
  };

  basicRecordReader& add(std::string_view name, handler h);
  // A list of records; reset(n) empties the list before n elements (0 for null) and
  // addElement appends one element and declares its fields on the reader it is given.
  basicRecordReader& recordList(std::string_view name, std::string_view typeName, std::function<void(size_t)> reset,
                                std::function<void(basicRecordReader&)> addElement);
  // A list of lists of records; reset(n) empties the outer list before n inner lists,
  // startList(n) appends an inner list of n elements, addElement as for recordList.
  basicRecordReader& recordListOfLists(std::string_view name, std::string_view typeName,
                                       std::function<void(size_t)> reset, std::function<void(size_t)> startList,
                                       std::function<void(basicRecordReader&)> addElement);
  // Decodes value as a nested record of the field s names.
  void decodeRecord(const valueRef& value, scope& s, std::string_view typeName,
                    const std::function<void(basicRecordReader&)>& fields);
  result<void> decodeValue(const valueRef& value);
  const entry* find(std::string_view key) const noexcept;
  void saveError(std::string message);
  void decodeObject(const valueRef& value);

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
