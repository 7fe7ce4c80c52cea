/*
 * Runs the store against real files in a temporary directory, with both of its clocks moved by
 * hand. The fixture hands the store a codec that the tests can inspect, and reads results back in
 * two ways: through snapshot, for what memory holds, and through a second codec, for what the file
 * holds. The tests cover locking and idle time, which entry a save, import or edit may change, the
 * listing order, the bytes on disk, and that a failed write leaves memory and file as they were.
 */
#include "helper/vault/vault_store.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

const std::string storeVaultKey(32, 'k');

// The order of the members matters. path is built from dir, and store comes last, so it is
// constructed after the codec and clocks it uses and destroyed before them. The clock lambdas read
// bootNow and wallNow at the time of the call, so advance acts on a store that is already open.
class vaultStoreTest : public ::testing::Test {
 protected:
  vaultStoreTest()
      : path(dir.path() + "/data/password-vault.json"),
        store(path, codec, [this] { return bootNow; }, [this] { return wallNow; }) {}

  // A failed ASSERT returns from this helper only, not from the test that called it.
  void openNew() { ASSERT_TRUE(store.open(storeVaultKey, true).has_value()); }

  // Goes through snapshot, which counts as a use and restarts the idle time; a test of the idle
  // limit has to allow for that. On failure it records the error and returns an empty list,
  // because ASSERT cannot be used in a function that returns a value.
  std::vector<credentialEntry> entries() {
    auto all = store.snapshot();
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<credentialEntry>{});
  }

  // The decrypted file, read with a codec of its own.
  std::string plainFile() {
    // Separate from the store's codec, so the file can be read even while the store is locked, and
    // the check does not lean on the key the store holds.
    secureFileCodec reader;
    EXPECT_TRUE(reader.setKey(storeVaultKey).has_value());
    auto data = reader.readFile(path);
    EXPECT_TRUE(data.has_value());
    return data ? std::string(data->view()) : std::string();
  }

  // Moves both clocks together, so a test that waits also sees the step in the stamps: 10 seconds
  // after the start, UpdatedAt is 1700000010.
  void advance(std::chrono::seconds by) {
    bootNow += by;
    wallNow += by;
  }

  tempDirectory dir{"qiro-vault"};
  std::string path;
  secureFileCodec codec;
  bootClock::time_point bootNow = bootClock::time_point{} + 5000s;
  // The starting value is the 1700000000 that tests expect as CreatedAt of a login saved before
  // any advance.
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::time_point{} + 1700000000s;
  vaultStore store;
};

TEST_F(vaultStoreTest, LockedStoreRefusesEveryOperation) {
  EXPECT_EQ(store.status(), "not_initialized");
  // The operations return different types; each is reduced to its failure so that one loop can
  // check them all for the same message.
  const std::function<std::optional<error>()> operations[] = {
      [&] { auto r = store.list(); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = store.search(""); return r ? std::nullopt : std::optional(r.error()); },
      [&] { return store.upsert("L", "example.com", "u", "pw").failure; },
      [&] { return store.update("id", "L", "example.com", "u", "pw").failure; },
      [&] { return store.remove("id").failure; },
      [&] { auto r = store.secret("id", "password"); return r ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = store.snapshot(); return r ? std::nullopt : std::optional(r.error()); },
      // The rows of an import still run; each upsert fails, and the whole call writes nothing.
      [&] {
        std::optional<error> rowFailure;
        int rows = 0;
        auto r = store.upsertAll([&](const vaultStore::upsertFunction& upsert) {
          ++rows;
          const vaultChange change = upsert("L", "example.com", "u", "pw");
          EXPECT_FALSE(change.changed);
          rowFailure = change.failure;
        });
        // The import as a whole succeeds in a locked vault, so the failure to compare is the one
        // its row received.
        EXPECT_TRUE(r);
        EXPECT_EQ(rows, 1);
        return rowFailure;
      },
  };
  for (const auto& operation : operations) {
    auto failure = operation();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), "password vault is locked");
  }
  EXPECT_EQ(store.upsert("L", "example.com", "u", "pw").changed, false);
  // Looked up after the operations above have run, so a file left by any of them would show.
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // nothing was written
}

