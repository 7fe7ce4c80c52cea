/*
 * Runs the profile code against real temporary directories and a real codec. The first tests cover
 * the name rule and the life of runtime directories and stand alone; the rest share a fixture with
 * a source directory to save from, a target to restore into and a codec holding a key. Plaintexts
 * and error messages are compared literally, so a change to the stored format or to a message
 * fails here.
 */
#include "helper/composition/conversion_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "helper/base/base64.h"
#include "helper/base/files.h"
#include "tests/support/service_harness.h"
#include "tests/support/result_text.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

using testing::errorText;

// Uses lstat, so a link would show its own mode. The mask drops the file type bits, which lets the
// result be compared with plain values such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every regular file below root, by relative path.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  // Directories are not recorded, so an empty one goes unnoticed. The map makes comparisons
  // independent of the order in which the iterator visits files.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), root).string()] = readTextFile(entry.path().string());
    }
  }
  return files;
}

TEST(conversionProfile, ProfileFileRule) {
  // Several cases sit next to a refused one to catch loose matching: LOCKED beside LOCK, a..b
  // beside a/../b, and x/build/ beside a leading build/. The case with a NUL gives its length, 3;
  // without it the string would end at the NUL and become a, which the rule accepts.
  const std::pair<std::string, bool> cases[] = {
      {"luna_pinyin.userdb/000003.log", true},
      {"user.db", true},
      {"build", true},
      {"x/build/table.bin", true},
      {"a..b", true},
      {"LOCKED", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/", false},
      {"./a", false},
      {"build/luna_pinyin.table.bin", false},
      {"default.custom.yaml", false},
      {"sub/installation.yaml", false},
      {"db.lock", false},
      {"LOCK", false},
      {"luna_pinyin.userdb/LOCK", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, keep] : cases) EXPECT_EQ(conversionProfileFile(path), keep) << path;
}

TEST(conversionProfile, RuntimeDirectoryIsPrivate) {
  tempDirectory root{"qiro-shm"};
  auto made = conversionRuntimeDirectory(root.path());
  ASSERT_TRUE(made.has_value()) << errorText(made);
  const std::string path = made->path;
  EXPECT_EQ(dirName(path), root.path());
  EXPECT_TRUE(baseName(path).starts_with("qiro-conversion-"));
  // Six is the number of X's mkdtemp fills in.
  EXPECT_EQ(baseName(path).size(), std::string("qiro-conversion-").size() + 6);
  EXPECT_EQ(modeOf(path), 0700u);
  // The first directory is still locked here. The second call does not wait for it, because each
  // call locks a directory of its own.
  auto other = conversionRuntimeDirectory(root.path());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->path, path);

  EXPECT_EQ(errorText(conversionRuntimeDirectory(root.path() + "/missing")),
            "private conversion memory storage is unavailable");
  // A missing root fails in stat and this one fails the directory check; both give the same
  // message.
  writeTextFile(root.path() + "/file", "");
  EXPECT_EQ(errorText(conversionRuntimeDirectory(root.path() + "/file")),
            "private conversion memory storage is unavailable");
}

// One process can play both the session and the clean-up because a flock belongs to the open file
// description: the clean-up opens the directory anew, so its attempt conflicts with the lock held
// here.
TEST(conversionProfile, StaleRuntimeDirectoriesAreRemovedAndHeldOnesKept) {
  tempDirectory root{"qiro-shm"};
  tempDirectory outside{"qiro-outside"};
  // A session that is running: its directory is held.
  auto held = conversionRuntimeDirectory(root.path());
  ASSERT_TRUE(held.has_value());
  writeTextFile(held->path + "/luna_pinyin.userdb.txt", "live");
  // A session whose process was killed: its lock went with it.
  auto stale = conversionRuntimeDirectory(root.path());
  ASSERT_TRUE(stale.has_value());
  // A file one level down, so removing the directory has to be recursive.
  writeTextFile(stale->path + "/build/luna_pinyin.userdb.txt", "learned words");
  stale->lock.close();
  // Not ours to remove: another name, a link to a directory elsewhere, a file.
  writeTextFile(outside.path() + "/keep", "");
  ASSERT_EQ(::mkdir((root.path() + "/qiro-other").c_str(), 0700), 0);
  // The link has a matching name, so only the file type keeps it from being removed. The file in
  // outside shows that it was not followed either.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root.path() + "/qiro-conversion-link").c_str()), 0);
  writeTextFile(root.path() + "/qiro-conversion-file", "");
  // Giving a directory to another user needs root, so that case runs only then. The id 4242 merely
  // has to differ from root's 0.
  const bool asRoot = ::geteuid() == 0;
  const std::string foreign = root.path() + "/qiro-conversion-foreign";
  if (asRoot) {
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  }

  removeStaleConversionDirectories(root.path());

  EXPECT_FALSE(std::filesystem::exists(stale->path));
  EXPECT_EQ(readTextFile(held->path + "/luna_pinyin.userdb.txt"), "live");
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/qiro-other"));
  EXPECT_TRUE(std::filesystem::is_symlink(root.path() + "/qiro-conversion-link"));
  EXPECT_TRUE(std::filesystem::exists(outside.path() + "/keep"));
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/qiro-conversion-file"));
  if (asRoot) {
    EXPECT_TRUE(std::filesystem::exists(foreign)) << "another user's";
  }

  // Released, the once-held directory is stale too; a missing root is nothing to clean.
  held->lock.close();
  removeStaleConversionDirectories(root.path());
  EXPECT_FALSE(std::filesystem::exists(held->path));
  removeStaleConversionDirectories(root.path() + "/missing");
}

