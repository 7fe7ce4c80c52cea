/*
 * Exercises the URL history from its pure helpers up to the store, with a real file in a temporary
 * directory. The first tests cover normalising, searching, merging and reply encoding without a
 * store. The fixture tests then build stores over one path with a settable clock, and compare what
 * memory holds with the exact bytes on disk. Opening a second store on the same path is how they
 * prove what was really written. The last tests cover a locked codec, an encrypted file and
 * damaged files, where memory, file and log each have to end in a definite state.
 */
#include "helper/learned/url_history_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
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

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(normalizeURLHistoryValue, KeepsTheLowerCaseHostAndPortAlone) {
  // "a.com/" is 6 bytes, so 2042 more make exactly 2048, the longest address accepted. The case
  // that appends one more "p" has 2049 bytes and must be refused, although its host is the same.
  const std::string longPath = "a.com/" + std::string(urlHistoryMaxAddressSize - 6, 'p');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Example.COM/Path/To?Q=1&x=Y", "example.com"},
      {"  www.Example.com \n", "www.example.com"},
      {"example.com:8443/x", "example.com:8443"},
      {"HTTP://Example.com:80", "example.com:80"},
      {"ftp://Files.Example.org/pub", "files.example.org"},
      {"localhost", "localhost"},
      {"LocalHost:3000/app", "localhost:3000"},
      {"http://localhost:8080", "localhost:8080"},
      {longPath, "a.com"},
      {longPath + "p", std::nullopt},
      {"intranet", std::nullopt},
      {"http://intranet:8080/x", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"user:secret@example.com", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com/a b", std::nullopt},
      {"example.com/a\tb", std::nullopt},
      {"example.com/\u00a0x", std::nullopt},
      {"example.com/\u3000x", std::nullopt},
      {"example.com/\x7fx", std::nullopt},
      {"example.com/\u0085x", std::nullopt},
      {"example.com/\x01x", std::nullopt},
      {"/only/a/path", std::nullopt},
      {"https://:443/", std::nullopt},
      {"example.com:port", std::nullopt},
  };
  for (const auto& [address, host] : cases) {
    SCOPED_TRACE(address);
    const auto normalized = normalizeURLHistoryValue(address);
    // A mismatch ends the test here, so the dereferences below run only when both sides hold a
    // host.
    ASSERT_EQ(normalized.has_value(), host.has_value());
    if (!host) continue;
    EXPECT_EQ(normalized->key, *host);
    EXPECT_EQ(normalized->text, *host);
  }
}

