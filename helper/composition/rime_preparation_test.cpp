/*
 * Checks the Rime profile patches as exact text, then the cache of compiled dictionaries, with a
 * small shell script playing the worker. The cache tests share a fixture whose temporary directory
 * holds the worker, the dictionary, the data directory and a log to which the script appends one
 * line per run. Comparing the length of that log before and after a call tells a cache hit from a
 * compilation. Marker files, their times and the directories left on disk then show which entries
 * count as complete and which were pruned.
 */
#include "helper/composition/rime_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "tests/support/service_harness.h"
#include "tests/support/result_text.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

using testing::errorText;

// A failed stat is recorded without stopping the test, and the caller then gets a zeroed struct,
// so a mode comparison that follows fails as well.
struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The patch for simplified output with learning and correction on. The tests below append to it,
// so rules and filters must come after these lines, in this exact layout.
const std::string header =
    "patch:\n"
    "  translator/enable_user_dict: true\n"
    "  translator/enable_correction: true\n"
    "  switches/+:\n"
    "    - name: qiro_zh_simp\n"
    "      reset: 1\n"
    "      states: [ 漢字, 汉字 ]\n"
    "  simplifier/option_name: qiro_zh_simp\n";

// An item may stand for several rules: Z_ZH gives one in each direction, K_G a single one. The
// rules follow the order of the items, not a fixed order.
TEST(rimeProfile, FuzzyRulesFollowTheItemsInTheOrderGiven) {
  compositionOptions options;
  options.fuzzyPinyin = "Z_ZH,K_G";
  EXPECT_EQ(rimeSchemaPatch("luna_pinyin_simp", true, true, options),
            header +
                "  speller/algebra/+:\n"
                "    - derive/^z/zh/\n"
                "    - derive/^zh/z/\n"
                "    - derive/^k/g/\n");
  // The empty item between the two commas adds no rule and is no error.
  options.fuzzyPinyin = "K_G,,Z_ZH";
  EXPECT_EQ(rimeSchemaPatch("luna_pinyin", true, true, options),
            header +
                "  speller/algebra/+:\n"
                "    - derive/^k/g/\n"
                "    - derive/^z/zh/\n"
                "    - derive/^zh/z/\n");
  EXPECT_EQ(rimeDefaultPatch("luna_pinyin"), "patch:\n  schema_list:\n    - schema: luna_pinyin\n");
}

// The fuzzy items are set but must leave no trace for these schemas. Stroke gets a simplifier
// filter instead, since the switch in the header needs a filter to act on.
TEST(rimeProfile, DoublePinyinAndStrokeGetNoAlgebra) {
  compositionOptions options;
  options.fuzzyPinyin = "Z_ZH,AN_ANG";
  EXPECT_EQ(rimeSchemaPatch("double_pinyin_flypy", true, true, options), header);
  EXPECT_EQ(rimeSchemaPatch("stroke", true, true, options), header + "  engine/filters/+:\n    - simplifier\n");
  options.fuzzyPinyin = "";
  EXPECT_EQ(rimeSchemaPatch("luna_pinyin_simp", true, true, options), header);
}

// Each of the three flags shows up in one line: learn in enable_user_dict, correction in
// enable_correction, and simplified as the switch's reset value, 0 here. The switch stays in the
// patch for traditional output too.
TEST(rimeProfile, LearningCorrectionAndScriptLines) {
  compositionOptions options;
  options.correction = false;
  const std::string text = rimeSchemaPatch("luna_pinyin", false, false, options);
  EXPECT_EQ(text,
            "patch:\n"
            "  translator/enable_user_dict: false\n"
            "  translator/enable_correction: false\n"
            "  switches/+:\n"
            "    - name: qiro_zh_simp\n"
            "      reset: 0\n"
            "      states: [ 漢字, 汉字 ]\n"
            "  simplifier/option_name: qiro_zh_simp\n");
}