class conversionProfileStore : public ::testing::Test {
 protected:
  tempDirectory dir{"qiro-profile"};
  // Members are initialized in the order they are declared, so dir must stay above the paths built
  // from it. SetUp makes source and target, and nothing exists at the profile path until a test
  // writes it.
  std::string profile = dir.path() + "/data/composition/rime-history.enc";
  std::string source = dir.path() + "/source";
  std::string target = dir.path() + "/target";
  secureFileCodec codec;

  void SetUp() override {
    ASSERT_TRUE(codec.setKey(std::string(32, 'k')).has_value());
    ASSERT_TRUE(makeDirectories(source, 0700).has_value());
    ASSERT_TRUE(makeDirectories(target, 0700).has_value());
  }

  void file(const std::string& relative, const std::string& content) { writeTextFile(source + "/" + relative, content); }

  // Decrypts the saved profile, so tests can compare the exact JSON. It uses EXPECT because ASSERT
  // needs a function returning void; after a failure the test goes on with an empty string.
  std::string plaintext() {
    auto plain = codec.readFile(profile);
    EXPECT_TRUE(plain.has_value()) << errorText(plain);
    return plain ? std::string(plain->view()) : std::string();
  }

  // Goes around saveConversionProfile, so restoring can be given texts that saving would not
  // produce.
  void writePlaintext(const std::string& text) { ASSERT_TRUE(codec.writeFile(profile, text).has_value()); }
};

TEST_F(conversionProfileStore, SaveKeepsLearnedFilesAndRestoreBringsThemBack) {
  // The explicit length, 8, keeps the leading NUL. The space ends the \xff escape, which would
  // otherwise take in the d and the a as hexadecimal digits.
  const std::string binary("\0\x01\xff data", 8);
  // Of these nine files five are learning. LOCK, the .yaml file, the file below the top build
  // directory and the .lock file must not appear in the profile.
  file("luna_pinyin.userdb/000003.log", "learned");
  file("luna_pinyin.userdb/LOCK", "");
  file("luna_pinyin.custom.yaml", "patch:\n");
  file("build/luna_pinyin.table.bin", "compiled");
  file("deep/a/b/c.bin", binary);
  file("deep/x/build/kept", "kept");
  file("a-b", "dash");
  file("user.lock", "");
  file("empty", "");

  ASSERT_TRUE(saveConversionProfile(codec, profile, source).has_value());
  EXPECT_TRUE(secureFileCodec::encryptedPath(profile));
  EXPECT_EQ(plaintext(), "{\"a-b\":\"ZGFzaA==\",\"deep/a/b/c.bin\":\"" + base64Encode(binary) +
                             "\",\"deep/x/build/kept\":\"a2VwdA==\",\"empty\":\"\","
                             "\"luna_pinyin.userdb/000003.log\":\"bGVhcm5lZA==\"}");

  ASSERT_TRUE(restoreConversionProfile(codec, profile, target).has_value());
  const std::map<std::string, std::string> expected{
      {"a-b", "dash"},
      {"deep/a/b/c.bin", binary},
      {"deep/x/build/kept", "kept"},
      {"empty", ""},
      {"luna_pinyin.userdb/000003.log", "learned"},
  };
  // Compares the whole tree, so an extra file would fail as well as a missing one.
  EXPECT_EQ(filesBelow(target), expected);
  EXPECT_EQ(modeOf(target + "/deep/a/b/c.bin"), 0600u);
  EXPECT_EQ(modeOf(target + "/deep/a/b"), 0700u);
}

TEST_F(conversionProfileStore, RestoreOfAMissingProfileRestoresNothing) {
  ASSERT_TRUE(restoreConversionProfile(codec, profile, target).has_value());
  EXPECT_TRUE(filesBelow(target).empty());
}