TEST(urlHistorySearchValue, DropsSchemeAndLeadingWww) {
  const std::pair<const char*, const char*> cases[] = {
      {" WWW.Example.com ", "example.com"},
      {"https://www.example.com", "example.com"},
      {"HTTP://wwwx.example.com", "wwwx.example.com"},
      {"example.com/www.", "example.com/www."},
      {"a://b://www.c", "b://www.c"},
      {"www.", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(urlHistorySearchValue(in), out) << in;
}

TEST(normalizeURLHistoryEntries, MergesByHostAndDropsInvalidEntries) {
  // Entries are grouped by the host in their text, not by their map key, so "other" lands under
  // big.example.org. There 999999 + 5 would be 1000004 and is held at 1000000. The two huge.com
  // entries each carry INT64_MAX, so adding them before limiting them would overflow.
  const urlHistoryMap merged = normalizeURLHistoryEntries({
      {"Example.COM", {"Example.COM", 3, 50}},
      {"example.com", {"https://example.com/path", 4, 20}},
      {"other", {"big.example.org", 999999, 7}},
      {"big.example.org", {"BIG.example.org", 5, 6}},
      {"zero.com", {"zero.com", 0, 9}},
      {"negative.com", {"negative.com", -4, 9}},
      {"nodot", {"nodot", 2, 9}},
      {"huge.com", {"huge.com", INT64_MAX, 1}},
      {"HUGE.com", {"HUGE.com", INT64_MAX, 2}},
  });
  EXPECT_EQ(merged, (urlHistoryMap{
                        {"big.example.org", {"big.example.org", urlHistoryCountCap, 7}},
                        {"example.com", {"example.com", 7, 50}},
                        {"huge.com", {"huge.com", urlHistoryCountCap, 2}},
                    }));
}

TEST(urlHistoryReplies, AreCompactGoJSON) {
  EXPECT_EQ(suggestedURLsJSON({}).value(), "[]");
  EXPECT_EQ(suggestedURLsJSON({"a.com", "b.org:8080"}).value(), R"(["a.com","b.org:8080"])");
  EXPECT_EQ(urlHistoryListJSON({}).value(), "[]");
  // Fields come in the order text, count, lastUsed, and a negative time is printed as it is.
  EXPECT_EQ(urlHistoryListJSON({{"a.com", 2, 1700000000}, {"b.org", 1, -1}}).value(),
            R"([{"text":"a.com","count":2,"lastUsed":1700000000},{"text":"b.org","count":1,"lastUsed":-1}])");
}

// Gives each test its own directory, a codec that writes readable JSON and a clock the test sets
// by hand. Stores are locals of the test bodies, so they are gone before the members they refer
// to.
class urlHistory : public ::testing::Test {
 protected:
  // Declared before path, which is built from it: members are initialised in declaration order.
  tempDirectory dir{"qiro-url-history"};
  const std::string path = dir.path() + "/url-history.json";
  secureFileCodec plainCodec;
  int64_t clock = 1000;
  // Reads the clock member at each call, so assigning to clock also changes the time seen by
  // stores that already exist.
  unixClock now = [this] { return clock; };

  // Records the address the given number of times and expects each use to be accepted and written.
  // A failed assertion leaves only this helper; the calling test goes on.
  void record(urlHistoryStore& store, const std::string& address, int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto accepted = store.accept(address);
      // Must come before the check of the value, because a failed result has none to read.
      ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
      ASSERT_TRUE(*accepted) << address;
    }
  }
};

TEST_F(urlHistory, RecordsHostsAndWritesTheExactFile) {
  urlHistoryStore store(path, plainCodec, now);
  // Refused addresses return false rather than an error, and they must not create the file either.
  EXPECT_EQ(store.accept("intranet"), false);
  EXPECT_EQ(store.accept("https://me@example.com"), false);
  EXPECT_FALSE(fileExists(path));

  clock = 100;
  record(store, "Example.COM/Path?q=1");
  clock = 200;
  record(store, "www.example.com");
  clock = 300;
  record(store, "example.com:8080/x");
  clock = 400;
  record(store, "https://EXAMPLE.com/other");
  // The uses at 100 and 400 share one host, giving count 2 and the later time. The order is by key
  // bytes: "example.com" is a prefix of "example.com:8080" and so precedes it, and "w" comes last.
  EXPECT_EQ(readTextFile(path),
            R"({"example.com":{"text":"example.com","count":2,"lastUsed":400},)"
            R"("example.com:8080":{"text":"example.com:8080","count":1,"lastUsed":300},)"
            R"("www.example.com":{"text":"www.example.com","count":1,"lastUsed":200}})");

  // Loads what the first store wrote. Equal snapshots show that nothing is lost between memory and
  // file.
  urlHistoryStore reread(path, plainCodec, now);
  EXPECT_EQ(reread.snapshot(), store.snapshot());
  EXPECT_EQ(reread.list(), (std::vector<urlHistoryEntry>{{"example.com", 2, 400},
                                                         {"example.com:8080", 1, 300},
                                                         {"www.example.com", 1, 200}}));
}

TEST_F(urlHistory, CountStopsAtTheCapAndLastUsedStillMoves) {
  // Starting from a file already at the cap avoids a million recordings. One more use must leave
  // the count alone and still move lastUsed from 5 to 900.
  writeTextFile(path, R"({"a.com":{"text":"a.com","count":1000000,"lastUsed":5}})");
  urlHistoryStore store(path, plainCodec, now);
  clock = 900;
  record(store, "a.com");
  EXPECT_EQ(store.snapshot(), (urlHistoryMap{{"a.com", {"a.com", urlHistoryCountCap, 900}}}));
  EXPECT_EQ(readTextFile(path), R"({"a.com":{"text":"a.com","count":1000000,"lastUsed":900}})");
}

TEST_F(urlHistory, SuggestMatchesThroughTheSearchValueAndRanks) {
  urlHistoryStore store(path, plainCodec, now);
  clock = 10;
  record(store, "www.example.com", 2);
  clock = 20;
  record(store, "example.com", 2);
  record(store, "example.org", 3);
  record(store, "exam.net", 2);
  record(store, "localhost:3000");
  record(store, "news.site.org", 5);

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"www.exa", {"example.org", "exam.net", "example.com", "www.example.com"}},
      {"  HTTPS://WWW.EXAMPLE.", {"example.org", "example.com", "www.example.com"}},
      {"example.c", {"example.com", "www.example.com"}},
      {"www.example.c", {"example.com", "www.example.com"}},
      {"localhost:", {"localhost:3000"}},
      {"site", {}},
      {"", {"news.site.org", "example.org", "exam.net", "example.com", "www.example.com", "localhost:3000"}},
  };
  for (const auto& [prefix, hosts] : cases) EXPECT_EQ(store.suggest(prefix, 10), hosts) << prefix;
}

