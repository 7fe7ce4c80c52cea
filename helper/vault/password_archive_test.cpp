/*
 * Runs export and restore against real vault stores and files in temporary directories. The
 * fixture fills a source vault with two web and two app logins; tests export it, inspect the
 * archive with the support readers, and restore it into a fresh testVault to compare the logins.
 * Archives that the exporter does not produce are built with rawZIP or libarchive's writer and
 * handed to importCredentialZIP, in the hostile cases with an upsert that counts calls to show
 * that nothing was stored. The exports share one fixed exportTime, so their names are predictable
 * and repeated exports into one folder collide on purpose.
 */
#include "helper/vault/password_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/base/files.h"
#include "tests/support/directory_sync_spy.h"
#include "tests/support/raw_zip.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_archive.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::deflatedZeros;
using testing::rawMember;
using testing::rawZIP;
using testing::stored;
using testing::writeTextFile;
using testing::zipHeader;
using testing::zipLayout;
using testing::readZIPLayout;
using testing::readZIP;
using testing::zipContents;

// One key serves each testVault, as the stores are kept apart by their directories.
const std::string archiveVaultKey(32, 'k');
// A whole number of seconds from the clock's epoch, so the conversion to time_t loses nothing and
// expectedBaseName arrives at the same second as the export.
const auto exportTime = std::chrono::system_clock::time_point{} + 1772643909s;

// A vault store in a directory of its own.
struct testVault {
  // The order of these members matters: store is built from dir's path and from codec, and
  // destruction runs in reverse, so the store goes before the directory it lives in.
  tempDirectory dir{"qiro-archive"};
  secureFileCodec codec;
  vaultStore store{dir.path() + "/password-vault.json", codec};

  // EXPECT_TRUE and not ASSERT_TRUE, because the latter returns from the function, which a
  // constructor does not allow.
  testVault() { EXPECT_TRUE(store.open(archiveVaultKey, true)); }
  // The callback holds this, so the vault must outlive it; the same is true of snapshot below.
  credentialUpsert upsert() {
    return [this](std::string_view l, std::string_view o, std::string_view u, std::string_view p) {
      return store.upsert(l, o, u, p);
    };
  }
  // The store is read when the callback runs, not when it is made, so a test can lock the store
  // and see the export fail.
  std::function<result<std::vector<credentialEntry>>()> snapshot() {
    return [this] { return store.snapshot(); };
  }
  // label, origin, user name and password of every login, sorted.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> logins() {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> all;
    // A snapshot that fails reads as an empty vault, so a comparison with expected logins fails in
    // the ordinary way.
    for (const credentialEntry& e : store.snapshot().value_or(std::vector<credentialEntry>{})) {
      all.emplace_back(e.Label, e.Origin, e.Username, e.Password);
    }
    // Makes comparisons independent of the order in which a store returns its logins.
    std::sort(all.begin(), all.end());
    return all;
  }
};

