/*
 * Builds tar and ZIP archives on disk, runs them through the two extraction functions and checks
 * the error text, the names and the bytes left behind. Each case gets its own sandbox, which holds
 * the archive, the target and an outside directory that a symbolic link in the target points to.
 * listTree reads both directories back without following that link. Hostile archives come from
 * tables of hostileCase rows, whose messages are compared whole after expandTarget has put the
 * real path in. The fixture sets the UTF-8 locale first, because non-ASCII member names are read
 * through it.
 */
#include "helper/content/content_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/service_harness.h"
#include "tests/support/test_archive.h"

namespace qiro {
namespace {

using testing::archiveKind;
using testing::directory;
using testing::file;
using testing::hardlinkTo;
using testing::member;
using testing::special;
using testing::symlinkTo;
using testing::writeArchive;

// Reads in binary so that archives and pseudo-random contents come back byte for byte. A file that
// cannot be opened gives an empty string, which then fails the comparison with the expected bytes.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole file: a damaged archive is written back over the one it was made from, and a
// shortened one must not keep the old tail.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every path below dir (relative, directories with a trailing "/"), without following links.
std::set<std::string> listTree(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives the same answer as one without entries.
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    // lstat describes a link itself, so the planted link is listed as a plain name and the walk
    // does not descend into the outside directory.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      names.insert(prefix + name + "/");
      // The prefix carries the path from the top of the walk: a file b in a directory a gives "a/"
      // here and "a/b" from the call below.
      for (const std::string& below : listTree(path, prefix + name + "/")) names.insert(below);
    } else {
      names.insert(prefix + name);
    }
  }
  closedir(d);
  return names;
}

// A target directory beside an "outside" directory that must stay empty, with a link planted in
// the target that points to it (as someone else on the machine could have left there).
struct sandbox {
  // The checks are EXPECT_ because the ASSERT_ forms return from the function and cannot be used
  // in a constructor.
  sandbox() {
    EXPECT_EQ(::mkdir(target().c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(outside().c_str(), 0700), 0);
    EXPECT_EQ(::symlink(outside().c_str(), (target() + "/planted").c_str()), 0);
  }
  std::string target() const { return dir.path() + "/target"; }
  std::string outside() const { return dir.path() + "/outside"; }
  std::string archive() const { return dir.path() + "/pack.part"; }
  // What the archive put into the target, besides the planted link.
  std::set<std::string> unpacked() const {
    auto names = listTree(target());
    // The link is in the target from the start, so it is taken out before the names are compared
    // with what the archive should have made.
    names.erase("planted");
    return names;
  }

  testing::tempDirectory dir{"qiro-content-extract"};
};

class ContentExtractTest : public ::testing::Test {
 protected:
  // Archive member names are read as UTF-8, as in the service.
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};

// message with "TARGET" replaced by the target directory.
std::string expandTarget(std::string message, const std::string& target) {
  // Replaces the first TARGET, 6 being the length of that word: with the target /tmp/t/target,
  // "open TARGET/a: file exists" becomes "open /tmp/t/target/a: file exists". A message without
  // the word comes back unchanged.
  if (const size_t at = message.find("TARGET"); at != std::string::npos) message.replace(at, 6, target);
  return message;
}

// One archive that must be refused. installedBytes is the size passed as declared, and message is
// the complete expected error, with TARGET for the directory that is known only at run time.
struct hostileCase {
  std::string label;
  std::vector<member> members;
  int64_t installedBytes;
  std::string message;
};

TEST_F(ContentExtractTest, HostileTarArchivesFailAndNothingEscapes) {
  const std::string oneMiB(1024 * 1024, 'x');
  // Where a row is about a name or an entry type, the declared size equals the file contents, so a
  // size error cannot be what stops it: "parent" declares 3 for "abc". The rows on size differ in
  // how far they miss. 3 + 2 bytes against 6, and 6 against 3, are reported as a mismatch, while 3
  // + 1,048,576 bytes against 2 must be cut off with another message.
  const hostileCase cases[] = {
      {"parent", {file("../x", "abc")}, 3, "content archive contains an unsafe path"},
      {"absolute", {file("/x", "abc")}, 3, "content archive contains an unsafe path"},
      {"dot element", {file("a/./b", "abc")}, 3, "content archive contains an unsafe path"},
      {"deep parent", {directory("a"), file("a/../../x", "abc")}, 3, "content archive contains an unsafe path"},
      {"symlink", {symlinkTo("link", "../outside")}, 0, "content archive contains an unsupported entry"},
      {"hard link", {file("a", "abc"), hardlinkTo("b", "a")}, 3, "content archive contains an unsupported entry"},
      {"fifo", {special("pipe", AE_IFIFO)}, 0, "content archive contains an unsupported entry"},
      {"character device", {special("null", AE_IFCHR)}, 0, "content archive contains an unsupported entry"},
      {"repeated name", {file("d/a", "abc"), file("d/a", "xyz")}, 6, "open TARGET/d/a: file exists"},
      {"file over the planted link", {file("planted", "abc")}, 3, "open TARGET/planted: file exists"},
      {"file through the planted link", {file("planted/x", "abc")}, 3,
       "mkdir TARGET/planted: not a directory"},
      {"directory through the planted link", {directory("planted/d")}, 0,
       "mkdir TARGET/planted: not a directory"},
      {"directory where a file is", {file("f", "abc"), directory("f/d")}, 3, "mkdir TARGET/f: not a directory"},
      {"one byte short", {file("a", "abc"), file("b", "de")}, 6, "installed size mismatch: got 5, expected 6"},
      {"overrun within the allowance", {file("a", "abcdef")}, 3, "installed size mismatch: got 6, expected 3"},
      {"overrun beyond the allowance", {file("a", "abc"), file("b", oneMiB)}, 2,
       "content archive exceeds its declared size"},
  };
  for (const hostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh sandbox per row keeps the files of an earlier row from causing "file exists" errors
    // in a later one.
    sandbox box;
    writeArchive(box.archive(), archiveKind::tarGz, c.members);
    auto r = extractContentArchive(box.archive(), box.target(), c.installedBytes, context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), expandTarget(c.message, box.target()));
    // Entries before the refused one may already be in the target, as a is in the hard link row.
    // What must hold is that nothing went through the link.
    EXPECT_TRUE(listTree(box.outside()).empty());
  }
}

