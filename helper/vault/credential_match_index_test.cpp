/*
 * Exercises the index against real files in a temporary directory, checking both the counts it
 * answers and what it logs. The fixture supplies a keyed codec, the index path and a log file that
 * captures messages. Several tests build a second index on the same path, because construction
 * reads the file and so shows what was really stored. The last test takes its listings from a real
 * vault store to get genuine generations.
 */
#include "helper/vault/credential_match_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "helper/base/log.h"
#include "helper/vault/vault_store.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

// Shared by the fixture and the test that adds its key late; both need the same bytes to read the
// same file.
const std::string learnedKey(32, 'L');

// Origin comes first because it alone decides the counts; all logins share one ID, which the index
// never looks at.
credentialMetadata login(std::string origin, std::string label = "Label", std::string username = "user") {
  return credentialMetadata{"id", std::move(label), std::move(origin), std::move(username)};
}

// Sends the log to a file for the length of one test, so that each test sees only its own
// messages.
class credentialMatchIndexTest : public ::testing::Test {
 protected:
  credentialMatchIndexTest() {
    EXPECT_TRUE(codec.setKey(learnedKey).has_value());
    logPath = dir.path() + "/log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setLogDescriptor(logFd);
  }
  ~credentialMatchIndexTest() override {
    // The log goes back to stderr before the descriptor is closed, so that no later message is
    // written to a closed one.
    setLogDescriptor(STDERR_FILENO);
    ::close(logFd);
  }

  // Declared first because path is built from it; being destroyed last, it also outlives the other
  // members.
  tempDirectory dir{"qiro-match-index"};
  std::string path = dir.path() + "/password-vault-index.json";
  secureFileCodec codec{true};
  std::string logPath;
  int logFd = -1;
};