// Upserts that must never happen.
credentialUpsert untouched(int& calls) {
  // Counts calls through the reference and stores nothing, so calls must outlive the callback.
  // MembersAndTheirContents also uses it as a plain counter and does expect calls there.
  return [&calls](std::string_view, std::string_view, std::string_view, std::string_view) {
    ++calls;
    return vaultChange{true, std::nullopt};
  };
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (DIR* d = opendir(directory.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order. In byte order '-' comes before '.', so "x-2.zip" is listed ahead of
  // "x.zip", as the expected list of the round-trip test has it.
  std::sort(names.begin(), names.end());
  return names;
}

// Formats the time with strftime in the process's local zone, the same zone the export uses, so
// the expected names hold wherever the tests run. The result is 34 characters long and fits the
// buffer with its NUL.
std::string expectedBaseName() {
  const std::time_t t = std::chrono::system_clock::to_time_t(exportTime);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "QIRO-Passwords-%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

// Gives each test its own filled source vault and its own empty output directory, since gtest
// builds a new fixture object per test. The logins are chosen for their edge cases: a password
// with a comma and a quote, one with outer spaces, an origin that is not a web address, and an
// empty origin.
class passwordArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [label, origin, user, password] : std::vector<std::array<std::string, 4>>{
             {"Mail", "https://mail.example.test", "ann", "p,w\"1"},
             {"Old router", "http://192.0.2.1:8080", "admin", " spaced "},
             {"Notes", "app://org.example.notes", "ann", "app-pw"},
             {"Bank card PIN", "", "ann", "no-origin-pw"},
         }) {
      // A fatal failure in SetUp keeps the test body from running, so later counts can rely on
      // four stored logins.
      ASSERT_TRUE(source.store.upsert(label, origin, user, password).changed);
    }
    // Neither of the two directory levels exists yet, so the first export has to create both.
    exportDir = out.path() + "/Documents/QIRO-Keyboard";
  }

  testVault source;
  tempDirectory out{"qiro-export"};
  std::string exportDir;
};

