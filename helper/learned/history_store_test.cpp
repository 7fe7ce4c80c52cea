/*
 * Exercises the prediction history through its public methods, with a historyStore working on a
 * file in a temporary directory. A test either seeds that file with hand-written JSON before
 * building the store, because the constructor does the loading, or builds counts up through accept
 * and acceptSwipeCorrection. Results are read back as bonuses, as a snapshot or as the exact text
 * on disk, so the file format is pinned along with the arithmetic. Most tests use a codec without
 * a key, which writes readable JSON; two others build their own codec to see locked and encrypted
 * storage.
 */
#include "helper/learned/history_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

// GoogleTest builds a new fixture for each test, so no history carries over. Members are
// initialised in declaration order, so dir must stay above path, which is derived from it.
class predictionHistory : public ::testing::Test {
 protected:
  tempDirectory dir{"qiro-history"};
  const std::string path = dir.path() + "/prediction-history.json";
  secureFileCodec plainCodec;

  // ASSERT_TRUE returns from the enclosing function, so this helper has to be void; a failed
  // accept ends the loop and marks the test failed, but the calling test carries on.
  static void acceptTimes(historyStore& store, std::string_view previous, std::string_view word,
                          std::string_view language, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(store.accept(previous, word, language).has_value());
  }
  // Removes the file so that a later check can tell whether anything wrote it.
  void removeFile() const { ASSERT_EQ(::unlink(path.c_str()), 0); }
};

using codes = std::vector<std::string>;

TEST_F(predictionHistory, FileHoldsGoJSONWithOptionalMapsLeftOut) {
  historyStore store(path, plainCodec);
  // A blank word normalises to nothing, so accept succeeds without creating the file.
  ASSERT_TRUE(store.accept("", "  ", "EN").has_value());
  EXPECT_FALSE(fileExists(path));

  // With neither a previous word nor a language there is nothing to count, yet the file is
  // written, with its two mandatory maps empty.
  ASSERT_TRUE(store.accept("", "Solo", "").has_value());
  EXPECT_EQ(readTextFile(path), R"({"bigrams":{},"languageWords":{}})");

  ASSERT_TRUE(store.accept(" Hello ", "World", "EN").has_value());
  ASSERT_TRUE(store.acceptSwipeCorrection(" en ", "Wrld", "WORLD").has_value());
  EXPECT_EQ(readTextFile(path),
            R"({"bigrams":{"hello":{"world":1}},"languageWords":{"world":{"EN":1}},)"
            R"("swipeCorrections":{"EN\u001fwrld":{"world":1}}})");

  // hello occurs only as a previous word, so its whole bigram entry goes, while world keeps its
  // language count and its swipe correction.
  EXPECT_EQ(store.suppressWord("HELLO").value(), true);
  EXPECT_EQ(readTextFile(path),
            R"({"bigrams":{},"languageWords":{"world":{"EN":1}},)"
            R"("swipeCorrections":{"EN\u001fwrld":{"world":1}},"suppressed":{"hello":true}})");

  historyStore reread(path, plainCodec);
  EXPECT_EQ(reread.snapshot(), store.snapshot());
  EXPECT_EQ(swipeCorrectionKey(" en ", " Wrld"), "EN\x1fwrld");
}

