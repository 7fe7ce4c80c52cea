/*
 * Runs nextWords over sources scripted by the fixture and checks the words returned, the order in
 * which the sources are asked and the errors that get through. A test first fills the model reply,
 * the history's followers and the engine's lists, then calls run(), which builds fresh sources
 * bound to the fixture's fields. The callbacks write down what they were asked, so a test can also
 * prove that a source was left alone. Those records pile up between runs, and a test that calls
 * run() repeatedly clears the ones it compares again. The last test checks the JSON form of a word
 * list on its own.
 */
#include "helper/typing/next_words.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "helper/base/log.h"
#include "helper/typing/context_words.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

// A history with the store's dominant-language rule over counts set by the test.
class nextWordsHistory : public historySignals {
 public:
  // The set must hold words in their normalized form, because only the word asked about is
  // normalized here.
  bool isSuppressed(std::string_view word) const override { return suppressed.contains(normalizedHistoryWord(word)); }
  int64_t languageBonus(std::string_view, std::string_view) const override { return 0; }
  int64_t bigramBonus(std::string_view, std::string_view) const override { return 0; }
  int64_t phraseBonus(std::string_view, std::string_view) const override { return 0; }
  int64_t swipeCorrectionBonus(std::string_view, std::string_view, std::string_view) const override { return 0; }
  std::string dominantLanguage(std::string_view word, std::span<const std::string> languages) const override {
    std::string best;
    int64_t bestCount = 0;
    for (const auto& language : languages) {
      auto found = languageWords.find({normalizedHistoryWord(word), language});
      // The strict comparison lets the earlier language win a tie and keeps a count of 0 from
      // winning. For "seen" with EN 3 and DE 1 and the list DE,EN, DE leads first with 1, then EN
      // replaces it with 3.
      if (found != languageWords.end() && found->second > bestCount) {
        best = language;
        bestCount = found->second;
      }
    }
    // Empty when the word was counted in none of the given languages, which the callers see as no
    // dominant language.
    return best;
  }
  bool wordAllowedInLanguages(std::string_view, std::span<const std::string>) const override { return true; }
  std::vector<std::string> nextLanguages(std::string_view previous, std::span<const std::string>,
                                         int limit) const override {
    // Recorded before the lookup, so a word without followers still shows up as asked.
    nextAsked.push_back({normalizedHistoryWord(previous), limit});
    auto found = followers.find(normalizedHistoryWord(previous));
    if (found == followers.end()) return {};
    std::vector<std::string> words = found->second;
    if (words.size() > static_cast<size_t>(limit)) words.resize(static_cast<size_t>(limit));
    return words;
  }

  std::set<std::string> suppressed;
  std::map<std::pair<std::string, std::string>, int64_t> languageWords;  // (word, language) -> count
  std::map<std::string, std::vector<std::string>> followers;
  // Mutable because nextLanguages() is const in the interface and still has to record its calls.
  mutable std::vector<std::pair<std::string, int>> nextAsked;
};

// One call of the scripted model. The texts are copied into strings, since the callback receives
// views that need not outlive the call.
struct modelCall {
  std::string context;
  std::string partial;
  double decision;
};

// Scripted sources: the engine's top words per language, the model's reply, and what was asked.
class nextWordsTest : public ::testing::Test {
 protected:
  typingSources sources() {
    typingSources s;
    s.top = [this](std::string_view language, int limit) -> result<std::vector<std::string>> {
      // Both records are made before the error check, so a failing engine still counts as asked.
      topAsked.emplace_back(language);
      topLimits.push_back(limit);
      if (engineError) return fail(*engineError);
      // A language without a list gets an empty one through operator[], so it is a success with no
      // words and not an error. The EN_GB case below relies on this.
      return top[std::string(language)];
    };
    s.predict = [this](std::string_view context, std::string_view partial,
                       double decision) -> result<predictionModelResponse> {
      predicted.push_back({std::string(context), std::string(partial), decision});
      if (modelError) return fail(*modelError);
      return modelReply;
    };
    s.predictionModelInstalled = [this] { return modelInstalled; };
    // The sources point into the fixture and do not own the history, so they must not outlive the
    // test object.
    s.history = &history;
    return s;
  }