TEST(rimeProfile, FilesAreWrittenPrivatelyAndOnlyWhenTheirTextChanges) {
  tempDirectory dir{"qiro-rime-profile"};
  // The test does not create this directory, so the first call has to.
  const std::string target = dir.path() + "/private";
  compositionOptions options;
  ASSERT_TRUE(prepareRimeProfileOptions(target, "luna_pinyin_simp", true, true, options).has_value());
  const std::string schemaFile = target + "/luna_pinyin_simp.custom.yaml";
  const std::string defaultFile = target + "/default.custom.yaml";
  EXPECT_EQ(readTextFile(schemaFile), header);
  EXPECT_EQ(readTextFile(defaultFile), rimeDefaultPatch("luna_pinyin_simp"));
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // also carries.
  EXPECT_EQ(statOf(schemaFile).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(defaultFile).st_mode & 07777, 0600u);

  // The atomic writer replaces a file by a new one, so an unchanged inode means no write.
  const ino_t schemaInode = statOf(schemaFile).st_ino;
  const ino_t defaultInode = statOf(defaultFile).st_ino;
  ASSERT_TRUE(prepareRimeProfileOptions(target, "luna_pinyin_simp", true, true, options).has_value());
  EXPECT_EQ(statOf(schemaFile).st_ino, schemaInode);
  EXPECT_EQ(statOf(defaultFile).st_ino, defaultInode);

  // Script choice is part of the schema patch but not of the default patch, so just one of the two
  // files may be replaced.
  ASSERT_TRUE(prepareRimeProfileOptions(target, "luna_pinyin_simp", false, true, options).has_value());
  EXPECT_NE(statOf(schemaFile).st_ino, schemaInode);
  EXPECT_EQ(statOf(defaultFile).st_ino, defaultInode);
  EXPECT_NE(readTextFile(schemaFile).find("      reset: 0\n"), std::string::npos);

  // Joined to the target, this name would land one level up, which is where the next check looks
  // for a stray file.
  EXPECT_FALSE(prepareRimeProfileOptions(target, "../escape", true, true, options).has_value());
  EXPECT_FALSE(fileExists(dir.path() + "/escape.custom.yaml"));
}