TEST_F(vaultStoreTest, OpenCreatesAnEncryptedEmptyVault) {
  // The key is installed before the file is read, so this failure comes with a key already in the
  // codec. hasKey being false below shows that open took it out again.
  auto missing = store.open(storeVaultKey, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errorKind::notExist));
  EXPECT_FALSE(codec.hasKey());
  EXPECT_EQ(store.status(), "not_initialized");

  openNew();
  EXPECT_EQ(store.status(), "unlocked");
  // The file exists as soon as open returns, before any login is saved.
  EXPECT_EQ(plainFile(), "[]");
  EXPECT_TRUE(readTextFile(path).starts_with("QIROENC1"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store.lock();
  EXPECT_FALSE(codec.hasKey());
  EXPECT_EQ(store.status(), "locked");
  // Opening without create succeeds only because the first open left a file behind.
  ASSERT_TRUE(store.open(storeVaultKey, false).has_value());
  EXPECT_EQ(store.status(), "unlocked");
}

TEST_F(vaultStoreTest, FailedOpenLeavesTheStoreLocked) {
  openNew();
  ASSERT_FALSE(store.upsert("Mail", "mail.example", "ann", "pw").failure.has_value());

  // A key of the wrong size changes nothing.
  auto shortKey = store.open(std::string(16, 'k'), false);
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().message(), "invalid secure-storage key size");
  // The length is refused before the store gives anything up, so the vault opened above is still
  // usable.
  EXPECT_EQ(store.status(), "unlocked");

  // This key has the right length, so the codec takes it and only reading the file fails. By then
  // the former key is replaced, and the store must lock instead of keeping the entry it had
  // loaded.
  auto wrong = store.open(std::string(32, 'w'), false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "cipher: message authentication failed");
  EXPECT_EQ(store.status(), "locked");
  EXPECT_FALSE(codec.hasKey());
  EXPECT_EQ(store.list().error().message(), "password vault is locked");

  // A plain file that is not a list of entries.
  writeTextFile(path, R"({"not":"a list"})");
  // create is set on purpose: it covers a missing file only, so a file with the wrong content is
  // an error and is not replaced by an empty vault.
  auto damaged = store.open(storeVaultKey, true);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "json: cannot unmarshal object into Go value of type []main.credentialEntry");
  EXPECT_FALSE(codec.hasKey());
}

