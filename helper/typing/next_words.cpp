/*
 * Collects suggestions for the word that follows a given context from three sources in order: a
 * prediction model for English, the history, then the engine's top words per language. They feed
 * one wordCollection, which filters words and stops at the limit, so earlier sources take
 * precedence. A model failure is only logged, while an engine failure fails the whole call.
 */
#include "helper/typing/next_words.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/typing/context_words.h"
#include "helper/typing/languages.h"

namespace qiro {

namespace {

// The list being built: at most limit words, one per lower-case form, none suppressed.
class wordCollection {
 public:
  wordCollection(const historySignals* history, size_t limit, bool capitalize)
      : history_(history), limit_(limit), capitalize_(capitalize) {}

  void offer(std::string_view word) {
    std::string candidate(word);
    if (capitalize_ && !candidate.empty()) {
      // Upper-casing can change the byte length of a character, so the whole first rune is
      // replaced. This happens before the checks below, which thus see the final spelling.
      const decodedRune first = decodeRune(candidate);
      std::string upper;
      appendRune(upper, toUpper(first.rune));
      candidate.replace(0, first.size, upper);
    }
    if (candidate.empty() || full()) return;
    if (history_ != nullptr && history_->isSuppressed(candidate)) return;
    // The first spelling wins: after "the", a later "The" is dropped.
    if (!seen_.insert(goToLower(candidate)).second) return;
    words_.push_back(std::move(candidate));
  }

  bool full() const { return words_.size() >= limit_; }
  std::vector<std::string> take() && { return std::move(words_); }

 private:
  const historySignals* history_;
  size_t limit_;
  bool capitalize_;
  std::vector<std::string> words_;
  std::unordered_set<std::string> seen_;
};

bool englishModelLanguage(std::string_view language) {
  return language == "EN" || language == "EN_GB" || language == "EN_IN";
}

}  // namespace

result<std::vector<std::string>> nextWords(const typingSources& sources, std::string_view languages,
                                           std::string_view context, int limit, bool capitalize, bool model) {
  // Zero and negative limits become 1, which also keeps the cast to size_t below from wrapping.
  limit = std::clamp(limit, 1, 20);
  const std::vector<std::string> codes = normalizeLanguages(languages);
  const std::string previous = lastContextWord(context);
  wordCollection collected(sources.history, static_cast<size_t>(limit), capitalize);

  const std::string dominant = sources.history != nullptr ? sources.history->dominantLanguage(previous, codes) : "";
  // With several languages and none dominant this stays empty, and the model is skipped.
  const std::string modelLanguage = !dominant.empty() ? dominant : codes.size() == 1 ? codes.front() : "";

  if (model && englishModelLanguage(modelLanguage) && sources.predict && sources.predictionModelInstalled &&
      sources.predictionModelInstalled()) {
    auto response = sources.predict(compactPredictionContext(context), "", 1.0);
    if (!response) {
      logf("typed next-word model unavailable: {}", response.error().message());
    } else {
      for (const auto& suggestion : predictionModelWords(response->mode, response->suggestions)) {
        collected.offer(suggestion.word);
      }
    }
  }

  if (sources.history != nullptr) {
    for (const auto& word : sources.history->nextLanguages(previous, codes, limit)) collected.offer(word);
  }

  // The views point into dominant and codes, which live until the function returns. A dominant
  // language is asked first, and the loop skips it to avoid a second request.
  std::vector<std::string_view> engineOrder;
  if (!dominant.empty()) engineOrder.push_back(dominant);
  for (const auto& code : codes) {
    if (code != dominant) engineOrder.push_back(code);
  }
  for (std::string_view language : engineOrder) {
    // Checked before each request, so the engine is not asked once the list is full.
    if (collected.full() || !sources.top) break;
    auto words = sources.top(language, limit);
    if (!words) return fail(words.error());
    for (const auto& word : *words) collected.offer(word);
  }
  return std::move(collected).take();
}

result<std::string> nextWordsJSON(std::span<const std::string> words) {
  // Starting from an array makes an empty list come out as [] rather than null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& word : words) array.push_back(word);
  return goJSON(array);
}

}  // namespace qiro
