#pragma once

// The reader and writer of every JSON state file: plain JSON, or the encrypted format
//
//   "QIROENC1" | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
//
// sealed with the file's base name as additional data, so a file cannot be read under another
// name. A file is encrypted exactly when its first 8 bytes are the magic.

#include <cstddef>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/error.h"
#include "helper/base/json_decode.h"

namespace qiro {

inline constexpr std::string_view encryptedFileMagic = "QIROENC1";
inline constexpr size_t secureKeySize = 32;
inline constexpr size_t secureNonceSize = 12;
// Magic, nonce and tag: the smallest encrypted file.
inline constexpr size_t minEncryptedFileSize = 36;

// Overwrites a buffer with zeros in place (its size stays).
void zeroBytes(std::span<unsigned char> buffer) noexcept;
void zeroBytes(std::span<char> buffer) noexcept;

// Whether data starts with the magic.
bool encryptedData(std::string_view data) noexcept;

// The encrypted file of plain with the given key and nonce, the base name of path as
// additional data. encode draws the nonce; this form exists for fixed test vectors.
result<std::string> sealStateFile(std::string_view key, std::string_view nonce, std::string_view path,
                                  std::string_view plain);

class secureFileCodec {
 public:
  explicit secureFileCodec(bool requireKeyWrite = false) : requireKeyWrite(requireKeyWrite) {}
  secureFileCodec(const secureFileCodec&) = delete;
  secureFileCodec& operator=(const secureFileCodec&) = delete;

  // Installs a copy of a 32-byte key; "invalid secure-storage key size" otherwise, and the
  // held key stays. The caller keeps (and wipes) its own copy.
  result<void> setKey(std::string_view newKey);
  bool hasKey() const;
  // Wipes and drops the held key.
  void clearKey();

  // Plain data comes back unchanged. Encrypted data: "secure storage is locked" without a key,
  // "invalid encrypted data" when shorter than 36 bytes, "cipher: message authentication failed"
  // when the key, the bytes or the name do not match.
  result<secretBytes> decode(std::string_view path, std::string_view data) const;
  // plain unchanged without a key, else the encrypted form with a fresh random nonce.
  result<std::string> encode(std::string_view path, std::string_view plain) const;

  // The file's contents through decode; a missing file is the notExist error
  // "open PATH: no such file or directory".
  result<secretBytes> readFile(const std::string& path) const;
  // readFile, then the document parsed with Go's JSON rules (ready for a record reader).
  result<nlohmann::json> readJSON(const std::string& path) const;
  result<nlohmann::ordered_json> readOrderedJSON(const std::string& path) const;
  // readFile, then the document kept as written (jsonDocument), for records decoded exactly as
  // Go decodes them; the document wipes its text when it goes.
  result<jsonDocument> readJSONDocument(const std::string& path) const;

  // The Go encoding of value, written through writeFile.
  result<void> writeJSON(const std::string& path, const nlohmann::ordered_json& value) const;
  result<void> writeJSON(const std::string& path, const nlohmann::json& value) const;

  // The private write of a state file: creates its directory (0700), refuses a keyless write
  // when requireKeyWrite is set and a plain write over an encrypted file ("secure storage is
  // locked"), encrypts the bytes when a key is held and hands them to writeFileAtomic (files.h):
  // a fresh 0600 temporary, fsynced, renamed over path, the directory fsynced.
  result<void> writeFile(const std::string& path, std::string_view data) const;

  // True exactly when path opens and its first 8 bytes are the magic; any error gives false.
  static bool encryptedPath(const std::string& path);

  // Fixed at creation: a write without a key is refused.
  const bool requireKeyWrite;

 private:
  // A private copy of the key for cipher work outside the lock; empty when none is held.
  secretBytes keyCopy() const;

  // Guards key.
  mutable std::shared_mutex mu;
  // Empty, or the 32 key bytes.
  secretBytes key;
};

}  // namespace qiro
