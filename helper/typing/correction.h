#pragma once

// The automatic-correction decision and the word-shape helpers used around it.

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "helper/typing/engine_reply.h"

namespace qiro {

// What a correction needs to be chosen: a minimum score, and a minimum lead over the runner-up.
struct correctionThreshold {
  int minScore = 0;
  int minMargin = 0;
};

// The thresholds for a typed word of typedLength characters; aggressiveness is clamped to 0..2
// (0 corrects least).
correctionThreshold correctionThresholds(size_t typedLength, int aggressiveness) noexcept;

// The correction to apply to typed, or the empty text. Corrections that are empty or equal to
// typed once lower-cased are dropped, one per lower-case form is kept (the highest score, the
// first met on ties), and the best is chosen when it reaches the minimum score and leads the
// second by at least the minimum margin (or is alone).
std::string chooseCorrection(std::span<const correctionWord> corrections, std::string_view typed,
                             int aggressiveness);

// The correction of context analysis: none for a word the engine or the personal dictionary
// knows; else the contraction, else the best phrase, else chooseCorrection.
std::string chooseContextCorrection(bool typedKnown, bool learnedKnown, std::string_view contraction,
                                    std::string_view bestPhrase,
                                    std::span<const correctionWord> corrections, std::string_view typed,
                                    int aggressiveness);

// A word split after its last apostrophe, hyphen-minus or U+2019: "l'homme" is {"l'", "homme"}.
// Without such a character, or when it ends the word, head is empty and tail is the whole word.
// Both view into the word.
struct compoundSplit {
  std::string_view head;
  std::string_view tail;
};
compoundSplit compoundParts(std::string_view word) noexcept;
// A temporary string would leave the views dangling.
template <class S>
  requires std::same_as<S, std::string>
compoundSplit compoundParts(S&& word) = delete;

// candidate in the letter case of typed: all upper case when typed has more than one letter and
// all its letters are upper case; capitalised when typed starts with an upper-case letter;
// otherwise (or when either is empty) unchanged.
std::string matchTypedCase(std::string_view candidate, std::string_view typed);

// For English (EN, EN_GB, EN_IN) and a typed word that is not all upper case: candidate when it
// holds exactly one apostrophe, no blank, tab, CR or LF, and without the apostrophe equals typed
// ignoring case ("dont" gives "don't"). Otherwise the empty text.
std::string englishContractionCorrection(std::string_view language, std::string_view typed,
                                         std::string_view candidate);

}  // namespace qiro
