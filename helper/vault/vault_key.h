#pragma once

// Where the vault key comes from. The 32-byte vault key is made once from the random source and
// kept wrapped: written through the learned-data codec to password-vault-key.bin, so it opens only
// with the device-bound learned-data key. Older installations kept the key itself in the device
// key store under "vault"; an empty old vault is replaced, a non-empty one is opened once with the
// key-store key and the key is wrapped from then on.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "helper/base/crypto.h"
#include "helper/base/error.h"
#include "helper/storage/secure_file_codec.h"
#include "helper/vault/vault_store.h"

namespace qiro {

inline constexpr std::string_view legacyVaultBackupSuffix = ".legacy-empty";
// The fresh vault of an empty legacy vault's migration, before it takes the vault's place.
inline constexpr std::string_view legacyVaultStagingSuffix = ".migrating";

// The plaintext length of an encrypted state file, from its size alone: the file length minus
// the magic, the nonce and the tag. "vault is not encrypted" without the magic, "invalid
// encrypted vault" when too short; a read failure is returned as it is.
result<int64_t> encryptedPayloadLength(const std::string& path);

class vaultKeyManager {
 public:
  // Makes learned-data encryption available (the service activates it with "ensure", persisting).
  using activateFunction = std::function<result<void>()>;
  // The device key store: operation and key name to a 32-byte key.
  using keyStoreFunction = std::function<result<secretBytes>(std::string_view operation, std::string_view name)>;

  // store, learnedCodec and the functions' targets must outlive the manager.
  vaultKeyManager(vaultStore& store, secureFileCodec& learnedCodec, std::string keyPath, std::string vaultPath,
                  activateFunction activateLearnedEncryption, keyStoreFunction keyStore = defaultKeyStore());
  vaultKeyManager(const vaultKeyManager&) = delete;
  vaultKeyManager& operator=(const vaultKeyManager&) = delete;

  // Opens the vault store unless it is unlocked already; with create a missing vault is made
  // (new wrapped key, empty vault), without it a missing vault is "password vault is not
  // initialized". Calls are serialised, so two first-time callers end with one key. On failure
  // the store is left locked.
  result<void> ensureVaultOpen(bool create);

  // The steps of ensureVaultOpen. They do not take its lock: outside callers go through
  // ensureVaultOpen.

  // Opens the store with the wrapped key; false (no error) when the key file does not exist.
  result<bool> openVaultFromWrappedKey(bool create);
  // A new random key, wrapped, and a new empty vault under it; no key file is left on failure.
  result<void> createWrappedVault();
  // Replaces an encrypted vault holding "[]" by a fresh one under a new wrapped key, keeping the
  // old file beside it with ".legacy-empty" appended. false (no error) when the vault is not
  // empty. A failure after the old file was moved puts it back. Every step is flushed to
  // stable storage; a migration cut short (power loss) is finished or run again by
  // resumeLegacyMigration at the next open.
  result<bool> migrateEmptyLegacyVault();
  // Finishes a migration that stopped after its key file was written, or removes the staged
  // vault of one that stopped before. Files it does not recognise are left as they are.
  result<void> resumeLegacyMigration();
  // Writes the 32-byte key through the learned-data codec to the key file.
  result<void> cacheVaultKey(std::string_view key);

  static keyStoreFunction defaultKeyStore();

 private:
  result<void> ensureVaultOpenLocked(bool create);
  result<void> legacyUnlock(const result<bool>& migration);
  void removeKeyFile();
  std::string backupPath() const;
  std::string stagingPath() const;
  // "[]" sealed under key as the vault file.
  result<std::string> sealEmptyVault(std::string_view key) const;

  std::mutex mu;
  vaultStore& store;
  secureFileCodec& learnedCodec;
  const std::string keyPath;
  const std::string vaultPath;
  activateFunction activateLearnedEncryption;
  keyStoreFunction keyStore;
};

}  // namespace qiro
