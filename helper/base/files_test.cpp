/*
 * Exercises the file helpers on a real file system, and the path and errno text functions against
 * tables of expected strings. Each FilesTest case works below its own fresh root, which TearDown
 * deletes with removeAll, so that function is exercised by the whole fixture. Error messages are
 * compared as full strings, which makes their wording, and the path they name, part of what
 * callers may rely on. The cases that redirect the log or lower the descriptor limit change state
 * of the whole process, so the order in which they restore it matters.
 */
#include "helper/base/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/base/log.h"
#include "tests/support/directory_sync_spy.h"

namespace qiro {
namespace {

// A fresh temporary directory, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, with root empty. That is
  // harmless because removeAll("") succeeds without doing anything.
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qiro-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { ASSERT_TRUE(removeAll(root).has_value()); }

  // Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the
  // file type bits: a regular file's 0100600 becomes 0600.
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and
  // the calling test carries on. The 0644 applies only when the file is created, and the umask can
  // narrow it.
  static void put(const std::string& path, std::string_view data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }

  std::string root;
};

TEST_F(FilesTest, ReadFileErrorsUseGoTexts) {
  auto missing = readFile(root + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + root + "/missing: no such file or directory");
  EXPECT_TRUE(missing.error().is(errorKind::notExist));

  // Opening a directory read-only succeeds and only the read fails, with EISDIR, so the message
  // starts with "read" and not "open".
  auto dir = readFile(root);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + root + ": is a directory");
  EXPECT_FALSE(dir.error().is(errorKind::notExist));

  put(root + "/file", "x");
  EXPECT_EQ(readFile(root + "/file/x").error().message(), "open " + root + "/file/x: not a directory");
}

TEST_F(FilesTest, WriteFileAtomicCreatesPrivateFilesAndReplaces) {
  // Neither a nor a/b exists yet, so the write has to create both parents, and their modes are
  // checked below.
  const std::string path = root + "/a/b/state.json";
  ASSERT_TRUE(writeFileAtomic(path, "one").has_value());
  EXPECT_EQ(readFile(path).value(), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/b"), 0700u);

  // A temporary left behind with a wider mode does not widen the result.
  put(path + ".new", "stale");
  // The umask does not affect chmod, so the stale temporary really has mode 0644 whatever the
  // environment.
  chmod((path + ".new").c_str(), 0644);
  // 1 << 20 is 1 MiB, replacing the three bytes written before.
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(writeFileAtomic(path, big).has_value());
  EXPECT_EQ(readFile(path).value(), big);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fileExists(path + ".new"));
}

TEST_F(FilesTest, WriteFileAtomicFailuresLeaveNoTemporary) {
  // A symlink left at the temporary's name is removed, never written through.
  const std::string path = root + "/x.json";
  const std::string victim = root + "/victim";
  put(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(path, "data").has_value());
  EXPECT_EQ(readFile(victim).value(), "keep");
  EXPECT_EQ(readFile(path).value(), "data");
  EXPECT_EQ(modeOf(path), 0600u);  // a regular file of its own, not the link
  // fileExists follows links and the victim still exists, so a link left at this name would be
  // noticed too.
  EXPECT_FALSE(fileExists(path + ".new"));

  // A directory in the temporary's way is not removed: the write fails and changes nothing.
  ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);
  auto blocked = writeFileAtomic(path, "other");
  ASSERT_FALSE(blocked.has_value());
  // The exclusive open meets the directory and fails with EEXIST, so the error names the temporary
  // and not the destination.
  EXPECT_EQ(blocked.error().message(), "open " + path + ".new: file exists");
  EXPECT_EQ(readFile(path).value(), "data");
  ASSERT_EQ(rmdir((path + ".new").c_str()), 0);

  // Rename over a directory fails; the temporary is removed.
  const std::string dir = root + "/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  put(dir + "/inside", "x");
  auto overDir = writeFileAtomic(dir, "data");
  ASSERT_FALSE(overDir.has_value());
  // A rename error carries both paths, source first. The content put inside the directory stays as
  // it was, since rename refuses to put a file over a directory.
  EXPECT_EQ(overDir.error().message(), "rename " + dir + ".new " + dir + ": is a directory");
  EXPECT_FALSE(fileExists(dir + ".new"));

  // A parent that is a file.
  put(root + "/plain", "x");
  auto underFile = writeFileAtomic(root + "/plain/sub/f", "data");
  ASSERT_FALSE(underFile.has_value());
  // The parents are made before the temporary, so the failure comes from mkdir and names the
  // component that is a file, not the whole path asked for.
  EXPECT_EQ(underFile.error().message(), "mkdir " + root + "/plain: not a directory");
}

