/*
 * Exercises vaultKeyManager on real encrypted files in a temporary directory, with lambdas in
 * place of learned-data activation and the device key store. Two codecs are kept apart:
 * learnedCodec seals the key file, while vaultCodec belongs to the store that the manager opens.
 * The tests mostly lay out key, vault, staging or backup files, call ensureVaultOpen, then check
 * the store status, the recorded key store calls and the files left on disk. Files are decrypted
 * independently of the store, so a check does not depend on what the store reports about itself.
 */
#include "helper/vault/vault_key.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "tests/support/service_harness.h"
#include "tests/support/start_gate.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

// The fill bytes differ so that a test can tell which key sealed a file or was kept. Both have 32
// bytes, the length the manager accepts.
const std::string deviceLearnedKey(32, 'L');
const std::string legacyKey(32, 'V');
const std::string keyStoreFailure = "device key store get vault: exit status 1";

// One data directory with its two codecs, the vault store and the manager, and fakes for the
// learned-data activation and the device key store.
struct vaultWorld {
  vaultWorld()
      : keyPath(dir.path() + "/data/password-vault-key.bin"),
        vaultPath(dir.path() + "/data/password-vault.json"),
        store(vaultPath, vaultCodec),
        manager(
            store, learnedCodec, keyPath, vaultPath,
            [this]() -> result<void> {
              // Counted before the failure check, so failed activations count too.
              ++activations;
              if (!activationFailure.empty()) return fail(activationFailure);
              return learnedCodec.setKey(deviceLearnedKey);
            },
            [this](std::string_view operation, std::string_view name) -> result<secretBytes> {
              // Recorded before the outcome is decided, so an empty list proves the key store was
              // not asked at all, not merely that it failed.
              keyStoreCalls.push_back(std::string(operation) + " " + std::string(name));
              if (keyStoreKey.empty()) return fail(keyStoreFailure);
              return secretBytes(keyStoreKey);
            }) {
    // With the learned key already set, opening the vault needs no activation; a test that wants
    // one clears the key first.
    EXPECT_TRUE(learnedCodec.setKey(deviceLearnedKey).has_value());
  }

  // The decrypted key file.
  std::string wrappedKey() {
    // Reading through learnedCodec also proves that the file was sealed under the device-learned
    // key, so that codec must hold its key here.
    auto key = learnedCodec.readFile(keyPath);
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message());
    // A failed read yields an empty string, which the callers' check for 32 bytes then catches.
    return key ? std::string(key->view()) : std::string();
  }

  // The vault file decrypted with key.
  std::string vaultPlain(const std::string& key) {
    // A separate codec makes the result depend on the given key alone, not on whatever key
    // vaultCodec holds.
    secureFileCodec reader;
    EXPECT_TRUE(reader.setKey(key).has_value());
    auto plain = reader.readFile(vaultPath);
    EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().message());
    return plain ? std::string(plain->view()) : std::string();
  }

  // A vault file written by an installation whose key lived in the key store.
  void writeLegacyVault(const std::string& plain) {
    // A failing ASSERT here returns from this helper only; the calling test goes on with the
    // failure recorded.
    secureFileCodec writer;
    ASSERT_TRUE(writer.setKey(legacyKey).has_value());
    ASSERT_TRUE(writer.writeFile(vaultPath, plain).has_value());
  }

  // Members are built in this order: the directory before the paths, the codec before the store
  // that uses it, and everything the two fakes touch before the manager. The manager stays last so
  // that it is also destroyed first.
  tempDirectory dir{"qiro-vault-key"};
  std::string keyPath;
  std::string vaultPath;
  secureFileCodec learnedCodec;
  secureFileCodec vaultCodec;
  vaultStore store;
  int activations = 0;
  std::string activationFailure;
  std::vector<std::string> keyStoreCalls;
  std::string keyStoreKey;  // empty: the key store fails
  vaultKeyManager manager;
};

// Each test gets a fresh world as its own members. Tests that loop over cases build a local
// vaultWorld per case instead, so no files carry over.
class vaultKeyTest : public ::testing::Test, public vaultWorld {};

TEST_F(vaultKeyTest, CreatesWrappedKeyAndEmptyVault) {
  ASSERT_TRUE(manager.ensureVaultOpen(true).has_value());
  EXPECT_EQ(store.status(), "unlocked");

  EXPECT_TRUE(secureFileCodec::encryptedPath(keyPath));
  struct stat st{};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = wrappedKey();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(vaultPlain(key), "[]");
  // The learned key was preset and no vault existed before, so neither fake has a reason to run.
  EXPECT_EQ(activations, 0);
  EXPECT_TRUE(keyStoreCalls.empty());
}

