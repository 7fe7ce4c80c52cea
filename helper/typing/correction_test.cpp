#include "helper/typing/correction.h"

#include <vector>

#include <gtest/gtest.h>

namespace qiro {
namespace {

std::vector<correctionWord> corrections(std::initializer_list<std::pair<const char*, int32_t>> items) {
  std::vector<correctionWord> out;
  for (const auto& [w, s] : items) out.push_back({w, s, "EN"});
  return out;
}

TEST(CorrectionThresholds, TableAndClamping) {
  struct row {
    size_t length;
    int aggressiveness;
    int minScore;
    int minMargin;
  };
  const row rows[] = {
      {3, 0, 170, 15}, {4, 0, 130, 15}, {5, 0, 90, 10},  {2, 0, 90, 15},  {0, 0, 90, 15},
      {3, 1, 155, 10}, {4, 1, 115, 10}, {6, 1, 75, 7},   {1, 1, 75, 10},  {3, 2, 140, 5},
      {4, 2, 100, 5},  {9, 2, 60, 3},   {3, -4, 170, 15}, {9, 7, 60, 3},
  };
  for (const row& r : rows) {
    const correctionThreshold t = correctionThresholds(r.length, r.aggressiveness);
    EXPECT_EQ(t.minScore, r.minScore) << r.length << " " << r.aggressiveness;
    EXPECT_EQ(t.minMargin, r.minMargin) << r.length << " " << r.aggressiveness;
  }
}

TEST(ChooseCorrection, ScoreAndMargin) {
  struct row {
    std::vector<correctionWord> list;
    std::string typed;
    int aggressiveness;
    std::string want;
  };
  const row rows[] = {
      {corrections({{"kitten", 100}, {"mitten", 95}}), "kittem", 1, ""},  // margin 5 < 7
      {corrections({{"kitten", 100}, {"mitten", 92}}), "kittem", 1, "kitten"},
      {corrections({{"kitten", 100}, {"mitten", 93}}), "kittem", 1, "kitten"},  // exactly the margin
      {corrections({{"kitten", 74}}), "kittem", 1, ""},
      {corrections({{"kitten", 75}}), "kittem", 1, "kitten"},  // alone: no margin needed
      {corrections({{"the", 169}}), "teh", 0, ""},
      {corrections({{"the", 170}}), "teh", 0, "the"},
      {corrections({{"the", 200}, {"ten", 186}}), "teh", 0, ""},
      {corrections({{"the", 200}, {"ten", 185}}), "teh", 0, "the"},
      // Length is in characters: "čeh" is 3 characters in 4 bytes.
      {corrections({{"čeho", 169}}), "čeh", 0, ""},
      {corrections({{"čeho", 170}}), "čeh", 0, "čeho"},
      // Sorted by score before choosing.
      {corrections({{"mitten", 80}, {"kitten", 100}}), "kittem", 1, "kitten"},
      {corrections({}), "kittem", 2, ""},
      // Extreme scores do not overflow the margin.
      {corrections({{"kitten", 2147483647}, {"mitten", -2147483647 - 1}}), "kittem", 0, "kitten"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(chooseCorrection(r.list, r.typed, r.aggressiveness), r.want)
        << r.typed << " " << r.aggressiveness << " " << r.list.size();
  }
}

TEST(ChooseCorrection, DropsTypedAndEmptyAndCaseDuplicates) {
  // The typed word in another case and an empty word are not corrections, and do not count as
  // runner-up either.
  EXPECT_EQ(chooseCorrection(corrections({{"Kittem", 500}, {"", 400}, {"kitten", 100}}), "kittem", 1),
            "kitten");
  EXPECT_EQ(chooseCorrection(corrections({{"KITTEM", 500}}), "kittem", 2), "");
  // Case forms of one word are one candidate: the runner-up is the next different word.
  EXPECT_EQ(chooseCorrection(corrections({{"kitten", 100}, {"Kitten", 99}, {"mitten", 90}}), "kittem", 1),
            "kitten");
  // The highest scoring case form stays, even when met later.
  EXPECT_EQ(chooseCorrection(corrections({{"kitten", 80}, {"Kitten", 100}, {"mitten", 90}}), "kittem", 1),
            "Kitten");
  // On equal scores the first met stays.
  EXPECT_EQ(chooseCorrection(corrections({{"Kitten", 100}, {"kitten", 100}}), "kittem", 1), "Kitten");
  EXPECT_EQ(chooseCorrection(corrections({{"kitten", 100}, {"Kitten", 100}}), "kittem", 1), "kitten");
}

TEST(ChooseContextCorrection, Precedence) {
  const auto list = corrections({{"kitten", 80}});  // enough at aggressiveness 1, not at 0
  EXPECT_EQ(chooseContextCorrection(true, false, "don't", "a lot", list, "kittem", 1), "");
  EXPECT_EQ(chooseContextCorrection(false, true, "don't", "a lot", list, "kittem", 1), "");
  EXPECT_EQ(chooseContextCorrection(false, false, "don't", "a lot", list, "kittem", 1), "don't");
  EXPECT_EQ(chooseContextCorrection(false, false, "", "a lot", list, "kittem", 1), "a lot");
  EXPECT_EQ(chooseContextCorrection(false, false, "", "", list, "kittem", 1), "kitten");
  EXPECT_EQ(chooseContextCorrection(false, false, "", "", list, "kittem", 0), "");
}

TEST(CompoundParts, SplitsAfterLastJoiner) {
  struct row {
    std::string_view word, head, tail;
  };
  const row rows[] = {
      {"l'homme", "l'", "homme"},
      {"well-known", "well-", "known"},
      {"x-", "", "x-"},
      {"don\u2019t", "don\u2019", "t"},
      {"aujourd'hui-là", "aujourd'hui-", "là"},
      {"rock-'n\u2019roll", "rock-'n\u2019", "roll"},
      {"a\u2019b-c", "a\u2019b-", "c"},
      {"l\u2019", "", "l\u2019"},
      {"'", "", "'"},
      {"-x", "-", "x"},
      {"word", "", "word"},
      {"", "", ""},
  };
  for (const row& r : rows) {
    const compoundSplit s = compoundParts(r.word);
    EXPECT_EQ(s.head, r.head) << r.word;
    EXPECT_EQ(s.tail, r.tail) << r.word;
  }
}

TEST(MatchTypedCase, Cases) {
  struct row {
    std::string_view candidate, typed, want;
  };
  const row rows[] = {
      {"okay", "OK", "OKAY"},
      {"okay", "O", "Okay"},  // one upper-case letter is not all caps
      {"okay", "ok", "okay"},
      {"okay", "oK", "okay"},
      {"okay", "Ok", "Okay"},
      {"don't", "DON'T", "DON'T"},
      {"dont", "D-1", "Dont"},    // only one letter among the characters
      {"dont", "D-O", "DONT"},    // non-letters do not break all caps
      {"été", "ÉT", "ÉTÉ"},
      {"été", "Ét", "Été"},
      {"straße", "STR", "STRAßE"},  // simple mapping keeps ß
      {"ǆemal", "Ǆ", "Ǆemal"},  // upper case, not title case
      {"élan", "1A", "élan"},     // first character not a letter
      {"", "OK", ""},
      {"okay", "", "okay"},
  };
  for (const row& r : rows) EXPECT_EQ(matchTypedCase(r.candidate, r.typed), r.want) << r.candidate << " " << r.typed;
}

TEST(EnglishContractionCorrection, Cases) {
  struct row {
    std::string_view language, typed, candidate, want;
  };
  const row rows[] = {
      {"EN", "dont", "don't", "don't"},
      {"EN_GB", "Dont", "don't", "don't"},
      {"EN_IN", "youre", "you're", "you're"},
      {"EN", "DONT", "don't", ""},        // all caps typed
      {"EN", "", "'", ""},
      {"DE", "dont", "don't", ""},
      {"EN_US", "dont", "don't", ""},
      {"en", "dont", "don't", ""},
      {"EN", "dont", "do'n't", ""},       // two apostrophes
      {"EN", "dont", "dont", ""},         // none
      {"EN", "dont", "don\u2019t", ""},   // only the ASCII apostrophe counts
      {"EN", "dont", "don' t", ""},
      {"EN", "dont", "don'\tt", ""},
      {"EN", "dont", "don't\n", ""},
      {"EN", "dont", "won't", ""},
      {"EN", "ſtates", "state's", "state's"},  // case folding, not lower-casing
  };
  for (const row& r : rows) {
    EXPECT_EQ(englishContractionCorrection(r.language, r.typed, r.candidate), r.want)
        << r.language << " " << r.typed << " " << r.candidate;
  }
}

}  // namespace
}  // namespace qiro
