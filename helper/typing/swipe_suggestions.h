#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/typing/learned_signals.h"
#include "helper/typing/typing_sources.h"

namespace qiro {

// The reply of SwipeSuggestions: the ranked words and the language of the first one.
struct swipeAnalysis {
  std::vector<std::string> suggestions;
  std::string language;
};

// Swipe candidates for a gesture in every requested language, ranked with the history's
// language, word-pair and swipe-correction bonuses and de-duplicated by lower-case form.
// Payloads that are empty, too long (8192 and 16384 bytes) or hold a tab or line break give an
// empty analysis without asking the worker; a language the worker does not know is skipped;
// any other worker error fails the call. limit is clamped to 1..20.
result<swipeAnalysis> swipeSuggestions(const typingSources& sources, std::string_view languages,
                                       std::string_view first, std::string_view second, std::string_view context,
                                       int limit, bool flag);

// {"suggestions":[...],"language":"..."}.
result<std::string> swipeAnalysisJSON(const swipeAnalysis& analysis);

// Whether choosing chosen over the swiped word is a correction worth recording: the language is
// supported, both words pass the word check and they differ after trimming and lower-casing.
// Gives the normalised language code, or nothing when the choice is to be ignored.
std::optional<std::string> swipeCorrectionLanguage(std::string_view language, std::string_view swiped,
                                                   std::string_view chosen);

}  // namespace qiro