TEST_F(vaultStoreTest, IdleLockIsNoticedAtTheNextTouch) {
  openNew();
  ASSERT_TRUE(store.upsert("Mail", "mail.example", "ann", "pw").changed);
  // The save was the last use, at boot time 5000, so this is 5119 and within the limit. The status
  // call that follows does not restart the idle time; the list call after it does.
  advance(119s);
  EXPECT_EQ(store.status(), "unlocked");
  ASSERT_TRUE(store.list().has_value());  // a use restarts the idle time
  // Exactly the limit after the use at 5119, and still unlocked, as the comparison includes 120.
  advance(120s);
  EXPECT_EQ(store.status(), "unlocked");
  ASSERT_TRUE(store.list().has_value());
  // One second past the limit, at 5360 after the use at 5239. The status call is what notices it
  // and clears the key.
  advance(121s);
  EXPECT_EQ(store.status(), "locked");
  EXPECT_FALSE(codec.hasKey());
  // The entries are gone: opening again with the right key reads them back from the file only.
  EXPECT_EQ(store.list().error().message(), "password vault is locked");
  ASSERT_TRUE(store.open(storeVaultKey, false).has_value());
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(vaultStoreTest, PasswordLimits) {
  openNew();
  struct testCase {
    std::string password;
    bool accepted;
  };
  const testCase cases[] = {
      {std::string(4096, 'p'), true},
      {std::string(4097, 'p'), false},
      {"", false},
      {"with\ttab", false},
      {"with\nnewline", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
      {"space and \xc3\xa4", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a user name of its own. With a shared one, the second accepted password would
    // update the first entry and the count below would be 1 instead of 2.
    auto change = store.upsert("L", "", "user" + std::to_string(i++), c.password);
    EXPECT_EQ(change.changed, c.accepted) << c.password.size();
    // A refused password is an answer, not an error: changed is false and failure stays empty.
    EXPECT_FALSE(change.failure.has_value());
  }
  EXPECT_EQ(entries().size(), 2u);
  // A label and an origin that are both empty are refused too.
  EXPECT_FALSE(store.upsert(" \t", "ftp://x", "u", "pw").changed);
}

TEST_F(vaultStoreTest, UpsertUpdatesTheSameOriginAndUser) {
  openNew();
  ASSERT_TRUE(store.upsert("", "HTTPS://Mail.Example/login", "ann", "one").changed);
  advance(10s);
  ASSERT_TRUE(store.upsert("Mail", "mail.example", "ann", "two").changed);
  ASSERT_TRUE(store.upsert("", "app://Org.Example", "", "three").changed);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Label, "Mail");
  EXPECT_EQ(all[0].Origin, "https://mail.example");
  EXPECT_EQ(all[0].Password, "two");
  // The second save came 10 seconds later and moved UpdatedAt only; CreatedAt stays from the
  // first.
  EXPECT_EQ(all[0].CreatedAt, 1700000000);
  EXPECT_EQ(all[0].UpdatedAt, 1700000010);
  EXPECT_EQ(all[1].Label, "app://org.example");  // an app origin keeps its prefix as label
  // A different user name at the same origin is a new login.
  ASSERT_TRUE(store.upsert("Mail", "mail.example", "Ann", "four").changed);
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(vaultStoreTest, LabelMadeFromALongOriginKeepsTheLabelLimit) {
  openNew();
  // 300 letters and the 8 bytes of ".example" make 308, well over the label limit of 200, so the
  // label made from it is the first 200 letters.
  const std::string host = std::string(300, 'a') + ".example";
  ASSERT_TRUE(store.upsert("", host, "ann", "one").changed);
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Origin, "https://" + host);
  EXPECT_EQ(all[0].Label, host.substr(0, maxCredentialLabel));
  // An edit that clears the label makes it from the origin the same way.
  ASSERT_TRUE(store.update(all[0].ID, " ", "http://" + host + ":8080", "ann", "two").changed);
  EXPECT_EQ(entries()[0].Label, host.substr(0, maxCredentialLabel));
}

TEST_F(vaultStoreTest, UpsertFillsInEntriesMissingOriginOrUser) {
  openNew();
  // Same user name, no origin: the origin is filled in.
  ASSERT_TRUE(store.upsert("Bank", "", "ann", "a").changed);
  // No entry has this origin, so the exact match fails; the one "ann" without an origin is taken
  // over, and the count stays at 1.
  ASSERT_TRUE(store.upsert("Bank site", "bank.example", "ann", "b").changed);
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Origin, "https://bank.example");
  EXPECT_EQ(all[0].Label, "Bank site");
  EXPECT_EQ(all[0].Password, "b");

  // Same origin, no user name: the user name is filled in.
  ASSERT_TRUE(store.upsert("Shop", "shop.example", "", "c").changed);
  // The label is left out here, so the one made from the origin, "shop.example", replaces "Shop".
  ASSERT_TRUE(store.upsert("", "https://shop.example", "bob", "d").changed);
  all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Username, "bob");
  EXPECT_EQ(all[1].Label, "shop.example");
  EXPECT_EQ(all[1].Password, "d");
}

TEST_F(vaultStoreTest, AmbiguousFillInCreatesANewEntry) {
  // Two entries without a user name for one origin, and two without an origin for one user
  // name: a save fills in none of them.
  writeTextFile(path,
                R"([{"id":"1","label":"a","origin":"https://x.example","password":"p","createdAt":1,"updatedAt":1},)"
                R"({"id":"2","label":"b","origin":"https://x.example","password":"q","createdAt":1,"updatedAt":1},)"
                R"({"id":"3","label":"c","username":"eve","password":"r","createdAt":1,"updatedAt":1},)"
                R"({"id":"4","label":"d","username":"eve","password":"s","createdAt":1,"updatedAt":1}])");
  ASSERT_TRUE(store.open(storeVaultKey, false).has_value());
  // For bob at x.example, entries 1 and 2 both lack a user name. Two candidates mean neither is
  // used, and a fifth entry is added.
  ASSERT_TRUE(store.upsert("new", "x.example", "bob", "t").changed);
  // The same for eve, with entries 3 and 4 lacking an origin, which brings the count to 6.
  ASSERT_TRUE(store.upsert("new", "y.example", "eve", "u").changed);
  auto all = entries();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].Username, "");
  EXPECT_EQ(all[1].Username, "");
  EXPECT_EQ(all[2].Origin, "");
  EXPECT_EQ(all[3].Origin, "");
  EXPECT_EQ(all[4].Username, "bob");
  EXPECT_EQ(all[5].Origin, "https://y.example");
}