TEST_F(FilesTest, MoveAsideUnreadableNeverReplacesAnEarlierCopy) {
  const std::string path = root + "/personal-dictionary.json";
  // 2024-02-29 23:59:58 UTC.
  const auto when = std::chrono::system_clock::from_time_t(1709251198);
  const std::string first = path + ".unreadable-20240229T235958Z";
  // Each round moves path away, so put has to create it again. The time stays the same, which
  // forces the name collision and hence the suffixes. The expected name serves as the file's
  // content, so an overwritten copy would show up below.
  for (const std::string& expected : {first, first + "-2", first + "-3"}) {
    put(path, expected);
    auto moved = moveAsideUnreadable(path, when);
    // The operand after << is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(*moved, expected);
    EXPECT_FALSE(fileExists(path));
  }
  // Every copy keeps its own bytes.
  for (const std::string& copy : {first, first + "-2", first + "-3"}) EXPECT_EQ(readFile(copy).value(), copy);

  auto missing = moveAsideUnreadable(path, when);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errorKind::notExist));
  // The unsuffixed name is already taken here, yet the missing source is what gets reported, and
  // the text names that first target and not a numbered one.
  EXPECT_EQ(missing.error().message(), "rename " + path + " " + first + ": no such file or directory");
}

TEST_F(FilesTest, SyncDirectoryErrors) {
  EXPECT_TRUE(syncDirectory(root).has_value());
  EXPECT_EQ(syncDirectory(root + "/missing").error().message(), "open " + root + "/missing: no such file or directory");
  put(root + "/file", "x");
  // A regular file is already refused at the open step, so the text says "open" and not "sync".
  EXPECT_EQ(syncDirectory(root + "/file").error().message(), "open " + root + "/file: not a directory");
}

TEST_F(FilesTest, MakeDirectories) {
  // The trailing slashes must not count as a further, empty component.
  ASSERT_TRUE(makeDirectories(root + "/p/q/r//").has_value());
  EXPECT_EQ(modeOf(root + "/p/q/r"), 0700u);
  EXPECT_TRUE(makeDirectories(root + "/p/q").has_value());  // exists
  put(root + "/f", "x");
  EXPECT_EQ(makeDirectories(root + "/f").error().message(), "mkdir " + root + "/f: not a directory");
  // The error names the existing file f that blocks the way, not the requested f/g.
  EXPECT_EQ(makeDirectories(root + "/f/g").error().message(), "mkdir " + root + "/f: not a directory");
}

TEST_F(FilesTest, SyncDirectory) {
  EXPECT_TRUE(syncDirectory(root).has_value());
  auto missing = syncDirectory(root + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + root + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().is(errorKind::notExist));
  put(root + "/f", "x");
  EXPECT_EQ(syncDirectory(root + "/f").error().message(), "open " + root + "/f: not a directory");
}