TEST_F(credentialMatchIndexTest, CountsHttpAndHttpsTogether) {
  credentialMatchIndex index(path, codec);
  EXPECT_EQ(readTextFile(logPath), "");  // a missing file is normal
  // Upper case folds into the same origin, so site.example gets 2 under https and 1 under http.
  // The empty and ftp origins normalise to nothing and are dropped.
  ASSERT_TRUE(index
                  .replace({login("https://site.example"), login("https://SITE.example"), login("http://site.example"),
                            login("https://site.example:8443"), login("app://org.example"), login(""),
                            login("ftp://site.example")})
                  .has_value());
  struct testCase {
    const char* origin;
    int64_t want;
  };
  const testCase cases[] = {
      {"https://site.example", 3}, {"http://site.example/login", 3}, {"site.example", 3},
      {"https://site.example:8443", 1}, {"http://site.example:8443", 1}, {"APP://org.example", 1},
      {"app://other.example", 0}, {"", 0}, {"ftp://site.example", 0}, {"https://other.example", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(index.count(c.origin), c.want) << c.origin;
  // 2 + 1 for site.example, 1 for port 8443 and 1 for the app.
  EXPECT_EQ(index.total(), 5);
}

TEST_F(credentialMatchIndexTest, FileHoldsOnlyOriginsAndCounts) {
  credentialMatchIndex index(path, codec);
  // The two b.example logins differ in label and username, yet must merge into one count of 2.
  ASSERT_TRUE(index.replace({login("https://b.example", "Secret label", "secret-user"), login("app://a.example"),
                             login("https://b.example", "Other", "second-user")})
                  .has_value());
  const std::string raw = readTextFile(path);
  EXPECT_TRUE(raw.starts_with("QIROENC1"));
  auto plain = codec.readFile(path);
  ASSERT_TRUE(plain.has_value());
  // The exact text proves that no label or username is stored; keys come out sorted, whatever the
  // listing's order.
  EXPECT_EQ(plain->view(), R"({"app://a.example":1,"https://b.example":2})");

  // A second index reads the file back at start.
  credentialMatchIndex reread(path, codec);
  EXPECT_EQ(reread.count("b.example"), 2);
  EXPECT_EQ(reread.total(), 3);
}

TEST_F(credentialMatchIndexTest, FailedWriteKeepsOldCounts) {
  credentialMatchIndex index(path, codec);
  ASSERT_TRUE(index.replace({login("https://a.example")}).has_value());
  // Without its key the codec refuses to write, which makes replace fail after counting but before
  // installing.
  codec.clearKey();
  auto failed = index.replace({login("https://b.example"), login("https://b.example")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "secure storage is locked");
  EXPECT_EQ(index.count("a.example"), 1);
  EXPECT_EQ(index.count("b.example"), 0);
  EXPECT_EQ(index.total(), 1);
}

TEST_F(credentialMatchIndexTest, UnreadableFileStartsEmptyAndIsNotReread) {
  {
    credentialMatchIndex writer(path, codec);
    ASSERT_TRUE(writer.replace({login("https://a.example")}).has_value());
  }
  secureFileCodec keyless{true};
  // The constructor swallows the read failure: the index is usable but empty, and the log is the
  // only trace.
  credentialMatchIndex index(path, keyless);
  EXPECT_EQ(index.count("a.example"), 0);
  EXPECT_NE(readTextFile(logPath).find("ignoring invalid credential match index: secure storage is locked\n"),
            std::string::npos);
  ASSERT_TRUE(keyless.setKey(learnedKey).has_value());
  // Setting the key changes nothing by itself, since count looks only at memory and never goes
  // back to the file.
  EXPECT_EQ(index.count("a.example"), 0);
  // replace builds its counts from the listing alone, so it recovers without the earlier file
  // having been read.
  ASSERT_TRUE(index.replace({login("https://a.example"), login("http://a.example")}).has_value());
  EXPECT_EQ(index.count("a.example"), 2);
}

TEST_F(credentialMatchIndexTest, BadDocumentsAreIgnored) {
  struct testCase {
    const char* text;
    const char* logged;
  };
  // Number messages quote the text as written, so 1.50 keeps its zero; 1e2 is refused although its
  // value is whole.
  const testCase cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]int"},
      {R"({"https://a.example":"2"})", "json: cannot unmarshal string into Go value of type int"},
      {R"({"https://a.example":1.5})", "json: cannot unmarshal number 1.5 into Go value of type int"},
      {R"({"https://a.example":1.50})", "json: cannot unmarshal number 1.50 into Go value of type int"},
      {R"({"https://a.example":1e2})", "json: cannot unmarshal number 1e2 into Go value of type int"},
      {R"({"https://a.example":1)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    writeTextFile(path, c.text);
    // Truncating does not move the write offset. Without the seek the next message would land
    // after a gap of zero bytes.
    ASSERT_EQ(::ftruncate(logFd, 0), 0);
    ASSERT_EQ(::lseek(logFd, 0, SEEK_SET), 0);
    credentialMatchIndex index(path, codec);
    EXPECT_EQ(index.total(), 0) << c.text;
    EXPECT_NE(readTextFile(logPath).find(c.logged), std::string::npos) << readTextFile(logPath);
  }
  // A null count is accepted as 0, so the total is 2 + 0.
  writeTextFile(path, R"({"https://a.example":2,"app://b.example":null})");
  credentialMatchIndex plain(path, codec);
  EXPECT_EQ(plain.count("http://a.example"), 2);
  EXPECT_EQ(plain.total(), 2);
  // A repeated origin keeps its last count, as Go's decoder keeps it.
  writeTextFile(path, R"({"https://a.example":2,"app://b.example":1,"https://a.example":5})");
  credentialMatchIndex repeated(path, codec);
  EXPECT_EQ(repeated.count("a.example"), 5);
  // The last count replaces the first instead of adding to it: 5 + 1, not 2 + 5 + 1.
  EXPECT_EQ(repeated.total(), 6);
}

TEST_F(credentialMatchIndexTest, OlderListingArrivingLastIsIgnored) {
  // Two refreshes interleave: the first lists the vault, the second changes it, lists and
  // replaces the index, and only then does the first replace it with its older listing.
  secureFileCodec vaultCodec;
  vaultStore vault(dir.path() + "/password-vault.json", vaultCodec);
  ASSERT_TRUE(vault.open(std::string(32, 'V'), true).has_value());
  ASSERT_TRUE(vault.upsert("Mail", "https://mail.example", "ann", "pw").changed);
  credentialMatchIndex index(path, codec);

  auto older = vault.listing();
  ASSERT_TRUE(older.has_value());
  // A different username adds a second login for the same origin, so the older listing holds one
  // and the newer two.
  ASSERT_TRUE(vault.upsert("Mail", "https://mail.example", "bert", "pw").changed);
  auto newer = vault.listing();
  ASSERT_TRUE(newer.has_value());
  ASSERT_GT(newer->generation, older->generation);

  ASSERT_TRUE(index.replace(newer->entries, newer->generation).has_value());
  // Ignoring a stale listing counts as success; had it been applied, the count below would be 1.
  ASSERT_TRUE(index.replace(older->entries, older->generation).has_value());
  EXPECT_EQ(index.count("https://mail.example"), 2);
  // Reading back shows that the stale listing did not reach the file either.
  credentialMatchIndex reread(path, codec);
  EXPECT_EQ(reread.count("https://mail.example"), 2);

  // A listing as new as the last one is written again; a locked and reopened vault keeps
  // counting on.
  vault.lock();
  ASSERT_TRUE(vault.open(std::string(32, 'V'), false).has_value());
  ASSERT_TRUE(vault.remove(newer->entries[0].ID).changed);
  auto afterReopen = vault.listing();
  ASSERT_TRUE(afterReopen.has_value());
  // Had the generation restarted on reopening, this listing would be ignored and the count would
  // stay 2.
  ASSERT_TRUE(index.replace(afterReopen->entries, afterReopen->generation).has_value());
  EXPECT_EQ(index.count("https://mail.example"), 1);
}

}  // namespace
}  // namespace qiro
