/*
 * Runs export, import and clearing of the learned words, prediction history and URL history
 * against real files in a temporary directory. The fixture tests open the three stores on one data
 * directory, pass them with the shared codec to the backup functions, and compare snapshots, file
 * bytes and permission bits before and after. Stores and backup functions use the same codec
 * object, so setting or clearing its key changes what both can do from that moment on. The
 * remaining tests call the file naming, path selection and merge functions directly, with
 * hand-made input and no stores.
 */
#include "helper/learned/learned_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "tests/support/captured_log.h"
#include "tests/support/directory_sync_spy.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::capturedLog;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

// Both keys have the same length and differ only in content, so a file sealed with the second one
// fails at authentication and not on the form of its key.
constexpr std::string_view deviceKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view otherKey = "fedcba9876543210fedcba9876543210";
// A fixed nonce makes sealedBackup repeatable: the same text, key and name give the same bytes on
// each run.
constexpr std::string_view fixedNonce = "0123456789ab";

// Uses lstat, so for a symbolic link it would report the link itself and not its target. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
// with st_mode 0100600 gives 0600.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A sealed backup file holding plain, as an export of the device would write it.
std::string sealedBackup(std::string_view plain, std::string_view key = deviceKey,
                         std::string_view name = learnedBackupName) {
  // The name is authenticated along with the text, so passing another name yields a file that
  // cannot be opened as a backup. The check is an EXPECT because ASSERT macros cannot be used in a
  // function that returns a value; after a failure the caller gets an empty string.
  auto sealed = sealStateFile(key, fixedNonce, name, plain);
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or("");
}

// Fixture with a fresh directory per test and a codec that already holds the device key when the
// test body starts. Tests that need the keyless state clear the key themselves.
class learnedBackupTest : public ::testing::Test {
 protected:
  // The key has to be in place before a store is opened, since a store that starts without it
  // leaves its encrypted file unread. ASSERT macros return from the function and so cannot be used
  // in a constructor.
  learnedBackupTest() { EXPECT_TRUE(codec.setKey(deviceKey).has_value()); }

  // The stores as the service opens them, on the files of the data directory.
  struct storeSet {
    // The codec is a parameter because a nested struct has no access to the fixture's members. The
    // clock is captured by value and stands still, so a URL accepted with now = 500 has a last use
    // of exactly 500.
    explicit storeSet(const std::string& dataDir, secureFileCodec& codec, int64_t now = 1700000000)
        : words(dataDir + "/personal-dictionary.json", codec),
          history(dataDir + "/prediction-history.json", codec),
          urls(dataDir + "/url-history.json", codec, [now] { return now; }) {}
    learnedStore words;
    historyStore history;
    urlHistoryStore urls;
  };

  // Importing or clearing through the result acts on the stores in s, which is why tests can check
  // s afterwards. Keep s alive while the result is in use.
  learnedData dataOf(storeSet& s) { return learnedData{codec, s.words, s.history, s.urls}; }

  // Writes beside the data directory, not into it, so a test's input never replaces a store's
  // file.
  std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    writeTextFile(path, bytes);
    return path;
  }

  // The order is relied on by index: 0 is the personal dictionary, 1 the prediction history, 2 the
  // URL history. The paths must match those that storeSet opens.
  std::vector<std::string> storeFiles() const {
    return {dataDir + "/personal-dictionary.json", dataDir + "/prediction-history.json", dataDir + "/url-history.json"};
  }

  // Declared before the paths because members are initialized in declaration order and both paths
  // are built from dir.path().
  tempDirectory dir{"qiro-backup"};
  const std::string dataDir = dir.path() + "/data";
  const std::string exportDir = dir.path() + "/Documents/QIRO-Keyboard";
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1710000000);
  secureFileCodec codec{/*requireKeyWrite=*/true};
};

