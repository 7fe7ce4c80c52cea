#include "helper/vault/credential_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

const std::string vaultKey(32, 'k');
const std::string vectors = std::string(QIRO_VECTORS_DIR) + "/password-csv/";

// A real vault store behind the import's upsert.
class importTest : public ::testing::Test {
 protected:
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  importTest() : store(dir.path() + "/password-vault.json", codec) { EXPECT_TRUE(store.open(vaultKey, true)); }

  credentialUpsert upsert() {
    // The lambda holds this, so the callback must not be used after the fixture is gone.
    return [this](std::string_view label, std::string_view origin, std::string_view username,
                  std::string_view password) { return store.upsert(label, origin, username, password); };
  }
  // A failed snapshot reads as an empty list.
  std::vector<credentialEntry> entries() { return store.snapshot().value_or(std::vector<credentialEntry>{}); }

  // The order of these three members matters: store is built from the directory's path and the
  // codec, so both must be initialised before it, and they are destroyed after it.
  tempDirectory dir{"qiro-import"};
  secureFileCodec codec;
  vaultStore store;
};

// Records what reaches upsert, accepting every row whose password is acceptable.
struct recordingUpsert {
  std::vector<std::vector<std::string>> rows;
  credentialUpsert fn() {
    // The callback holds this, so the object must stay alive and in place while an import uses it.
    return [this](std::string_view label, std::string_view origin, std::string_view username, std::string_view password) {
      // The row is recorded before its password is judged, so rows also holds those that were
      // turned down.
      rows.push_back({std::string(label), std::string(origin), std::string(username), std::string(password)});
      // It never reports a failure, so a row with an unacceptable password is counted as skipped
      // and the import continues.
      return vaultChange{acceptableCredentialPassword(password), std::nullopt};
    };
  }
};

struct fixtureCase {
  const char* file;
  const char* source;
  // Both counts are for a single import of the file and must come out the same on the second one.
  int64_t imported;
  int64_t skipped;
};

// One export per recognised format, written for these tests from the format table.
const std::vector<fixtureCase> fixtures = {
    {"bitwarden.csv", "Bitwarden", 2, 2},
    {"apple-passwords.csv", "Apple Passwords / Safari", 2, 0},
    {"1password.csv", "1Password", 2, 0},
    {"dropbox-passwords.csv", "Dropbox Passwords", 2, 0},
    {"lastpass.csv", "LastPass", 2, 0},
    {"keepass.csv", "KeePass / KeePassXC", 2, 0},
    {"keeper.csv", "Keeper", 2, 0},
    {"dashlane.csv", "Dashlane", 2, 0},
    {"roboform.csv", "RoboForm", 2, 0},
    {"nordpass.csv", "NordPass", 2, 1},
    {"proton-pass.csv", "Proton Pass", 2, 0},
    {"firefox.csv", "Firefox", 2, 0},
    {"chromium.csv", "Chromium browser", 2, 0},
    {"browser.csv", "Browser CSV", 2, 0},
    {"generic.csv", "Generic password CSV", 2, 0},
};

TEST_F(importTest, EveryFormatImportsAndASecondImportUpdates) {
  for (const fixtureCase& c : fixtures) {
    SCOPED_TRACE(c.file);
    const size_t before = entries().size();
    // The second round must report the same Imported count while the number of entries stays put:
    // with two logins, both rounds expect before + 2. An upsert that added duplicates would give
    // before + 4.
    for (int round = 0; round < 2; ++round) {
      const credentialImportOutcome got = importCSV(vectors + c.file, upsert());
      ASSERT_FALSE(got.failure) << got.failure->message();
      EXPECT_EQ(got.result.Source, c.source);
      EXPECT_EQ(got.result.Imported, c.imported);
      EXPECT_EQ(got.result.Skipped, c.skipped);
      EXPECT_EQ(got.result.Path, vectors + c.file);
      EXPECT_EQ(entries().size(), before + static_cast<size_t>(c.imported)) << "round " << round;
    }
    // The rows landed in the right fields: the shop login of each fixture (Bitwarden's second
    // login is a forum) with its origin normalised and its password exactly as written.
    std::vector<credentialEntry> all = entries();
    const bool bitwarden = std::string_view(c.file) == "bitwarden.csv";
    const std::string origin = bitwarden ? "https://forum.example.test" : "https://shop.example.test";
    EXPECT_THAT(all, ::testing::Contains(::testing::AllOf(
                         ::testing::Field(&credentialEntry::Origin, origin),
                         ::testing::Field(&credentialEntry::Password,
                                          ::testing::EndsWith(bitwarden ? "forum \"2\"" : "-shop-2")))));
    // Start the next format from an empty vault, so its rows are new again.
    for (const credentialEntry& e : all) EXPECT_TRUE(store.remove(e.ID).changed);
  }
}