// Round trip in both modes: what comes out of a fresh vault must equal what went into the export.
// The second round writes into the folder of the first within the same exportTime, which forces
// the numbered name.
TEST_F(passwordArchiveTest, ExportsAndRestoresWithAndWithoutPassword) {
  for (const std::string password : {"", "correct horse"}) {
    SCOPED_TRACE(password);
    const credentialExportResult reply = exportCredentials(source.snapshot(), password, exportTime, exportDir);
    // Stops here on an error, because the checks below need a path.
    ASSERT_EQ(reply.Error, "");
    EXPECT_EQ(reply.Websites, 2);
    EXPECT_EQ(reply.Apps, 2);
    EXPECT_EQ(reply.Protected, !password.empty());
    struct stat st {};
    ASSERT_EQ(::stat(reply.Path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(exportDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A new vault per round, so logins restored in the first round cannot hide a failure in the
    // second.
    testVault restored;
    const credentialImportOutcome got = importCredentialZIP(reply.Path, password, restored.upsert());
    ASSERT_FALSE(got.failure) << got.failure->message();
    EXPECT_EQ(got.result.Source, "QIRO password ZIP");
    EXPECT_EQ(got.result.Path, reply.Path);
    // Two rows come from the Chromium file and two from the app file. Were the Firefox file
    // restored too, six rows would be read.
    EXPECT_EQ(got.result.Imported, 4);
    EXPECT_EQ(got.result.Skipped, 0);
    EXPECT_EQ(restored.logins(), source.logins());
  }
  // Both exports were made in the same second: the second one got "-2".
  EXPECT_THAT(filesIn(exportDir), ::testing::ElementsAre(expectedBaseName() + "-2.zip", expectedBaseName() + ".zip"));
}

// Compares the plain archive's members with literal text, so any change to columns, quoting,
// member order or the README shows up here.
TEST_F(passwordArchiveTest, MembersAndTheirContents) {
  const credentialExportResult reply = exportCredentials(source.snapshot(), "", exportTime, exportDir);
  ASSERT_EQ(reply.Error, "");
  const zipContents zip = readZIP(reply.Path);
  ASSERT_EQ(zip.error, "");
  std::vector<std::string> names;
  for (const auto& [name, data] : zip.members) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("qiro-password-export.json", "web-passwords-chromium.csv",
                                            "web-passwords-firefox.csv", "qiro-app-passwords.csv", "README.txt"));

  // Members are taken by index from here on, which the name check above has made valid.
  const auto manifest = nlohmann::ordered_json::parse(zip.members[0].second);
  EXPECT_EQ(manifest["format"], "qiro-keyboard-password-export");
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["restoreFiles"], nlohmann::ordered_json({"web-passwords-chromium.csv", "qiro-app-passwords.csv"}));
  // A newline and two spaces before the first key show that the manifest is indented and starts
  // with format.
  EXPECT_THAT(zip.members[0].second, ::testing::HasSubstr("\n  \"format\": "));
  const std::string createdAt = manifest["createdAt"];
  // 20 characters is the shortest form, ending in "Z". With an offset such as "+02:00" the sign
  // stands six places from the end, and the size check keeps that index in range.
  ASSERT_GE(createdAt.size(), 20u);
  EXPECT_TRUE(createdAt.ends_with("Z") || createdAt[createdAt.size() - 6] == '+' || createdAt[createdAt.size() - 6] == '-')
      << createdAt;

  // The quote inside the password is doubled and the field quoted because of its comma and quote;
  // outer spaces also lead to quoting. The comma at the end of each row is the empty note.
  EXPECT_EQ(zip.members[1].second,
            "name,url,username,password,note\n"
            "Mail,https://mail.example.test,ann,\"p,w\"\"1\",\n"
            "Old router,http://192.0.2.1:8080,admin,\" spaced \",\n");
  EXPECT_EQ(zip.members[2].second,
            "url,username,password,httpRealm\n"
            "https://mail.example.test,ann,\"p,w\"\"1\",\n"
            "http://192.0.2.1:8080,admin,\" spaced \",\n");
  // The empty origin leaves two commas side by side, so the columns after it keep their places.
  EXPECT_EQ(zip.members[3].second,
            "name,origin,username,password\n"
            "Notes,app://org.example.notes,ann,app-pw\n"
            "Bank card PIN,,ann,no-origin-pw\n");
  EXPECT_EQ(zip.members[4].second.size(), 465u);
  EXPECT_TRUE(zip.members[4].second.starts_with("QIRO Keyboard password export\n\nRestore the ZIP directly"));

  // The browser members read as the browsers' own formats.
  int calls = 0;
  EXPECT_EQ(importCSVReader(zip.members[1].second, "", untouched(calls)).result.Source, "Chromium browser");
  EXPECT_EQ(importCSVReader(zip.members[2].second, "", untouched(calls)).result.Source, "Firefox");
  // Two web rows from each of the two browser files.
  EXPECT_EQ(calls, 4);
}

// Checks the protected export from outside: no readable label, no access with a wrong password,
// and full access with the right one.
TEST_F(passwordArchiveTest, PasswordArchiveIsEncryptedWithAES) {
  const credentialExportResult reply = exportCredentials(source.snapshot(), "s3cret", exportTime, exportDir);
  ASSERT_EQ(reply.Error, "");
  const std::string raw = readTextFile(reply.Path);
  // ZIP encryption of this kind leaves member names readable, but none of the five names contains
  // this label, so a hit could only come from contents.
  EXPECT_EQ(raw.find("Mail"), std::string::npos);
  EXPECT_NE(readZIP(reply.Path, "wrong").error, "");
  EXPECT_EQ(readZIP(reply.Path, "s3cret").error, "");
}

// Every header field of both exports, read byte by byte. A protected member is WinZip AES-256,
// AE-2: its CRC fields hold 0, since a short member's CRC-32 would give its plaintext away without
// the password; a plain member carries its real CRC-32.
TEST_F(passwordArchiveTest, HeaderFieldsOfPlainAndProtectedExports) {
  for (const std::string password : {"", "s3cret"}) {
    SCOPED_TRACE(password);
    const bool encrypted = !password.empty();
    const credentialExportResult reply = exportCredentials(source.snapshot(), password, exportTime, exportDir);
    ASSERT_EQ(reply.Error, "");
    const zipContents contents = readZIP(reply.Path, password);
    ASSERT_EQ(contents.error, "");
    // The three size checks must hold before the loop below indexes the lists in step.
    ASSERT_EQ(contents.members.size(), 5u);
    const zipLayout layout = readZIPLayout(readTextFile(reply.Path));
    ASSERT_EQ(layout.error, "");
    ASSERT_EQ(layout.central.size(), 5u);
    ASSERT_EQ(layout.local.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const std::string& data = contents.members[i].second;
      // Computed from the contents as read back, so the header fields are compared with a value
      // that does not come from the headers.
      const uint32_t realCRC =
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
      // A ZIP describes each member twice, once in front of its data and once in the central
      // directory; both copies must say the same.
      for (const zipHeader& h : {layout.local[i], layout.central[i]}) {
        SCOPED_TRACE(h.name);
        EXPECT_EQ(h.name, contents.members[i].first);
        EXPECT_EQ(h.size, data.size());
        // For the local header this is the real comparison; for the central one it holds
        // trivially.
        EXPECT_EQ(h.compressedSize, layout.central[i].compressedSize);
        // Bit 0 of the ZIP flags marks an encrypted member.
        EXPECT_EQ(h.flags & 1, encrypted ? 1 : 0);
        // A data descriptor may be absent, but if there is one its CRC must follow the same rule
        // as the headers.
        EXPECT_FALSE(h.hasDataDescriptor && h.descriptorCRC != (encrypted ? 0 : realCRC));
        if (encrypted) {
          EXPECT_EQ(h.crc, 0u);
          // Method 99 only says that the member is AES encrypted. The compression method proper, 8
          // for deflate, moves to the AES extra field, where strength 3 means a 256-bit key.
          EXPECT_EQ(h.method, 99);
          EXPECT_TRUE(h.aes);
          EXPECT_EQ(h.aesVersion, 2);
          EXPECT_EQ(h.aesVendor, "AE");
          EXPECT_EQ(h.aesStrength, 3);
          EXPECT_EQ(h.aesMethod, 8);
        } else {
          EXPECT_EQ(h.crc, realCRC);
          EXPECT_EQ(h.method, 8);
          EXPECT_FALSE(h.aes);
        }
      }
    }
  }
}

// An export without logins is a success and not an error, and the archive must still be
// restorable.
TEST_F(passwordArchiveTest, EmptyVaultStillWritesEveryMember) {
  testVault empty;
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password);
    const credentialExportResult reply = exportCredentials(empty.snapshot(), password, exportTime, exportDir);
    ASSERT_EQ(reply.Error, "");
    EXPECT_EQ(reply.Websites, 0);
    EXPECT_EQ(reply.Apps, 0);
    const zipContents zip = readZIP(reply.Path, password);
    ASSERT_EQ(zip.error, "");
    ASSERT_EQ(zip.members.size(), 5u);
    // The header line stands alone, which lets the importer recognise the file although it has no
    // rows.
    EXPECT_EQ(zip.members[1].second, "name,url,username,password,note\n");
    EXPECT_EQ(zip.members[3].second, "name,origin,username,password\n");
    // The literal fits the unprotected round only, since protected would be true in the other. An
    // error key must not appear on success.
    if (password.empty()) {
      EXPECT_EQ(marshalCredentialExportResult(reply).value_or(""),
                R"({"path":")" + reply.Path + R"(","websites":0,"apps":0,"protected":false})");
    }
    testVault restored;
    const credentialImportOutcome got = importCredentialZIP(reply.Path, password, restored.upsert());
    ASSERT_FALSE(got.failure) << got.failure->message();
    // Nothing to import still counts as a completed restore, hence no failure above.
    EXPECT_EQ(got.result.Imported, 0);
    EXPECT_TRUE(restored.logins().empty());
  }
}

