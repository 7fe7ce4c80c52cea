// The simple typing methods: completions of a prefix and the correction of one word.

#include <algorithm>

#include "helper/service/service.h"
#include "helper/typing/languages.h"
#include "helper/typing/ranking.h"

namespace qiro {

result<std::vector<std::string>> service::Suggest(std::string language, std::string prefix, int32_t limit) {
  const auto code = normalizeLanguage(language);
  if (!code || !validWord(prefix)) return std::vector<std::string>{};
  limit = std::clamp(limit, 1, 20);
  auto fromEngine = engine_.suggest(*code, prefix, limit);
  if (!fromEngine) return fail(fromEngine.error());
  const auto suppressed = [this](std::string_view word) { return history_->isSuppressed(word); };
  const auto engineWords = withoutSuppressed(std::move(*fromEngine), suppressed);
  const auto learnedWords = withoutSuppressed(learned_->matches(*code, prefix, limit), suppressed);
  return mergeSuggestions(prefix, learnedWords, engineWords, limit);
}

result<std::string> service::Correct(std::string language, std::string word) {
  const auto code = normalizeLanguage(language);
  if (!code || !validWord(word)) return std::string();
  if (learned_->contains(*code, word)) return std::string();
  auto correction = engine_.correct(*code, word);
  if (!correction) return fail(correction.error());
  if (history_->isSuppressed(*correction)) return std::string();
  return std::move(*correction);
}

}  // namespace qiro