TEST_F(predictionHistory, BonusesFollowTheirCapsAndFactors) {
  historyStore store(path, plainCodec);
  // 25 is past the bigram bonus cap of 20, so that bonus is 20 * 30000000 = 600000000. The
  // language bonus has no such cap and uses all 25.
  acceptTimes(store, "New", "York", "EN", 25);
  EXPECT_EQ(store.snapshot().bigrams.at("new").at("york"), 25);  // capped for the bonus only
  EXPECT_EQ(store.bigramBonus("new", "york"), 600000000);
  EXPECT_EQ(store.bigramBonus(" NEW", "York "), 600000000);
  EXPECT_EQ(store.bigramBonus("york", "new"), 0);
  EXPECT_EQ(store.languageBonus("YORK", "EN"), 25 * 25000000LL);
  EXPECT_EQ(store.languageBonus("york", "en"), 0);  // the code is used as given

  // Nine corrections meet a cap of 8: 8 * 750000000 = 6000000000, which needs 64 bits. The later
  // calls with "DE" and " de" reach the same key as "de".
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(store.acceptSwipeCorrection("de", "hsus", "Haus").has_value());
  ASSERT_TRUE(store.acceptSwipeCorrection("DE", "hsus", "Maus").has_value());
  EXPECT_EQ(store.swipeCorrectionBonus("DE", "HSUS", "haus"), 6000000000LL);
  EXPECT_EQ(store.swipeCorrectionBonus(" de", "hsus", "Maus"), 750000000);
  EXPECT_EQ(store.swipeCorrectionBonus("EN", "hsus", "haus"), 0);
  EXPECT_EQ(store.snapshot().swipeCorrections.at("DE\x1fhsus").at("haus"), 9);

  // The same word in another case is no correction.
  removeFile();
  ASSERT_TRUE(store.acceptSwipeCorrection("DE", "Haus", "haus").has_value());
  ASSERT_TRUE(store.acceptSwipeCorrection("DE", "", "haus").has_value());
  EXPECT_FALSE(fileExists(path));
}

TEST_F(predictionHistory, CountsStopAtTheCap) {
  // The bigram and the correction start one below the count cap of 1000000 and the language count
  // starts on it, so two more of each would overshoot if counting did not stop there.
  writeTextFile(path, R"({"bigrams":{"a":{"b":999999}},"languageWords":{"b":{"EN":1000000}},)"
                      R"("swipeCorrections":{"EN\u001fx":{"b":999999}}})");
  historyStore store(path, plainCodec);
  acceptTimes(store, "a", "b", "EN", 2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store.acceptSwipeCorrection("EN", "x", "b").has_value());
  EXPECT_EQ(readTextFile(path), R"({"bigrams":{"a":{"b":1000000}},"languageWords":{"b":{"EN":1000000}},)"
                                R"("swipeCorrections":{"EN\u001fx":{"b":1000000}}})");
  EXPECT_EQ(store.languageBonus("b", "EN"), 25000000000000LL);
}