// Goes through the refusals in turn: a bad password, a locked vault and a directory that cannot be
// made. The listing at the end shows whether one of them left something behind.
TEST_F(passwordArchiveTest, RefusedExportsLeaveNoFile) {
  // The first is one byte over the limit. The last needs its explicit length, as a C string would
  // end at the NUL and leave a valid "a".
  const std::vector<std::string> badPasswords = {std::string(1025, 'x'), "a\nb", "a\rb", std::string("a\0b", 3)};
  for (const std::string& password : badPasswords) {
    const credentialExportResult reply = exportCredentials(source.snapshot(), password, exportTime, exportDir);
    EXPECT_EQ(reply.Error, "The password export could not be created");
    // protected reflects that a password was given, even when that password was refused.
    EXPECT_TRUE(reply.Protected);
    EXPECT_EQ(reply.Path, "");
  }
  // Exactly 1024 bytes is still accepted, which fixes the limit as inclusive.
  EXPECT_TRUE(exportCredentials(source.snapshot(), std::string(1024, 'x'), exportTime, exportDir).Error.empty());
  // Clears away the successful export, so that the final listing shows only what refused exports
  // left.
  ASSERT_TRUE(removeAll(out.path() + "/Documents"));

  // With the store locked the snapshot fails, which comes before the export makes any directory.
  source.store.lock();
  const credentialExportResult locked = exportCredentials(source.snapshot(), "", exportTime, exportDir);
  EXPECT_EQ(locked.Error, "The password export could not be created");
  EXPECT_EQ(marshalCredentialExportResult(locked).value_or(""),
            R"({"websites":0,"apps":0,"protected":false,"error":"The password export could not be created"})");
  // A directory that cannot be made: a file stands in its way.
  writeTextFile(out.path() + "/blocked", "x");
  // The temporary vault lives until the end of the full expression, so the callback that points to
  // it is still valid during the export.
  EXPECT_EQ(exportCredentials(testVault().snapshot(), "", exportTime, out.path() + "/blocked/QIRO-Keyboard").Error,
            "The password export could not be created");
  // Documents was removed above and must not have come back.
  EXPECT_THAT(filesIn(out.path()), ::testing::ElementsAre("blocked"));
}