// Without permission to create, the attempt must leave no key file behind.
TEST_F(vaultKeyTest, MissingVaultWithoutCreateIsNotInitialized) {
  auto opened = manager.ensureVaultOpen(false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "password vault is not initialized");
  EXPECT_FALSE(fileExists(keyPath));
  EXPECT_EQ(store.status(), "not_initialized");
}

TEST_F(vaultKeyTest, WrappedKeyReopensWithoutAskingKeyStore) {
  ASSERT_TRUE(manager.ensureVaultOpen(true).has_value());
  ASSERT_FALSE(store.upsert("Mail", "mail.example", "ann", "pw").failure.has_value());
  // Locking forces the next open to get its key from the key file. Finding the entry again proves
  // that the same key came back, and the fake key store could not have supplied it.
  store.lock();

  ASSERT_TRUE(manager.ensureVaultOpen(false).has_value());
  auto listing = store.list();
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->size(), 1u);
  EXPECT_TRUE(keyStoreCalls.empty());
}

TEST_F(vaultKeyTest, BadWrappedKeyLeavesStoreLocked) {
  writeLegacyVault("[]");
  struct badKey {
    std::string content;
    std::string message;
  };
  // Lengths 31 and 33 sit on either side of the accepted 32. The third key passes the length check
  // but differs from legacyKey, so it fails only when the vault is decrypted.
  for (const badKey& c : {badKey{std::string(31, 'k'), "wrapped vault key has an invalid length"},
                          badKey{std::string(33, 'k'), "wrapped vault key has an invalid length"},
                          badKey{std::string(32, 'k'), "cipher: message authentication failed"}}) {
    // The rounds share one world and overwrite the key file, so each also shows that the previous
    // failure left nothing in the way.
    ASSERT_TRUE(learnedCodec.writeFile(keyPath, c.content).has_value());
    auto opened = manager.ensureVaultOpen(false);
    ASSERT_FALSE(opened.has_value()) << c.content.size();
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_FALSE(vaultCodec.hasKey());
    EXPECT_EQ(store.status(), "locked");
  }
  // The damaged key was not mistaken for an old installation.
  EXPECT_TRUE(keyStoreCalls.empty());
  // The vault here is empty and so would qualify for migration; no backup means that none was
  // started.
  EXPECT_FALSE(fileExists(vaultPath + ".legacy-empty"));
}

TEST_F(vaultKeyTest, EmptyLegacyVaultIsReplacedUnderNewWrappedKey) {
  writeLegacyVault("[]");
  // The raw encrypted bytes are kept, so the backup can be compared byte for byte without a key.
  const std::string oldFile = readTextFile(vaultPath);

  // Migration happens even with create false, because a vault already exists.
  ASSERT_TRUE(manager.ensureVaultOpen(false).has_value());
  EXPECT_EQ(store.status(), "unlocked");
  EXPECT_EQ(readTextFile(vaultPath + ".legacy-empty"), oldFile);
  const std::string key = wrappedKey();
  ASSERT_EQ(key.size(), 32u);
  // The empty vault gets a new key; the key store's key is not carried over.
  EXPECT_NE(key, legacyKey);
  EXPECT_EQ(vaultPlain(key), "[]");
  EXPECT_TRUE(keyStoreCalls.empty());
}

// A migration of an empty legacy vault cut short after each of its steps, as the disk holds it
// afterwards: the next open completes it (or runs it again) and never asks the key store.
TEST(vaultKeyMigration, InterruptedMigrationCompletesAtNextOpen) {
  // Unlike any other key here, so the test can tell a resumed migration from one run again with a
  // new key.
  const std::string stagedKey(32, 'N');
  struct interrupted {
    std::string after;
    bool staged, keyFile, vaultMoved, stagedPlaced;
    bool sameKey;  // the migration committed: the staged key is the one kept
  };
  for (const interrupted& c : {
           // With only the staging file on disk, its key is lost, so the migration starts over
           // under another key. From the next row on the key file holds the staged key, which must
           // then survive.
           interrupted{"staging written", true, false, false, false, false},
           interrupted{"key file written", true, true, false, false, true},
           interrupted{"old vault moved aside", true, true, true, false, true},
           interrupted{"new vault in place", false, true, true, true, true},
       }) {
    // In the third row no file stands at the vault path. Neither value of create may change the
    // outcome: false must not report an uninitialized vault, and true must not start one under
    // another key.
    for (bool create : {false, true}) {
      SCOPED_TRACE(c.after + (create ? ", create" : ""));
      vaultWorld w;
      w.writeLegacyVault("[]");
      const std::string oldFile = readTextFile(w.vaultPath);
      const std::string staging = w.vaultPath + ".migrating";
      const std::string backup = w.vaultPath + ".legacy-empty";
      secureFileCodec fresh;
      ASSERT_TRUE(fresh.setKey(stagedKey).has_value());
      // Encoded once for the final vault path; the same bytes then serve under the staging name
      // and in place, as a rename would leave them.
      auto sealed = fresh.encode(w.vaultPath, "[]");
      ASSERT_TRUE(sealed.has_value());
      if (c.staged) writeTextFile(staging, *sealed);
      if (c.keyFile) {
        ASSERT_TRUE(w.learnedCodec.writeFile(w.keyPath, stagedKey).has_value());
      }
      if (c.vaultMoved) {
        ASSERT_EQ(::rename(w.vaultPath.c_str(), backup.c_str()), 0);
      }
      if (c.stagedPlaced) writeTextFile(w.vaultPath, *sealed);

      auto opened = w.manager.ensureVaultOpen(create);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(w.store.status(), "unlocked");
      EXPECT_TRUE(w.keyStoreCalls.empty());
      EXPECT_FALSE(fileExists(staging));
      // Holds for all four rows: in the first two the open itself has to move the old vault aside.
      EXPECT_EQ(readTextFile(backup), oldFile);
      const std::string key = w.wrappedKey();
      ASSERT_EQ(key.size(), 32u);
      EXPECT_EQ(key == stagedKey, c.sameKey);
      EXPECT_EQ(w.vaultPlain(key), "[]");
    }
  }
}