TEST_F(vaultStoreTest, ImportUpdatesOnlyTheSameOriginAndUser) {
  openNew();
  // This entry and the next are what a single save would fill in: one "admin" without an origin,
  // and one shop.example login without a user name. The import below offers a row for each.
  ASSERT_TRUE(store.upsert("Router", "", "admin", "router-pw").changed);
  ASSERT_TRUE(store.upsert("Shop", "shop.example", "", "shop-pw").changed);
  ASSERT_TRUE(store.upsert("Mail", "mail.example", "ann", "mail-pw").changed);
  std::vector<bool> changed;
  ASSERT_TRUE(store.upsertAll([&](const vaultStore::upsertFunction& upsert) {
    for (const auto& [label, origin, username, password] : std::vector<std::array<std::string, 4>>{
             {"Router page", "http://192.0.2.1", "admin", "web-admin"},  // does not take over Router
             {"Shop", "https://shop.example", "bob", "bob-pw"},          // does not take over Shop's entry
             {"Mail", "HTTPS://MAIL.example/inbox", "ann", "new-mail"},  // the same login: updated
         }) {
      const vaultChange change = upsert(label, origin, username, password);
      EXPECT_FALSE(change.failure.has_value());
      changed.push_back(change.changed);
    }
  }));
  EXPECT_EQ(changed, (std::vector<bool>{true, true, true}));
  // Flattened to plain strings so that one comparison checks content and order together: the
  // updated login keeps its place, and added ones follow at the end in row order.
  std::vector<std::array<std::string, 4>> got;
  for (const credentialEntry& e : entries()) got.push_back({e.Label, e.Origin, e.Username, e.Password});
  EXPECT_EQ(got, (std::vector<std::array<std::string, 4>>{
                     {"Router", "", "admin", "router-pw"},
                     {"Shop", "https://shop.example", "", "shop-pw"},
                     {"Mail", "https://mail.example", "ann", "new-mail"},
                     {"Router page", "http://192.0.2.1", "admin", "web-admin"},
                     {"Shop", "https://shop.example", "bob", "bob-pw"},
                 }));
}

TEST_F(vaultStoreTest, UpdateNeverCreatesADuplicate) {
  openNew();
  ASSERT_TRUE(store.upsert("A", "a.example", "ann", "1").changed);
  // Gives B a CreatedAt of its own, 1700000005, which the edit at the end must leave alone.
  advance(5s);
  ASSERT_TRUE(store.upsert("B", "b.example", "ann", "2").changed);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  const std::string idA = all[0].ID;
  const std::string idB = all[1].ID;

  struct testCase {
    std::string id, label, origin, username, password;
    bool changed;
  };
  // The cases run one after the other on the same store. Only the last one changes anything, so
  // the refusals before it are judged against B as it was first saved.
  const testCase cases[] = {
      {idB, "B", "A.EXAMPLE", "ann", "x", false},  // would duplicate A
      {"", "B", "b.example", "ann", "x", false},
      {"unknown", "B", "c.example", "ann", "x", false},
      {idB, "", "", "ann", "x", false},
      {idB, "B", "b.example", "ann", "bad\npw", false},
      {idB, "B", "b.example", "ann", "", false},
      {idB, "", "http://c.example:8080", "carl", "new", true},
  };
  for (const auto& c : cases) {
    auto change = store.update(c.id, c.label, c.origin, c.username, c.password);
    EXPECT_EQ(change.changed, c.changed) << c.id << " " << c.origin;
    // Refusals, including an unknown ID, come back without a failure; that is kept for a locked
    // vault or a failed write.
    EXPECT_FALSE(change.failure.has_value());
  }
  all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, idA);
  EXPECT_EQ(all[0].Password, "1");
  // The label was empty, so it is made from the new origin: the scheme is dropped and the port
  // kept.
  EXPECT_EQ(all[1].Label, "c.example:8080");
  EXPECT_EQ(all[1].Origin, "http://c.example:8080");
  EXPECT_EQ(all[1].Username, "carl");
  EXPECT_EQ(all[1].Password, "new");
  EXPECT_EQ(all[1].CreatedAt, 1700000005);
  // Updating an entry to its own origin and user name is allowed.
  EXPECT_TRUE(store.update(idA, "A2", "a.example", "ann", "1").changed);
}