TEST_F(passwordArchiveTest, ExportFlushesItsFolderOnceTheFileIsThere) {
  std::vector<credentialArchiveFile> members;
  members.push_back({"a.csv", secretBytes("x")});
  // Set up right before the write, so that the count below belongs to this one call.
  directorySyncSpy spy;
  // A result holding an error does not equal true either, so this covers both other outcomes.
  ASSERT_EQ(writeCredentialZIP(out.path() + "/export.zip", "pw", members, exportTime), true);
  EXPECT_EQ(spy.count(out.path()), 1);
}

TEST_F(passwordArchiveTest, WriteFailuresLeaveNoFileAndAnExistingFileIsKept) {
  const std::string existing = out.path() + "/existing.zip";
  writeTextFile(existing, "keep");
  // Random bytes do not deflate, so the member stays near 1 MiB and is sure to run into the
  // 65536-byte limit below. Repetitive data could shrink to less than that.
  auto random = randomBytes(size_t{1} << 20);
  ASSERT_TRUE(random);
  std::vector<credentialArchiveFile> members;
  members.push_back({"big.csv", secretBytes(*random)});
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password);
    // A taken name must come back as false and not as an error, in both modes.
    EXPECT_EQ(writeCredentialZIP(existing, password, members, exportTime), false);
    EXPECT_EQ(readTextFile(existing), "keep");

    // A file size limit stops the write in the middle of the member: the partial file goes.
    const std::string partial = out.path() + "/partial.zip";
    // The limit is set in a child because it applies to the whole process, and an unprivileged
    // process cannot raise its hard limit again.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // SIGXFSZ would end the child by default; with the signal ignored, the write fails with an
    // error that writeCredentialZIP can handle.
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{65536, 65536};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The child leaves through _exit, which runs no destructors or exit handlers, so it does not
      // clean up temporary directories the parent still uses.
      const auto written = writeCredentialZIP(partial, password, members, exportTime);
      ::_exit(written ? 1 : ::access(partial.c_str(), F_OK) == 0 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that ended by itself from one killed by a signal, whose exit status would mean
    // nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail, 2: the partial file was left";
  }
}

