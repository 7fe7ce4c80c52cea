/*
 * Exercises the clipboard history store against real files in a temporary directory, with a clock
 * and a boot identifier that each test moves by hand. The fixture holds the path, a codec, the
 * time and the boot name, and the stores of a test are built on them. Many tests change the
 * history through one store, then open a second one on the same path to see what reached the disk,
 * as a restart would. Others read the file's bytes, the log or the copies set aside to check when
 * the store writes and what it does when it can't.
 */
#include "helper/aids/clipboard_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// 2023-11-14 22:13:20.123456789 UTC.
constexpr int64_t startNanos = 1700000000123456789;
// The whole seconds of startNanos, its fraction dropped. The two must change together, and so must
// the hexadecimal ids and the createdAt and expiresAt numbers spelled out in the expected JSON.
constexpr int64_t startSeconds = 1700000000;

class clipboardHistory : public ::testing::Test {
 protected:
  // Declared before path, which is built from it: members are initialised in declaration order.
  tempDirectory dir{"qiro-clipboard"};
  const std::string path = dir.path() + "/clipboard-history.json";
  secureFileCodec plainCodec;
  // Compiles only where the system clock ticks at least as finely as nanoseconds, since a lossy
  // conversion to its duration is not implicit. The ids need that precision too.
  std::chrono::system_clock::time_point now{std::chrono::nanoseconds(startNanos)};
  std::string boot = "boot-a";

  // Both functions read the fixture when called, so a store must not outlive it. Moving now
  // affects stores already open. Changing boot reaches only stores created afterwards, because a
  // store keeps its identifier in a const member.
  clipboardSources sources() {
    return {[this] { return now; }, [this] { return boot; }};
  }
  void advance(std::chrono::nanoseconds step) { now += step; }

  static std::vector<std::string> texts(const std::vector<clipboardEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.text);
    return out;
  }
  // An error is recorded as a test failure here and handed back as an empty list, so a caller that
  // expects no entries can't mistake it for success. Listing may also rewrite the file, when it
  // drops expired entries.
  static std::vector<std::string> listed(clipboardStore& store) {
    auto entries = store.list();
    EXPECT_TRUE(entries.has_value());
    return entries ? texts(*entries) : std::vector<std::string>{};
  }
};

TEST_F(clipboardHistory, FileHoldsGoEncodedEntriesNewestFirst) {
  clipboardStore store(path, plainCodec, sources());
  ASSERT_EQ(store.record("a<b", 30), true);
  // One nanosecond is enough to give the second entry its own id (it ends in 16, not 15), while
  // createdAt stays in the same second.
  advance(std::chrono::nanoseconds(1));
  ASSERT_EQ(store.record("until restart", -1), true);
  EXPECT_EQ(readTextFile(path),
            R"([{"id":"17979cfe3d85cd16","text":"until restart","createdAt":1700000000,"bootId":"boot-a","pinned":false},)"
            R"({"id":"17979cfe3d85cd15","text":"a\u003cb","createdAt":1700000000,"expiresAt":1700000060,"pinned":false}])");

  // The same bytes come back from a fresh store.
  clipboardStore reloaded(path, plainCodec, sources());
  // Forces a write from what was loaded, so the comparison below checks reading and writing
  // together, not merely a file left untouched.
  ASSERT_TRUE(reloaded.persist().has_value());
  auto entries = reloaded.list();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(readTextFile(path),
            R"([{"id":"17979cfe3d85cd16","text":"until restart","createdAt":1700000000,"bootId":"boot-a","pinned":false},)"
            R"({"id":"17979cfe3d85cd15","text":"a\u003cb","createdAt":1700000000,"expiresAt":1700000060,"pinned":false}])");
  auto reply = clipboardEntriesJSON(*entries);
  ASSERT_TRUE(reply.has_value());
  // Reply and file agree byte for byte only because nothing is pinned: the list puts pinned
  // entries first, while the file keeps the recording order.
  EXPECT_EQ(*reply, readTextFile(path));
}

