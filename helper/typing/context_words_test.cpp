/*
 * Checks word splitting and word normalising with tables of inputs and expected results. Each
 * splitting row runs through both the list function and the last-word function, and each
 * normalising row through both overloads, so paired functions are held to the same answers.
 */
#include "helper/typing/context_words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(contextWords, SplitsOnEverythingButLettersAndWordMarks) {
  struct testCase {
    std::string text;
    // These views point at string literals, so they stay valid for the whole test.
    std::vector<std::string_view> words;
  };
  const testCase cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"Hello, world!", {"Hello", "world"}},
      {"don't stop-now", {"don't", "stop-now"}},
      {"l\u2019amour", {"l\u2019amour"}},
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 x", {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "x"}},
      {"abc123def", {"abc", "def"}},
      {"e\u0301x", {"e", "x"}},  // a combining mark is no word character
      {"ab\xff" "cd", {"ab", "cd"}},
      {"\xe2\x80" "ab", {"ab"}},  // a truncated sequence
      {"\u4e2d\u6587 \u0394\u03b5\u03bb\u03c4\u03b1", {"\u4e2d\u6587", "\u0394\u03b5\u03bb\u03c4\u03b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contextWords(c.text), c.words);
    // The empty list is tested first because back() on an empty vector is undefined.
    EXPECT_EQ(lastContextWord(c.text), c.words.empty() ? std::string_view() : c.words.back());
  }
  // The full stop, the spaces and the digits all separate words, so York is last although text
  // follows it.
  EXPECT_EQ(lastContextWord("I like New York.  42 "), "York");
}

TEST(contextWords, NormalizedHistoryWordTrimsAndLowersEachCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Hello \n", "hello"}, {"hello", "hello"},       {"\u00C4PFEL", "\u00E4pfel"},
      {"\u0130", "i"},         {"\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C3"},
      {"\u00A0x\u3000", "x"},  {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizedHistoryWord(in), want);
    std::string buffer;
    EXPECT_EQ(normalizedHistoryWord(in, buffer), want);
  }
}

}  // namespace
}  // namespace qiro
