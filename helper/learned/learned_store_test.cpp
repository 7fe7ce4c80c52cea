/*
 * Drives learnedStore through files in a temporary directory and compares what its methods return
 * with the snapshot in memory and the exact text on disk. A test either builds the dictionary
 * through accept, addTrusted and replace, or writes JSON first and lets the constructor load it,
 * so the file has to be written before the store is constructed. Changing calls rewrite the file
 * before they return, which lets a test read it right after each step. Separate codecs cover
 * plain, locked and encrypted storage, and a captured log covers the load failures.
 */
#include "helper/learned/learned_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::capturedLog;
using testing::tempDirectory;
using testing::writeTextFile;

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// no dictionary file. The order of dir and path matters: members are initialized as declared, and
// path is made from dir.
class personalDictionary : public ::testing::Test {
 protected:
  tempDirectory dir{"qiro-learned"};
  const std::string path = dir.path() + "/personal-dictionary.json";
  secureFileCodec plainCodec;

  // ASSERT_TRUE returns from this helper only, so after a failed acceptance the calling test still
  // runs on.
  void acceptTimes(learnedStore& store, const std::string& key, const std::string& word, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(store.accept(key, word).has_value());
  }
};

// One acceptance is stored and written but not offered; the second makes the word visible to
// matches, contains and containsLanguages alike.
TEST_F(personalDictionary, WordBecomesEligibleAtSecondAcceptance) {
  learnedStore store(path, plainCodec);
  ASSERT_TRUE(store.accept("EN", "Hello").has_value());
  EXPECT_EQ(readTextFile(path), R"({"EN":{"Hello":1}})");
  EXPECT_TRUE(store.matches("EN", "he", 5).empty());
  EXPECT_FALSE(store.contains("EN", "hello"));
  EXPECT_FALSE(store.containsLanguages(std::vector<std::string>{"EN"}, "hello", {}));

  ASSERT_TRUE(store.accept("EN", "Hello").has_value());
  EXPECT_EQ(readTextFile(path), R"({"EN":{"Hello":2}})");
  // The prefix is compared in lower case ("HE" as "he" against "hello"), while the result keeps
  // the stored spelling "Hello".
  EXPECT_EQ(store.matches("EN", "HE", 5), std::vector<std::string>{"Hello"});
  EXPECT_TRUE(store.contains("EN", "HELLO"));
  EXPECT_FALSE(store.contains("DE", "hello"));
  // contains compares whole words, so a mere prefix of "Hello" is not enough.
  EXPECT_FALSE(store.contains("EN", "hell"));
  EXPECT_TRUE(store.containsLanguages(std::vector<std::string>{"DE", "EN"}, "hello", {}));
}

// "fresh" goes from nothing to 2 and "once" from 1 to 2, while "five" stays at 5: the call sets a
// floor and does not add.
TEST_F(personalDictionary, AddTrustedRaisesToTwoAndLeavesHigherCounts) {
  learnedStore store(path, plainCodec);
  acceptTimes(store, "MULTI", "five", 5);
  acceptTimes(store, "MULTI", "once", 1);
  for (const char* word : {"fresh", "five", "once"}) ASSERT_TRUE(store.addTrusted(word).has_value());
  EXPECT_EQ(store.snapshot(), (nestedCountMap{{"MULTI", {{"five", 5}, {"fresh", 2}, {"once", 2}}}}));
  EXPECT_EQ(readTextFile(path), R"({"MULTI":{"five":5,"fresh":2,"once":2}})");
  // "MULTI" is searched although only "EN" was asked for.
  EXPECT_EQ(store.matchesLanguages(std::vector<std::string>{"EN"}, "fr", 5, {}), std::vector<std::string>{"fresh"});
}

TEST_F(personalDictionary, CountStopsAtTheCapAndTheFileIsStillRewritten) {
  writeTextFile(path, R"({"EN":{"word":999999}})");
  learnedStore store(path, plainCodec);
  ASSERT_TRUE(store.accept("EN", "word").has_value());
  EXPECT_EQ(readTextFile(path), R"({"EN":{"word":1000000}})");
  // With the file gone, the second acceptance has to create it again. Without this step an
  // unchanged count would leave the same text whether or not anything was written.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(store.accept("EN", "word").has_value());
  EXPECT_EQ(readTextFile(path), R"({"EN":{"word":1000000}})");
  EXPECT_EQ(store.snapshot().at("EN").at("word"), learnedCountCap);
}