TEST_F(urlHistory, SuggestLimitIsClampedToOneThroughTwenty) {
  urlHistoryStore store(path, plainCodec, now);
  // 25 hosts are more than the upper bound of 20, so the clamp shows. Each gets its own time,
  // which settles the order among equal counts.
  for (int i = 0; i < 25; ++i) {
    clock = i;
    record(store, "host" + std::to_string(i) + ".com");
  }
  const std::pair<int, size_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {20, 20}, {50, 20}};
  for (const auto& [limit, size] : cases) EXPECT_EQ(store.suggest("", limit).size(), size) << limit;
  // Equal counts: the most recent first.
  EXPECT_EQ(store.suggest("host", 0), std::vector<std::string>{"host24.com"});
}

TEST_F(urlHistory, ListOrdersByRecencyThenCountThenText) {
  // d.com is the most recent. The other three tie at 5, so c.com goes first with 9 uses, and a.com
  // precedes b.com by text although the file has them the other way round.
  writeTextFile(path, R"({"b.com":{"text":"b.com","count":1,"lastUsed":5},)"
                      R"("a.com":{"text":"a.com","count":1,"lastUsed":5},)"
                      R"("c.com":{"text":"c.com","count":9,"lastUsed":5},)"
                      R"("d.com":{"text":"d.com","count":1,"lastUsed":8}})");
  urlHistoryStore store(path, plainCodec, now);
  EXPECT_EQ(store.list(), (std::vector<urlHistoryEntry>{
                              {"d.com", 1, 8}, {"c.com", 9, 5}, {"a.com", 1, 5}, {"b.com", 1, 5}}));
}

TEST_F(urlHistory, UnnormalisedFileIsMergedOnLoad) {
  // The two spellings of example.com merge to 2 + 3 = 5 uses with the later time, 90. Field names
  // match in any letter case, and "stale-key" is filed under the host of its text. The undotted,
  // zero-count and null entries are dropped without failing the load.
  writeTextFile(path, R"({"Example.COM":{"text":"Example.COM","count":2,"lastUsed":90},)"
                      R"("example.com":{"text":"example.com","count":3,"lastUsed":40},)"
                      R"("stale-key":{"TEXT":"https://Shop.Example.org/cart","Count":4,"lastused":7},)"
                      R"("nodot":{"text":"nodot","count":5,"lastUsed":1},)"
                      R"("zero.com":{"text":"zero.com","count":0,"lastUsed":1},)"
                      R"("null.com":null})");
  urlHistoryStore store(path, plainCodec, now);
  EXPECT_EQ(store.snapshot(), (urlHistoryMap{{"example.com", {"example.com", 5, 90}},
                                             {"shop.example.org", {"shop.example.org", 4, 7}}}));
  // The file itself changes only with the next write.
  clock = 100;
  // This write carries the merged form of both hosts, so the old spellings and the dropped entries
  // leave the file here.
  record(store, "shop.example.org");
  EXPECT_EQ(readTextFile(path),
            R"({"example.com":{"text":"example.com","count":5,"lastUsed":90},)"
            R"("shop.example.org":{"text":"shop.example.org","count":5,"lastUsed":100}})");
}