TEST_F(learnedBackupTest, ExportClearImportRestoresEveryStore) {
  storeSet stores(dataDir, codec);
  ASSERT_TRUE(stores.words.accept("EN", "Zephyr").has_value());
  // The second accept raises the count above one, so a restore that kept the word but reset its
  // count would fail the comparison below.
  ASSERT_TRUE(stores.words.accept("EN", "Zephyr").has_value());
  ASSERT_TRUE(stores.words.addTrusted("Qiro").has_value());
  ASSERT_TRUE(stores.history.accept("good", "morning", "EN").has_value());
  ASSERT_TRUE(stores.history.acceptSwipeCorrection("EN", "hte", "the").has_value());
  ASSERT_TRUE(stores.history.suppressWord("oops").has_value());
  ASSERT_EQ(stores.urls.accept("https://Docs.Example.org/page"), true);
  // Copies taken before the export serve as the reference, as the live stores are emptied halfway
  // through the test.
  const nestedCountMap words = stores.words.snapshot();
  const historyData history = stores.history.snapshot();
  const urlHistoryMap urls = stores.urls.snapshot();

  // Capturing starts before the export and lasts to the end, so the last two checks cover the log
  // lines of export, clearing, import and restart.
  capturedLog log(dir.path() + "/log");
  const auto exported = exportUserData(dataOf(stores), exportDir, now);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(dirName(*exported), exportDir);
  // Only the pattern is checked: the instant is fixed, but the name is written in local time, so
  // its digits depend on the time zone of the machine.
  EXPECT_THAT(baseName(*exported),
              ::testing::MatchesRegex("QIRO-Keyboard-backup-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.qiro"));
  // The export had to create the folder itself, so both modes are its own choice: readable and
  // writable for the owner alone.
  EXPECT_EQ(modeOf(*exported), 0600u);
  EXPECT_EQ(modeOf(exportDir), 0700u);

  // Sealed under the fixed name, whatever the file is called; indented, keys in record order.
  const std::string sealed = readTextFile(*exported);
  ASSERT_TRUE(encryptedData(sealed));
  const auto plain = codec.decode(learnedBackupName, sealed);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_THAT(std::string(plain->view()), ::testing::StartsWith("{\n  \"version\": 1,\n  \"words\": {\n    \"EN\": {\n"));
  EXPECT_THAT(std::string(plain->view()), ::testing::HasSubstr("\n  \"urls\": {\n    \"docs.example.org\": {\n"));
  // Decoding under the file's actual path fails, which shows that the name is part of what is
  // authenticated. Sealing under the fixed name instead is what lets the file be renamed further
  // down and still be imported.
  EXPECT_FALSE(codec.decode(*exported, sealed).has_value());

  bool conversionCleared = false;
  // The callback stands for the clearing of conversion data, and its result becomes part of the
  // outcome. Checking the files inside it proves the order: all three are gone by the time it
  // runs.
  ASSERT_TRUE(clearLearnedData(dataOf(stores), [&]() -> result<void> {
                // The stores go first.
                for (const std::string& file : storeFiles()) EXPECT_FALSE(fileExists(file)) << file;
                conversionCleared = true;
                return {};
              }).has_value());
  EXPECT_TRUE(conversionCleared);
  EXPECT_TRUE(stores.words.snapshot().empty());
  EXPECT_EQ(stores.history.snapshot(), historyData{});
  EXPECT_TRUE(stores.urls.snapshot().empty());

  // A renamed backup imports into a fresh start of the service.
  const std::string renamed = dir.path() + "/my words.qiro";
  ASSERT_EQ(::rename(exported->c_str(), renamed.c_str()), 0);
  // Opened on the same directory, whose files were just removed, so it starts empty and whatever
  // it holds after the import came from the backup.
  storeSet fresh(dataDir, codec);
  const auto imported = importUserDataFromPath(dataOf(fresh), renamed);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_TRUE(*imported);
  EXPECT_EQ(fresh.words.snapshot(), words);
  EXPECT_EQ(fresh.history.snapshot(), history);
  EXPECT_EQ(fresh.urls.snapshot(), urls);
  for (const std::string& file : storeFiles()) EXPECT_TRUE(secureFileCodec::encryptedPath(file)) << file;

  // What was saved survives a restart.
  storeSet again(dataDir, codec);
  EXPECT_EQ(again.words.snapshot(), words);
  EXPECT_EQ(again.history.snapshot(), history);
  EXPECT_EQ(again.urls.snapshot(), urls);
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("Zephyr")));
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("docs.example.org")));
}

