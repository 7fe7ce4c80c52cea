#include "helper/vault/vault_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "helper/storage/secret_tool_key.h"

namespace qiro {

namespace {

constexpr std::string_view learnedKeyUnavailable = "device-bound learned-data key is unavailable";

// The plaintext of an empty vault is "[]".
constexpr int64_t emptyVaultPlainLength = 2;

constexpr size_t gcmTagSize = 16;

result<secretBytes> newVaultKey() {
  secretBytes key(secureKeySize);
  if (auto filled = randomBytes(key.span()); !filled) return fail(filled.error());
  return key;
}

result<void> renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  return fail(error("rename " + from + " " + to + ": " + errnoText(err),
                    err == ENOENT ? errorKind::notExist : errorKind::none));
}

// A rename within one directory, flushed to stable storage before the next step relies on it.
// The rename is what counts: a failed flush is logged, and the caller goes on knowing the name
// has changed.
result<void> renameDurably(const std::string& from, const std::string& to) {
  if (auto renamed = renamePath(from, to); !renamed) return renamed;
  if (auto flushed = syncDirectory(dirName(to)); !flushed) {
    logf("could not flush the rename of {}: {}", from, flushed.error().message());
  }
  return {};
}

}  // namespace

result<int64_t> encryptedPayloadLength(const std::string& path) {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  const bool encrypted = encryptedData(*data);
  const int64_t size = static_cast<int64_t>(data->size());
  cleanse(*data);
  if (!encrypted) return fail("vault is not encrypted");
  const int64_t length =
      size - static_cast<int64_t>(encryptedFileMagic.size() + secureNonceSize + gcmTagSize);
  if (length < 0) return fail("invalid encrypted vault");
  return length;
}

vaultKeyManager::vaultKeyManager(vaultStore& store, secureFileCodec& learnedCodec, std::string keyPath,
                                 std::string vaultPath, activateFunction activateLearnedEncryption,
                                 keyStoreFunction keyStore)
    : store(store),
      learnedCodec(learnedCodec),
      keyPath(std::move(keyPath)),
      vaultPath(std::move(vaultPath)),
      activateLearnedEncryption(std::move(activateLearnedEncryption)),
      keyStore(std::move(keyStore)) {}

vaultKeyManager::keyStoreFunction vaultKeyManager::defaultKeyStore() {
  return [](std::string_view operation, std::string_view name) { return secretToolKey(operation, name); };
}

result<void> vaultKeyManager::ensureVaultOpen(bool create) {
  const std::lock_guard guard(mu);
  auto opened = ensureVaultOpenLocked(create);
  // Whatever step failed, no key stays installed in the vault codec.
  if (!opened) store.lock();
  return opened;
}

result<void> vaultKeyManager::ensureVaultOpenLocked(bool create) {
  if (store.status() == "unlocked") return {};

  if (!learnedCodec.hasKey()) {
    if (auto activated = activateLearnedEncryption(); !activated) {
      return wrapped(activated.error(), "could not initialize encrypted keyboard storage");
    }
  }
  if (auto resumed = resumeLegacyMigration(); !resumed) return resumed;

  auto wrappedOpen = openVaultFromWrappedKey(create);
  if (!wrappedOpen) return fail(wrappedOpen.error());
  if (*wrappedOpen) return {};

  if (!secureFileCodec::encryptedPath(vaultPath)) {
    if (create) return createWrappedVault();
    return fail("password vault is not initialized");
  }

  auto migration = migrateEmptyLegacyVault();
  if (migration && *migration) return {};
  return legacyUnlock(migration);
}

result<void> vaultKeyManager::legacyUnlock(const result<bool>& migration) {
  auto key = keyStore("get", "vault");
  if (!key) {
    if (migration) return fail(key.error());
    return fail(error("vault migration failed: " + migration.error().message() +
                          "; legacy unlock failed: " + key.error().message(),
                      key.error().kind()));
  }
  if (auto opened = store.open(key->view(), false); !opened) return opened;
  if (auto cached = cacheVaultKey(key->view()); !cached) {
    logf("could not cache the authenticated vault key: {}", cached.error().message());
  }
  return {};
}

result<bool> vaultKeyManager::openVaultFromWrappedKey(bool create) {
  auto key = learnedCodec.readFile(keyPath);
  if (!key) {
    if (key.error().is(errorKind::notExist)) return false;
    return fail(key.error());
  }
  if (key->size() != secureKeySize) return fail("wrapped vault key has an invalid length");
  if (auto opened = store.open(key->view(), create); !opened) return fail(opened.error());
  return true;
}

result<void> vaultKeyManager::createWrappedVault() {
  if (!learnedCodec.hasKey()) return fail(std::string(learnedKeyUnavailable));
  auto key = newVaultKey();
  if (!key) return fail(key.error());
  if (auto cached = cacheVaultKey(key->view()); !cached) return cached;
  if (auto opened = store.open(key->view(), true); !opened) {
    removeKeyFile();
    return opened;
  }
  return {};
}