TEST_F(clipboardHistory, EmptyHistoryListsAsNull) {
  clipboardStore store(path, plainCodec, sources());
  auto entries = store.list();
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(clipboardEntriesJSON(*entries), std::string("null"));
}

TEST_F(clipboardHistory, LifetimesAreClampedOrBoundToTheBoot) {
  struct lifetimeCase {
    int64_t lifetime;
    int64_t expiresAt;
    const char* bootID;
  };
  // Covers both sides of each bound: 0 and 30 rise to 60, 100000 falls to 86400, the bounds
  // themselves and 3600 pass through, and any negative value, not just -1, ties the entry to the
  // boot.
  const lifetimeCase cases[] = {
      {0, startSeconds + 60, ""},          {30, startSeconds + 60, ""},
      {60, startSeconds + 60, ""},         {3600, startSeconds + 3600, ""},
      {86400, startSeconds + 86400, ""},   {100000, startSeconds + 86400, ""},
      {-1, 0, "boot-a"},                   {INT32_MIN, 0, "boot-a"},
  };
  clipboardStore store(path, plainCodec, sources());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime);
    // The text is the same in every round, so each record replaces the entry before it and the
    // list stays at one.
    ASSERT_EQ(store.record("copied", c.lifetime), true);
    auto entries = store.list();
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].createdAt, startSeconds);
    EXPECT_EQ((*entries)[0].expiresAt, c.expiresAt);
    EXPECT_EQ((*entries)[0].bootID, c.bootID);
  }
}

TEST_F(clipboardHistory, TimedEntryExpiresAtItsSecond) {
  clipboardStore store(path, plainCodec, sources());
  ASSERT_EQ(store.record("short", 0), true);
  // The lifetime of 0 became 60 seconds. At 59 the entry is still live; at exactly 60, when the
  // clock equals expiresAt, it is gone.
  advance(std::chrono::seconds(59));
  EXPECT_EQ(listed(store), std::vector<std::string>{"short"});
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(listed(store).empty());
  // The purge that dropped it was written.
  EXPECT_EQ(readTextFile(path), "[]");
}

TEST_F(clipboardHistory, RestartBoundEntryDisappearsWhenTheBootChanges) {
  {
    clipboardStore store(path, plainCodec, sources());
    ASSERT_EQ(store.record("pinned", -1), true);
    auto entries = store.list();
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(store.setPinned((*entries)[0].id, true, 0), true);
    advance(std::chrono::seconds(1));
    ASSERT_EQ(store.record("this boot", -1), true);
    // Recorded at the same instant as "this boot", so only the order of recording puts it ahead in
    // the list below.
    ASSERT_EQ(store.record("timed", 600), true);
  }
  {
    clipboardStore sameBoot(path, plainCodec, sources());
    EXPECT_EQ(listed(sameBoot), (std::vector<std::string>{"pinned", "timed", "this boot"}));
  }
  // Set before the next store is created, which is when the identifier is taken. The clock stays
  // put, so "timed" still has its 600 seconds and only the boot-bound entry can drop out.
  boot = "boot-b";
  clipboardStore restarted(path, plainCodec, sources());
  // Purged and written at creation already.
  EXPECT_EQ(readTextFile(path).find("this boot"), std::string::npos);
  EXPECT_EQ(listed(restarted), (std::vector<std::string>{"pinned", "timed"}));
}

TEST_F(clipboardHistory, SameTextTwiceLeavesOneEntryAtTheFront) {
  clipboardStore store(path, plainCodec, sources());
  ASSERT_EQ(store.record("twice", 600), true);
  advance(std::chrono::seconds(2));
  ASSERT_EQ(store.record("other", 600), true);
  advance(std::chrono::seconds(2));
  // The repeat is a new entry, not a moved one: it gets a new id and creation time, and its limit
  // runs from now, 4 + 600 = 604 seconds after the start.
  ASSERT_EQ(store.record("twice", 600), true);
  auto entries = store.list();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(texts(*entries), (std::vector<std::string>{"twice", "other"}));
  EXPECT_EQ((*entries)[0].createdAt, startSeconds + 4);
  EXPECT_EQ((*entries)[0].id, "17979cff2bf0f515");  // start + 4 s in nanoseconds
  EXPECT_EQ((*entries)[0].expiresAt, startSeconds + 604);
}