TEST_F(predictionHistory, PhraseBonusWalksContextWordPairs) {
  historyStore store(path, plainCodec);
  acceptTimes(store, "i", "love", "", 2);
  // One more than the bonus cap of 20, so this pair contributes 600000000 and not 630000000.
  acceptTimes(store, "love", "new", "", 21);
  acceptTimes(store, "new", "york", "", 1);
  // The first sum is i-love 2, love-new capped at 20, new-york 1, each times 30000000. An empty
  // start only drops the first pair. Digits, punctuation and a line break between the words do not
  // break the chain, so the third case gives the same sum as the first.
  const struct {
    const char* start;
    const char* phrase;
    int64_t want;
  } cases[] = {
      {"I", "love new york", 60000000 + 600000000 + 30000000},
      {"", "love new york", 600000000 + 30000000},
      {" i ", "Love, 42 NEW\nyork!", 60000000 + 600000000 + 30000000},
      {"i", "", 0},
      {"you", "love", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(store.phraseBonus(c.start, c.phrase), c.want);
  }
}

TEST_F(predictionHistory, LanguagesOfWords) {
  writeTextFile(path, R"({"bigrams":{},"languageWords":{"haus":{"DE":3,"EN":3},"chat":{"FR":2},)"
                      R"("zero":{"EN":0},"mixed":{"FR":4,"EN":1}}})");
  historyStore store(path, plainCodec);
  // DE and EN both have 3, so the order of the given list decides, as the swapped list below
  // shows.
  EXPECT_EQ(store.dominantLanguage("Haus", codes{"DE", "EN"}), "DE");
  EXPECT_EQ(store.dominantLanguage("haus", codes{"EN", "DE"}), "EN");
  EXPECT_EQ(store.dominantLanguage("mixed", codes{"EN", "FR"}), "FR");
  // Only the listed codes compete: FR has the highest count, 4, but is not asked for, so EN wins
  // with 1.
  EXPECT_EQ(store.dominantLanguage("mixed", codes{"DE", "EN"}), "EN");
  EXPECT_EQ(store.dominantLanguage("zero", codes{"EN"}), "");
  EXPECT_EQ(store.dominantLanguage("never", codes{"EN"}), "");

  // chat was learned only in FR, so EN alone refuses it. never has no counts and zero has only a
  // count of 0; both pass as not learned. An empty list refuses a learned word but still lets an
  // unlearned one through.
  const struct {
    const char* word;
    codes languages;
    bool want;
  } cases[] = {
      {"chat", {"EN"}, false},   {"chat", {"EN", "FR"}, true}, {"never", {"EN"}, true},
      {"zero", {"DE"}, true},    {"mixed", {"EN"}, true},      {"CHAT", {}, false},
      {"never", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(store.wordAllowedInLanguages(c.word, c.languages), c.want);
  }
}

TEST_F(predictionHistory, NextLanguagesRanksFollowersAllowedInTheLanguages) {
  // chat and dog tie at 5, ant and cat at 2, so the word order settles both pairs; nil has a count
  // of 0 and is left out.
  writeTextFile(path, R"({"bigrams":{"the":{"cat":2,"dog":5,"chat":5,"ant":2,"bee":1,"nil":0}},)"
                      R"("languageWords":{"chat":{"FR":1},"dog":{"EN":1}}})");
  historyStore store(path, plainCodec);
  // An empty list means no language filter here, whereas wordAllowedInLanguages refuses a learned
  // word for an empty list.
  EXPECT_EQ(store.nextLanguages(" The ", {}, 10), (codes{"chat", "dog", "ant", "cat", "bee"}));
  EXPECT_EQ(store.nextLanguages("the", codes{"EN"}, 10), (codes{"dog", "ant", "cat", "bee"}));
  // The limit applies after filtering and sorting: chat is dropped first, so the two places go to
  // dog and ant.
  EXPECT_EQ(store.nextLanguages("the", codes{"EN"}, 2), (codes{"dog", "ant"}));
  EXPECT_TRUE(store.nextLanguages("cat", {}, 10).empty());
}

TEST_F(predictionHistory, SuppressWordRemovesItInEveryRoleOnce) {
  historyStore store(path, plainCodec);
  acceptTimes(store, "good", "night", "EN", 1);
  acceptTimes(store, "night", "owl", "EN", 1);
  acceptTimes(store, "late", "night", "EN", 1);
  acceptTimes(store, "late", "show", "EN", 1);
  ASSERT_TRUE(store.acceptSwipeCorrection("EN", "nihgt", "night").has_value());

  // night follows good and late and precedes owl. good loses its only follower, so its outer entry
  // disappears too; late keeps show.
  EXPECT_EQ(store.suppressWord(" Night").value(), true);
  const historyData data = store.snapshot();
  EXPECT_EQ(data.bigrams, (nestedCountMap{{"late", {{"show", 1}}}}));
  EXPECT_FALSE(data.languageWords.contains("night"));
  EXPECT_TRUE(data.languageWords.contains("owl"));
  // Suppression leaves swipe corrections alone, even one whose chosen word is the suppressed word.
  EXPECT_EQ(data.swipeCorrections.size(), 1u);
  EXPECT_TRUE(store.isSuppressed("NIGHT "));
  EXPECT_FALSE(store.isSuppressed("owl"));
  EXPECT_EQ(store.nextLanguages("late", {}, 10), codes{"show"});
  EXPECT_EQ(store.nextLanguages("good", {}, 10), codes{});

  removeFile();
  EXPECT_EQ(store.suppressWord("night").value(), false);
  EXPECT_EQ(store.suppressWord("  ").value(), false);
  EXPECT_FALSE(fileExists(path));

  // A word never seen is still newly suppressed.
  EXPECT_EQ(store.suppressWord("unseen").value(), true);
  EXPECT_TRUE(store.isSuppressed("unseen"));
}

TEST_F(predictionHistory, LockedStorageFailsWritesButKeepsMemory) {
  // Constructed with true and given no key, this codec refuses to encode, so the saves below fail.
  secureFileCodec locked(true);
  historyStore store(path, locked);
  auto accepted = store.accept("new", "york", "EN");
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().message(), "secure storage is locked");
  // The count goes into memory before the save and stays there when the save fails, so the bonus
  // is 1 * 30000000 despite the error.
  EXPECT_EQ(store.bigramBonus("new", "york"), 30000000);
  EXPECT_EQ(store.acceptSwipeCorrection("EN", "yrok", "york").error().message(), "secure storage is locked");
  EXPECT_EQ(store.swipeCorrectionBonus("EN", "yrok", "york"), 750000000);
  EXPECT_EQ(store.suppressWord("york").error().message(), "secure storage is locked");
  EXPECT_TRUE(store.isSuppressed("york"));
  // replace also installs its data before writing, so the empty history removes the mark on york
  // although an error is returned.
  EXPECT_EQ(store.replace({}).error().message(), "secure storage is locked");
  EXPECT_FALSE(store.isSuppressed("york"));
  EXPECT_FALSE(fileExists(path));
}

TEST_F(predictionHistory, KeyedCodecWritesTheEncryptedFormat) {
  secureFileCodec keyed(true);
  ASSERT_TRUE(keyed.setKey(std::string(32, 'h')).has_value());
  {
    historyStore store(path, keyed);
    ASSERT_TRUE(store.accept("private", "phrase", "EN").has_value());
  }
  EXPECT_TRUE(secureFileCodec::encryptedPath(path));
  EXPECT_EQ(readTextFile(path).find("private"), std::string::npos);
  // The first store is gone by now, so this bonus can only come from decrypting the file.
  historyStore reread(path, keyed);
  EXPECT_EQ(reread.bigramBonus("private", "phrase"), 30000000);
}

TEST_F(predictionHistory, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
  // Each pair is a file text and the message expected in the log. 1e2 is refused although its
  // value is whole, and the message quotes the number as written.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"bigrams\":", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type historyData"},
      {R"({"bigrams":{"a":{"b":"1"}}})",
       "json: cannot unmarshal string into Go struct field historyData.bigrams of type int"},
      {R"({"suppressed":{"a":1}})",
       "json: cannot unmarshal number into Go struct field historyData.suppressed of type bool"},
      {R"({"bigrams":{"a":{"b":1e2}}})",
       "json: cannot unmarshal number 1e2 into Go struct field historyData.bigrams of type int"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    writeTextFile(path, file);
    const std::string logPath = dir.path() + "/log";
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Loading, and so its logging, happens in the constructor, so the log is redirected only
    // around it.
    setLogDescriptor(fd);
    historyStore store(path, plainCodec);
    setLogDescriptor(STDERR_FILENO);
    ::close(fd);
    EXPECT_EQ(store.snapshot(), historyData{});
    const auto copies = testing::unreadableCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readTextFile(copies[0]), file);
    const std::string logText = readTextFile(logPath);
    EXPECT_NE(logText.find("moved unreadable prediction history " + path + " to " + copies[0] + "\n"), std::string::npos)
        << logText;
    EXPECT_NE(logText.find("ignoring invalid prediction history: " + std::string(message) + "\n"), std::string::npos)
        << logText;
    // Once the bad file has been moved aside the store may write again, and the new file holds
    // nothing of the old one.
    ASSERT_TRUE(store.accept("a", "b", "").has_value());
    EXPECT_EQ(readTextFile(path), R"({"bigrams":{"a":{"b":1}},"languageWords":{}})");
    // The next case expects exactly one copy, so this one has to go.
    ASSERT_EQ(::unlink(copies[0].c_str()), 0);
  }
}