TEST_F(FilesTest, MakeDirectoriesFlushesTheParentOfEachDirectoryItCreates) {
  // Counts flushes by directory path. A new entry is recorded in its parent, so creating p flushes
  // root, creating q flushes p and creating r flushes q. Nothing was created inside r, so its
  // count stays 0.
  directorySyncSpy spy;
  ASSERT_TRUE(makeDirectories(root + "/p/q/r").has_value());
  EXPECT_EQ(spy.count(root), 1);
  EXPECT_EQ(spy.count(root + "/p"), 1);
  EXPECT_EQ(spy.count(root + "/p/q"), 1);
  EXPECT_EQ(spy.count(root + "/p/q/r"), 0);
  spy.clear();
  ASSERT_TRUE(makeDirectories(root + "/p/q/r").has_value());  // nothing new, nothing to flush
  EXPECT_EQ(spy.count(root + "/p/q"), 0);
}

// Once a rename (or a creation) is done, the file is in place: a directory that cannot be flushed
// afterwards is logged, and the operation still reports what it did.
TEST_F(FilesTest, AFailedDirectoryFlushAfterTheRenameIsLoggedNotFailed) {
  const std::string logFile = root + "/log";
  const int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  setLogDescriptor(logFd);
  const std::string dir = root + "/state";
  const std::string path = dir + "/state.json";
  // Done before the failing spy exists, so the directory and the old file are in place and only
  // the later operations meet failed flushes.
  ASSERT_TRUE(writeFileAtomic(path, "old").has_value());
  {
    // The inner scope bounds the spy's lifetime, so the failing flush covers just the three
    // operations in this block.
    directorySyncSpy failing(/*failing=*/true);
    const auto written = writeFileAtomic(path, "new");
    EXPECT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(readFile(path).value(), "new");
    EXPECT_FALSE(fileExists(path + ".new"));

    // A default time_point is the clock's epoch, which gives the 19700101T000000Z stamp.
    const auto aside = moveAsideUnreadable(path, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(aside.has_value()) << aside.error().message();
    EXPECT_EQ(*aside, path + ".unreadable-19700101T000000Z");
    EXPECT_EQ(readFile(*aside).value(), "new");

    EXPECT_TRUE(makeDirectories(dir + "/sub").has_value());
  }
  // The log must leave logFd before it is closed; otherwise later log lines would go to a closed
  // number, or to whatever file reuses it.
  setLogDescriptor(STDERR_FILENO);
  close(logFd);
  const std::string log = readFile(logFile).value();
  // One cause fits the three messages because state.json, its moved copy and sub are direct
  // entries of dir, so dir is what gets flushed each time. The newline pins the end of the log
  // line.
  const std::string cause = ": sync " + dir + ": input/output error\n";
  EXPECT_NE(log.find("could not flush the rename of " + path + cause), std::string::npos) << log;
  // For a move aside the log names the new path, not the one the file had before.
  EXPECT_NE(log.find("could not flush the rename of " + path + ".unreadable-19700101T000000Z" + cause),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("could not flush the creation of " + dir + "/sub" + cause), std::string::npos) << log;
}

TEST_F(FilesTest, CreateExclusiveNeverReplaces) {
  const std::string path = root + "/export.zip";
  ASSERT_TRUE(createExclusive(path, "first").has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  auto again = createExclusive(path, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
  EXPECT_EQ(readFile(path).value(), "first");

  // A dangling symlink counts as existing: nothing is created at its target.
  const std::string link = root + "/link";
  // The target does not exist, so a creation that followed the link would succeed and leave a file
  // there. O_EXCL semantics make the link itself count as the existing file.
  ASSERT_EQ(symlink((root + "/target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(createExclusive(link, "x").has_value());
  EXPECT_FALSE(fileExists(root + "/target"));
}

TEST_F(FilesTest, RemoveAllDoesNotFollowSymlinks) {
  const std::string outside = root + "/outside";
  ASSERT_TRUE(makeDirectories(outside).has_value());
  put(outside + "/keep", "k");

  const std::string tree = root + "/tree";
  ASSERT_TRUE(makeDirectories(tree + "/a/b/c").has_value());
  put(tree + "/a/file", "1");
  put(tree + "/a/b/c/deep", "2");
  // The link sits several levels down, so the rule against following links is checked during the
  // descent and not only for the path passed in.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/b/toOutside").c_str()), 0);
  // With 300 entries in one directory, a removal that skipped names while the listing changed
  // under it would leave some behind, and tree could not be removed.
  for (int i = 0; i < 300; ++i) put(tree + "/many" + std::to_string(i), "m");

  ASSERT_TRUE(removeAll(tree).has_value());
  EXPECT_FALSE(fileExists(tree));
  EXPECT_EQ(readFile(outside + "/keep").value(), "k");

  // A symlink to a directory is removed itself.
  const std::string link = root + "/dirLink";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_TRUE(removeAll(link).has_value());
  EXPECT_TRUE(fileExists(outside + "/keep"));

  // Here the parent is missing as well, and that still counts as nothing to remove.
  EXPECT_TRUE(removeAll(root + "/never/was").has_value());
  EXPECT_TRUE(removeAll("").has_value());
  // A path ending in "." is refused before anything is deleted, which the check of keep below
  // confirms.
  EXPECT_EQ(removeAll(outside + "/.").error().message(), "RemoveAll " + outside + "/.: invalid argument");
  EXPECT_TRUE(fileExists(outside + "/keep"));
}

// A tree far deeper than the descriptors a process may hold (and than PATH_MAX): removed
// without a descriptor per level, and a link deep inside is still removed as a link.
TEST_F(FilesTest, RemoveAllOfATreeDeeperThanTheDescriptorLimit) {
  const std::string outside = root + "/outside";
  ASSERT_TRUE(makeDirectories(outside).has_value());
  put(outside + "/keep", "k");
  const std::string tree = root + "/tree";
  ASSERT_TRUE(makeDirectories(tree).has_value());
  // The tree is built through descriptors because 3000 levels of "/d" add 6000 bytes, more than
  // the 4096 of Linux's PATH_MAX, so no single path could reach the bottom.
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 3000; ++depth) {
    // True at depths 100, 600, 1100, 1600, 2100 and 2600. The names can repeat because each level
    // is a different directory.
    if (depth % 500 == 100) {
      ASSERT_EQ(symlinkat(outside.c_str(), fd, "toOutside"), 0);
      const int file = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      close(file);
    }
    ASSERT_EQ(mkdirat(fd, "d", 0700), 0) << depth;
    // The child is opened before its parent is closed, so the walk holds at most two directory
    // descriptors at a time.
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << depth;
    close(fd);
    fd = next;
  }
  close(fd);

  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  // Only the soft limit drops, so the process may raise it again afterwards. At 128, one
  // descriptor per level would run out long before depth 3000.
  lowered.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto removed = removeAll(tree);
  // Restored before the result is checked, so a failed removal does not leave the low limit to
  // later tests.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The message is cut because an error deep in the tree could carry a path thousands of
  // characters long.
  EXPECT_TRUE(removed.has_value()) << removed.error().message().substr(0, 200);
  EXPECT_FALSE(fileExists(tree));
  EXPECT_EQ(readFile(outside + "/keep").value(), "k");
}

TEST_F(FilesTest, RegularFileAvailableFollowsLinksAndNeedsContent) {
  put(root + "/file", "x");
  put(root + "/empty", "");
  // A relative link target is resolved from the link's own directory, so this points to root/file.
  ASSERT_EQ(symlink("file", (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (root + "/dangling").c_str()), 0);
  // A blocking open of a fifo for reading waits for a writer, so a check that opened the path that
  // way would hang here.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  const std::pair<std::string, bool> cases[] = {
      {"", false},  // the directory itself
      {"/file", true},
      {"/empty", false},
      {"/link", true},
      {"/dangling", false},
      {"/fifo", false},
      {"/missing", false},
  };
  for (const auto& [name, available] : cases) EXPECT_EQ(regularFileAvailable(root + name), available) << name;
}

TEST_F(FilesTest, FilesOfSeveralGigabytesAreSeen) {
  // A sparse model file larger than a 32-bit off_t can describe (a 32-bit stat fails with
  // EOVERFLOW).
  const std::string path = root + "/model.bin";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 3 << 30 is 3221225472 bytes, above the 2147483647 that a signed 32-bit offset can hold. The
  // off_t operand matters, since the same shift on a 32-bit int would overflow. No data is
  // written, so the file stays sparse.
  const bool grown = ftruncate(fd, off_t{3} << 30) == 0;
  close(fd);
  if (!grown) GTEST_SKIP() << "this file system has no room for a sparse 3 GiB file";
  EXPECT_TRUE(fileExists(path));
  EXPECT_TRUE(regularFileAvailable(path));
}

TEST(Paths, CleanJoinDirBaseFollowGo) {
  // A ".." cancels the name before it, stays when a relative path has nothing left to cancel, and
  // disappears at the root. So "abc/../../.." loses abc and one "..", giving "../..", while
  // "/abc/../.." ends at "/".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {"abc", "abc"},       {"abc/def", "abc/def"},  {".", "."},
      {"..", ".."},       {"../..", "../.."},   {"/", "/"},              {"//abc//", "/abc"},
      {"abc/", "abc"},    {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"},
      {"abc/def/..", "abc"}, {"abc/../../..", "../.."}, {"/abc/../..", "/"},
      {"abc/./../def", "def"}, {"../abc/../../def", "../../def"}, {"/../abc", "/abc"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(cleanPath(in), out) << in;

  EXPECT_EQ(joinPath("a", "b", "c"), "a/b/c");
  // Unlike cleanPath(""), which gives ".", joining only empty elements gives an empty string.
  EXPECT_EQ(joinPath("", "", ""), "");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(joinPath("/", "a"), "/a");
  EXPECT_EQ(joinPath("a/", "/b/"), "a/b");
  // The joined text "/home/u/../x.json" is cleaned as a whole, so ".." removes u from the element
  // before it.
  EXPECT_EQ(joinPath(std::string("/home/u"), "..", "x.json"), "/home/x.json");

  // The directory is what precedes the last slash, then cleaned. A trailing slash therefore keeps
  // the last name: "a//b/" gives "a/b", not "a".
  const std::pair<const char*, const char*> dirs[] = {
      {"", "."}, {"x", "."}, {"/", "/"}, {"/x", "/"}, {"/a/b/c.json", "/a/b"}, {"a//b/", "a/b"}, {"a/b/../c", "a"},
  };
  for (const auto& [in, out] : dirs) EXPECT_EQ(dirName(in), out) << in;
  // Trailing slashes are dropped before the last name is taken, so "a/b//" gives "b", where
  // dirName would treat the part after the slash as empty.
  const std::pair<const char*, const char*> bases[] = {
      {"", "."}, {"/", "/"}, {"//", "/"}, {"x", "x"}, {"/a/b.json", "b.json"}, {"a/b//", "b"},
  };
  for (const auto& [in, out] : bases) EXPECT_EQ(baseName(in), out) << in;
}

TEST(Paths, ErrnoTextMatchesGo) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EEXIST), "file exists");
  EXPECT_EQ(errnoText(EXDEV), "invalid cross-device link");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(ENOSPC), "no space left on device");
  EXPECT_EQ(errnoText(EPIPE), "broken pipe");
  EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");  // a word in capitals keeps them
  // Numbers with no entry.
  EXPECT_EQ(errnoText(41), "errno 41");
  // 5000 is too large for any errno entry and -1 is below zero, so the lookup has to handle both
  // ends of the range before falling back to the number.
  EXPECT_EQ(errnoText(5000), "errno 5000");
  EXPECT_EQ(errnoText(-1), "errno -1");
}

}  // namespace
}  // namespace qiro