TEST_F(clipboardHistory, BlankAndPinnedTextsAreRefusedWithoutWriting) {
  clipboardStore store(path, plainCodec, sources());
  // The last case is an ideographic space and a no-break space, so blankness is judged by Unicode
  // white space and not by ASCII alone.
  for (const char* blank : {"", " ", "\t\n\r", "\u3000\u00a0"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(store.record(blank, 600), false);
  }
  EXPECT_FALSE(fileExists(path));

  ASSERT_EQ(store.record("keep me", 600), true);
  const std::string id = store.list()->at(0).id;
  ASSERT_EQ(store.setPinned(id, true, 0), true);
  const std::string before = readTextFile(path);
  // With the clock moved, a refused record that still touched the entry would show as a different
  // id or createdAt.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(store.record("keep me", 600), false);
  EXPECT_EQ(readTextFile(path), before);
  auto entries = store.list();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, id);
  EXPECT_EQ((*entries)[0].createdAt, startSeconds);
  EXPECT_TRUE((*entries)[0].pinned);

  // Only the exact text is refused; surrounding space makes another entry, kept as given.
  EXPECT_EQ(store.record(" keep me", 600), true);
  EXPECT_EQ(listed(store), (std::vector<std::string>{"keep me", " keep me"}));
}

TEST_F(clipboardHistory, LongTextIsCutToItsFirst4096CodePoints) {
  std::string text;
  // Two bytes per code point tell a limit in code points from one in bytes: 4097 of them are 8194
  // bytes, and the cut must fall at 8192.
  for (int i = 0; i < 4097; ++i) text += "\xc3\xa9";  // é
  clipboardStore store(path, plainCodec, sources());
  ASSERT_EQ(store.record(text, 600), true);
  auto entries = store.list();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ((*entries)[0].text, text.substr(0, 2 * 4096));
}

TEST_F(clipboardHistory, BeyondAHundredOnlyPinnedEntriesStay) {
  clipboardStore store(path, plainCodec, sources());
  for (int i = 0; i < 5; ++i) {
    advance(std::chrono::seconds(1));
    ASSERT_EQ(store.record("pinned " + std::to_string(i), 600), true);
    const auto entries = store.list();
    ASSERT_TRUE(entries.has_value());
    // Found by text because its place shifts: pinned entries list first, so the newest unpinned
    // one comes after those pinned in earlier rounds.
    const auto added = std::find_if(entries->begin(), entries->end(),
                                    [&](const clipboardEntry& e) { return e.text == "pinned " + std::to_string(i); });
    ASSERT_NE(added, entries->end());
    ASSERT_EQ(store.setPinned(added->id, true, 0), true);
  }
  for (int i = 0; i < 100; ++i) {
    advance(std::chrono::seconds(1));
    ASSERT_EQ(store.record("plain " + std::to_string(i), 600), true);
  }
  // The plain entries fill the first hundred places and the five pinned ones lie behind them, so
  // nothing is dropped yet. All the steps together take 106 seconds, well inside the 600 second
  // lifetime.
  EXPECT_EQ(store.list()->size(), 105u);

  advance(std::chrono::seconds(1));
  // Pushes "plain 0" to place 101, where it is dropped, while the pinned entries behind it stay.
  // The total is 105 again: 5 pinned, "newest" and "plain 99" down to "plain 1".
  ASSERT_EQ(store.record("newest", 600), true);
  std::vector<std::string> want;
  for (int i = 4; i >= 0; --i) want.push_back("pinned " + std::to_string(i));
  want.push_back("newest");
  for (int i = 99; i >= 1; --i) want.push_back("plain " + std::to_string(i));
  EXPECT_EQ(listed(store), want);

  // The file keeps the recording order: the pinned entries after the hundredth.
  clipboardStore reloaded(path, plainCodec, sources());
  // Index 5 is the first entry after the five pinned ones. Removing it makes the reloaded store
  // write the file anew, so the order checked next is the one it holds in memory, not the one it
  // lists.
  ASSERT_TRUE(reloaded.remove(reloaded.list()->at(5).id).has_value());  // "newest"
  const std::string file = readTextFile(path);
  EXPECT_LT(file.find("\"plain 1\""), file.find("\"pinned 4\""));
}

