/*
 * Checks how analyzeContext ranks suggestions, picks a correction and attributes a language, using
 * scripted collaborators in place of a real engine, model and store. The fixture holds canned
 * answers and lists of recorded calls; sources() wraps them in closures, request() fills in common
 * settings, and run() passes both to analyzeContext and returns the analysis. The closures refer
 * to the fixture itself, so a test can change an answer between two runs, while recorded calls
 * pile up until the test clears them. Expected orders rest on exact integer scores, so many rows
 * sit on a tie or just to one side of a boundary. The score function and the JSON writer are
 * tested without the fixture.
 */
#include "helper/typing/context_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;

// A history with just the signals the analysis reads. Words are compared lower-cased, as the
// real store normalises them.
class fakeHistory : public historySignals {
 public:
  // Entries must be written in lower case: isSuppressed folds the word it is asked about but not
  // the stored ones, so "Hello" stored here would never match.
  std::set<std::string, std::less<>> suppressed;
  // The part before the bar must be lower case and the code after it upper case, because
  // languageBonus folds only the previous word.
  std::map<std::string, int64_t, std::less<>> languageCounts;  // "previous|LANG" -> uses
  // Looked up exactly as passed, without folding, unlike the word sets here. A negative bonus is
  // allowed and pushes a phrase down.
  std::map<std::string, int64_t, std::less<>> phraseBonuses;   // phrase -> bonus
  std::set<std::string, std::less<>> notAllowed;               // words learned in other languages

  bool isSuppressed(std::string_view word) const override { return suppressed.contains(goToLower(word)); }
  int64_t languageBonus(std::string_view word, std::string_view language) const override {
    const auto it = languageCounts.find(goToLower(word) + "|" + std::string(language));
    // Each use is worth 25000000, so 2 uses give 50000000. An unlisted pair gives 0, the same as a
    // pair with no uses.
    return it == languageCounts.end() ? 0 : it->second * 25000000;
  }
  int64_t bigramBonus(std::string_view, std::string_view) const override { return 0; }
  int64_t phraseBonus(std::string_view, std::string_view phrase) const override {
    const auto it = phraseBonuses.find(phrase);
    return it == phraseBonuses.end() ? 0 : it->second;
  }
  int64_t swipeCorrectionBonus(std::string_view, std::string_view, std::string_view) const override { return 0; }
  std::string dominantLanguage(std::string_view, std::span<const std::string>) const override { return {}; }
  bool wordAllowedInLanguages(std::string_view word, std::span<const std::string>) const override {
    return !notAllowed.contains(goToLower(word));
  }
  std::vector<std::string> nextLanguages(std::string_view, std::span<const std::string>, int) const override {
    return {};
  }
};

// A personal dictionary whose words are all "MULTI" words, offered only when the filter allows.
class fakeDictionary : public personalDictionarySignals {
 public:
  std::vector<std::string> words;
  bool known = false;
  // Mutable because matchesLanguages is const. It holds the keys of the latest call only, since
  // each call overwrites it.
  mutable std::vector<std::string> askedLanguages;

  std::vector<std::string> matchesLanguages(std::span<const std::string> languageKeys, std::string_view, int limit,
                                            const personalWordFilter& filter) const override {
    askedLanguages.assign(languageKeys.begin(), languageKeys.end());
    std::vector<std::string> out;
    for (const std::string& w : words) {
      // An empty filter accepts every word. Rejected words do not use up the limit, so a later
      // word can still take the place; a limit of 0 gives an empty list.
      if ((!filter || filter(w)) && static_cast<int>(out.size()) < limit) out.push_back(w);
    }
    return out;
  }
  bool containsLanguages(std::span<const std::string>, std::string_view, const personalWordFilter&) const override {
    return known;
  }
};

// Owns copies of the strings, since the views handed to the engine need not live until the test
// compares them. The defaulted equality lets ElementsAre match whole calls, including their order
// and limit.
struct engineCall {
  std::string language;
  std::string word;
  int limit;
  bool operator==(const engineCall&) const = default;
};

// Has no equality operator, so tests compare its fields one at a time.
struct predictCall {
  std::string context;
  std::string partial;
  double decision;
};