// Merging takes the larger count and never the sum; with a sum, the second import of the same file
// would raise the numbers again.
TEST_F(learnedBackupTest, ImportMergesWithoutLoweringAndTwiceChangesNothing) {
  storeSet stores(dataDir, codec, /*now=*/500);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stores.words.accept("EN", "high").has_value());
  ASSERT_TRUE(stores.words.accept("EN", "low").has_value());
  // An empty language records the word pair but no language for the word, so the languageWords
  // entry expected below comes from the backup alone.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(stores.history.accept("good", "morning", "").has_value());
  ASSERT_EQ(stores.urls.accept("example.com"), true);

  const std::string path = writeFile("backup.qiro", sealedBackup(R"({
    "version": 1,
    "words": {"EN": {"high": 2, "low": 4, "two words": 9, "gone": 0}, "DE": {"neu": 3}, "FR": {}},
    "history": {
      "bigrams": {"good": {"morning": 3, "night": 5000000, "day": 0, "noon": -4}},
      "languageWords": {"morning": {"EN": 2}},
      "suppressed": {"oops": true, "fine": false}
    },
    "urls": {
      "x": {"text": "Example.COM", "count": 9, "lastUsed": 100},
      "y": {"text": "new.example.org", "count": 2, "lastUsed": 900},
      "z": {"text": "no host", "count": 5, "lastUsed": 900}
    }
  })"));
  ASSERT_EQ(importUserDataFromPath(dataOf(stores), path), true);

  // "high" is max(5, 2) = 5 and "low" is max(1, 4) = 4. The entry with a space and the one with
  // count 0 are dropped, and FR, which has no words, does not appear.
  EXPECT_EQ(stores.words.snapshot(),
            (nestedCountMap{{"DE", {{"neu", 3}}}, {"EN", {{"high", 5}, {"low", 4}}}}));
  const historyData history = stores.history.snapshot();
  // "morning" is max(7, 3) = 7, and the 5000000 of "night" is cut to the cap. The counts 0 and -4
  // are dropped.
  EXPECT_EQ(history.bigrams, (nestedCountMap{{"good", {{"morning", 7}, {"night", learnedCountCap}}}}));
  EXPECT_EQ(history.languageWords, (nestedCountMap{{"morning", {{"EN", 2}}}}));
  EXPECT_EQ(history.suppressed, (std::map<std::string, bool, std::less<>>{{"oops", true}}));
  // Entries are keyed anew by the host taken from their text, so "x" with "Example.COM" meets the
  // existing example.com: count max(1, 9) = 9, last use max(500, 100) = 500. The entry whose text
  // is no host is dropped.
  EXPECT_EQ(stores.urls.snapshot(),
            (urlHistoryMap{{"example.com", {"example.com", 9, 500}}, {"new.example.org", {"new.example.org", 2, 900}}}));

  const std::vector<std::string> files = {readTextFile(storeFiles()[0]), readTextFile(storeFiles()[1]),
                                          readTextFile(storeFiles()[2])};
  const auto words = stores.words.snapshot();
  ASSERT_EQ(importUserDataFromPath(dataOf(stores), path), true);
  EXPECT_EQ(stores.words.snapshot(), words);
  EXPECT_EQ(stores.history.snapshot(), history);
  // Rewritten with fresh nonces, the same content.
  for (size_t i = 0; i < files.size(); ++i) {
    // The raw bytes cannot be compared because each write uses a new nonce, so both versions are
    // decoded under the file's own path first.
    EXPECT_EQ(codec.decode(storeFiles()[i], readTextFile(storeFiles()[i]))->view(),
              codec.decode(storeFiles()[i], files[i])->view());
  }
}

