/*
 * Turns text into what the prediction model is given and turns its reply back into usable words.
 * compactPredictionContext() shortens the typed text before a request,
 * decodePredictionModelResponse() reads the reply payload, and predictionModelWords() filters the
 * suggestions in it. The functions share no state and can be used independently.
 */
#include "helper/typing/prediction_model.h"

#include <unordered_set>

#include "helper/base/json_decode.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/typing/languages.h"

namespace qiro {

namespace {

constexpr size_t maxContextWords = 16;
constexpr size_t maxContextRunes = 70;

}  // namespace

result<predictionModelResponse> decodePredictionModelResponse(std::string_view payload) {
  auto value = parseJSONDocument(payload);
  if (!value) return fail(value.error());
  predictionModelResponse response;
  // The reader is bound to the fields of response first, and decode() then fills them from the
  // parsed document.
  recordReader r("predictionModelResponse");
  r.field("mode", response.mode)
      .records<predictionModelSuggestion>("suggestions", "predictionModelSuggestion", response.suggestions,
                                          [](recordReader& s, predictionModelSuggestion& suggestion) {
                                            s.field("word", suggestion.word).field("probability", suggestion.probability);
                                          });
  if (auto ok = r.decode(*value); !ok) return fail(ok.error());
  return response;
}

std::string compactPredictionContext(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }

  // Only the current sentence matters, unless the text ends with its sentence mark.
  std::string_view sentence = flat;
  const size_t end = sentence.find_last_of(".?!");
  if (end != std::string_view::npos && end + 1 < sentence.size()) sentence.remove_prefix(end + 1);

  // The words, split at white space as strings.Fields does.
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < sentence.size();) {
    // Whole characters are decoded so that white space outside ASCII, such as a no-break space,
    // also separates words. The words are views into flat.
    const decodedRune r = decodeRune(sentence.substr(i));
    const bool space = r.size > 0 && isSpace(r.rune);
    if (space) {
      if (start != std::string_view::npos) words.push_back(sentence.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  // The last word has no white space after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(sentence.substr(start));

  std::string joined;
  // With 20 words first is 4, so the fifth to the twentieth are joined.
  const size_t first = words.size() > maxContextWords ? words.size() - maxContextWords : 0;
  for (size_t i = first; i < words.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }

  if (runeCount(joined) <= maxContextRunes) return joined;
  std::string_view tail = joined;
  // Walks back from the end one character at a time, so the cut never splits a multi-byte one. At
  // the 70th character, cut is the byte offset where the kept tail begins.
  for (size_t kept = 0, cut = tail.size(); cut > 0;) {
    const decodedRune r = decodeLastRune(tail.substr(0, cut));
    cut -= r.size;
    if (++kept == maxContextRunes) {
      tail.remove_prefix(cut);
      break;
    }
  }
  // The cut can fall on the blank between two words, which would otherwise lead the result.
  const size_t nonBlank = tail.find_first_not_of(' ');
  if (nonBlank == std::string_view::npos) return {};
  return std::string(tail.substr(nonBlank));
}

std::vector<predictionModelSuggestion> predictionModelWords(std::string_view /*mode*/,
                                                            std::span<const predictionModelSuggestion> suggestions) {
  std::vector<predictionModelSuggestion> kept;
  std::unordered_set<std::string> seen;
  for (const auto& suggestion : suggestions) {
    const std::string_view word = trimSpace(suggestion.word);
    if (!validWord(word)) continue;
    // Only words that passed the check are remembered. After "Hello" with 0.5, a later "hello"
    // with 0.4 is dropped, and the first spelling and its probability stay.
    if (!seen.insert(goToLower(word)).second) continue;
    kept.push_back({std::string(word), suggestion.probability});
  }
  return kept;
}

}  // namespace qiro
