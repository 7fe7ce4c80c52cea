/*
 * Turns the engine's JSON payloads into strings, lists and structs, or into an error worded as
 * Go's decoder would word it. The string and list decoders check the parsed value themselves and
 * treat null as empty. Structs go through recordReader, which is first given a target for each key
 * and then fills the targets in decode().
 */
#include "helper/typing/engine_reply.h"

#include "helper/base/json_decode.h"

namespace qiro {

namespace {

error valueTypeError(std::string_view valueWord, std::string_view goType) {
  return error("json: cannot unmarshal " + std::string(valueWord) + " into Go value of type " + std::string(goType));
}

error valueTypeError(const nlohmann::json& value, std::string_view goType) {
  return valueTypeError(recordReader::describe(value), goType);
}

// Shared by decodeEngineAnalysis and decodeScoredWords. The type of each target decides the
// accepted range, so scores here may need 64 bits while those in correctionWordFields must fit in
// 32.
void scoredWordFields(recordReader& r, scoredWord& w) {
  r.field("word", w.word).field("score", w.score).field("language", w.language);
}

void correctionWordFields(recordReader& r, correctionWord& w) {
  r.field("word", w.word).field("score", w.score).field("language", w.language);
}

}  // namespace

result<std::vector<std::string>> decodeStringList(std::string_view payload) {
  auto value = parseJSON(payload);
  if (!value) return fail(value.error());
  std::vector<std::string> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return fail(valueTypeError(*value, "[]string"));
  out.reserve(value->size());
  std::optional<error> first;
  for (const auto& item : *value) {
    // Added before the type check, so a null item stays in the list as an empty string: ["a",null]
    // gives "a" and "".
    std::string& element = out.emplace_back();
    if (item.is_string()) {
      element = item.get_ref<const std::string&>();
    } else if (!item.is_null() && !first) {
      // Go fills the rest of the list and reports the first mismatch.
      first = valueTypeError(item, "string");
    }
  }
  if (first) return fail(*first);
  return out;
}

result<std::string> decodeString(std::string_view payload) {
  auto value = parseJSON(payload);
  if (!value) return fail(value.error());
  if (value->is_null()) return std::string();
  if (!value->is_string()) return fail(valueTypeError(*value, "string"));
  return value->get_ref<const std::string&>();
}

result<engineAnalysis> decodeEngineAnalysis(std::string_view payload) {
  auto value = parseJSONDocument(payload);
  if (!value) return fail(value.error());
  engineAnalysis analysis;
  // The name appears in error texts, as in engineAnalysis.knownScore. The reader writes into
  // analysis, which must therefore still exist when decode() runs.
  recordReader r("engineAnalysis");
  r.field("known", analysis.known)
      .field("knownScore", analysis.knownScore)
      .records<scoredWord>("suggestions", "scoredWord", analysis.suggestions, scoredWordFields)
      .records<correctionWord>("corrections", "correctionWord", analysis.corrections, correctionWordFields)
      .field("phrases", analysis.phrases);
  if (auto ok = r.decode(*value); !ok) return fail(ok.error());
  return analysis;
}

result<std::vector<scoredWord>> decodeScoredWords(std::string_view payload) {
  auto document = parseJSONDocument(payload);
  if (!document) return fail(document.error());
  const jsonDocument::value list = document->root();
  std::vector<scoredWord> words;
  if (list.type() == jsonDocument::kind::null) return words;
  if (list.type() != jsonDocument::kind::array) return fail(valueTypeError(recordReader::describe(list), "[]scoredWord"));
  words.reserve(list.size());
  std::optional<error> failed;
  list.forEach([&](const jsonDocument::value& item) {
    // Once an item has failed, later ones are skipped, so the first error is the one reported.
    if (failed) return;
    scoredWord& w = words.emplace_back();
    recordReader r("scoredWord");
    scoredWordFields(r, w);
    if (auto ok = r.decode(item); !ok) failed = ok.error();
  });
  if (failed) return fail(std::move(*failed));
  return words;
}

}  // namespace qiro