// Each TEST_F starts with a fresh fixture, but the rows of a table inside one test share it. A row
// therefore has to overwrite or clear whatever the row before it set.
class ContextAnalysis : public ::testing::Test {
 protected:
  // The engine's analysis of (language, word); anything not listed is an unknown word.
  std::map<std::pair<std::string, std::string>, result<engineAnalysis>> engine;
  std::vector<engineCall> engineCalls;
  // Read when the model check is called, not when the sources are built.
  bool modelInstalled = true;
  // Starts as a successful reply without words, so a test that ignores the model gets no words
  // from it. Assigning fail(...) makes the worker fail instead.
  result<predictionModelResponse> modelReply = predictionModelResponse{};
  std::vector<predictCall> predictCalls;
  // With splitPrediction the sources also offer beginPredict; events records the order of the
  // engine's and the model's steps ("engine EN", "predict", "begin", "collect", "dropped").
  bool splitPrediction = false;
  // Filled by both the sequential and the split path and never cleared by the fixture, so a test
  // that checks the order clears it just before the run it cares about.
  std::vector<std::string> events;
  fakeHistory history;

  // A model request sent by beginPredict: collect() gives modelReply.
  class recordedPrediction final : public pendingPrediction {
   public:
    // Keeps a reference to the fixture and writes to its events on destruction, so the request
    // must be destroyed before the fixture is.
    explicit recordedPrediction(ContextAnalysis& test) : test_(test) {}
    // Makes an abandoned request visible: one destroyed without collect() leaves "dropped" behind,
    // while a collected one adds nothing more.
    ~recordedPrediction() override {
      if (!collected_) test_.events.push_back("dropped");
    }
    result<predictionModelResponse> collect() override {
      collected_ = true;
      test_.events.push_back("collect");
      return test_.modelReply;
    }

   private:
    ContextAnalysis& test_;
    bool collected_ = false;
  };
  fakeDictionary dictionary;

