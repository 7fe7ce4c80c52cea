/*
 * Builds suggestion lists by offering words one at a time to a bounded result, so an earlier
 * source wins both the place and the duplicate. mergeSuggestions compares exact spellings with a
 * linear search of its output. mergeRankedSuggestions sorts pointers to the scored words and then
 * feeds rankedMerge, which compares lower-case forms instead. The spans passed in are only read,
 * and the words returned are copies.
 */
#include "helper/typing/ranking.h"

#include <algorithm>
#include <cstddef>

#include "helper/base/unicode.h"

namespace qiro {

std::vector<std::string> withoutSuppressed(std::vector<std::string> words,
                                           const std::function<bool(std::string_view)>& isSuppressed) {
  if (isSuppressed) {
    std::erase_if(words, [&](const std::string& w) { return isSuppressed(w); });
  }
  return words;
}

std::vector<std::string> mergeSuggestions(std::string_view typed, std::span<const std::string> learned,
                                          std::span<const std::string> engine, int limit) {
  std::vector<std::string> out;
  if (limit < 1) return out;
  const auto cap = static_cast<size_t>(limit);
  // The 1 stands for the typed text. The smaller value keeps a huge limit from reserving more than
  // the sources can fill: limit 20 with 2 learned and 4 engine words reserves 7.
  out.reserve(std::min(cap, 1 + learned.size() + engine.size()));
  // Returns false once the list is full, so the callers stop offering.
  auto add = [&](std::string_view w) {
    if (out.size() >= cap) return false;
    if (!w.empty() && std::find(out.begin(), out.end(), w) == out.end()) out.emplace_back(w);
    return out.size() < cap;
  };
  // A skipped word still gives true while there is room, so the loops go on past it. With limit 1,
  // a non-empty typed text already fills the list here.
  if (!add(typed)) return out;
  for (const std::string& w : learned) {
    if (!add(w)) return out;
  }
  for (const std::string& w : engine) {
    if (!add(w)) return out;
  }
  return out;
}

namespace {

// The result of mergeRankedSuggestions under construction, with the lower-case form of every
// word taken.
class rankedMerge {
 public:
  // typed is kept as a view, so the text behind it must outlive the merge.
  rankedMerge(std::string_view typed, size_t limit) : typed_(typed), limit_(limit) {
    typedLower_ = goToLower(typed);
    typedAllLower_ = typedLower_ == typed;
    // Only a starting capacity; the vectors grow past 64 when the limit is higher.
    const size_t n = std::min<size_t>(limit, 64);
    out_.reserve(n);
    lowers_.reserve(n);
  }

  bool full() const noexcept { return out_.size() >= limit_; }

  void offer(std::string_view w) {
    if (full() || w.empty()) return;
    std::string lower = goToLower(w);
    // A case variant of the typed text: differs from it, equal once lower-cased. Only the first
    // one taken (by either path below) may use the exception; that also keeps the same variant
    // from coming in twice.
    const bool variant = typedAllLower_ && w != typed_ && lower == typedLower_;
    if (std::find(lowers_.begin(), lowers_.end(), lower) != lowers_.end()) {
      if (!variant || variantTaken_) return;
    }
    // Set even when no equal form was held yet. With "anna" typed but not offered, "Anna" uses up
    // the exception, and "anna" and "ANNA" are both refused after it.
    if (variant) variantTaken_ = true;
    out_.emplace_back(w);
    lowers_.push_back(std::move(lower));
  }

  std::vector<std::string> take() && { return std::move(out_); }

 private:
  std::string_view typed_;
  std::string typedLower_;
  bool typedAllLower_ = false;
  bool variantTaken_ = false;
  size_t limit_;
  std::vector<std::string> out_;
  // Parallel to out_: entry i is the lower-case form of out_[i], so both must be appended
  // together.
  std::vector<std::string> lowers_;
};

}  // namespace

std::vector<std::string> mergeRankedSuggestions(std::string_view typed, bool includeTyped,
                                                std::span<const std::string> learned,
                                                std::span<const scoredWord> scored, int limit) {
  if (limit < 1) return {};

  std::vector<const scoredWord*> ranked;
  ranked.reserve(scored.size());
  for (const scoredWord& s : scored) ranked.push_back(&s);
  // With "gamma", "delta" and "ab" all at 9, "ab" comes first and "gamma" stays ahead of "delta".
  std::stable_sort(ranked.begin(), ranked.end(), [](const scoredWord* a, const scoredWord* b) {
    if (a->score != b->score) return a->score > b->score;
    return a->word.size() < b->word.size();
  });

  rankedMerge merge(typed, static_cast<size_t>(limit));
  if (includeTyped) merge.offer(typed);
  if (typed == "i") {
    // The pass over ranked below offers this "I" again; it is refused there because its form is
    // held and the exception is used up.
    const auto capital = std::find_if(ranked.begin(), ranked.end(),
                                      [](const scoredWord* s) { return s->word == "I"; });
    if (capital != ranked.end()) merge.offer((*capital)->word);
  }
  for (const std::string& w : learned) {
    if (merge.full()) break;
    merge.offer(w);
  }
  for (const scoredWord* s : ranked) {
    if (merge.full()) break;
    merge.offer(s->word);
  }
  return std::move(merge).take();
}

}  // namespace qiro
