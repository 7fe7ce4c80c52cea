#include "siblings/engine/dictionary_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <set>

#include "siblings/engine/index_builder.h"
#include "siblings/engine/word_text.h"

namespace qiro::engine {
namespace {

// A small vocabulary where each question has one clear answer and near competitors.
constexpr std::string_view vocabulary =
    "the\t60000000\n"
    "they\t3000000\n"
    "then\t2000000\n"
    "thaw\t50\n"
    "thy\t50\n"
    "ten\t150000\n"
    "tea\t50000\n"
    "receive\t100000\n"
    "relieve\t30000\n"
    "help\t400000\n"
    "hello\t60000\n"
    "held\t100000\n"
    "Paris\t200000\n"
    "Mädchen\t80000\n"
    "don't\t500000\n"
    "thank\t300000\n"
    "you\t20000000\n"
    "of\t30000000\n"
    "a\t12000000\n"
    "thank you\t500000\n"
    "of the\t5000000\n"
    "of a\t800000\n";

class engineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qiro-engine-lookup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    indexBuilder builder;
    ASSERT_TRUE(builder.addSource(vocabulary, "vocabulary"));
    auto bytes = builder.build();
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_TRUE(writeIndexFile(dir_ + "/v.qksidx", *bytes));
    auto index = dictionaryIndex::open(dir_ + "/v.qksidx");
    ASSERT_TRUE(index) << index.error().message();
    engine_ = std::make_unique<dictionaryEngine>(*index);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> words(const std::vector<scoredText>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.emplace_back(s.word);
    return out;
  }

