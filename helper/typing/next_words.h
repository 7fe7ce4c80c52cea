#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/typing/typing_sources.h"

namespace qiro {

// The words likely to follow context: the typed prediction model's (English only, when model is
// set and the model is installed), then the history's followers of the last context word, then
// the engine's most frequent words, the dominant language's first. languages is the request's
// comma-separated list; limit is clamped to 1..20. With capitalize every word's first character
// is upper-cased. A failing model is logged and skipped; a failing engine fails the call.
result<std::vector<std::string>> nextWords(const typingSources& sources, std::string_view languages,
                                           std::string_view context, int limit, bool capitalize, bool model);

// The reply of NextWords: a JSON array of the words ([] when empty).
result<std::string> nextWordsJSON(std::span<const std::string> words);

}  // namespace qiro