TEST(credentialImportMapping, ColumnsGoToTheirFields) {
  struct mappingCase {
    const char* name;
    std::string csv;
    std::vector<std::string> want;  // label, origin, username, password of the only row
  };
  const std::vector<mappingCase> cases = {
      {"bitwarden uses name and login columns",
       "type,name,login_uri,login_username,login_password\n login ,Mail,https://m.test/x,ann,pw\n",
       {"Mail", "https://m.test/x", "ann", "pw"}},
      {"firefox takes no label column it lacks", "url,username,password,httpRealm\nhttps://m.test,ann,pw,\n",
       {"", "https://m.test", "ann", "pw"}},
      {"cells passed as read", "name,url,username,password\n  Mail ,  m.test , ann , p w \n",
       {"  Mail ", "  m.test ", " ann ", " p w "}},
      {"header normalised", "\xEF\xBB\xBF Name ,U.R.L,User_Name,PASS-WORD\nMail,m.test,ann,pw\n",
       {"Mail", "m.test", "ann", "pw"}},
      {"byte-order mark before a quoted header", "\xEF\xBB\xBF\"url\",\"username\",\"password\"\n\"m.test\",\"ann\",\"pw\"\n",
       {"", "m.test", "ann", "pw"}},
      {"short row falls to the next candidate column", "name,matchurl,login,pwd,url\nMail,https://match.test,ann,pw\n",
       {"Mail", "https://match.test", "ann", "pw"}},
      {"generic takes the first column of each kind", "e-mail,web site,pwd,login,hostname\nmail@x.test,w.test,pw,log,h.test\n",
       {"", "h.test", "log", "pw"}},
  };
  for (const mappingCase& c : cases) {
    recordingUpsert sink;
    const credentialImportOutcome got = importCSVReader(c.csv, "p", sink.fn());
    ASSERT_FALSE(got.failure) << c.name << ": " << got.failure->message();
    ASSERT_EQ(sink.rows.size(), 1u) << c.name;
    EXPECT_EQ(sink.rows[0], c.want) << c.name;
  }
}

TEST(credentialImportMapping, HeaderErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid password CSV header"},
      {"\n\n", "invalid password CSV header"},
      {"a\"b,c\nx,y\n", "invalid password CSV header"},
      {"Login URI,login_uri,password\n", "ambiguous duplicate password CSV header"},
      {"name,username,password,note\n", "unrecognized password CSV header"},
      {"title,username,password\n", "unrecognized password CSV header"},
      {"id,notes\n1,x\n", "unrecognized password CSV header"},
  };
  for (const auto& [csv, want] : cases) {
    recordingUpsert sink;
    const credentialImportOutcome got = importCSVReader(csv, "p", sink.fn());
    ASSERT_TRUE(got.failure) << csv;
    EXPECT_EQ(got.failure->message(), want) << csv;
    EXPECT_TRUE(sink.rows.empty());
  }
}