  // Built anew for each run, so splitPrediction takes effect at this moment, whereas the canned
  // answers are looked up later, when the closures are called. The history and dictionary are
  // passed as pointers to fixture members, so the result must not outlive the fixture.
  typingSources sources() {
    typingSources s;
    s.analyze = [this](std::string_view language, std::string_view word, int limit) -> result<engineAnalysis> {
      engineCalls.push_back({std::string(language), std::string(word), limit});
      events.push_back("engine " + std::string(language));
      const auto it = engine.find({std::string(language), std::string(word)});
      // The lookup is an exact match on language and word, so "L'hom" and "l'hom" are separate
      // entries. A miss is a successful empty analysis, not an error; only an entry set to
      // fail(...) fails.
      return it == engine.end() ? result<engineAnalysis>(engineAnalysis{}) : it->second;
    };
    s.predict = [this](std::string_view context, std::string_view partial, double decision) {
      predictCalls.push_back({std::string(context), std::string(partial), decision});
      events.push_back("predict");
      return modelReply;
    };
    s.predictionModelInstalled = [this] { return modelInstalled; };
    if (splitPrediction) {
      // Records the request in predictCalls just as predict does, so the calls can be checked the
      // same way on either path. The reply is not read until collect().
      s.beginPredict = [this](std::string_view context, std::string_view partial, double decision) {
        predictCalls.push_back({std::string(context), std::string(partial), decision});
        events.push_back("begin");
        return std::unique_ptr<pendingPrediction>(std::make_unique<recordedPrediction>(*this));
      };
    }
    s.history = &history;
    s.dictionary = &dictionary;
    return s;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. On failure the test
  // goes on with an empty analysis, and the error text is read only in that case. Tests that
  // expect an error call analyzeContext directly.
  combinedAnalysis run(analysisRequest request) {
    auto r = analyzeContext(sources(), request);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(combinedAnalysis{});
  }

  // The request holds views, so the arguments must outlive the run; the literals and loop
  // variables used by the tests do. Multilingual and model are on here, the opposite of the
  // struct's defaults, so a test turns off what it does not want.
  static analysisRequest request(std::string_view languages, std::string_view word, std::string_view context = "") {
    analysisRequest r;
    r.languages = languages;
    r.word = word;
    r.context = context;
    r.limit = 10;
    r.aggressiveness = 1;
    r.multilingual = true;
    r.model = true;
    return r;
  }
};

// Leaves known false and the corrections and phrases empty. Order matters: the language score uses
// the first completion, so the list is given best first.
engineAnalysis completions(std::initializer_list<std::pair<const char*, int64_t>> items) {
  engineAnalysis a;
  for (const auto& [w, s] : items) a.suggestions.push_back({w, s, ""});
  return a;
}

TEST_F(ContextAnalysis, InvalidWordGivesEmptyAnswerAndAsksNobody) {
  // The cases are a digit, an empty word, an inner space, a trailing tab and a word of 49 letters,
  // which is too long.
  for (const std::string& word : std::vector<std::string>{"ab1", "", "a b", "ab\t", std::string(49, 'a')}) {
    SCOPED_TRACE(word);
    const auto r = analyzeContext(sources(), request("en", word));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(combinedAnalysisJSON(*r).value(), R"({"suggestions":[],"correction":"","language":""})");
  }
  EXPECT_THAT(engineCalls, IsEmpty());
  // The model is switched on in the request and installed, so an empty list shows that the word
  // was rejected before the model was reached.
  EXPECT_TRUE(predictCalls.empty());
}

TEST_F(ContextAnalysis, LimitIsClampedAndLanguagesNormalised) {
  // Spaces are trimmed, the unknown "xx" and the second "de" are dropped, and codes are
  // upper-cased, leaving DE then EN in the order first listed.
  auto r = request(" de ,xx,EN,de", "hau");
  r.limit = 0;
  run(r);
  r.limit = 99;
  run(r);
  // Calls from both runs are kept in one list: 0 is raised to 1 for the first pair, and 99 is
  // lowered to 20 for the second.
  EXPECT_THAT(engineCalls, ElementsAre(engineCall{"DE", "hau", 1}, engineCall{"EN", "hau", 1},
                                       engineCall{"DE", "hau", 20}, engineCall{"EN", "hau", 20}));
}

// The single-word phrase always carries the language and character bonuses (400000000 here);
// completions carry them only when multilingual is on. So the completion, 4000000000 on its
// own, ranks below the phrase without the bonuses and above it with them.
TEST_F(ContextAnalysis, MultilingualOffUsesTheFirstLanguageWithoutCompletionBonuses) {
  history.languageCounts["gestern|DE"] = 2;  // 50000000
  engineAnalysis de = completions({{"grün", 4000000000}});
  de.phrases = {"grüne"};
  engine[{"DE", "grü"}] = de;
  engineAnalysis en;
  en.known = true;
  // EN scores 1000000000 + 50 * 1000000 = 1050000000 for knowing the word. The tenth of DE's
  // completion is 400000000, and another 400000000 of bonuses still leaves DE below it.
  en.knownScore = 50;
  engine[{"EN", "grü"}] = en;

  auto r = request("de,en", "grü", "gestern");
  r.multilingual = false;
  const auto off = run(r);
  EXPECT_THAT(off.suggestions, ElementsAre("grüne", "grün"));
  EXPECT_EQ(off.language, "DE");
  // EN is never asked, so its knowledge of the word cannot change the language.
  EXPECT_THAT(engineCalls, ElementsAre(engineCall{"DE", "grü", 10}));
  EXPECT_THAT(dictionary.askedLanguages, ElementsAre("DE"));

  // Multilingual on: EN knows the word and wins; the completion now gets its bonuses too.
  r.multilingual = true;
  // The completion rises from 4000000000 to 4400000000 and passes the phrase, whose score is the
  // same in both runs.
  const auto on = run(r);
  EXPECT_THAT(on.suggestions, ElementsAre("grün", "grüne"));
  EXPECT_EQ(on.language, "EN");
  EXPECT_THAT(dictionary.askedLanguages, ElementsAre("DE", "EN"));
}

TEST_F(ContextAnalysis, CharacterBonusAttributesUnknownWordToGerman) {
  // No engine entry exists for either word, so only the characters can separate the languages. The
  // "ß" lifts DE; without it both are equal and the first listed language, EN, stays.
  EXPECT_EQ(run(request("en,de", "straß")).language, "DE");
  EXPECT_EQ(run(request("en,de", "strass")).language, "EN");
}

// EN knows the word with knownScore k and has a language bonus; DE does not know it and offers
// a first completion whose tenth is its language score. Ties keep the first language.
TEST_F(ContextAnalysis, LanguageScoreOfKnownWord) {
  struct row {
    int32_t knownScore;
    int64_t enUses;
    int64_t deFirst;
    const char* language;
  };
  // A known word scores 1000000000 plus 1000000 for each point of knownScore, so 12 gives
  // 1012000000, and one use adds 25000000 for 1037000000. DE needs a first completion of at least
  // 10 more than ten times that, because the division drops the last digit.
  for (const row& c : std::initializer_list<row>{
           {12, 0, 10119999999, "EN"},   // 1012000000 against 1011999999
           {12, 0, 10120000000, "EN"},   // tie
           {12, 0, 10120000010, "DE"},   // 1012000001
           {12, 1, 10370000000, "EN"},   // + 25000000 from the history
           {12, 1, 10370000010, "DE"},
           {-5, 0, 10000000000, "EN"},   // a negative known score counts as 0
           {-5, 0, 10000000010, "DE"},
       }) {
    SCOPED_TRACE(::testing::Message() << c.knownScore << " " << c.enUses << " " << c.deFirst);
    // Written in each row, zero included, so the use from one row does not carry over to the next.
    history.languageCounts["ich|EN"] = c.enUses;
    engineAnalysis en;
    en.known = true;
    en.knownScore = c.knownScore;
    engine[{"EN", "was"}] = en;
    engine[{"DE", "was"}] = completions({{"waschen", c.deFirst}});
    EXPECT_EQ(run(request("en,de", "was", "ich")).language, c.language);
  }
}

TEST_F(ContextAnalysis, CompletionTenthTruncatesTowardZero) {
  // EN: -19 / 10 = -1, not above the starting -1; DE: -5 / 10 = 0 wins. Flooring would give
  // -2 and -1 and keep EN.
  engine[{"EN", "zz"}] = completions({{"zzz", -19}});
  engine[{"DE", "zz"}] = completions({{"zzzz", -5}});
  EXPECT_EQ(run(request("en,de", "zz")).language, "DE");
}

TEST_F(ContextAnalysis, LowerCaseIComesBeforeLearnedWordsAndModelCorrectsIt) {
  engine[{"EN", "i"}] = completions({{"in", 500}, {"is", 400}});
  dictionary.words = {"ice"};
  // "it" scores 6000000000 + 500000000 - 1 = 6499999999, far above the engine's 500 and 400. The
  // model's "I" repeats a candidate already present and must not show twice.
  modelReply = predictionModelResponse{"autocorrect", {{"I", 0.9}, {"it", 0.5}}};
  const auto a = run(request("en", "i"));
  EXPECT_THAT(a.suggestions, ElementsAre("I", "ice", "it", "in", "is"));
  EXPECT_EQ(a.correction, "I");

  // Forgetting "i" does not keep the model from correcting it to "I".
  history.suppressed.insert("i");
  EXPECT_EQ(run(request("en", "i")).correction, "I");

  // Without an English language there is no "I" candidate.
  modelReply = predictionModelResponse{};
  EXPECT_THAT(run(request("de", "i")).suggestions, Not(Contains("I")));
}

TEST_F(ContextAnalysis, PhrasesContractionsAndModelCorrection) {
  struct row {
    std::vector<std::string> phrases;
    std::map<std::string, int64_t, std::less<>> phraseBonuses;
    const char* correction;
  };
  // Phrase scores fall by 10000000 per position. A bonus of 20000000 therefore puts the second
  // phrase 10000000 ahead, while a bonus of 10000000 only draws level, and a tie keeps the earlier
  // one.
  for (const row& c : std::initializer_list<row>{
           {{}, {}, "done"},                             // the model's correction
           {{"donut"}, {}, "done"},                      // a single-word phrase does not block it
           {{"do not"}, {}, "do not"},                   // a two-word phrase wins and blocks the model
           {{"do not", "don't"}, {}, "don't"},           // the contraction comes first
           {{"do it", "do not"}, {{"do not", 20000000}}, "do not"},  // strictly higher score
           {{"do it", "do not"}, {{"do not", 10000000}}, "do it"},   // equal: the first stays
           {{"dont", "DONT", "do not"}, {}, "do not"},   // the typed word itself is skipped
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.phrases));
    engineAnalysis en;
    en.phrases = c.phrases;
    engine[{"EN", "dont"}] = en;
    history.phraseBonuses = c.phraseBonuses;
    // Set to autocorrect in every row, so a different correction shows that a phrase took
    // precedence over the model, not that the model was silent.
    modelReply = predictionModelResponse{"autocorrect", {{"done", 0.4}}};
    const auto a = run(request("en", "dont"));
    EXPECT_EQ(a.correction, c.correction);
    // Holds even for the row whose phrases include "DONT", which must not come back in the typed
    // case.
    EXPECT_THAT(a.suggestions, Not(Contains("dont")));
  }
}