TEST(vaultKeyMigration, UnrecognisedStagingFileIsLeftAlone) {
  // A staging file that is not the empty vault under the wrapped key is not ours to place.
  vaultWorld w;
  ASSERT_TRUE(w.manager.ensureVaultOpen(true).has_value());
  ASSERT_FALSE(w.store.upsert("Mail", "mail.example", "ann", "pw").failure.has_value());
  w.store.lock();
  const std::string staging = w.vaultPath + ".migrating";
  writeTextFile(staging, "not a vault");

  ASSERT_TRUE(w.manager.ensureVaultOpen(false).has_value());
  auto listing = w.store.list();
  ASSERT_TRUE(listing.has_value());
  // The entry is still there, so the staging file did not replace the vault.
  EXPECT_EQ(listing->size(), 1u);
  EXPECT_EQ(readTextFile(staging), "not a vault");
  EXPECT_FALSE(fileExists(w.vaultPath + ".legacy-empty"));
}

TEST_F(vaultKeyTest, LegacyUnlockUsesKeyStoreKeyAndWrapsIt) {
  // A vault with an entry, and an empty one whose earlier migration left its backup behind.
  for (bool empty : {false, true}) {
    vaultWorld w;
    if (empty) {
      w.writeLegacyVault("[]");
      // Only the existence of the backup matters: it blocks the migration, so even an empty vault
      // has to be unlocked through the key store.
      writeTextFile(w.vaultPath + ".legacy-empty", "old");
    } else {
      // Built with its own codec and store, so the world under test starts without the legacy key.
      secureFileCodec legacyCodec;
      vaultStore legacy(w.vaultPath, legacyCodec);
      ASSERT_TRUE(legacy.open(legacyKey, true).has_value());
      ASSERT_FALSE(legacy.upsert("Mail", "mail.example", "ann", "pw").failure.has_value());
    }
    w.keyStoreKey = legacyKey;

    ASSERT_TRUE(w.manager.ensureVaultOpen(false).has_value()) << empty;
    EXPECT_EQ(w.keyStoreCalls, std::vector<std::string>{"get vault"});
    EXPECT_EQ(w.store.status(), "unlocked");
    auto listing = w.store.list();
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->size(), empty ? 0u : 1u);
    // The legacy key itself is wrapped, not a new one, because the vault file stays encrypted
    // under it.
    EXPECT_EQ(w.wrappedKey(), legacyKey);
  }
}

TEST_F(vaultKeyTest, LegacyUnlockFailures) {
  struct failureCase {
    bool emptyWithBackup;
    std::string message;
  };
  // keyStoreKey stays empty, so the legacy unlock fails in both cases. With a backup in the way,
  // the message must carry the migration failure as well as the unlock failure.
  for (const failureCase& c :
       {failureCase{false, keyStoreFailure},
        failureCase{true, "vault migration failed: empty legacy vault backup already exists; legacy unlock failed: " +
                              keyStoreFailure}}) {
    vaultWorld w;
    if (c.emptyWithBackup) {
      w.writeLegacyVault("[]");
      writeTextFile(w.vaultPath + ".legacy-empty", "old");
    } else {
      // The manager never obtains the key for this vault, so the entry is not parsed; it only has
      // to differ from the empty list.
      w.writeLegacyVault(R"([{"id":"a"}])");
    }
    // Even with create true, an existing vault that cannot be unlocked must not be replaced.
    auto opened = w.manager.ensureVaultOpen(true);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(w.store.status(), "locked");
    EXPECT_FALSE(fileExists(w.keyPath));
  }
}