TEST_F(clipboardHistory, PinningClearsTheLimitAndUnpinningGivesAFreshOne) {
  clipboardStore store(path, plainCodec, sources());
  ASSERT_EQ(store.record("restart", -1), true);
  advance(std::chrono::seconds(1));
  ASSERT_EQ(store.record("timed", 60), true);
  advance(std::chrono::seconds(1));
  ASSERT_EQ(store.record("pinned", 60), true);
  // Nothing is pinned yet, so the list is purely newest first: "pinned", "timed", "restart". Both
  // ids are taken before pinning changes that order.
  const std::string restartID = store.list()->at(2).id;
  const std::string pinnedID = store.list()->at(0).id;
  ASSERT_EQ(store.setPinned(restartID, true, 0), true);
  ASSERT_EQ(store.setPinned(pinnedID, true, 0), true);

  // Pinned entries outlive both their time limit and the boot.
  advance(std::chrono::seconds(120));
  boot = "boot-b";
  // It is now 122 seconds after the start. "timed" ended at 61 and is dropped; "pinned" would have
  // ended at 62 and "restart" with the old boot, but pinning cleared both limits.
  clipboardStore restarted(path, plainCodec, sources());
  auto entries = restarted.list();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(texts(*entries), (std::vector<std::string>{"pinned", "restart"}));
  for (const auto& entry : *entries) {
    EXPECT_TRUE(entry.pinned);
    EXPECT_EQ(entry.expiresAt, 0);
    EXPECT_EQ(entry.bootID, "");
  }

  const int64_t nowSeconds = startSeconds + 122;
  // The fresh limit counts from the moment of unpinning, not from the entry's creation, and 100000
  // is clamped to 86400 as for a new copy.
  ASSERT_EQ(restarted.setPinned(restartID, false, 100000), true);
  entries = restarted.list();
  EXPECT_EQ(entries->at(1).text, "restart");
  EXPECT_FALSE(entries->at(1).pinned);
  EXPECT_EQ(entries->at(1).expiresAt, nowSeconds + 86400);
  EXPECT_EQ(entries->at(1).bootID, "");

  // The entry is bound to the boot of the store that unpins it, "boot-b", though it was recorded
  // under "boot-a".
  ASSERT_EQ(restarted.setPinned(pinnedID, false, -1), true);
  entries = restarted.list();
  EXPECT_EQ(texts(*entries), (std::vector<std::string>{"pinned", "restart"}));  // newest first
  EXPECT_EQ(entries->at(0).expiresAt, 0);
  EXPECT_EQ(entries->at(0).bootID, "boot-b");

  EXPECT_EQ(restarted.setPinned("feed", true, 0), false);
}

TEST_F(clipboardHistory, ExpiredEntryCannotBePinned) {
  clipboardStore store(path, plainCodec, sources());
  ASSERT_EQ(store.record("gone", 60), true);
  const std::string id = store.list()->at(0).id;
  advance(std::chrono::seconds(60));
  // Expired entries are dropped from memory before the id is looked up, so pinning can't bring one
  // back at its last second.
  EXPECT_EQ(store.setPinned(id, true, 0), false);
  // Not found: the purge was not written.
  EXPECT_NE(readTextFile(path).find("gone"), std::string::npos);
}