// Each store gets one entry first, so that all three files exist and an unwanted write would show.
// The refused documents that carry words use "intruder", which must not turn up in the dictionary.
TEST_F(learnedBackupTest, RefusedFilesChangeNoStore) {
  storeSet stores(dataDir, codec);
  ASSERT_TRUE(stores.words.accept("EN", "kept").has_value());
  ASSERT_TRUE(stores.history.accept("kept", "word", "EN").has_value());
  ASSERT_EQ(stores.urls.accept("kept.example.com"), true);
  const std::string valid = R"({"version":1,"words":{"EN":{"intruder":9}}})";
  std::string damaged = sealedBackup(valid);
  // Flips a single bit. The plain text alone is 43 characters long, so index 30 lies inside the
  // sealed bytes.
  damaged[30] ^= 1;

  struct refusal {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;  // nullopt: false without an error
  };
  // There are two kinds of refusal. The first five files cannot be opened, because they are not
  // encrypted, have the wrong key or name, or are damaged or cut short, and they give an error.
  // The others are sealed correctly but their content is not usable, and they give false. Several
  // of these put a bad field next to valid words, which shows that no store is touched until the
  // whole document has been decoded. The last one holds a plain text of the full size limit, so
  // the sealed file is larger than that.
  const refusal cases[] = {
      {"plain.qiro", valid, "the selected backup is not an encrypted QIRO backup"},
      {"other-device.qiro", sealedBackup(valid, otherKey), "cipher: message authentication failed"},
      {"other-name.qiro", sealedBackup(valid, deviceKey, "personal-dictionary.json"),
       "cipher: message authentication failed"},
      {"damaged.qiro", damaged, "cipher: message authentication failed"},
      {"magic-only.qiro", "QIROENC1", "invalid encrypted data"},
      {"not-json.qiro", sealedBackup("{\"version\":1,"), std::nullopt},
      {"version-2.qiro", sealedBackup(R"({"version":2,"words":{"EN":{"intruder":9}}})"), std::nullopt},
      {"no-version.qiro", sealedBackup(R"({"words":{"EN":{"intruder":9}}})"), std::nullopt},
      {"null.qiro", sealedBackup("null"), std::nullopt},
      {"array.qiro", sealedBackup("[1]"), std::nullopt},
      {"text-version.qiro", sealedBackup(R"({"version":"1"})"), std::nullopt},
      {"bad-count.qiro", sealedBackup(R"({"version":1,"words":{"EN":{"intruder":"9"}}})"), std::nullopt},
      {"bad-history.qiro", sealedBackup(R"({"version":1,"history":"x","words":{"EN":{"intruder":9}}})"),
       std::nullopt},
      {"bad-url.qiro",
       sealedBackup(R"({"version":1,"urls":{"a.com":{"text":"a.com","count":1.5}},"words":{"EN":{"intruder":9}}})"),
       std::nullopt},
      {"too-large.qiro", sealedBackup(std::string(learnedBackupMaxSize, ' ')), std::nullopt},
  };
  std::vector<std::string> before;
  // Raw bytes are kept on purpose: even rewriting the same content would change them through the
  // new nonce, so equality means that the file was not written at all.
  for (const std::string& file : storeFiles()) before.push_back(readTextFile(file));
  const auto words = stores.words.snapshot();
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const auto imported = importUserDataFromPath(dataOf(stores), writeFile(c.name, c.bytes));
    if (c.error) {
      ASSERT_FALSE(imported.has_value());
      EXPECT_EQ(imported.error().message(), *c.error);
    } else {
      ASSERT_TRUE(imported.has_value()) << imported.error().message();
      EXPECT_FALSE(*imported);
    }
    EXPECT_EQ(stores.words.snapshot(), words);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(readTextFile(storeFiles()[i]), before[i]);
  }
  // A path with no file and a path that is a directory both give false, not an error.
  EXPECT_EQ(importUserDataFromPath(dataOf(stores), dir.path() + "/missing.qiro"), false);
  EXPECT_EQ(importUserDataFromPath(dataOf(stores), dataDir), false);
  // A field name in another case is the same field, as the files of the stores are read.
  EXPECT_EQ(importUserDataFromPath(dataOf(stores), writeFile("case.qiro", sealedBackup(R"({"Version":1,"WORDS":{"EN":{"intruder":2}}})"))),
            true);
  // The index operator adds a zero count when the word is missing, so a lost import shows up here
  // as 0 and not as an exception.
  EXPECT_EQ(stores.words.snapshot()["EN"]["intruder"], 2);
}

TEST_F(learnedBackupTest, WithoutTheKeyNothingIsExportedOrImported) {
  storeSet stores(dataDir, codec);
  // Sealed with the key passed directly, so the file itself is valid and the import below can only
  // be stopped by the codec having no key.
  const std::string path = writeFile("backup.qiro", sealedBackup(R"({"version":1})"));
  codec.clearKey();
  const auto exported = exportUserData(dataOf(stores), exportDir, now);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error().message(), "initialize learned-data encryption first");
  const auto imported = importUserDataFromPath(dataOf(stores), path);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().message(), "initialize learned-data encryption first");
  // The missing key is noticed before any folder is created, so a refused export leaves nothing
  // behind.
  EXPECT_FALSE(fileExists(exportDir));
}