// A stand-in for the worker's "prepare" mode that records every run and compiles a schema file.
class rimeCache : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialised from it; members are initialised in
  // declaration order.
  tempDirectory dir{"qiro-rime-cache"};
  std::string workerDir = dir.path() + "/libexec";
  std::string dictionary = dir.path() + "/content/composition/chinese";
  std::string data = dir.path() + "/data";
  std::string runs = dir.path() + "/runs";

  // The default worker exits with 3 unless both profile files are already in the cache directory,
  // so a successful build also proves that they were written before the compilation started.
  void SetUp() override {
    ASSERT_TRUE(makeDirectories(dictionary).has_value());
    worker("test -f \"$2/$3.custom.yaml\" && test -f \"$2/default.custom.yaml\" || exit 3\n"
           "mkdir -p \"$2/build\" && printf 'compiled' > \"$2/build/$3.schema.yaml\"\n");
  }

  // The log line is written before the body runs, so runs that fail or get killed are counted too.
  // A later call replaces the script for the preparations that follow.
  void worker(const std::string& body) {
    writeExecutable(workerDir + "/qiro-keyboard-rime",
                    "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" >> '" + runs + "'\n" + body);
  }

  // No log yet means that no worker has run.
  size_t runCount() const {
    if (!fileExists(runs)) return 0;
    const std::string text = readTextFile(runs);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // No lease is passed, so the returned entry may be pruned by a later preparation.
  result<std::string> prepare(const compositionOptions& options, const std::string& schema = "luna_pinyin_simp",
                              const context* cancel = nullptr) {
    return prepareRimeCache(workerDir, dictionary, data, schema, true, true, options, cancel);
  }
};

TEST_F(rimeCache, CompilesOnceAndKeysTheEntryByEverySetting) {
  compositionOptions options;
  auto build = prepare(options);
  ASSERT_TRUE(build.has_value()) << errorText(build);
  EXPECT_EQ(runCount(), 1u);

  const struct stat dictionaryStat = statOf(dictionary);
  // The key is rebuilt by hand to pin its format. The time is in whole nanoseconds: 2 s and 5 ns
  // would give 2000000005.
  const std::string key = "v2:" + dictionary + ":" +
                          std::to_string(int64_t{dictionaryStat.st_mtim.tv_sec} * 1000000000 +
                                         dictionaryStat.st_mtim.tv_nsec) +
                          ":true:luna_pinyin_simp:true:" + compositionOptionsJSON(options);
  // Twelve bytes of the digest make the 24 hex digits of the entry's name.
  const std::string entry = data + "/composition/dictionary-cache/" + hexEncode(sha256(key).substr(0, 12));
  EXPECT_EQ(*build, entry + "/build");
  EXPECT_EQ(readTextFile(runs), dictionary + "|" + entry + "|luna_pinyin_simp|prepare\n");
  EXPECT_EQ(readTextFile(entry + "/.ready"), "1\n");
  EXPECT_EQ(statOf(entry + "/.ready").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(entry).st_mode & 07777, 0700u);
  EXPECT_EQ(readTextFile(entry + "/luna_pinyin_simp.custom.yaml"), header);

  // The same settings find the complete entry.
  EXPECT_EQ(prepare(options).value_or("failed"), *build);
  EXPECT_EQ(runCount(), 1u);

  // The options only the Japanese worker reads change nothing in the build: the same entry serves.
  compositionOptions japanese = options;
  japanese.halfWidthSpace = true;
  japanese.flickOnly = true;
  EXPECT_EQ(prepare(japanese).value_or("failed"), *build);
  EXPECT_EQ(runCount(), 1u);
  // Any other option is part of the key.
  compositionOptions noCorrection = options;
  noCorrection.correction = false;
  auto other = prepare(noCorrection);
  ASSERT_TRUE(other.has_value()) << errorText(other);
  EXPECT_NE(*other, *build);
  EXPECT_EQ(runCount(), 2u);

  // So is the dictionary's version.
  const timespec times[2] = {{0, UTIME_OMIT}, {dictionaryStat.st_mtim.tv_sec - 10, 5}};
  // The time is moved back ten seconds, not forward: the key holds the exact time, so any change
  // selects another entry, whichever is newer.
  ASSERT_EQ(::utimensat(AT_FDCWD, dictionary.c_str(), times, 0), 0);
  auto newer = prepare(options);
  ASSERT_TRUE(newer.has_value()) << errorText(newer);
  EXPECT_NE(*newer, *build);
  EXPECT_EQ(runCount(), 3u);
}

TEST_F(rimeCache, AnIncompleteEntryIsCompiledAgain) {
  compositionOptions options;
  auto build = prepare(options, "stroke");
  ASSERT_TRUE(build.has_value()) << errorText(build);
  // The marker is still there, but an empty compiled schema makes the entry incomplete, so the
  // marker alone is not enough.
  writeTextFile(*build + "/stroke.schema.yaml", "");
  EXPECT_EQ(prepare(options, "stroke").value_or("failed"), *build);
  EXPECT_EQ(runCount(), 2u);
  EXPECT_EQ(readTextFile(*build + "/stroke.schema.yaml"), "compiled");

  // The reverse case: the compiled schema is intact, but without the marker the entry does not
  // count as finished.
  ASSERT_EQ(::unlink((dirName(*build) + "/.ready").c_str()), 0);
  EXPECT_EQ(prepare(options, "stroke").value_or("failed"), *build);
  EXPECT_EQ(runCount(), 3u);
}

TEST_F(rimeCache, FailuresLeaveNoMarker) {
  struct failureCase {
    std::string name, body, message;
  };
  // In the last two cases the worker exits with 0, so success has to be judged by a non-empty
  // compiled schema as well as by the exit status.
  const failureCase cases[] = {
      {"exit status", "exit 1\n", "Chinese dictionary preparation failed"},
      {"no schema", "mkdir -p \"$2/build\"\n", "Chinese dictionary preparation failed"},
      {"empty schema", "mkdir -p \"$2/build\" && : > \"$2/build/$3.schema.yaml\"\n",
       "Chinese dictionary preparation failed"},
  };
  compositionOptions options;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker(c.body);
    auto build = prepare(options);
    EXPECT_EQ(errorText(build), c.message);
    const std::string cacheRoot = data + "/composition/dictionary-cache";
    // Without the directory the iterator below would throw, and there would be nothing to check
    // for markers.
    ASSERT_TRUE(fileExists(cacheRoot));
    for (const auto& entry : std::filesystem::directory_iterator(cacheRoot)) {
      EXPECT_FALSE(fileExists(entry.path().string() + "/.ready"));
    }
  }

  EXPECT_EQ(errorText(prepareRimeCache(dir.path() + "/missing", dictionary, data, "luna_pinyin", false, true, options,
                                       nullptr)),
            "Chinese dictionary preparation failed");
  EXPECT_EQ(errorText(prepareRimeCache(workerDir, dir.path() + "/no-dictionary", data, "luna_pinyin", false, true,
                                       options, nullptr)),
            "Chinese input data is unavailable");
  // A regular file in place of the data directory makes it impossible to create the cache below
  // it.
  writeTextFile(dir.path() + "/file", "x");
  EXPECT_EQ(errorText(prepareRimeCache(workerDir, dictionary, dir.path() + "/file", "luna_pinyin", false, true, options,
                                       nullptr)),
            "cannot prepare Chinese dictionaries");
}

