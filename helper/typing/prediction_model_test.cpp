/*
 * Checks how typed text is shortened for the prediction model and which of the model's suggestions
 * are kept. The context cases go through a table of input and expected text, with long inputs
 * built by repeatedWords() so that their lengths are easy to work out. The suggestion test passes
 * one mixed list and checks the survivors in order.
 */
#include "helper/typing/prediction_model.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

// Joins count copies with single blanks and none at the end, so the length is count times the word
// plus count - 1: eight copies of nine letters give 79.
std::string repeatedWords(std::string_view word, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += word;
  }
  return text;
}

TEST(compactPredictionContextTest, KeepsTheCurrentSentenceAndItsLastWords) {
  std::string twenty;
  // The blank after the last word also checks that trailing white space adds no empty word.
  for (int i = 1; i <= 20; ++i) twenty += "w" + std::to_string(i) + " ";
  std::string lastSixteen;
  // Words 5 to 20 take 58 characters with their blanks, below the limit of 70, so only the word
  // limit acts in this case.
  for (int i = 5; i <= 20; ++i) lastSixteen += (i > 5 ? " w" : "w") + std::to_string(i);

  struct compactCase {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"I went home.", "I went home."},  // a final sentence mark keeps the whole text
      {"Hi. how  are", "how are"},
      {"Really? yes! and then", "and then"},
      {"Stop. Go?", "Stop. Go?"},
      {"well, then; ok: fine", "well, then; ok: fine"},  // other punctuation does not end a sentence
      {"line\none\ttwo\rthree", "line one two three"},
      {"done.\nnext line", "next line"},
      {"a\u00a0b\u2003c", "a b c"},
      {"  padded   words  ", "padded words"},
      {"end. ", ""},
      {twenty, lastSixteen},
      // 79 characters: the cut falls on a blank, which is dropped.
      {repeatedWords("abcdefghi", 8), repeatedWords("abcdefghi", 7)},
      // 76 characters: the first word is cut inside.
      {repeatedWords("abcdefghij", 7), "ghij " + repeatedWords("abcdefghij", 6)},
      // Characters, not bytes, are counted.
      {repeatedWords("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 7),
       "\u00e4\u00e4\u00e4\u00e4 " + repeatedWords("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 6)},
      {repeatedWords("abcdefghij", 6) + " abcd", repeatedWords("abcdefghij", 6) + " abcd"},  // exactly 70
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compactPredictionContext(c.text), c.want);
  }
}

TEST(predictionModelWordsTest, KeepsValidTrimmedWordsOncePerLowerCaseForm) {
  // Four of the ten survive: the empty word, "x1" and "two words" fail the check, and the other
  // three repeat an earlier lower-case form, the accented pair included.
  const std::vector<predictionModelSuggestion> input = {
      {" Hello ", 0.5}, {"hello", 0.4}, {"", 0.3},     {"x1", 0.3},    {"two words", 0.2},
      {"don't", 0.2},   {"HELLO", 0.1}, {"\u00c9t\u00e9", 0.05}, {"\u00e9T\u00c9", 0.04}, {"world", 0.01},
  };
  const auto kept = predictionModelWords("autocorrect", input);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].word, "Hello");
  EXPECT_DOUBLE_EQ(kept[0].probability, 0.5);
  EXPECT_EQ(kept[1].word, "don't");
  EXPECT_EQ(kept[2].word, "\u00c9t\u00e9");
  EXPECT_EQ(kept[3].word, "world");
  // The probability stays with its own word even though entries before it were dropped.
  EXPECT_DOUBLE_EQ(kept[3].probability, 0.01);
  EXPECT_TRUE(predictionModelWords("", {}).empty());
}

}  // namespace
}  // namespace qiro