TEST_F(learnedBackupTest, ImportMergesWithFilesNotReadYet) {
  {
    // The inner scope ends these stores before the key is cleared; only their encrypted files
    // remain for the next set.
    storeSet earlier(dataDir, codec, /*now=*/500);
    ASSERT_TRUE(earlier.words.accept("EN", "kept").has_value());
    ASSERT_TRUE(earlier.history.accept("good", "morning", "EN").has_value());
    ASSERT_EQ(earlier.urls.accept("kept.example.org"), true);
  }
  // The stores start while the key is missing, so their encrypted files are not read; the key
  // arrives before the import.
  codec.clearKey();
  storeSet stores(dataDir, codec, /*now=*/500);
  // Nobody reloads the stores after this, so the import has to read their files itself before it
  // merges and saves. Otherwise it would write the backup alone over "kept" and the other earlier
  // entries.
  ASSERT_TRUE(codec.setKey(deviceKey).has_value());
  const std::string path = writeFile("backup.qiro", sealedBackup(R"({"version":1,"words":{"EN":{"imported":3}},)"
                                                                 R"("history":{"bigrams":{"good":{"night":2}}},)"
                                                                 R"("urls":{"n":{"text":"new.example.org","count":2,"lastUsed":900}}})"));
  ASSERT_EQ(importUserDataFromPath(dataOf(stores), path), true);

  // Merged with what the files hold, not with the empty memory of before.
  EXPECT_EQ(stores.words.snapshot(), (nestedCountMap{{"EN", {{"imported", 3}, {"kept", 1}}}}));
  EXPECT_EQ(stores.history.snapshot().bigrams, (nestedCountMap{{"good", {{"morning", 1}, {"night", 2}}}}));
  EXPECT_EQ(stores.urls.snapshot(), (urlHistoryMap{{"kept.example.org", {"kept.example.org", 1, 500}},
                                                   {"new.example.org", {"new.example.org", 2, 900}}}));
  // A new set knows only what is on disk, so this shows that the merged result was saved and not
  // just held in memory.
  storeSet again(dataDir, codec);
  EXPECT_EQ(again.words.snapshot(), stores.words.snapshot());
}

TEST_F(learnedBackupTest, ExportNeverOverwritesAnExistingFile) {
  storeSet stores(dataDir, codec);
  const auto first = exportUserData(dataOf(stores), exportDir, now);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Cuts the five characters of ".qiro", leaving the part to which the numbered suffixes are
  // added.
  const std::string stem = first->substr(0, first->size() - 5);
  const std::string firstBytes = readTextFile(*first);
  // The same second again, with "-2" taken by a link to a file elsewhere.
  const std::string outside = dir.path() + "/outside";
  writeTextFile(outside, "mine");
  ASSERT_EQ(::symlink(outside.c_str(), (stem + "-2.qiro").c_str()), 0);
  const auto second = exportUserData(dataOf(stores), exportDir, now);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The link counts as a taken name although it leads elsewhere: the export moves on to "-3" and
  // does not write through the link, so the outside file still reads "mine".
  EXPECT_EQ(*second, stem + "-3.qiro");
  EXPECT_EQ(readTextFile(*first), firstBytes);
  EXPECT_EQ(readTextFile(outside), "mine");

  // The plain name, "-2" and "-3" are already taken, so filling 4 up to the limit leaves no free
  // name and the next export has to give up.
  for (int n = 4; n <= learnedBackupNameAttempts; ++n) writeTextFile(stem + "-" + std::to_string(n) + ".qiro", "");
  const auto full = exportUserData(dataOf(stores), exportDir, now);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "could not create a unique learned-data backup filename");
  // The last name tried is still the empty file made by the loop, so running out of names did not
  // overwrite it.
  EXPECT_EQ(readTextFile(stem + "-1000.qiro"), "");
}

TEST_F(learnedBackupTest, ExportFlushesItsFolderOnceTheFileIsThere) {
  storeSet stores(dataDir, codec);
  ASSERT_TRUE(makeDirectories(exportDir).has_value());
  // Created after the folder, so that syncs from making the directories are not counted and
  // exactly one is left, that of the export.
  directorySyncSpy spy;
  const auto exported = exportUserData(dataOf(stores), exportDir, now);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(spy.count(exportDir), 1);
}