TEST_F(rimeCache, CancellingEndsASlowCompilation) {
  const std::string started = dir.path() + "/started";
  // The touched file tells the canceller that the worker is running. With exec, sleep takes over
  // the shell's process, so killing the worker leaves no sleeping child behind.
  worker("touch '" + started + "'\nexec sleep 600\n");
  const context cancel = context::background().withCancel();
  // Lets the canceller stop waiting if the preparation returns before the worker has started;
  // otherwise the join below would hang.
  std::atomic<bool> returned = false;
  std::thread canceller([&] {
    while (!fileExists(started) && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  auto build = prepare(compositionOptions{}, "luna_pinyin", &cancel);
  returned = true;
  canceller.join();
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error().message(), "Chinese dictionary preparation failed");
  // The message is the same as for any failed compilation, so the error kind is what tells a
  // cancellation apart.
  EXPECT_TRUE(build.error().is(errorKind::cancelled));

  // A signal that has already fired runs nothing.
  const size_t before = runCount();
  EXPECT_EQ(errorText(prepare(compositionOptions{}, "luna_pinyin", &cancel)), "Chinese dictionary preparation failed");
  EXPECT_EQ(runCount(), before);
}


// Options that differ in one fuzzy-Pinyin item: a distinct cache entry each.
compositionOptions fuzzyOptions(const char* item) {
  compositionOptions options;
  options.fuzzyPinyin = item;
  return options;
}

// Backdates the entry's last use, which pruning reads from its marker; the marker lies beside the
// build directory, not in it.
void setMarkerTime(const std::string& build, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dirName(build) + "/.ready").c_str(), times, 0), 0);
}

TEST_F(rimeCache, InstallBuildsReplaceTheEntriesOfEarlierDataButNotOneInUse) {
  rimeCacheLease lease;
  // Both entries made here use fuzzy items, so neither matches a standard build, which has the
  // default options. They differ in that this one is held by a lease.
  auto inUse = prepareRimeCache(workerDir, dictionary, data, "luna_pinyin_simp", true, true, fuzzyOptions("Z_ZH"),
                                nullptr, &lease);
  ASSERT_TRUE(inUse.has_value()) << errorText(inUse);
  auto unused = prepare(fuzzyOptions("K_G"));
  ASSERT_TRUE(unused.has_value()) << errorText(unused);
  const std::string root = data + "/composition/dictionary-cache";
  // The name has the form of an entry id, 24 hex digits, but there is no marker, so it counts as
  // unfinished.
  const std::string unfinished = root + "/0123456789abcdef01234567";
  ASSERT_TRUE(makeDirectories(unfinished + "/build").has_value());
  ASSERT_TRUE(makeDirectories(root + "/notes").has_value());  // not an entry: left alone

  ASSERT_TRUE(prepareStandardRimeCaches(workerDir, dictionary, data, true, nullptr));
  // Two runs for the entries above and four for the standard builds.
  EXPECT_EQ(runCount(), 6u);
  EXPECT_TRUE(fileExists(*inUse));
  EXPECT_FALSE(fileExists(dirName(*unused)));
  EXPECT_FALSE(fileExists(unfinished));
  EXPECT_TRUE(fileExists(root + "/notes"));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root)) entries += e.path().filename() != "notes";
  // The four standard builds and the leased entry.
  EXPECT_EQ(entries, 5u);

  // Released, the entry goes with the next install; the standard builds are found, not compiled.
  lease.release();
  // Nothing is compiled this time, yet the other entries must still be removed.
  ASSERT_TRUE(prepareStandardRimeCaches(workerDir, dictionary, data, true, nullptr));
  EXPECT_EQ(runCount(), 6u);
  EXPECT_FALSE(fileExists(*inUse));
}

TEST_F(rimeCache, ACompilationKeepsTheMostRecentlyUsedEntries) {
  // One item more than the cache keeps: the first eight fill it without pruning, and the ninth
  // forces one entry out.
  const char* items[] = {"Z_ZH", "C_CH", "S_SH", "L_N", "F_H", "R_L", "K_G", "AN_ANG", "EN_ENG"};
  std::vector<std::string> builds;
  for (size_t i = 0; i < rimeCacheKeptEntries; ++i) {
    auto build = prepare(fuzzyOptions(items[i]));
    ASSERT_TRUE(build.has_value()) << errorText(build);
    builds.push_back(*build);
    // Times this far in the past make any real use count as more recent.
    setMarkerTime(*build, 1000000 + static_cast<time_t>(i));  // the first one is the oldest
  }
  // Using the oldest makes the second the least recently used.
  EXPECT_EQ(prepare(fuzzyOptions(items[0])).value_or("failed"), builds[0]);
  // The ninth entry exceeds the limit of eight. Entry 0 has just been refreshed, so entry 1, with
  // time 1000001, is now the oldest and has to go.
  auto newest = prepare(fuzzyOptions(items[rimeCacheKeptEntries]));
  ASSERT_TRUE(newest.has_value()) << errorText(newest);
  // Nine compilations, so using entry 0 again was a cache hit.
  EXPECT_EQ(runCount(), rimeCacheKeptEntries + 1);
  EXPECT_TRUE(fileExists(*newest));
  EXPECT_TRUE(fileExists(builds[0]));
  EXPECT_FALSE(fileExists(dirName(builds[1])));
  for (size_t i = 2; i < builds.size(); ++i) EXPECT_TRUE(fileExists(builds[i])) << i;
}

}  // namespace
}  // namespace qiro