TEST_F(conversionProfileStore, RestoreRefusesEntriesOutsideTheRule) {
  // Each profile pairs a valid entry with a refused one, and one refused entry must fail the whole
  // restore.
  for (const std::string key : {"../escape", "/abs", "a//b", "build/table.bin", "x.custom.yaml", "db/LOCK", "a/./b"}) {
    writePlaintext("{\"ok\":\"b2s=\",\"" + key + "\":\"eA==\"}");
    EXPECT_EQ(errorText(restoreConversionProfile(codec, profile, target)), "invalid conversion history") << key;
  }
  // Joined to target, ../escape would land here, beside target.
  EXPECT_FALSE(fileExists(dir.path() + "/escape"));
  EXPECT_FALSE(fileExists("/abs"));

  // Not a map of Base64 strings: the decoding error itself.
  const std::pair<std::string, std::string> malformed[] = {
      {"[]", "json: cannot unmarshal array into Go value of type map[string][]uint8"},
      {R"({"a":1})", "json: cannot unmarshal number into Go value of type []uint8"},
      {R"({"a":"eA"})", "illegal base64 data at input byte 0"},
      {R"({"a":)", "unexpected end of JSON input"},
  };
  // The texts fail at different stages, in order: the type of the root, the type of a member, the
  // Base64 decoding (padding is missing) and the parsing.
  for (const auto& [text, message] : malformed) {
    writePlaintext(text);
    EXPECT_EQ(errorText(restoreConversionProfile(codec, profile, target)), message) << text;
  }
  // The x.custom.yaml round had already written ok, which sorts before it, so target is emptied
  // before its exact contents are compared.
  std::filesystem::remove_all(target);
  ASSERT_TRUE(makeDirectories(target, 0700).has_value());
  // Null restores an empty file. Of the two values for b, x and then yy, the last one counts.
  writePlaintext(R"({"a":null,"b":"eA==","b":"eXk="})");
  ASSERT_TRUE(restoreConversionProfile(codec, profile, target).has_value());
  EXPECT_EQ(filesBelow(target), (std::map<std::string, std::string>{{"a", ""}, {"b", "yy"}}));
}

TEST_F(conversionProfileStore, ThirtyTwoMebibytesAreSavedAndOneMoreByteIsRefused) {
  // Two halves in different directories fill the budget exactly, which shows that it is shared
  // across the walk.
  const size_t half = maxConversionProfileBytes / 2;
  file("a", std::string(half, 'a'));
  file("sub/b", std::string(half, 'b'));
  ASSERT_TRUE(saveConversionProfile(codec, profile, source).has_value());
  ASSERT_TRUE(restoreConversionProfile(codec, profile, target).has_value());
  EXPECT_EQ(std::filesystem::file_size(target + "/a") + std::filesystem::file_size(target + "/sub/b"),
            maxConversionProfileBytes);

  const std::string before = readTextFile(profile);
  // The walk takes a, c and then sub/b. After a and c 16777215 bytes are left, one fewer than
  // sub/b needs, so the save fails there.
  file("c", "c");
  EXPECT_EQ(errorText(saveConversionProfile(codec, profile, source)), "conversion history is too large");
  EXPECT_EQ(readTextFile(profile), before);

  std::filesystem::remove(source + "/c");
  // A single file over the limit, refused by its listed size before it is opened.
  file("a", std::string(maxConversionProfileBytes + 1, 'a'));
  EXPECT_EQ(errorText(saveConversionProfile(codec, profile, source)), "conversion history is too large");
  EXPECT_EQ(readTextFile(profile), before);
}

TEST_F(conversionProfileStore, LinksAndSpecialFilesWithProfileNamesAreRefused) {
  file("real", "x");
  // These two links are passed over without a look at their type: one by its name, the other
  // because the walk does not enter build.
  ASSERT_EQ(::symlink((source + "/real").c_str(), (source + "/ignored.yaml").c_str()), 0);
  ASSERT_TRUE(makeDirectories(source + "/build").has_value());
  ASSERT_EQ(::symlink("/etc/hostname", (source + "/build/link").c_str()), 0);
  ASSERT_TRUE(saveConversionProfile(codec, profile, source).has_value()) << "links with configuration names or below build";
  const std::string before = readTextFile(profile);

  // Refused although it points to a regular file inside the same directory.
  ASSERT_EQ(::symlink((source + "/real").c_str(), (source + "/learned.bin").c_str()), 0);
  EXPECT_EQ(errorText(saveConversionProfile(codec, profile, source)), "invalid conversion profile entry");
  EXPECT_EQ(readTextFile(profile), before);

  // With the link gone, only the pipe can cause the next refusal.
  ASSERT_EQ(::unlink((source + "/learned.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(errorText(saveConversionProfile(codec, profile, source)), "invalid conversion profile entry");
  EXPECT_EQ(readTextFile(profile), before);
}

TEST_F(conversionProfileStore, ALockedCodecTouchesNothing) {
  // A profile written under the key, and a private directory holding learned files.
  file("learned", "x");
  ASSERT_TRUE(saveConversionProfile(codec, profile, source).has_value());
  const std::string before = readTextFile(profile);

  // A codec that was never given a key counts as locked.
  secureFileCodec locked;
  EXPECT_EQ(errorText(restoreConversionProfile(locked, profile, target)), "conversion learning storage is locked");
  EXPECT_TRUE(filesBelow(target).empty());
  // Changes the source, so a save that went through would also change the profile compared below.
  file("more", "y");
  EXPECT_EQ(errorText(saveConversionProfile(locked, profile, source)), "conversion learning storage is locked");
  EXPECT_EQ(readTextFile(profile), before);
  const std::string other = dir.path() + "/data/composition/mozc-history.enc";
  // Nothing exists at this path yet, so the check shows that a refused save does not create a file
  // either.
  EXPECT_EQ(errorText(saveConversionProfile(locked, other, source)), "conversion learning storage is locked");
  EXPECT_FALSE(fileExists(other));
}

}  // namespace
}  // namespace qiro