TEST_F(vaultStoreTest, ListingOrderAndSearch) {
  openNew();
  ASSERT_TRUE(store.upsert("b", "", "z", "pw-one").changed);
  ASSERT_TRUE(store.upsert("A", "", "y", "pw-two").changed);
  ASSERT_TRUE(store.upsert("a", "", "x", "hunter2").changed);
  auto listing = store.list();
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> labels;
  for (const auto& m : *listing) labels.push_back(m.Label);
  // Saved as b, A, a. Lower-cased, the last two tie on "a", and their user names x and y put "a"
  // before "A"; b follows.
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "A", "b"}));

  // Only the password holds "hunter2", so this shows that the search looks at passwords, ignoring
  // case and the blanks around the query.
  auto found = store.search(" HUNTER ");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Username, "x");
  auto json = credentialMetadataListJSON(*found);
  ASSERT_TRUE(json.has_value());
  // The login was found by its password, yet the metadata handed out must not contain it.
  EXPECT_EQ(json->find("hunter2"), std::string::npos);
  EXPECT_EQ(store.search("pw-").value().size(), 2u);
  EXPECT_EQ(store.search("").value().size(), 3u);
}

TEST_F(vaultStoreTest, SecretFields) {
  openNew();
  ASSERT_TRUE(store.upsert("Mail", "mail.example", "ann", "s3cret").changed);
  const std::string id = entries().at(0).ID;
  EXPECT_EQ(store.secret(id, "password").value().view(), "s3cret");
  EXPECT_EQ(store.secret(id, "username").value().view(), "ann");
  // Field names are matched exactly, capital letters included.
  EXPECT_EQ(store.secret(id, "Password").error().message(), "invalid credential field");
  EXPECT_EQ(store.secret("nope", "password").error().message(), "credential not found");
}

