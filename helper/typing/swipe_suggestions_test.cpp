/*
 * Drives swipeSuggestions, swipeAnalysisJSON and swipeCorrectionLanguage without a real worker or
 * store. The fixture's sources() hands out a swipe function that logs each request and answers
 * from per-language tables of words or errors, and it points the history at an in-memory double
 * whose counters the tests fill in. A test sets those tables first, then calls run() or
 * swipeSuggestions and checks the words, the language or the logged requests. Tables and log
 * belong to the fixture, so they carry over between calls within one test until changed there.
 */
#include "helper/typing/swipe_suggestions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "helper/typing/context_words.h"

namespace qiro {
namespace {

// A history holding counts set by the test, turned into bonuses with the store's formulas.
class swipeHistory : public historySignals {
 public:
  bool isSuppressed(std::string_view word) const override { return suppressed.contains(normalizedHistoryWord(word)); }
  // The word is normalised but the language is matched exactly, so keys need the upper-case code
  // such as "DE". There is no cap: a count of 2 gives 50000000.
  int64_t languageBonus(std::string_view word, std::string_view language) const override {
    return count(languageWords, {normalizedHistoryWord(word), std::string(language)}) * 25000000;
  }
  int64_t bigramBonus(std::string_view previous, std::string_view word) const override {
    // Counts above 20 add nothing more, so the bonus tops out at 600000000.
    return std::min<int64_t>(count(bigrams, {normalizedHistoryWord(previous), normalizedHistoryWord(word)}), 20) *
           30000000;
  }
  int64_t phraseBonus(std::string_view, std::string_view) const override { return 0; }
  int64_t swipeCorrectionBonus(std::string_view language, std::string_view swiped,
                               std::string_view candidate) const override {
    auto found = corrections.find({std::string(language), normalizedHistoryWord(swiped), normalizedHistoryWord(candidate)});
    // The cap of 8 corrections gives 6000000000, which does not fit in 32 bits, so the arithmetic
    // has to stay 64-bit.
    return found == corrections.end() ? 0 : std::min<int64_t>(found->second, 8) * 750000000;
  }
  // Like the zero phrase bonus, these fixed answers are neutral: no dominant language, no word
  // refused and no next languages.
  std::string dominantLanguage(std::string_view, std::span<const std::string>) const override { return {}; }
  bool wordAllowedInLanguages(std::string_view, std::span<const std::string>) const override { return true; }
  std::vector<std::string> nextLanguages(std::string_view, std::span<const std::string>, int) const override {
    return {};
  }

  // What the store's acceptSwipeCorrection records.
  void acceptSwipeCorrection(std::string_view language, std::string_view swiped, std::string_view chosen) {
    // A missing key starts at zero, so the first call leaves 1. Both words are normalised before
    // they form the key.
    ++corrections[{std::string(language), normalizedHistoryWord(swiped), normalizedHistoryWord(chosen)}];
  }

  // Entries must already be in normalised form: isSuppressed normalises the word it is asked
  // about, not the stored ones.
  std::set<std::string> suppressed;
  std::map<std::pair<std::string, std::string>, int64_t> languageWords;  // (word, language)
  std::map<std::pair<std::string, std::string>, int64_t> bigrams;        // (previous, next)
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> corrections;

 private:
  static int64_t count(const std::map<std::pair<std::string, std::string>, int64_t>& counts,
                       const std::pair<std::string, std::string>& key) {
    // A key that was never recorded counts as zero and is not added to the map.
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
  }
};

// One logged request. It owns its strings because the worker function receives views that need not
// outlive the call.
struct swipeCall {
  std::string language;
  std::string first;
  std::string second;
  std::string context;
  int limit;
  bool flag;
  bool single;
};

// A scripted swipe worker: the words (or error text) per language and every request.
class swipeSuggestionsTest : public ::testing::Test {
 protected:
  // The result points back into the fixture through this and &history, so it must not outlive the
  // test. Only swipe and history are set; calling one of the other, empty functions would throw
  // std::bad_function_call.
  typingSources sources() {
    typingSources s;
    s.swipe = [this](std::string_view language, std::string_view first, std::string_view second,
                     std::string_view context, int limit, bool flag, bool single) -> result<std::vector<scoredWord>> {
      calls.push_back({std::string(language), std::string(first), std::string(second), std::string(context), limit,
                       flag, single});
      // The request is logged before this check, so failed requests count too. A scripted error
      // wins over words scripted for the same language.
      if (auto e = errors.find(std::string(language)); e != errors.end()) return fail(e->second);
      // A language with no script gets an empty list, which is a successful reply without words.
      return replies[std::string(language)];
    };
    s.history = &history;
    return s;
  }