TEST(credentialImportRows, BadRowsAreSkippedAndTheImportGoesOn) {
  recordingUpsert sink;
  const credentialImportOutcome got = importCSVReader(
      "name,url,username,password\nA,a.test,u,ok1\nB,b.test,u,bad\"quote\nC,c.test,u,tab\there\nD,d.test,u,\n"
      "E,e.test\nF,f.test,u,ok2\nG,g.test,u,p\xE4ss\nH\xE9,h.test,u,ok3\nI,i.test,\xFF,ok4\nJ,j\xE9.test,u,ok5\n"
      "K,k.test,u,ok6,\xE9 in an unused column\n",
      "p", sink.fn());
  ASSERT_FALSE(got.failure);
  EXPECT_EQ(got.result.Imported, 3);  // A, F and K
  // B does not parse; C, D and the short E are rejected; G to J hold text that is not UTF-8
  // (Windows-1252 here) and never reach the vault.
  EXPECT_EQ(got.result.Skipped, 8);
  EXPECT_EQ(sink.rows.size(), 6u);
}

TEST(credentialImportRows, AtMostTenThousandRowsAreStoredAndTheRestCounted) {
  std::string csv = "url,username,password\n";
  for (int i = 0; i < maxImportedRows + 5; ++i) csv += "https://h" + std::to_string(i) + ".test,u,p\n";
  csv += "bad\"row\n";
  recordingUpsert sink;
  const credentialImportOutcome got = importCSVReader(csv, "p", sink.fn());
  ASSERT_FALSE(got.failure);
  EXPECT_EQ(got.result.Imported, maxImportedRows);
  EXPECT_EQ(got.result.Skipped, 6);  // the rows past the limit, readable or not
  EXPECT_EQ(sink.rows.back()[0], "");
  EXPECT_EQ(sink.rows.back()[1], "https://h9999.test");

  // Without a limit (the restore of our own archive) every row is stored.
  recordingUpsert all;
  const credentialImportOutcome restored = importCSVReader(csv, "p", all.fn(), noRowLimit);
  ASSERT_FALSE(restored.failure);
  EXPECT_EQ(restored.result.Imported, maxImportedRows + 5);
  EXPECT_EQ(restored.result.Skipped, 1);
  EXPECT_EQ(all.rows.back()[1], "https://h10004.test");
}

TEST(credentialImportRows, AnUpsertErrorStopsWithTheCountsSoFar) {
  int calls = 0;
  const credentialUpsert failing = [&calls](std::string_view, std::string_view, std::string_view, std::string_view) {
    // The first call stores, the second reports no change and the third fails, which gives one
    // imported and one skipped.
    if (++calls == 3) return vaultChange{false, error("password vault is locked")};
    return vaultChange{calls == 1, std::nullopt};
  };
  const credentialImportOutcome got =
      importCSVReader("url,username,password\na.test,u,p\nb.test,u,p\nc.test,u,p\nd.test,u,p\n", "f.csv", failing);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->message(), "password vault is locked");
  EXPECT_EQ(got.result.Imported, 1);
  EXPECT_EQ(got.result.Skipped, 1);
  // The fourth row must not be tried once the third has failed.
  EXPECT_EQ(calls, 3);
  // The message has neither "header" nor "ZIP" in it, so the user sees the general sentence.
  EXPECT_EQ(friendlyPasswordImportError(got.failure), "The selected password export could not be imported");
}

TEST(credentialImportFiles, ImportCSVRefusesWhatIsNotASmallRegularFile) {
  tempDirectory dir("qiro-import");
  recordingUpsert sink;
  // The directory itself exists but is not a regular file, and it gets the same message as a
  // missing one.
  for (const std::string& path : {dir.path() + "/missing.csv", dir.path()}) {
    const credentialImportOutcome got = importCSV(path, sink.fn());
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->message(), "password CSV was not found or is too large");
  }
  const std::string big = dir.path() + "/big.csv";
  writeTextFile(big, "url,username,password\n");
  // truncate extends the file with a hole that reads as NUL bytes, so no 20 MB need be written.
  ASSERT_EQ(::truncate(big.c_str(), passwordCSVLimit + 1), 0);
  EXPECT_EQ(importCSV(big, sink.fn()).failure->message(), "password CSV was not found or is too large");
  // A file of exactly the limit is still accepted, since only a larger one is refused.
  ASSERT_EQ(::truncate(big.c_str(), passwordCSVLimit), 0);
  // At the limit: the header, then NUL bytes that read as one short row without a password.
  const credentialImportOutcome got = importCSV(big, sink.fn());
  ASSERT_FALSE(got.failure);
  EXPECT_EQ(got.result.Skipped, 1);
  EXPECT_EQ(got.result.Imported, 0);
}