TEST_F(clipboardHistory, RemoveKeepsOrderAndClearDeletesTheFile) {
  clipboardStore store(path, plainCodec, sources());
  for (const char* text : {"one", "two", "three"}) {
    advance(std::chrono::seconds(1));
    ASSERT_EQ(store.record(text, 600), true);
  }
  const std::string twoID = store.list()->at(1).id;
  EXPECT_EQ(store.remove(twoID), true);
  EXPECT_EQ(store.remove(twoID), false);
  EXPECT_EQ(listed(store), (std::vector<std::string>{"three", "one"}));
  clipboardStore reloaded(path, plainCodec, sources());
  EXPECT_EQ(listed(reloaded), (std::vector<std::string>{"three", "one"}));

  ASSERT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(listed(store).empty());
  // The file is already gone, so this checks that clearing twice is no error.
  EXPECT_TRUE(store.clear().has_value());
}

TEST_F(clipboardHistory, LockedStorageFailsTheWriteButKeepsTheChange) {
  secureFileCodec lockedCodec(true);
  clipboardStore store(path, lockedCodec, sources());
  auto recorded = store.record("secret copy", 600);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().message(), "secure storage is locked");
  EXPECT_FALSE(fileExists(path));
  // Listing works while storage is locked because nothing has expired and so nothing needs
  // writing.
  EXPECT_EQ(listed(store), std::vector<std::string>{"secret copy"});

  const std::string key(secureKeySize, 'k');
  ASSERT_TRUE(lockedCodec.setKey(key).has_value());
  // Each save writes the whole history, so this one also brings to disk the entry whose own write
  // failed.
  ASSERT_EQ(store.record("second", 600), true);
  EXPECT_TRUE(secureFileCodec::encryptedPath(path));
  EXPECT_EQ(readTextFile(path).find("secret copy"), std::string::npos);
  clipboardStore reloaded(path, lockedCodec, sources());
  EXPECT_EQ(listed(reloaded), (std::vector<std::string>{"second", "secret copy"}));

  // A failed reload keeps the history.
  lockedCodec.clearKey();
  auto again = store.reload();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "secure storage is locked");
  EXPECT_EQ(listed(store), (std::vector<std::string>{"second", "secret copy"}));
}

TEST_F(clipboardHistory, UnreadableFileIsMovedAsideAndALockedOneStays) {
  // In the last two cases the message must quote the number exactly as the file has it: 1e2 is
  // refused although its value is whole, and 1.50 keeps its final zero.
  const std::pair<const char*, const char*> cases[] = {
      {"[{\"id\":", "unexpected end of JSON input"},
      {R"({"id":"1"})", "json: cannot unmarshal object into Go value of type []clipboardEntry"},
      {R"([{"id":"1","text":"t","createdAt":"now"}])",
       "json: cannot unmarshal string into Go struct field clipboardEntry.createdAt of type int64"},
      // Numbers read as written.
      {R"([{"id":"1","text":"t","createdAt":1e2}])",
       "json: cannot unmarshal number 1e2 into Go struct field clipboardEntry.createdAt of type int64"},
      {R"([{"id":"1","text":"t","createdAt":1,"expiresAt":1.50}])",
       "json: cannot unmarshal number 1.50 into Go struct field clipboardEntry.expiresAt of type int64"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    writeTextFile(path, file);
    capturedLog log(dir.path() + "/log");
    clipboardStore store(path, plainCodec, sources());
    EXPECT_TRUE(listed(store).empty());
    const auto copies = testing::unreadableCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readTextFile(copies[0]), file);
    EXPECT_NE(log.text().find("moved unreadable clipboard history " + path + " to " + copies[0] + "\n"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("ignoring invalid clipboard history: " + std::string(message) + "\n"), std::string::npos)
        << log.text();
    // The history works again, in a file of its own.
    ASSERT_EQ(store.record("fresh", 600), true);
    EXPECT_NE(readTextFile(path).find("fresh"), std::string::npos);
    // Removes this round's copy, since the next round expects to find exactly one.
    ASSERT_EQ(::unlink(copies[0].c_str()), 0);
  }

  // Encrypted while no key is held: the file stays as it is and is never written over.
  const std::string locked = "QIROENC1 and then some more bytes to be long enough";
  writeTextFile(path, locked);
  capturedLog log(dir.path() + "/log");
  clipboardStore store(path, plainCodec, sources());
  EXPECT_NE(log.text().find("ignoring invalid clipboard history: secure storage is locked\n"), std::string::npos)
      << log.text();
  // The store's memory is empty here, so a write would replace a history it has never read. The
  // refusal keeps those bytes for when a key is available.
  auto refused = store.record("not over the file", 600);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "secure storage is locked");
  EXPECT_EQ(readTextFile(path), locked);
  EXPECT_TRUE(testing::unreadableCopies(path).empty());
}