  // For calls that are expected to succeed: a failure is reported here and the test goes on with
  // an empty analysis.
  swipeAnalysis run(std::string_view languages, std::string_view context = "", int limit = 5,
                    std::string_view first = "p", std::string_view second = "q") {
    auto got = swipeSuggestions(sources(), languages, first, second, context, limit, false);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(swipeAnalysis{});
  }

  swipeHistory history;
  std::map<std::string, std::vector<scoredWord>> replies;
  std::map<std::string, std::string> errors;
  std::vector<swipeCall> calls;
};

using words = std::vector<std::string>;

TEST_F(swipeSuggestionsTest, RequestsPerLanguage) {
  auto one = swipeSuggestions(sources(), "en", "a;b", "c d", "line one\nline", 0, true);
  ASSERT_TRUE(one);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].language, "EN");
  EXPECT_EQ(calls[0].first, "a;b");
  EXPECT_EQ(calls[0].second, "c d");
  EXPECT_EQ(calls[0].context, "line one\nline");  // flattened by the worker client
  EXPECT_EQ(calls[0].limit, 1);
  EXPECT_TRUE(calls[0].flag);
  EXPECT_TRUE(calls[0].single);

  calls.clear();
  // "xx" is dropped and "de" repeats "DE", which leaves two requests in the order given. The limit
  // of 50 is cut to 20 for both.
  ASSERT_TRUE(swipeSuggestions(sources(), "DE,xx,EN,de", "a", "b", "", 50, false));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].language, "DE");
  EXPECT_EQ(calls[1].language, "EN");
  for (const auto& call : calls) {
    EXPECT_FALSE(call.single);
    EXPECT_FALSE(call.flag);
    EXPECT_EQ(call.limit, 20);
  }
}

