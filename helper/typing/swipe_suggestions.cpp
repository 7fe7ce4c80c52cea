/*
 * Turns one swipe gesture into a ranked list of suggestions over several languages.
 * swipeSuggestions checks the payloads, asks sources.swipe for each language code, adjusts the
 * scores from the history if there is one, then sorts, drops case duplicates and cuts to the
 * limit. swipeAnalysisJSON writes that result out. swipeCorrectionLanguage is separate and decides
 * whether a swiped and a chosen word differ enough to count as a correction.
 */
#include "helper/typing/swipe_suggestions.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/typing/context_words.h"
#include "helper/typing/languages.h"
#include "helper/typing/worker_process.h"

namespace qiro {

namespace {

constexpr size_t maxFirstPayload = 8192;
constexpr size_t maxSecondPayload = 16384;

// Tabs and line breaks are refused because swipeProcess::swipe puts the payloads unchanged into a
// tab-separated line.
bool acceptablePayload(std::string_view payload, size_t maxSize) {
  return !payload.empty() && payload.size() <= maxSize && payload.find_first_of("\t\r\n") == std::string_view::npos;
}

// Scores add up with two's-complement wrap-around, never undefined overflow.
int64_t addScore(int64_t a, int64_t b) {
  // The sum is formed unsigned, where overflow is defined: the largest int64_t plus 1 gives the
  // smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void sortByScore(std::vector<scoredWord>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const scoredWord& a, const scoredWord& b) { return a.score > b.score; });
}

}  // namespace

result<swipeAnalysis> swipeSuggestions(const typingSources& sources, std::string_view languages,
                                       std::string_view first, std::string_view second, std::string_view context,
                                       int limit, bool flag) {
  swipeAnalysis analysis;
  // A payload that is refused gives an empty analysis, not an error, and does so even when no
  // swipe source is set.
  if (!acceptablePayload(first, maxFirstPayload) || !acceptablePayload(second, maxSecondPayload)) return analysis;
  // A limit of 0 becomes 1 and 50 becomes 20. It applies to each language's request and again to
  // the final list.
  limit = std::clamp(limit, 1, 20);
  const std::vector<std::string> codes = normalizeLanguages(languages);
  const std::string previous = lastContextWord(context);
  const historySignals* history = sources.history;
  if (!sources.swipe) return fail(std::string(swipeWorkerName) + " is unavailable");

  std::vector<scoredWord> candidates;
  for (const std::string& language : codes) {
    auto words = sources.swipe(language, first, second, context, limit, flag, codes.size() == 1);
    if (!words) {
      // A language the decoder does not know is skipped; any other error discards the words
      // gathered so far. The test relies on the message text, so that wording must stay in step
      // with the decoder's.
      if (words.error().message().find("unknown language") != std::string::npos) continue;
      return fail(words.error());
    }
    for (scoredWord& word : *words) {
      // Dropped before the best candidate is picked, so a suppressed word cannot become the
      // reference for corrections below.
      if (history != nullptr && history->isSuppressed(word.word)) continue;
      // The requested code replaces whatever the reply named, so the bonuses here and the
      // correction lookup use the same code.
      word.language = language;
      if (history != nullptr) {
        word.score = addScore(word.score, history->languageBonus(previous, language));
        word.score = addScore(word.score, history->bigramBonus(previous, word.word));
      }
      candidates.push_back(std::move(word));
    }
  }

  // What the user chose before in place of the best raw candidate moves up.
  if (candidates.size() > 1 && history != nullptr) {
    sortByScore(candidates);
    // Fixed before any correction bonus is added, as all of them refer to this word. With "hello"
    // at 900 and "hallo" at 880, a bonus of 50 for choosing "hallo" over "hello" gives 930 and
    // puts it first.
    const std::string best = candidates.front().word;
    for (scoredWord& candidate : candidates) {
      candidate.score = addScore(candidate.score, history->swipeCorrectionBonus(candidate.language, best, candidate.word));
    }
  }

  // Sorted again because the bonuses may have changed the order. Equal scores go to the word
  // shorter in bytes, then to the earlier one.
  std::stable_sort(candidates.begin(), candidates.end(), [](const scoredWord& a, const scoredWord& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.word.size() < b.word.size();
  });

  std::unordered_set<std::string> taken;
  for (scoredWord& candidate : candidates) {
    if (analysis.suggestions.size() >= static_cast<size_t>(limit)) break;
    if (candidate.word.empty()) continue;
    // The best-ranked spelling wins: after "Paris", a lower-ranked "PARIS" from any language is
    // dropped.
    if (!taken.insert(goToLower(candidate.word)).second) continue;
    // Has to come before the push, since the empty list is what marks the first word taken.
    if (analysis.suggestions.empty()) analysis.language = candidate.language;
    analysis.suggestions.push_back(std::move(candidate.word));
  }
  return analysis;
}

result<std::string> swipeAnalysisJSON(const swipeAnalysis& analysis) {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys and put
  // language first.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["suggestions"] = analysis.suggestions;
  object["language"] = analysis.language;
  return goJSON(object);
}

std::optional<std::string> swipeCorrectionLanguage(std::string_view language, std::string_view swiped,
                                                   std::string_view chosen) {
  auto code = normalizeLanguage(language);
  if (!code || !validWord(swiped) || !validWord(chosen)) return std::nullopt;
  // A change of case or outer blanks alone is no correction: "Hello" for "hello" gives nullopt.
  if (goToLower(trimSpace(swiped)) == goToLower(trimSpace(chosen))) return std::nullopt;
  return code;
}

}  // namespace qiro