// The steps are ordered so that a power cut after any of them leaves a state the next open
// either completes or falls back from, and each step is on stable storage before the next:
//   1. the fresh empty vault, sealed under the new key, is written beside the vault under the
//      staging name (file and directory flushed);
//   2. the new key is wrapped into the key file (flushed): from here on the migration is
//      committed and resumeLegacyMigration finishes it;
//   3. the old vault is renamed to its backup name (directory flushed);
//   4. the staging file is renamed over the vault path (directory flushed).
// Before step 2 an interrupted migration is simply run again; the stale staging file is removed.
result<bool> vaultKeyManager::migrateEmptyLegacyVault() {
  auto length = encryptedPayloadLength(vaultPath);
  if (!length) return fail(length.error());
  if (*length != emptyVaultPlainLength) return false;
  if (!learnedCodec.hasKey()) return fail(std::string(learnedKeyUnavailable));
  auto key = newVaultKey();
  if (!key) return fail(key.error());

  struct stat st{};
  if (::stat(backupPath().c_str(), &st) == 0) return fail("empty legacy vault backup already exists");
  if (const int err = errno; err != ENOENT) return fail(pathError("stat", backupPath(), err));

  const std::string staging = stagingPath();
  auto sealed = sealEmptyVault(key->view());
  if (!sealed) return fail(sealed.error());
  if (auto written = writeFileAtomic(staging, *sealed, 0600); !written) {
    ::unlink(staging.c_str());
    return fail(written.error());
  }
  if (auto cached = cacheVaultKey(key->view()); !cached) {
    ::unlink(staging.c_str());
    return fail(cached.error());
  }
  // Undoes the steps from the key file on, in reverse order: each state it passes through is one
  // the forward steps pass through too, so an interruption here is resumed like one there.
  auto undo = [&](int renamesDone) {
    if (renamesDone >= 2) {
      if (auto back = renameDurably(vaultPath, staging); !back) {
        logf("could not set the new vault aside: {}", back.error().message());
      }
    }
    if (renamesDone >= 1) {
      if (auto restored = renameDurably(backupPath(), vaultPath); !restored) {
        logf("could not restore the legacy vault: {}", restored.error().message());
      }
    }
    removeKeyFile();
    (void)syncDirectory(dirName(keyPath));
    ::unlink(staging.c_str());
    (void)syncDirectory(dirName(staging));
  };
  if (auto moved = renameDurably(vaultPath, backupPath()); !moved) {
    undo(0);
    return fail(moved.error());
  }
  if (auto placed = renameDurably(staging, vaultPath); !placed) {
    undo(1);
    return fail(placed.error());
  }
  if (auto opened = store.open(key->view(), false); !opened) {
    undo(2);
    return fail(opened.error());
  }
  return true;
}

result<void> vaultKeyManager::resumeLegacyMigration() {
  const std::string staging = stagingPath();
  struct stat st{};
  if (::lstat(staging.c_str(), &st) != 0) {
    if (const int err = errno; err != ENOENT) return fail(pathError("stat", staging, err));
    return {};
  }
  // Only a regular file can be ours; anything else is left alone.
  if (!S_ISREG(st.st_mode)) return {};

  auto key = learnedCodec.readFile(keyPath);
  if (!key) {
    // No key file: the migration never committed and runs again from the start.
    if (key.error().is(errorKind::notExist)) {
      if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", staging, errno));
      return syncDirectory(dirName(staging));
    }
    return {};  // the open that follows reports the key file's problem
  }
  if (key->size() != secureKeySize) return {};

  // The staging file must be the fresh empty vault under the wrapped key, and the vault path
  // must hold the old empty vault (or nothing, once it was moved to its backup).
  secureFileCodec fresh;
  if (!fresh.setKey(key->view())) return {};
  auto stagingData = readFile(staging);
  if (!stagingData) return fail(stagingData.error());
  auto stagingPlain = fresh.decode(vaultPath, *stagingData);
  if (!stagingPlain || stagingPlain->view() != "[]") return {};

  if (fileExists(vaultPath)) {
    if (auto current = fresh.readFile(vaultPath)) {
      // The vault already opens with the wrapped key: the staging file is a leftover.
      ::unlink(staging.c_str());
      return syncDirectory(dirName(staging));
    }
    auto length = encryptedPayloadLength(vaultPath);
    if (!length || *length != emptyVaultPlainLength || fileExists(backupPath())) return {};
    if (auto moved = renameDurably(vaultPath, backupPath()); !moved) return moved;
  }
  logf("completing the interrupted migration of the empty legacy vault");
  return renameDurably(staging, vaultPath);
}

result<void> vaultKeyManager::cacheVaultKey(std::string_view key) {
  if (key.size() != secureKeySize) return fail("vault key has an invalid length");
  if (!learnedCodec.hasKey()) return fail(std::string(learnedKeyUnavailable));
  // Sealed here rather than through writeFile, so that a learned-data key dropped in the
  // meantime can never let the raw key reach the disk.
  auto sealed = learnedCodec.encode(keyPath, key);
  if (!sealed) return fail(sealed.error());
  if (!encryptedData(*sealed)) return fail(std::string(learnedKeyUnavailable));
  return writeFileAtomic(keyPath, *sealed, 0600);
}

void vaultKeyManager::removeKeyFile() { ::unlink(keyPath.c_str()); }

std::string vaultKeyManager::backupPath() const { return vaultPath + std::string(legacyVaultBackupSuffix); }

std::string vaultKeyManager::stagingPath() const { return vaultPath + std::string(legacyVaultStagingSuffix); }

result<std::string> vaultKeyManager::sealEmptyVault(std::string_view key) const {
  secureFileCodec fresh;
  if (auto installed = fresh.setKey(key); !installed) return fail(installed.error());
  // Sealed under the vault's own name: the file is read as the vault once renamed.
  return fresh.encode(vaultPath, "[]");
}

}  // namespace qiro