TEST_F(swipeSuggestionsTest, PayloadChecksAskNoWorker) {
  replies["EN"] = {{"word", 1, ""}};
  // Both length limits are inclusive: 8192 and 16384 bytes still reach the worker, one byte more
  // does not.
  struct payloadCase {
    std::string first;
    std::string second;
    bool asked;
  } cases[] = {
      {std::string(8192, 'x'), std::string(16384, 'y'), true},
      {std::string(8193, 'x'), "y", false},
      {"x", std::string(16385, 'y'), false},
      {"", "y", false},
      {"x", "", false},
      {"a\tb", "y", false},
      {"x", "a\rb", false},
      {"a\nb", "y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.size()) + "/" + std::to_string(c.second.size()));
    calls.clear();
    const swipeAnalysis got = run("EN", "", 5, c.first, c.second);
    // The request count tells a refused payload from a worker that was asked and found nothing.
    EXPECT_EQ(calls.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(got.suggestions, c.asked ? words{"word"} : words{});
    EXPECT_EQ(got.language, c.asked ? "EN" : "");
  }
}

TEST_F(swipeSuggestionsTest, UnknownLanguageIsSkippedOtherErrorsFail) {
  errors["DE"] = "unknown language DE";
  replies["EN"] = {{"hello", 10, "XX"}};
  const swipeAnalysis got = run("DE,EN");
  EXPECT_EQ(got.suggestions, words{"hello"});
  EXPECT_EQ(got.language, "EN");  // the requested language, not the worker's

  // EN's words are still scripted, but the error takes precedence. With both languages unknown the
  // call still succeeds, with an empty result.
  errors["EN"] = "unknown language EN";
  const swipeAnalysis none = run("DE,EN");
  EXPECT_TRUE(none.suggestions.empty());
  EXPECT_EQ(none.language, "");

  // DE alone would be skipped, yet EN's error fails the whole call and its message comes through
  // unchanged. run() is not used because it expects success.
  errors["EN"] = "QIRO Swipe worker is unavailable";
  auto failed = swipeSuggestions(sources(), "EN,DE", "p", "q", "", 5, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "QIRO Swipe worker is unavailable");
}

TEST_F(swipeSuggestionsTest, HistoryBonusesAndSuppression) {
  // Raw scores put "cat" first; "the car" was typed three times and "the" is mostly German.
  replies["EN"] = {{"cat", 100000000, ""}, {"car", 50000000, ""}, {"cap", 90000000, ""}};
  replies["DE"] = {{"Kap", 90000001, ""}, {"verboten", 999999999, ""}};
  history.bigrams[{"the", "car"}] = 3;           // +90000000
  history.languageWords[{"the", "DE"}] = 1;      // +25000000 for every German word
  history.suppressed = {"verboten"};
  // "The" is the previous word, matched in lower case. Totals: "car" 50000000 + 90000000 =
  // 140000000, "Kap" 90000001 + 25000000 = 115000001, "cat" 100000000, "cap" 90000000. "verboten"
  // has the highest raw score but is suppressed.
  const swipeAnalysis got = run("EN,DE", "I saw The");
  EXPECT_EQ(got.suggestions, (words{"car", "Kap", "cat", "cap"}));
  EXPECT_EQ(got.language, "EN");
}

TEST_F(swipeSuggestionsTest, CorrectionBonusFollowsTheBestRawCandidate) {
  // Two corrections that differ only in case share one counter, giving 2 * 750000000.
  history.acceptSwipeCorrection("EN", "tho", "thin");
  history.acceptSwipeCorrection("EN", "Tho", "THIN");
  // "thin" gains exactly 1500000000: from -1499999000 to 1000, level with "tho", and the
  // shorter word wins the tie; one point more puts it first.
  replies["EN"] = {{"tho", 1000, ""}, {"thin", -1499999000, ""}};
  EXPECT_EQ(run("EN").suggestions, (words{"tho", "thin"}));
  replies["EN"] = {{"tho", 1000, ""}, {"thin", -1499998999, ""}};
  EXPECT_EQ(run("EN").suggestions, (words{"thin", "tho"}));

  // The bonus belongs to the candidate's language and to the swiped word that ranked first.
  replies["EN"] = {{"tho", 1000, ""}};
  // "tho" still ranks first on raw score, but the corrections were recorded under EN, so the
  // German "thin" stays at 0 against 1000.
  replies["DE"] = {{"thin", 0, ""}};
  EXPECT_EQ(run("EN,DE").suggestions, (words{"tho", "thin"}));
  replies.erase("DE");
  // Now "this" has the best raw score and no corrections are recorded for it, so "thin" gets no
  // bonus although "tho" is also a candidate.
  replies["EN"] = {{"this", 2000, ""}, {"tho", 1000, ""}, {"thin", 0, ""}};
  EXPECT_EQ(run("EN").suggestions, (words{"this", "tho", "thin"}));
}

TEST_F(swipeSuggestionsTest, RankingAndDeduplication) {
  // The empty word would lead with 900 but is dropped. Of the three spellings of "hello" the best
  // scored survives, "HELLO" with 800, and its language DE is reported. "ab" and "abc" tie at 10,
  // so the shorter goes first, and the limit of 3 cuts "zz".
  replies["EN"] = {{"Hello", 500, ""}, {"abc", 10, ""}, {"", 900, ""}, {"ab", 10, ""}};
  replies["DE"] = {{"hello", 700, ""}, {"HELLO", 800, ""}, {"zz", 1, ""}};
  const swipeAnalysis got = run("EN,DE", "", 3);
  EXPECT_EQ(got.suggestions, (words{"HELLO", "ab", "abc"}));
  EXPECT_EQ(got.language, "DE");
}

TEST(swipeAnalysisJSONTest, Documents) {
  // No suggestions give an empty array, not null. The "?" fallback turns a failed call into a
  // plain mismatch.
  EXPECT_EQ(swipeAnalysisJSON({}).value_or("?"), R"({"suggestions":[],"language":""})");
  EXPECT_EQ(swipeAnalysisJSON({{"a&b", "c"}, "EN"}).value_or("?"), R"({"suggestions":["a\u0026b","c"],"language":"EN"})");
}

TEST(swipeCorrectionLanguageTest, Decisions) {
  // Only the first case is worth recording; its code comes back trimmed and in upper case. The
  // last one shows that lower-casing also covers letters outside ASCII.
  struct decisionCase {
    std::string language, swiped, chosen;
    std::optional<std::string> want;
  } cases[] = {
      {" de ", "tho", "thin", "DE"},
      {"EN", "Hello", "hELLO", std::nullopt},
      {"XX", "tho", "thin", std::nullopt},
      {"EN", "tho", "th1n", std::nullopt},
      {"EN", "", "thin", std::nullopt},
      {"EN", "tho", "two words", std::nullopt},
      {"EN", "\u00c9t\u00e9", "\u00e9t\u00e9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + "/" + c.swiped + "/" + c.chosen);
    EXPECT_EQ(swipeCorrectionLanguage(c.language, c.swiped, c.chosen), c.want);
  }
}

}  // namespace
}  // namespace qiro