  std::string dir_;
  std::unique_ptr<dictionaryEngine> engine_;
  wordAnalysis analysis_;
};

TEST_F(engineTest, completionsAreMostFrequentFirstIgnoringCase) {
  std::vector<scoredText> out;
  engine_->suggest("HEL", 5, out);
  EXPECT_EQ(words(out), (std::vector<std::string>{"help", "held", "hello"}));
  EXPECT_EQ(out[0].score, 400000);
  // The prefix itself counts when it is a word; the reply uses the dictionary's spelling.
  engine_->suggest("the", 2, out);
  EXPECT_EQ(words(out), (std::vector<std::string>{"the", "they"}));
  engine_->suggest("par", 5, out);
  EXPECT_EQ(words(out), (std::vector<std::string>{"Paris"}));
  engine_->suggest("xyz", 5, out);
  EXPECT_TRUE(out.empty());
  engine_->top(3, out);
  EXPECT_EQ(words(out), (std::vector<std::string>{"the", "of", "you"}));
}

TEST_F(engineTest, correctionScoresFitTheKeyboardThresholds) {
  struct testCase {
    std::string typed;
    std::string expected;
  };
  // A substitution, an exchange of neighbours, a non-ASCII letter (one code point) and case.
  for (const testCase& c : std::vector<testCase>{
           {"thw", "the"}, {"teh", "the"}, {"recieve", "receive"}, {"madchen", "Mädchen"},
           {"MÄDCHNE", "Mädchen"}, {"Hwlp", "help"}}) {
    engine_->analyze(c.typed, 5, analysis_);
    EXPECT_FALSE(analysis_.known) << c.typed;
    ASSERT_FALSE(analysis_.corrections.empty()) << c.typed;
    EXPECT_EQ(analysis_.corrections[0].word, c.expected) << c.typed;
    EXPECT_EQ(engine_->correct(c.typed), c.expected) << c.typed;
  }
  // "thw": the confident candidate well above 170, clear of the rare ones.
  engine_->analyze("thw", 5, analysis_);
  ASSERT_GE(analysis_.corrections.size(), 2u);
  EXPECT_GE(analysis_.corrections[0].score, 170);
  EXPECT_GE(analysis_.corrections[0].score - analysis_.corrections[1].score, 15);
  // A far candidate (two edits, rare word) stays below the lowest threshold.
  engine_->analyze("thxyw", 5, analysis_);
  bool sawThaw = false;
  for (const auto& c : analysis_.corrections) {
    if (c.word == "thaw") {
      sawThaw = true;
      EXPECT_LT(c.score, 60);
    }
  }
  EXPECT_TRUE(sawThaw);
  // Short words get one edit at most.
  engine_->analyze("txx", 5, analysis_);
  EXPECT_TRUE(analysis_.corrections.empty());
}

TEST_F(engineTest, knownWordsAreNotCorrected) {
  engine_->analyze("The", 5, analysis_);
  EXPECT_TRUE(analysis_.known);
  EXPECT_EQ(analysis_.knownScore, frequencyLevel(60000000));
  EXPECT_TRUE(analysis_.corrections.empty());
  EXPECT_EQ(engine_->correct("then"), "");
  EXPECT_EQ(engine_->correct("PARIS"), "");
  // Two close candidates of equal weight: no correction on its own.
  EXPECT_EQ(engine_->correct("qqqqqq"), "");
}

TEST_F(engineTest, phrasesContinueKnownWordsAndJoinRunTogetherOnes) {
  engine_->analyze("of", 5, analysis_);
  EXPECT_EQ(analysis_.phrases, (std::vector<std::string>{"of the", "of a"}));
  engine_->analyze("thank", 5, analysis_);
  EXPECT_EQ(analysis_.phrases, (std::vector<std::string>{"thank you"}));
  engine_->analyze("thankyou", 5, analysis_);
  EXPECT_EQ(analysis_.phrases, (std::vector<std::string>{"thank you"}));
  engine_->analyze("dont", 5, analysis_);
  EXPECT_EQ(analysis_.phrases, (std::vector<std::string>{"don't"}));
  engine_->analyze("help", 5, analysis_);
  EXPECT_TRUE(analysis_.phrases.empty());
}

// Restricted Damerau-Levenshtein distance in code points (an exchange of two different
// neighbours is one edit).
size_t plainDistance(const std::string& textA, const std::string& textB) {
  std::vector<char32_t> a, b;
  EXPECT_TRUE(decodeUtf8(textA, a) && decodeUtf8(textB, b));
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j - 1] + (a[i - 1] != b[j - 1]), d[i - 1][j] + 1, d[i][j - 1] + 1});
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && a[i - 1] != a[i - 2]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Analyzes every typed word that is not in the vocabulary and checks that its corrections are
// exactly the words a comparison with every word finds; returns how many were checked.
size_t expectWalkFindsEveryWord(const std::vector<std::string>& vocabulary, const std::set<std::string>& typed) {
  std::string source;
  for (const auto& w : vocabulary) source += w + "\t1000\n";
  char tmpl[] = "/tmp/qiro-engine-walk-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return 0;
  }
  const std::string dir = tmpl;
  indexBuilder builder;
  EXPECT_TRUE(builder.addSource(source, "vocabulary"));
  auto bytes = builder.build();
  EXPECT_TRUE(bytes && writeIndexFile(dir + "/v.qksidx", *bytes));
  auto index = dictionaryIndex::open(dir + "/v.qksidx");
  std::filesystem::remove_all(dir);
  if (!index) {
    ADD_FAILURE() << index.error().message();
    return 0;
  }
  dictionaryEngine engine(*index);
  size_t checked = 0;
  wordAnalysis analysis;
  std::vector<char32_t> codePoints;
  for (const auto& t : typed) {
    if (t.empty() || std::find(vocabulary.begin(), vocabulary.end(), t) != vocabulary.end()) continue;
    EXPECT_TRUE(decodeUtf8(t, codePoints)) << t;
    const size_t limit = codePoints.size() <= 4 ? 1 : 2;
    std::set<std::string> expected;
    for (const auto& w : vocabulary) {
      if (plainDistance(t, w) <= limit) expected.insert(w);
    }
    engine.analyze(t, 50, analysis);
    std::set<std::string> found;
    for (const auto& c : analysis.corrections) found.insert(std::string(c.word));
    EXPECT_EQ(found, expected) << t;
    ++checked;
  }
  return checked;
}