// Keys are taken in document order, as json.Unmarshal takes them: within an entry the last key
// matching a field wins whatever its case, and of repeated hosts the last entry stays whole.
TEST_F(urlHistory, RepeatedKeysFollowDocumentOrder) {
  // In a.com the counts 1, 2, 3 are taken in turn and 3 stays. The second b.com replaces the first
  // entirely, so its missing lastUsed reads 0, not the earlier 9. In c.com the last text is
  // "d.com", which becomes the host.
  writeTextFile(path, R"({"a.com":{"text":"a.com","count":1,"Count":2,"count":3,"lastUsed":4},)"
                      R"("b.com":{"text":"b.com","count":9,"lastUsed":9},)"
                      R"("c.com":{"TEXT":"x.com","text":"c.com","Text":"d.com","count":1},)"
                      R"("b.com":{"text":"b.com","count":2}})");
  urlHistoryStore store(path, plainCodec, now);
  EXPECT_EQ(store.snapshot(), (urlHistoryMap{{"a.com", {"a.com", 3, 4}},
                                             {"b.com", {"b.com", 2, 0}},
                                             {"d.com", {"d.com", 1, 0}}}));
}

TEST_F(urlHistory, RemoveReplaceAndClear) {
  urlHistoryStore store(path, plainCodec, now);
  record(store, "example.com");
  record(store, "www.example.com");
  EXPECT_EQ(store.remove("nodot"), false);
  EXPECT_EQ(store.remove("other.com"), false);
  EXPECT_EQ(store.remove("HTTPS://Example.com/any/path"), true);
  EXPECT_EQ(store.remove("example.com"), false);
  EXPECT_EQ(readTextFile(path), R"({"www.example.com":{"text":"www.example.com","count":1,"lastUsed":1000}})");

  // The key "X" is ignored in favour of the text, the undotted "bad" is dropped, and nothing from
  // before the call survives.
  ASSERT_TRUE(store.replace({{"X", {"New.Example.com", 2, 3}}, {"bad", {"bad", 1, 1}}}).has_value());
  EXPECT_EQ(store.snapshot(), (urlHistoryMap{{"new.example.com", {"new.example.com", 2, 3}}}));
  EXPECT_EQ(readTextFile(path), R"({"new.example.com":{"text":"new.example.com","count":2,"lastUsed":3}})");

  ASSERT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(store.list().empty());
  // A second clear finds no file to delete and still succeeds.
  EXPECT_TRUE(store.clear().has_value());
}

TEST_F(urlHistory, LockedStorageKeepsChangesInMemory) {
  // A codec that wants a key and has none refuses to write, which stands for storage before it is
  // unlocked.
  secureFileCodec locked(true);
  urlHistoryStore store(path, locked, now);
  auto accepted = store.accept("example.com");
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().message(), "secure storage is locked");
  // The address is refused before any write is tried, so this is a plain false and not the storage
  // error.
  EXPECT_EQ(store.accept("bad host").value(), false);
  EXPECT_EQ(store.suggest("exa", 5), std::vector<std::string>{"example.com"});

  EXPECT_EQ(store.replace({{"a.com", {"a.com", 1, 1}}}).error().message(), "secure storage is locked");
  // Reaching the storage error shows that a.com was in memory, so the failed replace did install
  // it; an absent host would have returned false. The empty list that follows shows that the
  // failed remove also kept its change.
  EXPECT_EQ(store.remove("a.com").error().message(), "secure storage is locked");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(store.persist().error().message(), "secure storage is locked");
  EXPECT_FALSE(fileExists(path));
}

