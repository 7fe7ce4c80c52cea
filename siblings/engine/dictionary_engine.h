#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "siblings/engine/dictionary_index.h"

namespace qiro::engine {

// Score scale of corrections (see README.md): 250 less 11 per tenth of weighted edit distance,
// plus a frequency bonus of up to 64.
inline constexpr int32_t correctionBase = 250;
inline constexpr int32_t costPerTenth = 11;
inline constexpr int32_t maxFrequencyBonus = 64;
// Phrases returned by one analysis at most.
inline constexpr size_t maxPhrases = 3;

// floor(8 * log10(1 + frequency)): 0 for 0, 62 for 60 million.
int32_t frequencyLevel(uint32_t frequency);

// The weighted restricted Damerau-Levenshtein distance of two folded words, in tenths of an
// edit: an exchange of neighbours 6, a letter doubled or undoubled 6, a substitution 4 when only
// the accent differs, 7 between neighbouring keys of a QWERTY keyboard, else 10; an insertion or
// deletion 10, except 3 for inserting an apostrophe or hyphen the typist left out.
int32_t weightedDistance(std::span<const char32_t> typed, std::span<const char32_t> word,
                         std::vector<int32_t>& scratch);
// The same distance when it is at most limit; otherwise some value above limit, found as soon as
// two rows of the table in a row lie wholly above it (an exchange skips only one row).
int32_t weightedDistanceWithin(std::span<const char32_t> typed, std::span<const char32_t> word, int32_t limit,
                               std::vector<int32_t>& scratch);

struct scoredText {
  std::string_view word;
  int64_t score;
};

struct wordAnalysis {
  bool known = false;
  int32_t knownScore = 0;
  std::vector<scoredText> suggestions;
  std::vector<scoredText> corrections;
  std::vector<std::string> phrases;
};

// Answers the engine's questions from one index. Words are matched ignoring case (simple
// per-code-point lower-casing) and answered in their dictionary spelling. The buffers it keeps
// are reused from request to request; one instance serves one thread.
class dictionaryEngine {
 public:
  explicit dictionaryEngine(std::shared_ptr<const dictionaryIndex> index);

  // Callers pass valid UTF-8 (the request layer checks it).
  // The most frequent words starting with prefix, the prefix itself included when it is a word.
  void suggest(std::string_view prefix, size_t limit, std::vector<scoredText>& out);
  void top(size_t limit, std::vector<scoredText>& out);
  // The correction the engine would apply on its own, or "" when the word is known or no
  // candidate is clear enough.
  std::string_view correct(std::string_view word);
  void analyze(std::string_view word, size_t limit, wordAnalysis& out);

 private:
  // Decodes and folds word into typed_/folded_; false when it is too long to be a word.
  bool prepare(std::string_view word);
  std::optional<uint32_t> findNode() const;
  void bestInRange(uint32_t begin, uint32_t end, size_t limit, std::vector<scoredText>& out) const;
  // Corrections of typed_ (which is not a word), best first, one per folded key.
  void corrections(size_t limit, std::vector<scoredText>& out);
  void walk(uint32_t node, size_t depth, char32_t parentLabel);
  // Bit j set when the typed letter at j is letter.
  uint64_t matchMask(char32_t letter) const;
  void phrases(std::optional<uint32_t> node, size_t limit, std::vector<std::string>& out) const;

  std::shared_ptr<const dictionaryIndex> index_;
  std::vector<char32_t> typed_;  // folded code points of the word
  std::string folded_;
  // Per trie depth, one bit set per edit distance up to the limit (see walk).
  static constexpr size_t levelStride = 3;
  std::vector<uint64_t> levels_;
  std::array<uint64_t, 128> asciiMatches_{};
  std::vector<std::pair<char32_t, uint64_t>> otherMatches_;
  size_t maxDistance_ = 0;
  size_t maxDepth_ = 0;
  struct candidate {
    uint32_t word;
    int32_t score;
  };
  std::vector<candidate> candidates_;
  std::vector<char32_t> candidateText_;
  std::vector<int32_t> weights_;
};

}  // namespace qiro::engine
