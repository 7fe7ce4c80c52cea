/*
 * Takes the learned data from having no key to being read and written with one. Activation and
 * unlocking share a path: a key from the keys_ callback goes into the shared codec, then stores
 * whose memory may be behind their file are read again through that codec. Rewriting comes last,
 * so a failed reload ends the run before anything is persisted. The flags from encryptedFiles
 * match stores_ by index, so both must keep the same order.
 */
#include "helper/learned/learned_encryption.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

namespace qiro {

learnedEncryption::learnedEncryption(secureFileCodec& codec, std::vector<learnedFileStore*> stores, keyStore keys)
    : codec_(codec), stores_(std::move(stores)), keys_(std::move(keys)) {}

// A held key decides first, so "encrypted" is reported even while some files are still plain.
std::string learnedEncryption::status() const {
  if (codec_.hasKey()) return "encrypted";
  for (const learnedFileStore* store : stores_) {
    if (secureFileCodec::encryptedPath(store->filePath())) return "locked";
  }
  return "not_initialized";
}

result<void> learnedEncryption::installKey(result<secretBytes> key) {
  if (!key) return fail(key.error());
  auto installed = codec_.setKey(key->view());
  // Cleared after setKey whether it succeeded or failed; the outcome is already kept in installed.
  key->clear();
  return installed;
}

result<void> learnedEncryption::reloadStores(const std::vector<bool>& encrypted) {
  // Every store that needs it is reloaded, also after one failed: a store left unread would
  // otherwise keep memory from before the key.
  std::optional<error> first;
  for (size_t i = 0; i < stores_.size(); ++i) {
    if (!encrypted[i] && stores_[i]->fileLoaded()) continue;
    auto reloaded = stores_[i]->reload();
    // A file removed meanwhile leaves nothing to read.
    if (!reloaded && !reloaded.error().is(errorKind::notExist) && !first) first = reloaded.error();
  }
  if (first) return fail(std::move(*first));
  return {};
}

std::vector<bool> learnedEncryption::encryptedFiles() const {
  std::vector<bool> encrypted;
  encrypted.reserve(stores_.size());
  for (const learnedFileStore* store : stores_) encrypted.push_back(secureFileCodec::encryptedPath(store->filePath()));
  return encrypted;
}

result<void> learnedEncryption::activate(std::string_view operation, bool persist) {
  // Sampled before the key goes in, because a store saving after that may already have turned its
  // plain file into an encrypted one.
  const std::vector<bool> encrypted = encryptedFiles();
  if (auto installed = installKey(keys_(operation, "learned")); !installed) return installed;
  if (auto reloaded = reloadStores(encrypted); !reloaded) return reloaded;
  if (persist) return persistAll();
  return {};
}

result<void> learnedEncryption::unlockForExplicitWrite() {
  if (codec_.hasKey()) return {};
  auto key = keys_("get", "learned");
  // If both requests fail, the caller gets the error of "unlock", not that of "get".
  if (!key) key = keys_("unlock", "learned");
  if (auto installed = installKey(std::move(key)); !installed) return installed;
  return reloadStores(encryptedFiles());
}

result<void> learnedEncryption::persistAll() {
  for (learnedFileStore* store : stores_) {
    if (auto written = store->persist(); !written) return written;
  }
  return {};
}

bool learnedEncryption::plainFileExists() const {
  for (const learnedFileStore* store : stores_) {
    struct stat info {};
    if (::stat(store->filePath().c_str(), &info) == 0 && !secureFileCodec::encryptedPath(store->filePath())) {
      return true;
    }
  }
  return false;
}

}  // namespace qiro