TEST_F(urlHistory, KeyedCodecWritesTheEncryptedFormat) {
  secureFileCodec keyed(true);
  // The key is set before the store is built, so both loading and writing can use it.
  ASSERT_TRUE(keyed.setKey(std::string(32, 'u')).has_value());
  {
    urlHistoryStore store(path, keyed, now);
    record(store, "private.example.com");
  }
  EXPECT_TRUE(secureFileCodec::encryptedPath(path));
  EXPECT_EQ(readTextFile(path).find("private"), std::string::npos);
  // Only the file links this store to the one above, so the list proves that the host came back
  // through decryption.
  urlHistoryStore reread(path, keyed, now);
  EXPECT_EQ(reread.list(), (std::vector<urlHistoryEntry>{{"private.example.com", 1, 1000}}));

  // Capturing has to begin before the next store is built, because its constructor is what logs.
  capturedLog log(dir.path() + "/log");
  secureFileCodec keyless(true);
  urlHistoryStore blind(path, keyless, now);
  EXPECT_TRUE(blind.list().empty());
  EXPECT_NE(log.text().find("ignoring invalid URL history: secure storage is locked\n"), std::string::npos)
      << log.text();
}

TEST_F(urlHistory, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
  // Each file breaks in a different place, and the message must name that place. Numbers are
  // judged as written: 1e2 is refused for an integer field although it equals 100, and 1.50 is
  // reported with its trailing zero.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a.com":)", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]urlHistoryEntry"},
      {R"({"a.com":"a.com"})", "json: cannot unmarshal string into Go value of type urlHistoryEntry"},
      {R"({"a.com":{"text":"a.com","count":"2"}})",
       "json: cannot unmarshal string into Go struct field urlHistoryEntry.count of type int"},
      {R"({"a.com":{"text":"a.com","count":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field urlHistoryEntry.count of type int"},
      {R"({"a.com":{"text":"a.com","count":1e2}})",
       "json: cannot unmarshal number 1e2 into Go struct field urlHistoryEntry.count of type int"},
      {R"({"a.com":{"text":"a.com","count":1,"lastUsed":1.50}})",
       "json: cannot unmarshal number 1.50 into Go struct field urlHistoryEntry.lastUsed of type int64"},
      {R"({"a.com":{"text":1,"count":1}})",
       "json: cannot unmarshal number into Go struct field urlHistoryEntry.text of type string"},
      {R"({"a.com":{"text":"a.com","count":1,"lastUsed":true}})",
       "json: cannot unmarshal bool into Go struct field urlHistoryEntry.lastUsed of type int64"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    writeTextFile(path, file);
    capturedLog log(dir.path() + "/log");
    urlHistoryStore store(path, plainCodec, now);
    EXPECT_TRUE(store.list().empty());
    // Exactly one copy may exist, which holds only because each round deletes its own copy at the
    // end.
    const auto copies = testing::unreadableCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readTextFile(copies[0]), file);
    EXPECT_NE(log.text().find("moved unreadable URL history " + path + " to " + copies[0] + "\n"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("ignoring invalid URL history: " + std::string(message) + "\n"), std::string::npos)
        << log.text();
    // With the damaged file moved away the store can write again, unlike with a locked file. The
    // next round overwrites what is written here.
    record(store, "fresh.com");
    EXPECT_EQ(store.list(), (std::vector<urlHistoryEntry>{{"fresh.com", 1, 1000}}));
    ASSERT_EQ(::unlink(copies[0].c_str()), 0);
  }

  // A missing file is silent, "null" is an empty history, and a failed reload keeps what was
  // loaded.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  capturedLog log(dir.path() + "/log");
  urlHistoryStore store(path, plainCodec, now);
  record(store, "kept.com");
  // Changes the file behind the first store's back. That store still holds kept.com in memory,
  // while the new one reads null as an empty history.
  writeTextFile(path, "null");
  urlHistoryStore empty(path, plainCodec, now);
  EXPECT_TRUE(empty.list().empty());
  EXPECT_EQ(log.text(), "");
  // The damaged document makes reload fail before anything is installed, so kept.com must still be
  // listed.
  writeTextFile(path, "{");
  EXPECT_FALSE(store.reload().has_value());
  EXPECT_EQ(store.list(), (std::vector<urlHistoryEntry>{{"kept.com", 1, 1000}}));
}

}  // namespace
}  // namespace qiro