  // By default the model is wanted, and modelInstalled starts as true, so a test has to switch one
  // of them off to keep the model out.
  result<std::vector<std::string>> run(std::string_view languages, std::string_view context, int limit,
                                       bool capitalize = false, bool model = true) {
    return nextWords(sources(), languages, context, limit, capitalize, model);
  }

  nextWordsHistory history;
  std::map<std::string, std::vector<std::string>> top;
  std::optional<std::string> engineError;
  predictionModelResponse modelReply;
  std::optional<std::string> modelError;
  bool modelInstalled = true;
  std::vector<std::string> topAsked;
  std::vector<int> topLimits;
  std::vector<modelCall> predicted;
};

using words = std::vector<std::string>;

TEST_F(nextWordsTest, SourcesInOrderWithoutDuplicates) {
  // The model yields "you" and "are": the blanks are trimmed, "1st" fails the word check and "You"
  // repeats "you". The history adds only "we", as "are" is already there and "they" is suppressed.
  // The engine then skips "we" and fills the last three of six places with "the", "a" and "of".
  modelReply = {"", {{"you", 0.4}, {" are ", 0.3}, {"1st", 0.2}, {"You", 0.1}}};
  history.followers["are"] = {"are", "we", "they"};
  history.suppressed = {"they"};
  top["EN"] = {"the", "we", "a", "of", "and"};

  auto got = run("en", "Hello there. How\tare", 6);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (words{"you", "are", "we", "the", "a", "of"}));
  ASSERT_EQ(predicted.size(), 1u);
  EXPECT_EQ(predicted[0].context, "How are");
  EXPECT_EQ(predicted[0].partial, "");
  EXPECT_DOUBLE_EQ(predicted[0].decision, 1.0);
  // The history and the engine are given the full limit of 6, not the number of places still free,
  // because some of their words may turn out to be duplicates or suppressed.
  EXPECT_EQ(history.nextAsked, (std::vector<std::pair<std::string, int>>{{"are", 6}}));
  EXPECT_EQ(topLimits, std::vector<int>{6});

  // Once the list is full the engine is not asked.
  topAsked.clear();
  auto full = run("EN", "how are", 2);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (words{"you", "are"}));
  EXPECT_TRUE(topAsked.empty());
}

TEST_F(nextWordsTest, LimitIsClamped) {
  // Thirty distinct words, more than the upper bound of 20, so the high case is cut by the limit
  // and not by a short list. The letter repeats after 26 words, but the number keeps them apart.
  for (int i = 0; i < 30; ++i) top["EN"].push_back("w" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
  modelInstalled = false;
  auto low = run("EN", "", 0);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->size(), 1u);
  auto high = run("EN", "", 99);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->size(), 20u);
  EXPECT_EQ(topLimits, (std::vector<int>{1, 20}));
}

