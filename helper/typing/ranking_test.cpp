#include "helper/typing/ranking.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using words = std::vector<std::string>;

TEST(WithoutSuppressed, KeepsOrderAndDropsSuppressed) {
  const std::set<std::string, std::less<>> suppressed{"teh", "Anna"};
  auto isSuppressed = [&](std::string_view w) { return suppressed.contains(w); };
  EXPECT_THAT(withoutSuppressed({"the", "teh", "anna", "Anna", "then"}, isSuppressed),
              ElementsAre("the", "anna", "then"));
  EXPECT_THAT(withoutSuppressed({"a", "b"}, nullptr), ElementsAre("a", "b"));
}

TEST(MergeSuggestions, TypedThenLearnedThenEngine) {
  const words learned{"hello", "", "help"};
  const words engine{"help", "Hello", "hell", "helm"};
  EXPECT_THAT(mergeSuggestions("hel", learned, engine, 20),
              ElementsAre("hel", "hello", "help", "Hello", "hell", "helm"));
  // The typed text is not repeated when a list holds it too; empty typed text is left out.
  EXPECT_THAT(mergeSuggestions("help", learned, engine, 20),
              ElementsAre("help", "hello", "Hello", "hell", "helm"));
  EXPECT_THAT(mergeSuggestions("", learned, engine, 20),
              ElementsAre("hello", "help", "Hello", "hell", "helm"));
}

TEST(MergeSuggestions, Limit) {
  const words learned{"hello", "help"};
  const words engine{"hell", "helm"};
  EXPECT_THAT(mergeSuggestions("hel", learned, engine, 1), ElementsAre("hel"));
  EXPECT_THAT(mergeSuggestions("hel", learned, engine, 3), ElementsAre("hel", "hello", "help"));
  EXPECT_THAT(mergeSuggestions("hel", learned, engine, 4), ElementsAre("hel", "hello", "help", "hell"));
  EXPECT_THAT(mergeSuggestions("hel", learned, engine, 0), IsEmpty());
  EXPECT_THAT(mergeSuggestions("hel", learned, engine, -3), IsEmpty());
}

std::vector<scoredWord> scoredList(std::initializer_list<std::pair<const char*, int64_t>> items) {
  std::vector<scoredWord> out;
  for (const auto& [w, s] : items) out.push_back({w, s, "EN"});
  return out;
}

TEST(MergeRankedSuggestions, SortsByScoreThenShorterThenStable) {
  const auto scored = scoredList({{"beta", 5}, {"alphabet", 9}, {"gamma", 9}, {"delta", 9},
                                  {"ab", 9}, {"zeta", 1 << 30}});
  EXPECT_THAT(mergeRankedSuggestions("x", false, {}, scored, 20),
              ElementsAre("zeta", "ab", "gamma", "delta", "alphabet", "beta"));
}

TEST(MergeRankedSuggestions, OrderOfOffers) {
  const words learned{"hello", "help"};
  const auto scored = scoredList({{"hell", 3}, {"helm", 7}});
  EXPECT_THAT(mergeRankedSuggestions("hel", true, learned, scored, 20),
              ElementsAre("hel", "hello", "help", "helm", "hell"));
  EXPECT_THAT(mergeRankedSuggestions("hel", false, learned, scored, 20),
              ElementsAre("hello", "help", "helm", "hell"));
  EXPECT_THAT(mergeRankedSuggestions("hel", true, learned, scored, 3), ElementsAre("hel", "hello", "help"));
  EXPECT_THAT(mergeRankedSuggestions("hel", true, learned, scored, 0), IsEmpty());
}

TEST(MergeRankedSuggestions, OneWordPerLowerCaseForm) {
  // Not a variant of the typed text: later case forms are dropped whatever their case.
  const words learned{"Paris", ""};
  const auto scored = scoredList({{"PARIS", 9}, {"paris", 8}, {"London", 7}, {"london", 6}});
  EXPECT_THAT(mergeRankedSuggestions("par", true, learned, scored, 20),
              ElementsAre("par", "Paris", "London"));
}

TEST(MergeRankedSuggestions, OneCapitalisedVariantOfLowerCaseTyped) {
  const auto scored = scoredList({{"anna", 30}, {"Anna", 20}, {"ANNA", 10}});
  EXPECT_THAT(mergeRankedSuggestions("anna", true, {}, scored, 20), ElementsAre("anna", "Anna"));

  // The variant may come first; a second one is still refused, and so is a repeat of it.
  const words learned{"ANNA", "Anna", "ANNA"};
  EXPECT_THAT(mergeRankedSuggestions("anna", true, learned, scored, 20), ElementsAre("anna", "ANNA"));
  EXPECT_THAT(mergeRankedSuggestions("anna", false, {}, scoredList({{"Anna", 9}, {"anna", 8}, {"ANNA", 7}}), 20),
              ElementsAre("Anna"));

  // A typed text that is not all lower case has no exception.
  EXPECT_THAT(mergeRankedSuggestions("Anna", true, {}, scored, 20), ElementsAre("Anna"));
  // Non-ASCII case variants count too.
  EXPECT_THAT(mergeRankedSuggestions("émile", true, {}, scoredList({{"Émile", 5}, {"ÉMILE", 4}}), 20),
              ElementsAre("émile", "Émile"));
}

TEST(MergeRankedSuggestions, CapitalIForTypedI) {
  // "I" is brought forward right after the typed text, ahead of learned and higher-scored words.
  const words learned{"in"};
  const auto scored = scoredList({{"it", 90}, {"is", 80}, {"I", 50}, {"i", 40}});
  EXPECT_THAT(mergeRankedSuggestions("i", true, learned, scored, 20), ElementsAre("i", "I", "in", "it", "is"));
  EXPECT_THAT(mergeRankedSuggestions("i", false, learned, scored, 20), ElementsAre("I", "in", "it", "is"));
  EXPECT_THAT(mergeRankedSuggestions("i", true, learned, scored, 1), ElementsAre("i"));
  // Only for exactly "i".
  EXPECT_THAT(mergeRankedSuggestions("it", false, learned, scored, 2), ElementsAre("in", "it"));
  // No "I" among the scored words: nothing is invented.
  EXPECT_THAT(mergeRankedSuggestions("i", true, {}, scoredList({{"it", 9}}), 20), ElementsAre("i", "it"));
}

}  // namespace
}  // namespace qiro
