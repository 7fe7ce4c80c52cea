#include "helper/typing/engine_reply.h"

#include "helper/base/json_decode.h"

namespace qiro {

namespace {

error valueTypeError(const nlohmann::json& value, std::string_view goType) {
  return error("json: cannot unmarshal " + std::string(recordReader::describe(value)) + " into Go value of type " +
               std::string(goType));
}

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
  auto value = parseJSON(payload);
  if (!value) return fail(value.error());
  engineAnalysis analysis;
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
  auto value = parseJSON(payload);
  if (!value) return fail(value.error());
  std::vector<scoredWord> words;
  if (value->is_null()) return words;
  if (!value->is_array()) return fail(valueTypeError(*value, "[]scoredWord"));
  words.reserve(value->size());
  for (const auto& item : *value) {
    scoredWord& w = words.emplace_back();
    recordReader r("scoredWord");
    scoredWordFields(r, w);
    if (auto ok = r.decode(item); !ok) return fail(ok.error());
  }
  return words;
}

}  // namespace qiro