// The trie walk prunes branches that cannot come back within the edit limit; it must find
// exactly the words a comparison with every word finds, for typing slips of every kind.
TEST(engineWalk, findsEveryWordWithinTheEditLimit) {
  const std::vector<std::string> vocabulary = {
      "receive", "recipe",  "relieve", "reeve",  "thank",  "thanks", "than",    "that",   "the",    "then",
      "weather", "whether", "wether",  "feather", "little", "litter", "lite",   "keyboard", "keyboards", "people",
      "peopled", "tattoo",  "tatoo",   "abba",   "baab",   "abab",   "ab",     "ba",     "aabb",   "sees",
      "seize",   "size",    "sizes",   "hello",  "hallo",  "hollow", "yellow", "fellow"};
  // Typed words: one and two random edits (delete, insert, substitute, exchange) of each word.
  std::mt19937 random(12);
  const auto edit = [&](std::string w) {
    const std::string letters = "abehlrstxy";
    const size_t at = w.empty() ? 0 : random() % w.size();
    switch (random() % 4) {
      case 0: if (!w.empty()) w.erase(at, 1); break;
      case 1: w.insert(at, 1, letters[random() % letters.size()]); break;
      case 2: if (!w.empty()) w[at] = letters[random() % letters.size()]; break;
      default: if (at + 1 < w.size()) std::swap(w[at], w[at + 1]); break;
    }
    return w;
  };
  std::set<std::string> typed;
  for (const auto& w : vocabulary) {
    for (int i = 0; i < 40; ++i) typed.insert(i % 2 == 0 ? edit(w) : edit(edit(w)));
  }
  const size_t checked = expectWalkFindsEveryWord(vocabulary, typed);
  EXPECT_GT(checked, 500u);
}

// The bounded distance stops early only when the full distance is above the bound: below it,
// the two agree exactly, across exchanges (which skip a row), doubled letters and accents.
TEST(weightedDistance, boundedDistanceAgreesUpToTheBound) {
  const std::vector<std::string> words = {"receive", "recieve", "reciev", "abuot",  "about", "tkae",  "take",
                                          "ab",      "ba",      "abab",   "baba",   "ltitle", "little", "a",
                                          "mädchen", "madchne", "don't",  "dont",   "tattoo", "tatoo", "x"};
  std::vector<int32_t> scratch;
  size_t cut = 0;
  for (const auto& x : words) {
    for (const auto& y : words) {
      std::vector<char32_t> a, b;
      ASSERT_TRUE(decodeUtf8(x, a) && decodeUtf8(y, b));
      const int32_t full = weightedDistance(a, b, scratch);
      for (int32_t limit = 0; limit <= 40; limit += 2) {
        const int32_t bounded = weightedDistanceWithin(a, b, limit, scratch);
        if (full <= limit) {
          EXPECT_EQ(bounded, full) << x << " / " << y << " within " << limit;
        } else {
          EXPECT_GT(bounded, limit) << x << " / " << y << " within " << limit;
          cut += bounded != full;
        }
      }
    }
  }
  EXPECT_GT(cut, 0u);  // the bound did end some tables early
}

// Letters outside ASCII take their own path through the walk's letter masks: accented
// letters substituted, exchanged, dropped and added, next to their plain neighbours.
TEST(engineWalk, findsWordsWithLettersOutsideAscii) {
  const std::vector<std::string> vocabulary = {"mädchen", "madchen", "über",  "übel",   "uber",   "café",
                                               "cafés",   "straße",  "strasse", "élève", "éleve", "ça"};
  const std::set<std::string> typed = {"mädhcen", "madhcen", "mädchne", "mäbchen", "ubre",   "übre",  "üebr",
                                       "caéf",    "cafeś",   "cafés!", "strase",  "straß", "stráße", "éléve",
                                       "lève",    "éleeve",  "ca",     "aç",      "çaa",    "mädchenß"};
  EXPECT_GT(expectWalkFindsEveryWord(vocabulary, typed), 15u);
}

}  // namespace
}  // namespace qiro::engine