TEST_F(ContextAnalysis, ModelCorrectionNeedsAutocorrectAndADifferentWord) {
  struct row {
    const char* word;
    predictionModelResponse reply;
    std::vector<std::string> suppressed;
    const char* correction;
  };
  // The reply kind decides whether the model may correct at all. After that its words are tried in
  // order, and an invalid one such as "1x" is passed over rather than ending the search.
  for (const row& c : std::initializer_list<row>{
           {"teh", {"autocorrect", {{"the", 0.8}}}, {}, "the"},
           {"teh", {"predict", {{"the", 0.8}}}, {}, ""},
           {"teh", {"autocorrect", {{"the", 0.8}}}, {"the"}, ""},
           {"Teh", {"autocorrect", {{"the", 0.8}}}, {}, "The"},     // in the typed case
           {"paris", {"autocorrect", {{"Paris", 0.8}}}, {}, ""},    // only a case change
           {"teh", {"autocorrect", {{"1x", 0.9}, {"tea", 0.1}}}, {}, "tea"},  // first valid word
       }) {
    SCOPED_TRACE(c.word);
    // Replaces the whole set, so the "the" suppressed in one row is allowed again in the next.
    history.suppressed = {c.suppressed.begin(), c.suppressed.end()};
    modelReply = c.reply;
    EXPECT_EQ(run(request("en", c.word)).correction, c.correction);
  }
}