TEST(learnedBackupFileName, LocalTimeAndAttempt) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and appears as "03". Attempt 1
  // gets no suffix; attempt 1000 gets "-1000".
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 1;
  EXPECT_EQ(learnedBackupFileName(local, 1), "QIRO-Keyboard-backup-2024-03-07_09-05-01.qiro");
  EXPECT_EQ(learnedBackupFileName(local, 1000), "QIRO-Keyboard-backup-2024-03-07_09-05-01-1000.qiro");
  // An empty first argument selects the folder derived from the path in the second; a given
  // directory is taken as it is.
  EXPECT_EQ(learnedBackupDirectory("", "/home/u/Documents/QIRO-Keyboard-backup.qiro"),
            "/home/u/Documents/QIRO-Keyboard");
  EXPECT_EQ(learnedBackupDirectory("/elsewhere", "/home/u/Documents/QIRO-Keyboard-backup.qiro"), "/elsewhere");
}

TEST(selectedLearnedBackupPath, AcceptsLocalQiroFilesOnly) {
  tempDirectory dir{"qiro-backup-path"};
  const std::string d = dir.path();
  writeTextFile(d + "/my backup.qiro", "x");
  writeTextFile(d + "/UPPER.QIRO", "x");
  // The name really contains "%41". Decoding it a second time would turn that into "A" and look
  // for 100A.qiro, which does not exist.
  writeTextFile(d + "/100%41.qiro", "x");
  writeTextFile(d + "/notes.txt", "x");
  writeTextFile(d + "/empty.qiro", "");
  // Two links with an accepted extension: one leads to a .qiro file and resolves to that target,
  // the other leads to a .txt file and is refused, so the target's extension counts too.
  ASSERT_EQ(::symlink((d + "/my backup.qiro").c_str(), (d + "/link.qiro").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/notes.txt").c_str(), (d + "/disguised.qiro").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/folder.qiro").c_str(), 0700), 0);
  // truncate sets the size without writing the data. One file is exactly at the limit and is
  // accepted, the other is one byte above it and is refused.
  for (const auto& [name, size] : {std::pair{"/limit.qiro", learnedBackupMaxSize}, std::pair{"/over.qiro", learnedBackupMaxSize + 1}}) {
    writeTextFile(d + name, "");
    ASSERT_EQ(::truncate((d + name).c_str(), size), 0);
  }

  // Each pair is an input and either the resulting path or "error: " with the message. Surrounding
  // white space is trimmed, and the scheme matches in upper or lower case. The folder "sub" does
  // not exist, so "/./sub/../" only works because the path is simplified as text before the file
  // is looked up.
  const std::pair<std::string, std::string> cases[] = {
      {d + "/my backup.qiro", d + "/my backup.qiro"},
      {"  " + d + "/my%20backup.qiro\n", d + "/my backup.qiro"},
      {"file://" + d + "/my%20backup.qiro", d + "/my backup.qiro"},
      // The path of a URL is decoded once: an escaped escape names a file with a '%' in its name.
      {"FILE://" + d + "/./sub/../100%2541.qiro", d + "/100%41.qiro"},
      {"FILE://" + d + "/./sub/../my%2520backup.qiro", "error: the selected learned-data backup could not be found"},
      // A decoded NUL would have the system open another file than the one whose extension was checked.
      {d + "/notes.txt%00.qiro", "error: select a .qiro learned-data backup"},
      {"file://" + d + "/my%20backup.qiro%00.qiro", "error: select a .qiro learned-data backup"},
      {d + "/UPPER.QIRO", d + "/UPPER.QIRO"},
      {d + "/link.qiro", d + "/my backup.qiro"},
      {d + "/limit.qiro", d + "/limit.qiro"},
      {"", "error: no learned-data backup was selected"},
      {" \t", "error: no learned-data backup was selected"},
      {"https://example.com/backup.qiro", "error: only local learned-data backups can be imported"},
      {"my backup.qiro", "error: select a .qiro learned-data backup"},
      {d + "/notes.txt", "error: select a .qiro learned-data backup"},
      {d + "/folder.qiro/", "error: the selected learned-data backup could not be read"},
      {d + "/missing.qiro", "error: the selected learned-data backup could not be found"},
      {d + "/disguised.qiro", "error: the selected learned-data backup could not be found"},
      {d + "/folder.qiro", "error: the selected learned-data backup could not be read"},
      {d + "/empty.qiro", "error: the selected learned-data backup is empty or larger than 10 MB"},
      {d + "/over.qiro", "error: the selected learned-data backup is empty or larger than 10 MB"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = selectedLearnedBackupPath(text);
    EXPECT_EQ(got.has_value() ? *got : "error: " + got.error().message(), want);
  }
}