TEST_F(personalDictionary, MatchesOrderByCountThenLengthWithinOneLanguage) {
  writeTextFile(path, R"({"EN":{"apple":3,"app":3,"Application":5,"apricot":2,"apex":1,"banana":9},)"
                      R"("MULTI":{"apt":7},"FR":{"\u00c9clair":2,"\u00e9cole":4}})");
  learnedStore store(path, plainCodec);
  // "app" and "apple" tie at 3, so the shorter one comes first.
  EXPECT_EQ(store.matches("EN", "AP", 10), (std::vector<std::string>{"Application", "app", "apple", "apricot"}));
  EXPECT_EQ(store.matches("EN", "ap", 2), (std::vector<std::string>{"Application", "app"}));
  // An empty prefix fits every eligible word, and the limit of 1 then keeps the highest count, 9.
  EXPECT_EQ(store.matches("EN", "", 1), std::vector<std::string>{"banana"});
  EXPECT_TRUE(store.matches("EN", "ap", 0).empty());
  EXPECT_EQ(store.matches("FR", "\u00c9", 5), (std::vector<std::string>{"\u00e9cole", "\u00c9clair"}));
  EXPECT_TRUE(store.matches("DE", "a", 5).empty());
}

TEST_F(personalDictionary, MatchesLanguagesMergesByLowerCaseAndFiltersMultiWords) {
  writeTextFile(path, R"({"EN":{"Word":2,"wonder":4,"wow":1},"MULTI":{"word":3,"woke":2},"DE":{"WORD":9}})");
  learnedStore store(path, plainCodec);
  const std::vector<std::string> en{"EN"};

  // The sum decides the rank: "Word" with 2 and "word" with 3 make 5 and pass "wonder" with 4.
  // "wow" has a count of 1 and stays out.
  const auto merged = store.matchesLanguages(en, "wo", 5, {});
  ASSERT_EQ(merged.size(), 3u);  // Word+word (5), wonder (4), woke (2); DE is not asked
  // Either spelling may stand for the merged entry; the test fixes only its place.
  EXPECT_TRUE(merged[0] == "Word" || merged[0] == "word") << merged[0];
  EXPECT_EQ(merged[1], "wonder");
  EXPECT_EQ(merged[2], "woke");

  std::vector<std::string> asked;
  const personalWordFilter rejectWord = [&](const std::string& w) {
    asked.push_back(w);
    return w != "word";
  };
  // Once "word" is refused, its 3 is no longer added: "Word" falls back to 2, behind "wonder" and
  // level with "woke".
  EXPECT_EQ(store.matchesLanguages(en, "wo", 5, rejectWord), (std::vector<std::string>{"wonder", "Word", "woke"}));
  // Only "MULTI" entries go through the filter.
  std::sort(asked.begin(), asked.end());
  // The words are sorted first, so the check does not depend on the order in which the filter sees
  // them.
  EXPECT_EQ(asked, (std::vector<std::string>{"woke", "word"}));

  // The language entry needs no filter; a "MULTI" entry needs its approval.
  EXPECT_TRUE(store.containsLanguages(en, "WORD", [](const std::string&) { return false; }));
  EXPECT_FALSE(store.containsLanguages(en, "woke", [](const std::string&) { return false; }));
  EXPECT_TRUE(store.containsLanguages(en, "Woke", [](const std::string&) { return true; }));
  // No language is given, yet "MULTI" is still searched, and an empty filter accepts its words.
  EXPECT_TRUE(store.containsLanguages(std::vector<std::string>{}, "woke", {}));
  EXPECT_FALSE(store.containsLanguages(en, "wow", {}));
}