TEST_F(ContextAnalysis, ModelWordsScoreByProbabilityAndPosition) {
  // 6000000000 + 1000000000 * p - k, against phrases of known scores.
  engineAnalysis en;
  en.phrases = {"th x", "th y"};  // 7100000000 and 7090000000
  engine[{"EN", "th"}] = en;
  // Clamping makes 2.0 count as 1.0, so "the" gets 7000000000 and "then" 7000000000 - 1 =
  // 6999999999. Only the position separates them, and both stay under the 7100000000 of "th x".
  modelReply = predictionModelResponse{"predict", {{"the", 2.0}, {"then", 1.0}, {"this", -3}}};
  history.phraseBonuses["th y"] = -1090000001;  // 5999999999: above "this" (5000000000 - 2)
  EXPECT_THAT(run(request("en", "th")).suggestions, ElementsAre("th x", "the", "then", "th y", "this"));
}

TEST(ModelCandidateScore, ClampsScalesAndTruncates) {
  struct row {
    double probability;
    size_t position;
    int64_t score;
  };
  // The tiny probabilities scale to 1.9 and -1.9, which truncate to 1 and -1; flooring would turn
  // the second into -2 and give 5999999998. The last row is 6000000000 + 250000000 - 3 =
  // 6249999997.
  for (const row& c : std::initializer_list<row>{{0.5, 0, 6500000000},
                                                 {2.0, 1, 6999999999},
                                                 {-3.0, 0, 5000000000},
                                                 {0.0000000019, 0, 6000000001},
                                                 {-0.0000000019, 0, 5999999999},
                                                 {0.25, 3, 6249999997}}) {
    EXPECT_EQ(modelCandidateScore(c.probability, c.position), c.score) << c.probability;
  }
}

TEST_F(ContextAnalysis, ModelConsultedOnlyForEnglishWithTheModelInstalled) {
  struct row {
    const char* languages;
    bool installed;
    bool model;
    size_t calls;
  };
  // The regional codes count as English. Each of the last three rows removes one condition: an
  // English language, an installed model, or the request's own permission.
  for (const row& c : std::initializer_list<row>{{"en", true, true, 1},
                                                 {"en_gb", true, true, 1},
                                                 {"en_in", true, true, 1},
                                                 {"de", true, true, 0},
                                                 {"en", false, true, 0},
                                                 {"en", true, false, 0}}) {
    SCOPED_TRACE(c.languages);
    predictCalls.clear();
    modelInstalled = c.installed;
    modelReply = predictionModelResponse{"predict", {{"hello", 0.5}}};
    auto r = request(c.languages, "hel");
    r.model = c.model;
    const auto a = run(r);
    EXPECT_EQ(predictCalls.size(), c.calls);
    // Ties the suggestion to the call: the word appears exactly once when the model was asked and
    // not at all otherwise, since the engine has no entry for "hel" here.
    EXPECT_EQ(std::ranges::count(a.suggestions, "hello"), static_cast<std::ptrdiff_t>(c.calls));
  }
}

