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

result<bool> vaultKeyManager::migrateEmptyLegacyVault() {
  auto length = encryptedPayloadLength(vaultPath);
  if (!length) return fail(length.error());
  if (*length != emptyVaultPlainLength) return false;
  if (!learnedCodec.hasKey()) return fail(std::string(learnedKeyUnavailable));
  auto key = newVaultKey();
  if (!key) return fail(key.error());

  const std::string backupPath = vaultPath + std::string(legacyVaultBackupSuffix);
  struct stat st{};
  if (::stat(backupPath.c_str(), &st) == 0) return fail("empty legacy vault backup already exists");
  if (const int err = errno; err != ENOENT) return fail(pathError("stat", backupPath, err));

  if (auto cached = cacheVaultKey(key->view()); !cached) return fail(cached.error());
  if (auto moved = renamePath(vaultPath, backupPath); !moved) {
    removeKeyFile();
    return fail(moved.error());
  }
  if (auto opened = store.open(key->view(), true); !opened) {
    removeKeyFile();
    if (auto restored = renamePath(backupPath, vaultPath); !restored) {
      logf("could not restore the legacy vault: {}", restored.error().message());
    }
    return fail(opened.error());
  }
  return true;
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

}  // namespace qiro
