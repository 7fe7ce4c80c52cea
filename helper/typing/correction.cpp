/*
 * Decides whether a typed word gets a correction, and which one. Known words are left alone;
 * otherwise a contraction comes before a phrase, and a phrase before the scored list, whose winner
 * must pass limits set by the typed length and the aggressiveness. The other functions work on the
 * shape of words: splitting at the last joiner, carrying letter case over, and matching a
 * contraction typed without its apostrophe. Nothing is kept between calls.
 */
#include "helper/typing/correction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

correctionThreshold correctionThresholds(size_t typedLength, int aggressiveness) noexcept {
  // Rows by aggressiveness; columns: length 3, length 4, any other length.
  static constexpr std::array<std::array<int, 3>, 3> minScores{{
      {170, 130, 90},
      {155, 115, 75},
      {140, 100, 60},
  }};
  // Rows by aggressiveness; columns: up to 4 characters, 5 or more.
  static constexpr std::array<std::array<int, 2>, 3> minMargins{{
      {15, 10},
      {10, 7},
      {5, 3},
  }};
  // Clamping comes before the cast, so a negative value cannot become a huge index: -4 gives row 0
  // and 7 gives row 2.
  const auto row = static_cast<size_t>(std::clamp(aggressiveness, 0, 2));
  // Lengths below 3 use the last score column but the short-word margin: length 2 at
  // aggressiveness 0 needs a score of 90 and a lead of 15.
  const size_t column = typedLength == 3 ? 0 : typedLength == 4 ? 1 : 2;
  return {minScores[row][column], minMargins[row][typedLength <= 4 ? 0 : 1]};
}

std::string chooseCorrection(std::span<const correctionWord> corrections, std::string_view typed,
                             int aggressiveness) {
  if (corrections.empty()) return {};

  struct candidate {
    std::string lower;
    // Points into corrections, so sorting moves just the pointer and not the whole entry.
    const correctionWord* word;
    size_t index;  // position in corrections, for "first met"
  };
  const std::string typedLower = goToLower(typed);
  std::vector<candidate> kept;
  kept.reserve(corrections.size());
  for (size_t i = 0; i < corrections.size(); ++i) {
    const correctionWord& c = corrections[i];
    if (c.word.empty()) continue;
    std::string lower = goToLower(c.word);
    // Dropped before ranking, so the typed word itself can neither win nor narrow the winner's
    // lead.
    if (lower == typedLower) continue;
    kept.push_back({std::move(lower), &c, i});
  }

  // One per lower-case form: group the forms, then keep each group's highest score, the
  // earliest on ties.
  std::sort(kept.begin(), kept.end(), [](const candidate& a, const candidate& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    if (a.word->score != b.word->score) return a.word->score > b.word->score;
    return a.index < b.index;
  });
  // std::unique removes only neighbours and keeps the first of each run, so it depends on the sort
  // above having put equal forms together with the preferred one in front.
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const candidate& a, const candidate& b) { return a.lower == b.lower; }),
             kept.end());
  if (kept.empty()) return {};

  // The list is in order of lower-case form at this point, so it is ranked again by score. The
  // index settles what is still equal, which makes the order independent of std::sort being
  // unstable.
  std::sort(kept.begin(), kept.end(), [](const candidate& a, const candidate& b) {
    if (a.word->score != b.word->score) return a.word->score > b.word->score;
    if (a.word->word.size() != b.word->word.size()) return a.word->word.size() < b.word->word.size();
    return a.index < b.index;
  });

  // Counts code points rather than bytes, so an accented three-letter word is still judged as
  // length 3.
  const correctionThreshold t = correctionThresholds(runeCount(typed), aggressiveness);
  const correctionWord& best = *kept[0].word;
  if (best.score < t.minScore) return {};
  // The subtraction is done in 64 bits because the gap between two extreme int scores can
  // overflow. With a margin of 7, 100 against 93 passes and 100 against 94 does not. Equal top
  // scores always fail, as the smallest margin is 3.
  if (kept.size() > 1 &&
      int64_t{best.score} - int64_t{kept[1].word->score} < int64_t{t.minMargin}) {
    return {};
  }
  return best.word;
}

std::string chooseContextCorrection(bool typedKnown, bool learnedKnown, std::string_view contraction,
                                    std::string_view bestPhrase,
                                    std::span<const correctionWord> corrections, std::string_view typed,
                                    int aggressiveness) {
  if (typedKnown || learnedKnown) return {};
  if (!contraction.empty()) return std::string(contraction);
  if (!bestPhrase.empty()) return std::string(bestPhrase);
  return chooseCorrection(corrections, typed, aggressiveness);
}

compoundSplit compoundParts(std::string_view word) noexcept {
  static constexpr std::string_view rightQuote = "\u2019";
  // The last joiner and its length in bytes. The bytes of U+2019 never match an ASCII joiner.
  size_t at = word.find_last_of("'-");
  size_t size = 1;
  const size_t quote = word.rfind(rightQuote);
  if (quote != std::string_view::npos && (at == std::string_view::npos || quote > at)) {
    at = quote;
    size = rightQuote.size();
  }
  // A joiner at the very end would leave an empty tail, so "x-" stays whole.
  if (at == std::string_view::npos || at + size == word.size()) return {{}, word};
  return {word.substr(0, at + size), word.substr(at + size)};
}

std::string matchTypedCase(std::string_view candidate, std::string_view typed) {
  if (candidate.empty() || typed.empty()) return std::string(candidate);

  size_t letters = 0;
  bool allUpper = true;
  for (std::string_view rest = typed; !rest.empty();) {
    const decodedRune d = decodeRune(rest);
    rest.remove_prefix(d.size);
    if (!isLetter(d.rune)) continue;
    ++letters;
    if (!isUpper(d.rune)) {
      allUpper = false;
      break;
    }
  }
  // The letter count also covers typed text without letters, such as "42", for which allUpper is
  // still true.
  if (allUpper && letters > 1) return goToUpper(candidate);

  // Looks at the first character, not the first letter: "1A" leaves the candidate unchanged.
  if (!isUpper(decodeRune(typed).rune)) return std::string(candidate);
  const decodedRune first = decodeRune(candidate);
  std::string out;
  // The new first character may take more bytes than the old one; UTF-8 uses one to four, so it
  // grows by three at most.
  out.reserve(candidate.size() + 3);
  appendRune(out, toUpper(first.rune));
  out.append(candidate.substr(first.size));
  return out;
}

std::string englishContractionCorrection(std::string_view language, std::string_view typed,
                                         std::string_view candidate) {
  if (language != "EN" && language != "EN_GB" && language != "EN_IN") return {};
  // Also true for typed text that has no letters, the empty string included, so that gets no
  // contraction.
  if (goToUpper(typed) == typed) return {};
  const size_t apostrophe = candidate.find('\'');
  if (apostrophe == std::string_view::npos ||
      candidate.find('\'', apostrophe + 1) != std::string_view::npos ||
      candidate.find_first_of(" \t\r\n") != std::string_view::npos) {
    return {};
  }
  std::string joined;
  // The size is at least 1 here because an apostrophe was found, so the subtraction cannot wrap.
  joined.reserve(candidate.size() - 1);
  joined.append(candidate.substr(0, apostrophe)).append(candidate.substr(apostrophe + 1));
  if (!equalFold(joined, typed)) return {};
  return std::string(candidate);
}

}  // namespace qiro