TEST_F(vaultKeyTest, FailedMigrationPutsOldVaultBack) {
  writeLegacyVault("[]");
  const std::string oldFile = readTextFile(vaultPath);
  // Writing the fresh vault fails: its staging name is taken by a directory.
  ASSERT_TRUE(makeDirectories(vaultPath + ".migrating").has_value());

  auto opened = manager.ensureVaultOpen(false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("vault migration failed: "));
  // The middle of the message is checked only for the path, leaving the wording of the file error
  // open.
  EXPECT_NE(opened.error().message().find(vaultPath + ".migrating"), std::string::npos) << opened.error().message();
  EXPECT_TRUE(opened.error().message().ends_with("; legacy unlock failed: " + keyStoreFailure));
  EXPECT_EQ(readTextFile(vaultPath), oldFile);
  EXPECT_FALSE(fileExists(vaultPath + ".legacy-empty"));
  EXPECT_FALSE(fileExists(keyPath));
  EXPECT_EQ(store.status(), "locked");
}

TEST_F(vaultKeyTest, FailedCreationLeavesNoKeyFile) {
  // A directory under this name makes writing the new vault fail. Afterwards neither the key file
  // nor a key in the codec may remain.
  ASSERT_TRUE(makeDirectories(vaultPath + ".new").has_value());
  auto opened = manager.ensureVaultOpen(true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(fileExists(keyPath));
  EXPECT_FALSE(vaultCodec.hasKey());
  EXPECT_EQ(store.status(), "not_initialized");
}

TEST_F(vaultKeyTest, ActivatesLearnedEncryptionWhenKeyMissing) {
  // Undoes the key set by the world's constructor, so the manager has to call the activation.
  learnedCodec.clearKey();
  activationFailure = "device key store ensure learned: exit status 1";
  auto opened = manager.ensureVaultOpen(true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "could not initialize encrypted keyboard storage: device key store ensure learned: exit status 1");
  EXPECT_FALSE(fileExists(keyPath));
  EXPECT_FALSE(fileExists(vaultPath));

  activationFailure.clear();
  ASSERT_TRUE(manager.ensureVaultOpen(true).has_value());
  // One failed and one successful activation make 2, so the first failure did not stop the manager
  // from trying again.
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(wrappedKey().size(), 32u);
}

TEST_F(vaultKeyTest, CacheVaultKeyRefusesBadInput) {
  auto shortKey = manager.cacheVaultKey(std::string(31, 'k'));
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().message(), "vault key has an invalid length");

  learnedCodec.clearKey();
  // The key has a valid length, so only the missing learned key can cause this refusal.
  auto noLearnedKey = manager.cacheVaultKey(legacyKey);
  ASSERT_FALSE(noLearnedKey.has_value());
  EXPECT_EQ(noLearnedKey.error().message(), "device-bound learned-data key is unavailable");
  EXPECT_FALSE(fileExists(keyPath));
}

TEST_F(vaultKeyTest, EncryptedPayloadLength) {
  const std::string path = dir.path() + "/file";
  writeTextFile(path, "[]");
  auto plain = encryptedPayloadLength(path);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "vault is not encrypted");

  // After the 8-byte marker at least 28 bytes must follow; 27 is one too few.
  writeTextFile(path, "QIROENC1" + std::string(27, 'x'));
  auto shortFile = encryptedPayloadLength(path);
  ASSERT_FALSE(shortFile.has_value());
  EXPECT_EQ(shortFile.error().message(), "invalid encrypted vault");

  // Exactly 28 bytes leave a payload of 0. The filler is no real ciphertext, so the length is
  // found without decrypting.
  writeTextFile(path, "QIROENC1" + std::string(28, 'x'));
  EXPECT_EQ(encryptedPayloadLength(path), 0);
  writeLegacyVault("[]");
  // The two characters of "[]" give 2, so the size of a vault's content can be told without its
  // key.
  EXPECT_EQ(encryptedPayloadLength(vaultPath), 2);

  auto missing = encryptedPayloadLength(dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errorKind::notExist));
}

TEST(vaultKeyConcurrency, TwoFirstTimeInitialisationsShareOneKey) {
  // Repeated because a single round may not make the two calls overlap.
  for (int round = 0; round < 20; ++round) {
    vaultWorld w;
    startGate start(2);
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    bool ok[2] = {false, false};
    auto run = [&](int i) {
      start.arriveAndWait();
      ok[i] = w.manager.ensureVaultOpen(true).has_value();
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    ASSERT_TRUE(ok[0] && ok[1]) << round;
    const std::string key = w.wrappedKey();
    ASSERT_EQ(key.size(), 32u);
    // Had each thread kept its own key, the key file and the vault could come from different ones
    // and this decryption would fail.
    EXPECT_EQ(w.vaultPlain(key), "[]");
    EXPECT_EQ(w.store.status(), "unlocked");
  }
}

}  // namespace
}  // namespace qiro