// The model's request goes out before the engine's only when the best language is English
// whatever the engine answers; the answer is the same either way.
TEST_F(ContextAnalysis, ModelRequestSentBeforeTheEngineOnlyWhenEveryLanguageIsEnglish) {
  engine[{"EN", "hel"}] = completions({{"help", 900}});
  engine[{"EN_GB", "hel"}] = completions({{"helm", 800}});
  engine[{"DE", "hel"}] = completions({{"hell", 950}});
  // Gives EN 25000000 after "ja". Without it DE would win, as the first completions count a tenth
  // each: 95 for "hell" against 90 for "help". English is thus known to be best only once the
  // engine has answered.
  history.languageCounts["ja|EN"] = 1;
  modelReply = predictionModelResponse{"autocorrect", {{"hello", 0.5}, {"held", 0.25}}};
  struct row {
    const char* languages;
    bool multilingual;
    bool model;
    std::vector<std::string> events;  // with beginPredict offered
  };
  for (const row& c : std::initializer_list<row>{
           {"en", true, true, {"begin", "engine EN", "collect"}},
           {"en,en_gb", true, true, {"begin", "engine EN", "engine EN_GB", "collect"}},
           {"en,de", false, true, {"begin", "engine EN", "collect"}},
           // English wins here only through the engine's answers: asked afterwards, as before.
           {"en,de", true, true, {"engine EN", "engine DE", "predict"}},
           {"de,en", true, true, {"engine DE", "engine EN", "predict"}},
           {"de", true, true, {"engine DE"}},
           {"en", true, false, {"engine EN"}},
       }) {
    SCOPED_TRACE(std::string(c.languages) + (c.multilingual ? " multilingual" : "") + (c.model ? " model" : ""));
    auto r = request(c.languages, "hel", "ja");
    r.multilingual = c.multilingual;
    r.model = c.model;
    splitPrediction = false;
    // Reference answer from the path without beginPredict. Comparing the JSON checks suggestions,
    // correction and language in one step.
    const std::string sequential = combinedAnalysisJSON(run(r)).value();
    splitPrediction = true;
    // Discards the events of the sequential run, so that only the split run is compared below.
    events.clear();
    EXPECT_EQ(combinedAnalysisJSON(run(r)).value(), sequential);
    EXPECT_EQ(events, c.events);
  }

  // The model is not installed: nothing is sent.
  modelInstalled = false;
  events.clear();
  // splitPrediction is still true from the last row, so beginPredict is offered and the missing
  // "begin" comes from the installed check alone.
  run(request("en", "hel"));
  EXPECT_THAT(events, ElementsAre("engine EN"));

  // The engine fails after the model's request went out: the request is dropped, not collected.
  modelInstalled = true;
  engine[{"EN", "hel"}] = fail("dictionary engine is unavailable");
  events.clear();
  const auto failed = analyzeContext(sources(), request("en", "hel"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "dictionary engine is unavailable");
  // "dropped" is recorded when the pending request is destroyed, so its presence also shows that
  // the error return does not leak or hold on to the request.
  EXPECT_THAT(events, ElementsAre("begin", "engine EN", "dropped"));
}

TEST_F(ContextAnalysis, DecisionValueByAggressivenessAndCompactedContext) {
  for (const auto& [aggressiveness, decision] :
       std::initializer_list<std::pair<int, double>>{{0, 5.0}, {1, 4.0}, {2, 3.0}, {3, 5.0}, {-1, 5.0}}) {
    predictCalls.clear();
    auto r = request("en", "wor", "Done. Hello\tthe");
    r.aggressiveness = aggressiveness;
    run(r);
    // Must stop the test on failure, because the lines below index the first call.
    ASSERT_EQ(predictCalls.size(), 1u);
    EXPECT_EQ(predictCalls[0].decision, decision) << aggressiveness;
    // The context is cut to the sentence being typed and the tab becomes a single space: "Done.
    // Hello\tthe" is sent as "Hello the".
    EXPECT_EQ(predictCalls[0].context, "Hello the");
    EXPECT_EQ(predictCalls[0].partial, "wor");
  }
}

TEST_F(ContextAnalysis, CompoundCompletedThroughItsTail) {
  // The whole word's own completion against "l'" + the tail's, 50000000 below the tail's score.
  for (const auto& [own, expected] : std::initializer_list<std::pair<int64_t, std::vector<std::string>>>{
           {850000001, {"l'homard", "l'homme", "l'hommes"}},
           {849999999, {"l'homme", "l'homard", "l'hommes"}},
       }) {
    engineCalls.clear();
    engine[{"FR", "l'hom"}] = completions({{"l'homard", own}});
    engine[{"FR", "hom"}] = completions({{"homme", 900000000}, {"hommes", 800000000}});
    auto r = request("fr", "l'hom");
    r.multilingual = false;
    EXPECT_EQ(run(r).suggestions, expected);
    // The tail is asked for after the whole word, in the same language and with the same limit.
    EXPECT_THAT(engineCalls, ElementsAre(engineCall{"FR", "l'hom", 10}, engineCall{"FR", "hom", 10}));
  }

  // Capitalised like the typed word; a suppressed compound is left out.
  history.suppressed.insert("l'hommes");
  // Needs its own entry because the whole word is looked up as typed, while the tail "hom" is the
  // same and reuses the entry set in the loop.
  engine[{"FR", "L'hom"}] = completions({{"l'homard", 849999999}});
  EXPECT_THAT(run(request("fr", "L'hom")).suggestions, ElementsAre("L'homme", "L'homard"));
}

TEST_F(ContextAnalysis, NoCompoundForKnownWordOrShortTail) {
  // Each word rules out the tail query for a different reason: "l'or" is already known, "l'h" has
  // a tail of one letter, and "bonjour-" has an empty tail. A second call for any of them would
  // break the expected list.
  engineAnalysis known;
  known.known = true;
  engine[{"FR", "l'or"}] = known;
  run(request("fr", "l'or"));
  run(request("fr", "l'h"));
  run(request("fr", "bonjour-"));
  EXPECT_THAT(engineCalls, ElementsAre(engineCall{"FR", "l'or", 10}, engineCall{"FR", "l'h", 10},
                                       engineCall{"FR", "bonjour-", 10}));
}

TEST_F(ContextAnalysis, EngineFailureFailsWithItsText) {
  // EN answers normally first, yet no partial result comes back: one failing language fails the
  // whole analysis.
  engine[{"DE", "haus"}] = fail("dictionary engine is unavailable");
  auto r = analyzeContext(sources(), request("en,de", "haus"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dictionary engine is unavailable");

  // Also when the tail of a compound cannot be analysed.
  engine[{"EN", "ab"}] = fail("no prediction dictionaries are installed");
  // The entry for "x-ab" is missing and so counts as unknown, which leads to the tail "ab". Two
  // letters are enough for the tail to be asked for.
  r = analyzeContext(sources(), request("en", "x-ab"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no prediction dictionaries are installed");
}

TEST_F(ContextAnalysis, ModelFailureIsLoggedAndTheReplyArrives) {
  testing::tempDirectory dir;
  const std::string logPath = dir.path() + "/log";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Redirects the process-wide log to the file for this one call.
  setLogDescriptor(fd);
  engine[{"EN", "hel"}] = completions({{"hello", 100}});
  modelReply = fail("typed prediction worker is unavailable");
  const auto r = analyzeContext(sources(), request("en", "hel"));
  // Restored before the file is closed, so that nothing logs to a closed descriptor, and before
  // the assertions, since a failing ASSERT returns at once and would leave later tests logging to
  // the file.
  setLogDescriptor(STDERR_FILENO);
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->suggestions, ElementsAre("hello"));
  EXPECT_EQ(r->language, "EN");
  const std::string log = testing::readTextFile(logPath);
  // Compares only the end of the log, because the line begins with text that this test does not
  // fix.
  EXPECT_TRUE(log.ends_with(" typed prediction model unavailable: typed prediction worker is unavailable\n")) << log;
}

TEST_F(ContextAnalysis, SuppressedWordsNeverShow) {
  engineAnalysis en = completions({{"hello", 900}, {"help", 800}});
  en.corrections = {{"hell", 200, ""}};
  en.phrases = {"hello there"};
  engine[{"EN", "helo"}] = en;
  dictionary.words = {"Hello", "helot"};
  modelReply = predictionModelResponse{"predict", {{"hello", 0.9}}};
  // Covers every source: "hello" comes from the engine, the model and, as "Hello", the dictionary;
  // "hell" is a correction; "hello there" is a phrase, suppressed as a whole. "helot" and "help"
  // show that similar words survive.
  history.suppressed = {"hello", "hell", "hello there"};
  const auto a = run(request("en", "helo"));
  EXPECT_THAT(a.suggestions, ElementsAre("helot", "help"));
  EXPECT_EQ(a.correction, "");
}

TEST_F(ContextAnalysis, CandidatesAndLearnedWordsTakeTheTypedCase) {
  engine[{"EN", "HE"}] = completions({{"hello", 900}});
  dictionary.words = {"help"};
  // All capitals in the typed word carry over to both sources, and the learned word comes before
  // the engine's completion.
  EXPECT_THAT(run(request("en", "HE")).suggestions, ElementsAre("HELP", "HELLO"));
}

TEST_F(ContextAnalysis, LearnedWordsFollowTheHistoryFilter) {
  dictionary.words = {"haus", "house"};
  history.notAllowed = {"haus"};
  auto r = request("en", "h");
  r.includeTyped = true;
  // The typed word leads because includeTyped is set. "haus" is missing because the filter handed
  // to the dictionary consults wordAllowedInLanguages.
  EXPECT_THAT(run(r).suggestions, ElementsAre("h", "house"));
}

// A correction gains 1 per learned use of the language after the previous word and 25 per
// characteristic character, when multilingual is on. Four letters at aggressiveness 1 need a
// score of 115 and a lead of 10.
TEST_F(ContextAnalysis, CorrectionsGainLanguageBonusesWhenMultilingual) {
  struct row {
    const char* word;
    int64_t deUses;
    bool multilingual;
    const char* correction;
  };
  // "gram" leads 130 to 120 in the first row, exactly the 10 required. Thirty uses lift "grün" to
  // 120 + 30 = 150, and the "ü" in "grüm" lifts it to 120 + 25 = 145. In the last row DE is not
  // asked, so "gram" has no rival.
  for (const row& c : std::initializer_list<row>{
           {"grim", 0, true, "gram"},    // 130 against 120
           {"grim", 30, true, "grün"},   // 130 against 150
           {"grüm", 0, true, "grün"},    // 130 against 145
           {"grüm", 0, false, "gram"},   // only EN is consulted
       }) {
    SCOPED_TRACE(::testing::Message() << c.word << " " << c.deUses << " " << c.multilingual);
    history.languageCounts["der|DE"] = c.deUses;
    engineAnalysis en;
    en.corrections = {{"gram", 130, ""}};
    engine[{"EN", c.word}] = en;
    engineAnalysis de;
    de.corrections = {{"grün", 120, ""}};
    engine[{"DE", c.word}] = de;
    auto r = request("en,de", c.word, "der");
    r.multilingual = c.multilingual;
    EXPECT_EQ(run(r).correction, c.correction);
  }
}

TEST_F(ContextAnalysis, WordKnownToThePersonalDictionaryIsNotCorrected) {
  engineAnalysis en;
  en.corrections = {{"gram", 300, ""}};
  engine[{"EN", "grim"}] = en;
  EXPECT_EQ(run(request("en", "grim")).correction, "gram");
  // The only change between the two runs. The score of 300 was enough to correct, so the personal
  // dictionary's word alone blocks it.
  dictionary.known = true;
  EXPECT_EQ(run(request("en", "grim")).correction, "");
}

TEST(CombinedAnalysisJSON, FieldOrderAndGoEscaping) {
  const combinedAnalysis a{{"a<b", "ü"}, "x&y", "EN"};
  // "<" and "&" are written as Unicode escapes, as Go's encoder does by default, while "ü" stays
  // as plain UTF-8.
  EXPECT_EQ(combinedAnalysisJSON(a).value(),
            R"({"suggestions":["a\u003cb","ü"],"correction":"x\u0026y","language":"EN"})");
  // An empty list is written as [] and not as null, and empty strings keep their fields.
  EXPECT_EQ(combinedAnalysisJSON({}).value(), R"({"suggestions":[],"correction":"","language":""})");
}

}  // namespace
}  // namespace qiro