TEST_F(nextWordsTest, ModelLanguageAndEngineOrder) {
  modelReply = {"", {{"model", 0.5}}};
  top["EN"] = {"en"};
  top["DE"] = {"de"};
  top["FR"] = {"fr"};
  // The counts make EN dominant for "seen" (3 against 1) and DE for "haus". The context "Haus"
  // finds the latter because the word is normalized before the lookup.
  history.languageWords[{"seen", "EN"}] = 3;
  history.languageWords[{"seen", "DE"}] = 1;
  history.languageWords[{"haus", "DE"}] = 2;

  struct orderCase {
    std::string languages;
    std::string context;
    bool model;
    bool installed;
    words want;
    words engineOrder;
  } cases[] = {
      // The word was seen more in EN: the model is asked and EN's words come first.
      {"DE,EN", "I have seen", true, true, {"model", "en", "de"}, {"EN", "DE"}},
      // Never seen: no model language among two, the given order for the engine.
      {"DE,EN", "unknown", true, true, {"de", "en"}, {"DE", "EN"}},
      // A single language is the model language even without history.
      {"EN", "unknown", true, true, {"model", "en"}, {"EN"}},
      {"EN_GB", "unknown", true, true, {"model"}, {"EN_GB"}},
      {"DE", "unknown", true, true, {"de"}, {"DE"}},
      // The dominant language goes first even when it is not English; no model then.
      {"FR,EN,DE", "Haus", true, true, {"de", "fr", "en"}, {"DE", "FR", "EN"}},
      {"EN", "unknown", false, true, {"en"}, {"EN"}},
      {"EN", "unknown", true, false, {"en"}, {"EN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages + " / " + c.context);
    // The fixture is shared by all cases, so the records of the previous case must go before the
    // next run.
    topAsked.clear();
    predicted.clear();
    modelInstalled = c.installed;
    auto got = run(c.languages, c.context, 5, false, c.model);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(topAsked, c.engineOrder);
    // The scripted model word leads the expected list exactly when the model should be asked, so
    // the list also tells the expected number of calls.
    EXPECT_EQ(predicted.size(), c.want.front() == "model" ? 1u : 0u);
  }
}

TEST_F(nextWordsTest, CapitalizeCountsCaseVariantsOnce) {
  // Capitalizing makes the model's word equal to the engine's first one, and "end"/"End" and
  // "best"/"Best" collapse in the same way. With "gone" suppressed, four words remain although the
  // limit is 10.
  modelReply = {"", {{"\u00e9t\u00e9", 0.5}}};
  history.followers["the"] = {"end", "End"};
  history.suppressed = {"gone"};
  top["EN"] = {"\u00c9t\u00e9", "gone", "best", "Best", "zoo"};
  auto got = run("EN", "the", 10, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (words{"\u00c9t\u00e9", "End", "Best", "Zoo"}));
}

TEST_F(nextWordsTest, EngineErrorFailsEvenAfterAPartialFill) {
  modelReply = {"", {{"model", 0.5}}};
  // Model and history supply two of the five words, so the engine is still needed and its error
  // discards both.
  history.followers["x"] = {"learned"};
  engineError = "dictionary engine is unavailable";
  auto got = run("EN", "x", 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dictionary engine is unavailable");
  EXPECT_EQ(predicted.size(), 1u);
  EXPECT_EQ(topAsked, words{"EN"});
}

TEST_F(nextWordsTest, ModelFailureIsLoggedAndSkipped) {
  testing::tempDirectory dir;
  const std::string logPath = dir.path() + "/log";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  setLogDescriptor(fd);
  modelError = "typed prediction worker is unavailable";
  top["EN"] = {"the"};
  auto got = run("EN", "x", 5);
  // Logging goes back to standard error before the file is closed and before any assertion can
  // leave the test, so later log lines never go to a closed descriptor.
  setLogDescriptor(STDERR_FILENO);
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, words{"the"});
  const std::string log = testing::readTextFile(logPath);
  // Searched for and not compared with the whole log, so text in front of the message does not
  // matter, while the line break fixes where it ends.
  EXPECT_NE(log.find(" typed next-word model unavailable: typed prediction worker is unavailable\n"),
            std::string::npos)
      << log;
}

TEST(nextWordsJSONTest, Arrays) {
  EXPECT_EQ(nextWordsJSON({}).value_or("?"), "[]");
  const words list = {"a<b", "caf\u00e9"};
  // The "<" becomes a six-character escape, while the accented letter stays as plain UTF-8.
  EXPECT_EQ(nextWordsJSON(list).value_or("?"), "[\"a\\u003cb\",\"caf\u00e9\"]");
}

}  // namespace
}  // namespace qiro