// Keys are taken in document order, as json.Unmarshal takes them: the last key matching a field
// wins whatever its case.
TEST_F(clipboardHistory, RepeatedKeysFollowDocumentOrder) {
  // In the first object text goes a, b, c and ends as "c", and pinned ends true. In the second,
  // "id" comes after "ID" and gives "3", and createdAt ends as 3.
  writeTextFile(path, R"([{"id":"1","text":"a","Text":"b","text":"c","createdAt":1,"pinned":false,"Pinned":true},)"
                      R"({"ID":"2","id":"3","TEXT":"d","createdAt":2,"CreatedAt":3,"pinned":true}])");
  clipboardStore store(path, plainCodec, sources());
  auto entries = store.list();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  // Pinned entries list newest first.
  EXPECT_EQ((*entries)[0].id, "3");
  // This object is second in the file yet listed first, because its createdAt of 3 is later than
  // 1: the list goes by creation time, not by file position.
  EXPECT_EQ((*entries)[0].text, "d");
  EXPECT_EQ((*entries)[0].createdAt, 3);
  EXPECT_EQ((*entries)[1].text, "c");
  EXPECT_TRUE((*entries)[1].pinned);
}

TEST_F(clipboardHistory, NullFileAndMissingFileAreEmptyWithoutALogLine) {
  // The missing case has to run first, as the other one leaves a file at the path.
  for (bool missing : {true, false}) {
    if (!missing) writeTextFile(path, "null");
    capturedLog log(dir.path() + "/log");
    clipboardStore store(path, plainCodec, sources());
    EXPECT_TRUE(listed(store).empty());
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(clipboardHistory, FailedPurgeWriteAtCreationIsLogged) {
  writeTextFile(path, R"([{"id":"1","text":"old","createdAt":1,"expiresAt":2,"pinned":false}])");
  secureFileCodec lockedCodec(true);
  capturedLog log(dir.path() + "/log");
  clipboardStore store(path, lockedCodec, sources());
  // Listing succeeds although the codec can't write, because the entry was already dropped from
  // memory at creation and there is nothing left to purge.
  EXPECT_TRUE(listed(store).empty());
  EXPECT_NE(log.text().find("could not purge clipboard history: secure storage is locked\n"), std::string::npos)
      << log.text();
}

TEST(bootIdentifier, IsTrimmedAndEmptyWhenUnreadable) {
  tempDirectory dir("qiro-boot");
  const std::string file = dir.path() + "/boot_id";
  writeTextFile(file, " 0b5a2f4e-8c1d-4e7a-9b3f-2d6c8e1a7f90\n");
  EXPECT_EQ(readBootID(file), "0b5a2f4e-8c1d-4e7a-9b3f-2d6c8e1a7f90");
  EXPECT_EQ(readBootID(dir.path() + "/missing"), "");
}

}  // namespace
}  // namespace qiro