// --- Hostile archives, written byte by byte ---------------------------------------------------

const std::string goodManifest =
    R"({"format":"qiro-keyboard-password-export","version":1,"restoreFiles":["web-passwords-chromium.csv"]})";
// Holds a single login, the one the partial restore below counts.
const std::string goodCSV = "name,url,username,password,note\nMail,https://m.test,ann,pw,\n";

// Each case must be refused with the right kind of error and without a single upsert. The archives
// keep everything valid except the point under test, so that the message shows which check caught
// it.
TEST_F(passwordArchiveTest, HostileArchivesAreRefusedBeforeAnythingIsStored) {
  const credentialExportResult protectedExport = exportCredentials(source.snapshot(), "s3cret", exportTime, exportDir);
  ASSERT_EQ(protectedExport.Error, "");
  const std::string aes = readTextFile(protectedExport.Path);

  // A byte of the first member's authentication code (its last bytes, just before the next
  // member) flipped.
  std::string corrupted = aes;
  // The search starts at offset 4 to pass over the signature of the first member itself, so it
  // finds that of the second.
  corrupted[aes.find("PK\x03\x04", 4) - 1] ^= 0x40;

  // Inflates to 1 GiB but declares 10240 bytes, so it passes the limits on declared sizes and has
  // to be stopped while its contents are read.
  rawMember bomb{"web-passwords-chromium.csv", deflatedZeros(size_t{1} << 30), 8, 0, 10240};
  std::vector<rawMember> many;
  // Far above the limit of 64 members; the empty contents leave the count as the only thing wrong.
  for (int i = 0; i < 10000; ++i) many.push_back(stored("f" + std::to_string(i), ""));

  struct hostileCase {
    const char* name;
    std::string bytes;
    std::string password;
    std::string wantMessage;  // how the error begins; empty: the password error; "*": any error
  };
  // 20971521 is one byte over the member limit, and that check runs before the one on the total,
  // which fixes the message. The two members of 20000000 bytes stay below it one by one; only
  // their sum of 40000000 breaks the ratio rule for so small an archive.
  const std::vector<hostileCase> cases = {
      {"names with a directory part", rawZIP({stored("../qiro-password-export.json", goodManifest),
                                              stored("../web-passwords-chromium.csv", goodCSV)}),
       "", "password ZIP is not a QIRO password export"},
      {"member inflating past its declared size",
       rawZIP({stored("qiro-password-export.json", goodManifest), bomb}), "", "password ZIP member is larger than it declares"},
      {"member declaring more than 20 MB",
       rawZIP({stored("qiro-password-export.json", goodManifest),
               rawMember{"web-passwords-chromium.csv", "x", 0, 0, 20971521}}),
       "", "password CSV in ZIP is larger than 20 MB"},
      {"ten thousand members", rawZIP(many), "", "password ZIP has too many files"},
      {"declared sizes far beyond the archive's",
       rawZIP({stored("qiro-password-export.json", goodManifest), rawMember{"a", "x", 0, 0, 20000000},
               rawMember{"b", "x", 0, 0, 20000000}}),
       "", "password ZIP is compressed too highly to be a password export"},
      {"duplicate member", rawZIP({stored("qiro-password-export.json", goodManifest),
                                   stored("web-passwords-chromium.csv", goodCSV), stored("web-passwords-chromium.csv", goodCSV)}),
       "", "password ZIP contains duplicate files"},
      {"unsafe restore file",
       rawZIP({stored("qiro-password-export.json",
                      R"({"format":"qiro-keyboard-password-export","version":1,"restoreFiles":["web-passwords-firefox.csv"]})"),
               stored("web-passwords-firefox.csv", "url,username,password,httpRealm\nhttps://m.test,a,p,\n")}),
       "", "password ZIP requests an unsafe restore file"},
      {"missing restore file", rawZIP({stored("qiro-password-export.json", goodManifest)}), "",
       "password ZIP is missing a restore file"},
      {"other format", rawZIP({stored("qiro-password-export.json", R"({"format":"other","version":1})")}), "",
       "password ZIP has an unsupported QIRO export format"},
      {"other version",
       rawZIP({stored("qiro-password-export.json", R"({"format":"qiro-keyboard-password-export","version":2})")}), "",
       "password ZIP has an unsupported QIRO export format"},
      {"manifest not JSON", rawZIP({stored("qiro-password-export.json", "{")}), "",
       "password ZIP has an unsupported QIRO export format"},
      {"bad CRC", rawZIP({[] { rawMember m = stored("qiro-password-export.json", goodManifest); m.crc ^= 1; return m; }()}),
       "", "ZIP bad CRC"},
      {"no password", aes, "", ""},
      {"wrong password", aes, "wrong", ""},
      {"corrupted AES member", corrupted, "s3cret", "ZIP bad Authentication code"},
      {"truncated archive", aes.substr(0, aes.size() / 2), "s3cret", "*"},
  };
  for (const hostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One path serves all cases; each overwrites the archive of the case before.
    const std::string path = out.path() + "/hostile.zip";
    writeTextFile(path, c.bytes);
    int calls = 0;
    const credentialImportOutcome got = importCredentialZIP(path, c.password, untouched(calls));
    // The checks below read the failure, so a case that is accepted must stop here.
    ASSERT_TRUE(got.failure);
    if (c.wantMessage.empty()) {
      EXPECT_TRUE(got.failure->is(errorKind::zipPassword)) << got.failure->message();
    } else if (c.wantMessage != "*") {
      EXPECT_TRUE(got.failure->message().starts_with(c.wantMessage)) << got.failure->message();
      // Damage must not carry the password kind, or a caller would blame the password for it.
      EXPECT_FALSE(got.failure->is(errorKind::zipPassword));
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(got.result.Imported, 0);
  }
}

TEST_F(passwordArchiveTest, TraditionalEncryptionAndAPartialRestore) {
  // A traditionally encrypted archive (libarchive's writer) with a second restore file that fails:
  // the first file's logins stay, the failing file's counts are not added.
  const std::string path = out.path() + "/traditional.zip";
  {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Format, encryption and passphrase are set before the output is opened, as libarchive's
    // writer takes its settings first.
    ASSERT_EQ(archive_write_set_options(a, "zip:encryption=zipcrypt"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_passphrase(a, "pw"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"qiro-password-export.json",
              R"({"format":"qiro-keyboard-password-export","version":1,"restoreFiles":["web-passwords-chromium.csv","qiro-app-passwords.csv"]})"},
             {"web-passwords-chromium.csv", goodCSV},
             {"qiro-app-passwords.csv", "id,notes\n"}}) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0600);
      // The entry has to be complete, size included, before archive_write_header turns it into the
      // member's header.
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
      ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
      archive_entry_free(e);
    }
    // Closing writes the central directory, without which the import below could not find the
    // members.
    archive_write_close(a);
    archive_write_free(a);
  }
  testVault target;
  // The manifest itself is encrypted, so a missing password is noticed before any row is read.
  EXPECT_TRUE(importCredentialZIP(path, "", target.upsert()).failure->is(errorKind::zipPassword));
  const credentialImportOutcome got = importCredentialZIP(path, "pw", target.upsert());
  ASSERT_TRUE(got.failure);
  // The header "id,notes" belongs to no known format, so the second restore file fails after the
  // first has gone through.
  EXPECT_EQ(got.failure->message(), "unrecognized password CSV header");
  EXPECT_EQ(got.result.Imported, 1);
  // The login of the first file remains in the vault, in step with the count of 1 above.
  EXPECT_EQ(target.logins().size(), 1u);
}

}  // namespace
}  // namespace qiro