TEST(mergeHistory, RaisesCountsAndNeverUnsuppresses) {
  historyData current;
  current.bigrams = {{"a", {{"b", 10}}}};
  current.suppressed = {{"hidden", true}};
  historyData imported;
  imported.bigrams = {{"a", {{"b", 4}, {"c", 5000000}, {"d", 0}, {"e", -1}}}, {"z", {{"y", -3}}}};
  // The key joins the language and the mistyped word with the byte 0x1f. A hex escape takes as
  // many hex digits as follow, so it ends here only because "h" is not one; a word starting with a
  // to f would need the literal split after the escape.
  imported.swipeCorrections = {{"EN\x1fhte", {{"the", 2}}}};
  imported.suppressed = {{"hidden", false}, {"new", true}, {"off", false}};

  const historyData merged = mergeHistory(current, imported);
  // "b" stays at max(10, 4) = 10 and "c" is cut to the cap. "d" and "e" are not positive and are
  // dropped, and "z" disappears because nothing is left under it.
  EXPECT_EQ(merged.bigrams, (nestedCountMap{{"a", {{"b", 10}, {"c", learnedCountCap}}}}));
  EXPECT_TRUE(merged.languageWords.empty());
  EXPECT_EQ(merged.swipeCorrections, imported.swipeCorrections);
  // An imported false neither lifts the suppression of "hidden" nor creates an entry for "off";
  // only true values are carried over.
  EXPECT_EQ(merged.suppressed, (std::map<std::string, bool, std::less<>>{{"hidden", true}, {"new", true}}));
}

TEST(mergeURLHistory, KeepsTheLargerCountAndTheLaterUse) {
  const urlHistoryMap current = {{"a.com", {"a.com", 5, 200}}, {"b.com", {"b.com", 1, 900}}};
  const urlHistoryMap imported = {
      {"A.com", {"A.COM", 2, 300}},       // fewer uses, later
      {"b", {"https://b.com/x", 4, 100}},  // more uses, earlier
      {"c", {"C.com:8080", 1, 50}},
      {"d", {"nohost", 3, 50}},
      {"e", {"e.com", 0, 50}},
  };
  // Count and last use are merged separately, so they may come from different sides: a.com keeps
  // its own 5 uses and takes the imported time 300. A port stays part of the key, while "nohost"
  // and the entry with count 0 are dropped.
  EXPECT_EQ(mergeURLHistory(current, imported), (urlHistoryMap{{"a.com", {"a.com", 5, 300}},
                                                               {"b.com", {"b.com", 4, 900}},
                                                               {"c.com:8080", {"c.com:8080", 1, 50}}}));
}

TEST_F(learnedBackupTest, ClearingStopsAtTheFirstFailure) {
  storeSet stores(dataDir, codec);
  ASSERT_TRUE(stores.words.accept("EN", "word").has_value());
  // The URL history's file cannot be removed: a directory with something in it stands there.
  writeTextFile(storeFiles()[2] + "/inside", "x");
  bool conversionCleared = false;
  const auto cleared = clearLearnedData(dataOf(stores), [&]() -> result<void> {
    conversionCleared = true;
    return {};
  });
  ASSERT_FALSE(cleared.has_value());
  EXPECT_THAT(cleared.error().message(), ::testing::StartsWith("remove " + storeFiles()[2]));
  EXPECT_FALSE(conversionCleared);
  // The dictionary was removed before the URL history failed and is not put back, so a failed
  // clearing can leave the data partly deleted.
  EXPECT_FALSE(fileExists(storeFiles()[0]));

  std::filesystem::remove_all(storeFiles()[2]);
  // With the obstacle gone, the second run gets past the stores, although the dictionary's file is
  // already missing, and reaches the callback, whose error is returned unchanged.
  const auto failed = clearLearnedData(dataOf(stores), [] { return result<void>(fail("conversion busy")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "conversion busy");
}

}  // namespace
}  // namespace qiro
