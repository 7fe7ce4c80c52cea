#pragma once

// Filtering and merging of suggestion lists: the suggestion bar of Suggest and of context
// analysis is built from the typed text, the user's learned words and the engine's words.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/typing/engine_reply.h"

namespace qiro {

// words without those for which isSuppressed is true, order kept. An empty predicate
// suppresses nothing. The words are filtered in place, so callers can move their list in.
std::vector<std::string> withoutSuppressed(std::vector<std::string> words,
                                           const std::function<bool(std::string_view)>& isSuppressed);

// At most limit words: typed (when non-empty), then learned, then engine, each in order,
// skipping empty words and exact (case-sensitive) duplicates. A limit below 1 gives no words.
std::vector<std::string> mergeSuggestions(std::string_view typed, std::span<const std::string> learned,
                                          std::span<const std::string> engine, int limit);

// The merge of context analysis. The scored words are ranked by score (highest first, then
// shorter in bytes, otherwise stable); then the typed text (when includeTyped), the first
// ranked "I" when the typed text is "i", the learned words and the ranked words are offered in
// that order. A word is taken while fewer than limit are held, when it is non-empty and no
// word with the same lower-case form was taken; one capitalised variant of an all-lower-case
// typed text is let through even though its lower-case form is already there.
std::vector<std::string> mergeRankedSuggestions(std::string_view typed, bool includeTyped,
                                                std::span<const std::string> learned,
                                                std::span<const scoredWord> scored, int limit);

}  // namespace qiro