// Keys are taken in document order, as json.Unmarshal takes them: a field named twice (in any
// case) adds to its map, a null empties it, and a repeated word's inner map is replaced.
TEST_F(predictionHistory, RepeatedKeysFollowDocumentOrder) {
  writeTextFile(path, R"({"bigrams":{"a":{"b":1}},"Bigrams":{"a":{"c":2},"d":{"e":3}},)"
                      R"("languageWords":{"w":{"EN":1}},"LANGUAGEWORDS":null,"languagewords":{"v":{"DE":4}},)"
                      R"("swipeCorrections":null,"SwipeCorrections":{"k":{"x":5}},"suppressed":{"s":true,"s":false}})");
  historyStore store(path, plainCodec);
  historyData want;
  // The second bigrams key replaces the inner map of a, so b is gone and not merged with c. The
  // null empties languageWords before v arrives, and the last value for s leaves an entry holding
  // false.
  want.bigrams = {{"a", {{"c", 2}}}, {"d", {{"e", 3}}}};
  want.languageWords = {{"v", {{"DE", 4}}}};
  want.swipeCorrections = {{"k", {{"x", 5}}}};
  want.suppressed = {{"s", false}};
  EXPECT_EQ(store.snapshot(), want);
}

TEST_F(predictionHistory, NullMapsLoadEmptyAndReplaceClearRoundTrip) {
  writeTextFile(path, R"({"bigrams":null,"LanguageWords":{"w":{"EN":2},"v":null},"suppressed":null,"other":1})");
  historyStore store(path, plainCodec);
  historyData want;
  // The key matches in spite of its capital L, a null inner map keeps v with no counts, and the
  // unknown key other is ignored.
  want.languageWords = {{"v", {}}, {"w", {{"EN", 2}}}};
  EXPECT_EQ(store.snapshot(), want);

  historyData replacement;
  replacement.bigrams = {{"a", {{"b", 3}}}};
  replacement.suppressed = {{"gone", true}};
  ASSERT_TRUE(store.replace(replacement).has_value());
  EXPECT_EQ(store.snapshot(), replacement);
  EXPECT_EQ(readTextFile(path), R"({"bigrams":{"a":{"b":3}},"languageWords":{},"suppressed":{"gone":true}})");
  EXPECT_TRUE(store.isSuppressed("Gone"));

  ASSERT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fileExists(path));
  EXPECT_EQ(store.snapshot(), historyData{});
  EXPECT_TRUE(store.clear().has_value());
  // persist writes even an empty history, so the deleted file comes back.
  ASSERT_TRUE(store.persist().has_value());
  EXPECT_EQ(readTextFile(path), R"({"bigrams":{},"languageWords":{}})");
}

TEST_F(predictionHistory, ConcurrentAcceptsAreAllCounted) {
  historyStore store(path, plainCodec);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(store.accept("a", "b", "EN").has_value());
        // This thread's own accept has returned, so at least one count is visible whatever the
        // other threads do.
        EXPECT_GE(store.languageBonus("b", "EN"), 25000000);
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run after all 4 * 25 = 100 accepts.
  threads.clear();
  EXPECT_EQ(store.snapshot().bigrams.at("a").at("b"), 100);
  // The store holds its mutex across the file write, so an older state cannot overwrite a newer
  // one and the file also ends at 100.
  EXPECT_EQ(readTextFile(path), R"({"bigrams":{"a":{"b":100}},"languageWords":{"b":{"EN":100}}})");
}

}  // namespace
}  // namespace qiro