// Long names come as PAX records or as GNU long-name entries; either is a name, not an entry.
TEST_F(ContentExtractTest, TarUnpacksNamesAndBytesExactly) {
  // Both kinds carry the same members, so the two ways to store a long name must give the same
  // tree.
  for (const archiveKind kind : {archiveKind::tarGz, archiveKind::gnuTarGz}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sandbox box;
    // A last component over 100 bytes: no ustar prefix split can hold it.
    const std::string longName = "dictionaries/" + std::string(120, 'l') + ".dict";
    const std::string big = testing::pseudoRandomBytes(300 * 1024, 7);  // several copy-buffer fills
    const std::vector<member> members = {
        directory("dictionaries/"),
        file(longName, "long"),
        file("dictionaries/d\u00e9j\u00e0/\u65e5\u672c\u8a9e.dict", "utf8"),
        file("models/big.bin", big),
        file("models/empty", ""),
        directory("models"),  // already there: fine
    };
    writeArchive(box.archive(), kind, members);
    // The files add up to 4 ("long") + 4 ("utf8") + 307,200 = 307,208 bytes; directories and the
    // empty file count nothing.
    const int64_t total = 4 + 4 + static_cast<int64_t>(big.size());
    auto r = extractContentArchive(box.archive(), box.target(), total, context::background());
    ASSERT_TRUE(r.has_value()) << r.error().message();

    // The directory with the accented name has no entry of its own, and models/ gets one only
    // after its files, so both must be made as parents of a file.
    const std::set<std::string> expected = {
        "dictionaries/", longName,
        "dictionaries/d\u00e9j\u00e0/", "dictionaries/d\u00e9j\u00e0/\u65e5\u672c\u8a9e.dict",
        "models/", "models/big.bin", "models/empty"};
    EXPECT_EQ(box.unpacked(), expected);
    EXPECT_EQ(readBytes(box.target() + "/" + longName), "long");
    EXPECT_EQ(readBytes(box.target() + "/dictionaries/d\u00e9j\u00e0/\u65e5\u672c\u8a9e.dict"), "utf8");
    EXPECT_EQ(readBytes(box.target() + "/models/big.bin"), big);
    struct stat st {};
    ASSERT_EQ(::stat((box.target() + "/models/big.bin").c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((box.target() + "/models").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(ContentExtractTest, TarStreamFailures) {
  {
    SCOPED_TRACE("truncated gzip stream");
    sandbox box;
    // Pseudo-random bytes hardly compress, so half of the gzip file ends inside the member's data
    // and not in the tar padding after it.
    const std::string big = testing::pseudoRandomBytes(200 * 1024, 3);
    writeArchive(box.archive(), archiveKind::tarGz, {file("a", big)});
    const std::string bytes = readBytes(box.archive());
    writeBytes(box.archive(), bytes.substr(0, bytes.size() / 2));
    // The declared size is the true one, which leaves the cut as the reason to fail.
    auto r = extractContentArchive(box.archive(), box.target(), static_cast<int64_t>(big.size()), context::background());
    ASSERT_FALSE(r.has_value());
    // A read error of the stream, not an archive that merely ended early.
    EXPECT_FALSE(r.error().message().starts_with("installed size mismatch")) << r.error().message();
    EXPECT_FALSE(r.error().message().empty());
  }
  // Neither format starts with a gzip header, so the tar function must refuse both before it
  // creates anything.
  for (const archiveKind kind : {archiveKind::plainTar, archiveKind::zipDeflate}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sandbox box;
    writeArchive(box.archive(), kind, {file("a", "abc")});
    auto r = extractContentArchive(box.archive(), box.target(), 3, context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "gzip: invalid header");
    EXPECT_TRUE(box.unpacked().empty());
  }
  {
    SCOPED_TRACE("missing archive");
    sandbox box;
    auto r = extractContentArchive(box.archive(), box.target(), 3, context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open " + box.archive() + ": no such file or directory");
  }
}

TEST_F(ContentExtractTest, CancelledBeforeTheFirstEntry) {
  // The context is cancelled before the call, so an archive that would otherwise unpack must stop
  // before its one file is created, with the same message from both functions.
  const context cancelled = context::background().withCancel();
  cancelled.cancel();
  for (const archiveKind kind : {archiveKind::tarGz, archiveKind::zipDeflate}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sandbox box;
    writeArchive(box.archive(), kind, {file("a", "abc")});
    auto r = kind == archiveKind::tarGz ? extractContentArchive(box.archive(), box.target(), 3, cancelled)
                                        : extractContentZIP(box.archive(), box.target(), 3, cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "installation cancelled");
    EXPECT_TRUE(box.unpacked().empty());
  }
}

TEST_F(ContentExtractTest, ZipUnpacksNestedEntriesExactly) {
  const std::string big = testing::pseudoRandomBytes(300 * 1024, 11);
  for (const archiveKind kind : {archiveKind::zipDeflate, archiveKind::zipStored}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sandbox box;
    writeArchive(box.archive(), kind,
                 {directory("a/"), directory("a/b/"), file("a/b/c.bin", big), file("x/\u00fcber.txt", "hi"),
                  file("top", "")});
    // The sum is 307,200 bytes of big plus 2 for "hi"; top is empty.
    auto r = extractContentZIP(box.archive(), box.target(), static_cast<int64_t>(big.size()) + 2, context::background());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // x/ has no entry in the archive and must appear as the parent of its file.
    const std::set<std::string> expected = {"a/", "a/b/", "a/b/c.bin", "x/", "x/\u00fcber.txt", "top"};
    EXPECT_EQ(box.unpacked(), expected);
    EXPECT_EQ(readBytes(box.target() + "/a/b/c.bin"), big);
    EXPECT_EQ(readBytes(box.target() + "/x/\u00fcber.txt"), "hi");
  }
}

TEST_F(ContentExtractTest, HostileZipArchivesFailAndNothingEscapes) {
  // The size rows are stricter than in the tar table: 5 bytes fit into 7 but 5 + 5 = 10 do not,
  // and 3 against 0 is an overrun too, where the tar function reports 6 against 3 as a mismatch.
  // Too few bytes, 3 + 2 against 6, are a mismatch here as well.
  const hostileCase cases[] = {
      {"backslash", {file("a\\b", "abc")}, 3, "content archive contains an unsafe path"},
      {"parent", {file("../x", "abc")}, 3, "content archive contains an unsafe path"},
      {"absolute", {file("/x", "abc")}, 3, "content archive contains an unsafe path"},
      {"symlink", {symlinkTo("link", "../outside")}, 1, "content archive contains an unsupported entry"},
      {"declared size overrun", {file("a", "abcde"), file("b", "fghij")}, 7, "content archive exceeds its declared size"},
      {"nothing declared", {file("a", "abc")}, 0, "content archive exceeds its declared size"},
      {"one byte short", {file("a", "abc"), file("b", "de")}, 6, "installed size mismatch: got 5, expected 6"},
      {"repeated name", {file("a", "abc"), file("a", "abc")}, 6, "open TARGET/a: file exists"},
      {"file through the planted link", {file("planted/x", "abc")}, 3,
       "mkdir TARGET/planted: not a directory"},
  };
  for (const hostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    sandbox box;
    writeArchive(box.archive(), archiveKind::zipDeflate, c.members);
    auto r = extractContentZIP(box.archive(), box.target(), c.installedBytes, context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), expandTarget(c.message, box.target()));
    EXPECT_TRUE(listTree(box.outside()).empty());
  }
}

TEST_F(ContentExtractTest, ZipEntryLimitIsCheckedBeforeAnythingIsWritten) {
  // The two counts lie on either side of the limit. The declared size is right in both rounds, at
  // one byte per file, so the number of entries alone decides.
  for (const size_t count : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(count);
    sandbox box;
    std::vector<member> members;
    for (size_t i = 0; i < count; ++i) members.push_back(file("d/" + std::to_string(i), "x"));
    writeArchive(box.archive(), archiveKind::zipStored, members);
    auto r = extractContentZIP(box.archive(), box.target(), static_cast<int64_t>(count), context::background());
    if (count == 4096) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(box.unpacked().size(), 4097u);  // d/ and its files
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "content archive exceeds its declared size");
      // An empty target shows that the count was checked up front and not when entry 4097 came up.
      EXPECT_TRUE(box.unpacked().empty());
    }
  }
}

TEST_F(ContentExtractTest, DamagedOrEncryptedZipEntriesAreInvalid) {
  {
    SCOPED_TRACE("bad CRC");
    sandbox box;
    const std::string data = "stored data whose checksum is checked";
    // The entries are stored, not deflated, so that the text can be found and altered in the
    // archive's bytes.
    writeArchive(box.archive(), archiveKind::zipStored, {file("ok", "fine"), file("bad", data)});
    std::string bytes = readBytes(box.archive());
    const size_t at = bytes.find(data);
    ASSERT_NE(at, std::string::npos);
    // Turns the r of "stored" into R (0x72 to 0x52). The length stays the same, so the sizes still
    // agree and the checksum has to catch the change.
    bytes[at + 3] ^= 0x20;
    writeBytes(box.archive(), bytes);
    // 4 is the length of "fine". The entry ok comes first and may be unpacked before bad fails, so
    // the target is not checked for being empty.
    auto r = extractContentZIP(box.archive(), box.target(), static_cast<int64_t>(4 + data.size()), context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid content archive entry");
  }
  {
    SCOPED_TRACE("encrypted");
    sandbox box;
    writeArchive(box.archive(), archiveKind::zipEncrypted, {file("secret", "abc")});
    auto r = extractContentZIP(box.archive(), box.target(), 3, context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid content archive entry");
    // The refusal must come before the entry's file is created, so not even an empty one may be
    // left.
    EXPECT_TRUE(box.unpacked().empty());
  }
}

}  // namespace
}  // namespace qiro
