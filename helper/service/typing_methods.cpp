// The simple typing methods: completions of a prefix and the correction of one word.

#include <algorithm>

#include "helper/service/service.h"
#include "helper/typing/context_analysis.h"
#include "helper/typing/languages.h"
#include "helper/typing/next_words.h"
#include "helper/typing/swipe_suggestions.h"
#include "helper/typing/ranking.h"

namespace qiro {

// An unknown language or an invalid prefix gives an empty list, while an engine failure is an
// error. The limit is brought into 1 to 20, so 0 asks for one word and 50 for twenty.
result<std::vector<std::string>> service::Suggest(std::string language, std::string prefix, int32_t limit) {
  const auto code = normalizeLanguage(language);
  if (!code || !validWord(prefix)) return std::vector<std::string>{};
  limit = std::clamp(limit, 1, 20);
  auto fromEngine = engine_.suggest(*code, prefix, limit);
  if (!fromEngine) return fail(fromEngine.error());
  const auto suppressed = [this](std::string_view word) { return history_->isSuppressed(word); };
  // Suppressed words are taken out after each source was asked for limit words, so the merged list
  // can be shorter than the limit. With limit 3, two suppressed engine words leave one from the
  // engine beside the learned ones.
  const auto engineWords = withoutSuppressed(std::move(*fromEngine), suppressed);
  const auto learnedWords = withoutSuppressed(learned_->matches(*code, prefix, limit), suppressed);
  return mergeSuggestions(prefix, learnedWords, engineWords, limit);
}

// An empty string means there is nothing to correct. A word the user has taught is left alone
// before the engine is asked, and a correction the history suppresses is dropped rather than
// replaced by another.
result<std::string> service::Correct(std::string language, std::string word) {
  const auto code = normalizeLanguage(language);
  if (!code || !validWord(word)) return std::string();
  if (learned_->contains(*code, word)) return std::string();
  auto correction = engine_.correct(*code, word);
  if (!correction) return fail(correction.error());
  if (history_->isSuppressed(*correction)) return std::string();
  return std::move(*correction);
}

// The numbers are handed on as they came; unlike in Suggest, no range is applied here.
result<std::string> service::AnalyzeContext(std::string languages, std::string word, std::string context,
                                            int32_t limit, int32_t aggressiveness, bool includeTyped,
                                            bool multilingual, bool model) {
  analysisRequest request;
  request.languages = languages;
  request.word = word;
  request.context = context;
  request.limit = limit;
  request.aggressiveness = aggressiveness;
  request.includeTyped = includeTyped;
  request.multilingual = multilingual;
  request.model = model;
  auto analysis = analyzeContext(sources_, request);
  if (!analysis) return fail(analysis.error());
  return combinedAnalysisJSON(*analysis);
}

// The same analysis with an empty context and both the multilingual and the model part switched
// on.
result<std::string> service::Analyze(std::string languages, std::string word, int32_t limit,
                                     int32_t aggressiveness, bool includeTyped) {
  return AnalyzeContext(std::move(languages), std::move(word), std::string(), limit, aggressiveness, includeTyped,
                        /*multilingual=*/true, /*model=*/true);
}

result<std::string> service::NextWords(std::string languages, std::string context, int32_t limit, bool capitalize,
                                       bool model) {
  auto words = nextWords(sources_, languages, context, limit, capitalize, model);
  if (!words) return fail(words.error());
  return nextWordsJSON(*words);
}

// No flag is kept: switching on does nothing here, and the result only repeats the argument.
// Switching off closes the prediction engine, which a later request can start again, so callers
// must also stop asking for model predictions.
result<bool> service::SetContextPredictionEnabled(bool enabled) {
  if (!enabled) predictionEngine_.close();
  return enabled;
}

result<std::string> service::SwipeSuggestions(std::string languages, std::string first, std::string second,
                                              std::string context, int32_t limit, bool flag) {
  auto analysis = swipeSuggestions(sources_, languages, first, second, context, limit, flag);
  if (!analysis) return fail(analysis.error());
  return swipeAnalysisJSON(*analysis);
}

// False without an error means the pair was not one to learn from and nothing was recorded; a
// history that could not record it is an error.
result<bool> service::AcceptSwipeCorrection(std::string language, std::string swiped, std::string chosen) {
  const auto code = swipeCorrectionLanguage(language, swiped, chosen);
  if (!code) return false;
  if (auto recorded = history_->acceptSwipeCorrection(*code, swiped, chosen); !recorded) {
    return fail(recorded.error());
  }
  return true;
}

}  // namespace qiro