TEST_F(vaultStoreTest, FileBytesAndRemovalKeepOrder) {
  // A plain file is read as it is and written encrypted at the next save.
  writeTextFile(path,
                R"([{"id":"11","label":"One","origin":"https://one.example","username":"u1","password":"p1",)"
                R"("createdAt":10,"updatedAt":11},)"
                R"({"id":"22","label":"Two","password":"p2","createdAt":20,"updatedAt":21},)"
                R"({"id":"33","label":"Three <3>","origin":"app://org.three","password":"p&3","createdAt":30,"updatedAt":31}])");
  // A file exists, but it is not encrypted, and status reports "locked" only for an encrypted one.
  EXPECT_EQ(store.status(), "not_initialized");
  ASSERT_TRUE(store.open(storeVaultKey, false).has_value());

  // Nothing is written for an unknown ID, so the file is still plain text here. The removal after
  // it is the first write and encrypts it.
  EXPECT_FALSE(store.remove("missing").changed);
  auto removed = store.remove("22");
  EXPECT_TRUE(removed.changed);
  EXPECT_FALSE(removed.failure.has_value());
  EXPECT_EQ(plainFile(),
            R"([{"id":"11","label":"One","origin":"https://one.example","username":"u1","password":"p1",)"
            R"("createdAt":10,"updatedAt":11},)"
            R"({"id":"33","label":"Three \u003c3\u003e","origin":"app://org.three","password":"p\u00263",)"
            R"("createdAt":30,"updatedAt":31}])");
  EXPECT_EQ(credentialMetadataListJSON(store.list().value()).value(),
            R"([{"id":"11","label":"One","origin":"https://one.example","username":"u1"},)"
            R"({"id":"33","label":"Three \u003c3\u003e","origin":"app://org.three"}])");
  EXPECT_EQ(store.status(), "unlocked");
  store.lock();
  // The same path gave "not_initialized" before; the removal has since written it encrypted.
  EXPECT_EQ(store.status(), "locked");
}

TEST_F(vaultStoreTest, PasswordsNeverReachTheFileInTheClear) {
  openNew();
  const std::string password = "Tr0ub4dor-unique-marker";
  ASSERT_TRUE(store.upsert("Label-marker", "site.example", "user-marker", password).changed);
  const std::string raw = readTextFile(path);
  EXPECT_TRUE(raw.starts_with("QIROENC1"));
  // Labels, user names and origins must be hidden as well, not only the password.
  for (const char* marker : {"Tr0ub4dor", "Label-marker", "user-marker", "site.example"}) {
    EXPECT_EQ(raw.find(marker), std::string::npos) << marker;
  }
  // Shows that the password did reach the file, so its absence from the raw bytes comes from the
  // encryption and not from a save that lost it.
  EXPECT_NE(plainFile().find(password), std::string::npos);
}

TEST_F(vaultStoreTest, FailedWriteLeavesMemoryAsItWas) {
  openNew();
  ASSERT_TRUE(store.upsert("Mail", "mail.example", "ann", "pw").changed);
  const std::string id = entries().at(0).ID;
  const std::string fileBefore = plainFile();
  const auto generationBefore = store.listing().value().generation;
  // A directory in the place of the ".new" file makes the codec's write fail, whoever runs the
  // test. The file itself stays readable, so plainFile can still compare it.
  ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0);  // the temporary file cannot be created

  const std::function<vaultChange()> changes[] = {
      [&] { return store.upsert("Mail", "mail.example", "ann", "changed"); },  // an update
      [&] { return store.upsert("Shop", "shop.example", "bob", "pw2"); },      // an addition
      [&] { return store.update(id, "Renamed", "other.example", "carl", "pw3"); },
      [&] { return store.remove(id); },
      [&] {
        // Counts the rows reported as changed. Both are, since a row's answer is given before the
        // file is written; only the result of upsertAll tells that neither was kept.
        int rows = 0;
        auto written = store.upsertAll([&](const vaultStore::upsertFunction& upsert) {
          rows += upsert("Mail", "mail.example", "ann", "imported").changed;
          rows += upsert("Bank", "bank.example", "ann", "imported").changed;
        });
        EXPECT_EQ(rows, 2);
        // Brought into the form of the other operations, so the loop below can treat the import's
        // write error like theirs.
        return vaultChange{false, written ? std::nullopt : std::optional(written.error())};
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    const vaultChange change = changes[i]();
    EXPECT_FALSE(change.changed);
    ASSERT_TRUE(change.failure.has_value());
    EXPECT_THAT(change.failure->message(), ::testing::HasSubstr("password-vault.json.new"));
    // A failed write does not lock the vault: the user can try again without the key being
    // installed anew.
    EXPECT_EQ(store.status(), "unlocked");
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    // The ID is compared as well, so an entry removed and added again would not pass for the old
    // one.
    EXPECT_EQ(all[0].ID, id);
    EXPECT_EQ(all[0].Label, "Mail");
    EXPECT_EQ(all[0].Origin, "https://mail.example");
    EXPECT_EQ(all[0].Username, "ann");
    EXPECT_EQ(all[0].Password, "pw");
    EXPECT_EQ(plainFile(), fileBefore);
    // Nothing changed, so whoever keeps a copy of the listing need not take a new one.
    EXPECT_EQ(store.listing().value().generation, generationBefore);
  }

  // Once the disk takes writes again, the same change goes through.
  ASSERT_EQ(::rmdir((path + ".new").c_str()), 0);
  // The store was not reopened in between; it writes from the entries it kept, which gives one old
  // and one new login.
  EXPECT_TRUE(store.upsert("Shop", "shop.example", "bob", "pw2").changed);
  EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
}  // namespace qiro