// Languages are visited in ascending key order, and a later spelling replaces the earlier one only
// if its own count is higher than the sum so far. In the second case "Word" with 3 beats "word"
// with 2. Words with a count of 1 are listed too, although they are not offered for completion.
TEST_F(personalDictionary, ListMergesSpellingsAcrossLanguages) {
  struct testCase {
    const char* file;
    std::vector<personalWord> want;
  };
  const testCase cases[] = {
      {R"({"EN":{"Word":3},"MULTI":{"word":2}})", {{"Word", 5}}},
      {R"({"EN":{"word":2},"MULTI":{"Word":3}})", {{"Word", 5}}},
      // A later spelling wins only over the sum gathered so far.
      {R"({"EN":{"word":2},"FR":{"WORD":1},"MULTI":{"Word":2}})", {{"word", 5}}},
      {R"({"EN":{"b":1,"a":1,"C":4},"DE":{"c":1}})", {{"C", 5}, {"a", 1}, {"b", 1}}},
      {"null", {}},
      {R"({"EN":null,"FR":{"x":1}})", {{"x", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeTextFile(path, c.file);
    learnedStore store(path, plainCodec);
    EXPECT_EQ(store.list(), c.want);
  }
}

TEST(personalWordsJSONTest, EncodesTheListAsGoDoes) {
  EXPECT_EQ(personalWordsJSON({}).value(), "[]");
  EXPECT_EQ(personalWordsJSON({{"Word", 5}, {"a<b", 1}}).value(),
            R"([{"word":"Word","count":5},{"word":"a\u003cb","count":1}])");
}

// Three languages lose their last word and disappear from the file; "EN" stays because "other"
// remains.
TEST_F(personalDictionary, RemoveWordFoldsCaseAcrossLanguagesAndDropsEmptyOnes) {
  writeTextFile(path, R"({"EN":{"Word":2,"WORD":3,"other":2},"DE":{"wORD":2},"MULTI":{"word":4},)"
                      R"("EL":{"\u03c3\u03bf\u03c6\u03bf\u03c2":2}})");
  learnedStore store(path, plainCodec);
  EXPECT_EQ(store.removeWord("word"), true);
  // Final and medial sigma fold together; lower-casing alone would keep this one.
  EXPECT_EQ(store.removeWord("\u03a3\u039f\u03a6\u039f\u03a3"), true);
  EXPECT_EQ(store.snapshot(), (nestedCountMap{{"EN", {{"other", 2}}}}));
  EXPECT_EQ(readTextFile(path), R"({"EN":{"other":2}})");

  // Deleting the file first shows that a removal without a hit writes nothing, since a write would
  // bring it back.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(store.removeWord("absent"), false);
  EXPECT_FALSE(fileExists(path));
  EXPECT_EQ(store.snapshot(), (nestedCountMap{{"EN", {{"other", 2}}}}));
}

TEST_F(personalDictionary, LockedStorageKeepsChangesInMemory) {
  secureFileCodec locked(true);
  learnedStore store(path, locked);
  // Both calls report the failed write, yet each raises the count in memory, so "hello" reaches 2
  // and is eligible afterwards.
  for (int i = 0; i < 2; ++i) {
    auto accepted = store.accept("EN", "hello");
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().message(), "secure storage is locked");
  }
  EXPECT_TRUE(store.contains("EN", "hello"));
  EXPECT_EQ(store.addTrusted("added").error().message(), "secure storage is locked");
  EXPECT_TRUE(store.containsLanguages(std::vector<std::string>{}, "added", {}));
  EXPECT_EQ(store.removeWord("hello").error().message(), "secure storage is locked");
  EXPECT_FALSE(store.contains("EN", "hello"));
  EXPECT_EQ(store.replace({{"FR", {{"mot", 3}}}}).error().message(), "secure storage is locked");
  EXPECT_TRUE(store.contains("FR", "mot"));
  EXPECT_FALSE(fileExists(path));
}

TEST_F(personalDictionary, KeyedCodecWritesTheEncryptedFormat) {
  secureFileCodec keyed(true);
  ASSERT_TRUE(keyed.setKey(std::string(32, 'k')).has_value());
  {
    // This store ends with its block, so the one built below can know the word only from the
    // encrypted file.
    learnedStore store(path, keyed);
    ASSERT_TRUE(store.addTrusted("secret").has_value());
  }
  EXPECT_TRUE(secureFileCodec::encryptedPath(path));
  EXPECT_EQ(readTextFile(path).find("secret"), std::string::npos);
  learnedStore reread(path, keyed);
  EXPECT_EQ(reread.list(), (std::vector<personalWord>{{"secret", 2}}));

  // Without the key the file cannot be read: logged, and the store starts empty.
  capturedLog log(dir.path() + "/log");
  secureFileCodec keyless(true);
  learnedStore blind(path, keyless);
  EXPECT_TRUE(blind.list().empty());
  EXPECT_NE(log.text().find("ignoring invalid personal dictionary: secure storage is locked\n"), std::string::npos)
      << log.text();
}

TEST_F(personalDictionary, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
  // The messages quote numbers as written: 1.50 keeps its zero, and 1e2 is refused although its
  // value is whole.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"EN\":", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]map[string]int"},
      {R"({"EN":{"w":"x"}})", "json: cannot unmarshal string into Go value of type int"},
      {R"({"EN":{"w":1.5}})", "json: cannot unmarshal number 1.5 into Go value of type int"},
      {R"({"EN":{"w":1.50}})", "json: cannot unmarshal number 1.50 into Go value of type int"},
      {R"({"EN":{"w":1e2}})", "json: cannot unmarshal number 1e2 into Go value of type int"},
      {R"({"EN":[1]})", "json: cannot unmarshal array into Go value of type map[string]int"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    writeTextFile(path, file);
    // The constructor does the logging, so the capture has to be in place before the store is
    // built.
    capturedLog log(dir.path() + "/log");
    learnedStore store(path, plainCodec);
    EXPECT_TRUE(store.list().empty());
    const auto copies = testing::unreadableCopies(path);
    // A fatal check, because copies[0] is read below.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readTextFile(copies[0]), file);
    EXPECT_NE(log.text().find("moved unreadable personal dictionary " + path + " to " + copies[0] + "\n"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("ignoring invalid personal dictionary: " + std::string(message) + "\n"), std::string::npos)
        << log.text();
    // The store works, and its file is its own again.
    ASSERT_TRUE(store.addTrusted("fresh").has_value());
    EXPECT_EQ(readTextFile(path), R"({"MULTI":{"fresh":2}})");
    // The copy is deleted so that the next case again finds exactly one.
    ASSERT_EQ(::unlink(copies[0].c_str()), 0);
  }

  // A missing file is silent; a failed reload keeps what was loaded (the file goes aside).
  ASSERT_EQ(::unlink(path.c_str()), 0);
  capturedLog log(dir.path() + "/log");
  learnedStore store(path, plainCodec);
  EXPECT_EQ(log.text(), "");
  ASSERT_TRUE(store.addTrusted("kept").has_value());
  // The file is changed behind the store's back; the failed reload must not disturb the word
  // already in memory.
  writeTextFile(path, "{");
  EXPECT_FALSE(store.reload().has_value());
  EXPECT_EQ(store.list(), (std::vector<personalWord>{{"kept", 2}}));
  EXPECT_EQ(testing::unreadableCopies(path).size(), 1u);
}

TEST_F(personalDictionary, ReplaceKeepsValidEntriesAndClearRemovesTheFile) {
  learnedStore store(path, plainCodec);
  ASSERT_TRUE(store
                  .replace({{"EN", {{"good", 3}, {"big", 5000000}, {"zero", 0}, {"neg", -2}, {"two words", 4}}},
                            {"xx", {{"", 2}}},
                            {"MULTI", {{"l\u2019ami", 2}}}})
                  .has_value());
  EXPECT_EQ(store.snapshot(), (nestedCountMap{{"EN", {{"big", 1000000}, {"good", 3}}}, {"MULTI", {{"l\u2019ami", 2}}}}));
  EXPECT_EQ(readTextFile(path), "{\"EN\":{\"big\":1000000,\"good\":3},\"MULTI\":{\"l\u2019ami\":2}}");
  // The lower-case lookup has to follow the replaced words, not just the counts.
  EXPECT_TRUE(store.contains("EN", "BIG"));

  ASSERT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.contains("EN", "big"));
  // Clearing again succeeds although the file is already gone.
  EXPECT_TRUE(store.clear().has_value());
}

}  // namespace
}  // namespace qiro