TEST(credentialImportFiles, SelectedPath) {
  tempDirectory dir("qiro-import");
  const std::string csv = dir.path() + "/my passwords.CSV";
  writeTextFile(csv, "url,username,password\n");
  writeTextFile(dir.path() + "/empty.csv", "");
  writeTextFile(dir.path() + "/notes.txt", "x");
  ASSERT_EQ(::mkdir((dir.path() + "/folder.zip").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(csv.c_str(), (dir.path() + "/link.zip").c_str()), 0);
  const std::string big = dir.path() + "/big.zip";
  writeTextFile(big, "x");
  ASSERT_EQ(::truncate(big.c_str(), passwordZIPLimit + 1), 0);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"  ", "No password export was selected"},
      {"https://example.test/p.csv", "Only local password exports can be imported"},
      {"relative/p.csv", "Select a local .csv or .zip password export"},
      {dir.path() + "/notes.txt", "Select a local .csv or .zip password export"},
      {dir.path() + "/missing.csv", "The selected password export could not be found"},
      {dir.path() + "/folder.zip", "The selected password export could not be read"},
      {dir.path() + "/empty.csv", "The selected password export is empty or too large"},
      {big, "The selected password export is empty or too large"},
      // A decoded NUL would have the system open notes.txt, past the extension check.
      {dir.path() + "/notes.txt%00.csv", "Select a local .csv or .zip password export"},
      {"file://" + dir.path() + "/notes.txt%00.zip", "Select a local .csv or .zip password export"},
  };
  for (const auto& [text, want] : refused) {
    auto got = selectedPasswordImportPath(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  EXPECT_EQ(selectedPasswordImportPath(" file://" + dir.path() + "/my%20passwords.CSV\n").value_or(""), csv);
  EXPECT_EQ(selectedPasswordImportPath(dir.path() + "/./sub/../my passwords.CSV").value_or(""), csv);
  // A URL's path is decoded once: "%2541" names a file called "%41", never "A".
  writeTextFile(dir.path() + "/100%41.csv", "x");
  EXPECT_EQ(selectedPasswordImportPath("file://" + dir.path() + "/100%2541.csv").value_or(""), dir.path() + "/100%41.csv");
  // A link is resolved; the target's own extension decides how it is read.
  EXPECT_EQ(selectedPasswordImportPath(dir.path() + "/link.zip").value_or(""), csv);
}

TEST(credentialImportFiles, FirstRegularFile) {
  tempDirectory dir("qiro-import");
  // logins.csv stands first in the list but is a directory here, so the search must pass over it.
  // Of the two real files, firefox-passwords.csv wins by its place in the list.
  ASSERT_EQ(::mkdir((dir.path() + "/logins.csv").c_str(), 0700), 0);
  writeTextFile(dir.path() + "/Firefox Passwords.csv", "x");
  writeTextFile(dir.path() + "/firefox-passwords.csv", "x");
  EXPECT_EQ(firstRegularFile(dir.path(), firefoxPasswordFiles), dir.path() + "/firefox-passwords.csv");
  EXPECT_EQ(firstRegularFile(dir.path(), chromePasswordFiles), "");
}

TEST(credentialImportReplies, FriendlyErrorsAndJSON) {
  // The text "anything" shows that the error kind alone picks the ZIP password sentence. The last
  // message mentions ZIP and therefore passes through unchanged.
  const std::vector<std::pair<std::optional<error>, std::string>> cases = {
      {std::nullopt, ""},
      {error("anything", errorKind::zipPassword), "The ZIP password is missing or incorrect"},
      {error("unrecognized password CSV header"), "This CSV does not have a recognized password-export header"},
      {error("open /x: permission denied"), "The selected password export could not be imported"},
      {error("password ZIP is not a QIRO password export"), "password ZIP is not a QIRO password export"},
  };
  for (const auto& [failure, want] : cases) EXPECT_EQ(friendlyPasswordImportError(failure), want);

  credentialImportResult r;
  EXPECT_EQ(marshalCredentialImportResult(r).value_or(""), R"({"imported":0,"skipped":0,"path":""})");
  // The values follow the declaration order of credentialImportResult, so a field added in the
  // middle would shift them.
  r = {3, 1, "/a<b.zip", "QIRO password ZIP", true, "The ZIP password is missing or incorrect"};
  EXPECT_EQ(marshalCredentialImportResult(r).value_or(""),
            R"({"imported":3,"skipped":1,"path":"/a\u003cb.zip","source":"QIRO password ZIP","passwordRequired":true,)"
            R"("error":"The ZIP password is missing or incorrect"})");
}

TEST_F(importTest, ImportPasswordsFromFileReportsInTheResult) {
  // Starts as true, so the false checked below must have been set by the call.
  bool succeeded = true;
  credentialImportResult got = importPasswordsFromFile("https://x.test/a.csv", "", upsert(), succeeded);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(got.Error, "Only local password exports can be imported");
  // A refused path is not echoed, whereas a file that was accepted and then failed to import is
  // named in Path.
  EXPECT_EQ(got.Path, "");

  const std::string bad = dir.path() + "/bad.csv";
  writeTextFile(bad, "id,notes\n");
  got = importPasswordsFromFile(bad, "", upsert(), succeeded);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(got.Error, "This CSV does not have a recognized password-export header");
  EXPECT_EQ(got.Path, bad);

  got = importPasswordsFromFile(vectors + "chromium.csv", "", upsert(), succeeded);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(got.Imported, 2);
  EXPECT_EQ(got.Error, "");

  // The path check and the header still succeed with the vault locked, and the first row's upsert
  // is what fails.
  store.lock();
  got = importPasswordsFromFile(vectors + "chromium.csv", "", upsert(), succeeded);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(got.Error, "The selected password export could not be imported");

  // The same through the vault's one-write import, as the bus method runs it: the file is still
  // checked and read first, and only a row that reaches the locked vault fails.
  const std::string headerOnly = dir.path() + "/header-only.csv";
  writeTextFile(headerOnly, "url,username,password\n");
  struct lockedCase {
    std::string path;
    bool succeeded;
    std::string error;
    std::string resultPath;
  };
  // The header-only file succeeds although the vault is locked, because no row ever asks the vault
  // for anything. Path is empty just for the missing file, which fails before an import begins.
  const std::vector<lockedCase> lockedCases = {
      {dir.path() + "/missing.csv", false, "The selected password export could not be found", ""},
      {bad, false, "This CSV does not have a recognized password-export header", bad},
      {headerOnly, true, "", headerOnly},
      {vectors + "chromium.csv", false, "The selected password export could not be imported",
       vectors + "chromium.csv"},
  };
  for (const lockedCase& c : lockedCases) {
    SCOPED_TRACE(c.path);
    auto written = store.upsertAll([&](const vaultStore::upsertFunction& rowUpsert) {
      got = importPasswordsFromFile(c.path, "", rowUpsert, succeeded);
    });
    // upsertAll reports success in all four cases. The import's own failure shows only in got and
    // succeeded, so a caller has to look at both.
    EXPECT_TRUE(written);
    EXPECT_EQ(succeeded, c.succeeded);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.Path, c.resultPath);
    EXPECT_EQ(got.Imported, 0);
  }
}

}  // namespace
}  // namespace qiro
