#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

// Wipes memory so the compiler cannot drop the writes (OPENSSL_cleanse).
void cleanse(void* data, size_t size);
// Wipes every byte the string owns (its whole capacity) and empties it.
void cleanse(std::string& s);

// An owning byte buffer for keys and decrypted data. It is wiped when destroyed, when assigned
// over, and when cleared; moving hands the one heap block over, so no copy is left behind.
// Copies are explicit (clone()).
class secretBytes {
 public:
  secretBytes() = default;
  explicit secretBytes(size_t size);  // zero-filled
  explicit secretBytes(std::string_view bytes);
  // Copies s and wipes it.
  static secretBytes takeFrom(std::string& s);

  secretBytes(secretBytes&& other) noexcept;
  secretBytes& operator=(secretBytes&& other) noexcept;
  secretBytes(const secretBytes&) = delete;
  secretBytes& operator=(const secretBytes&) = delete;
  ~secretBytes();

  secretBytes clone() const;
  // Wipes and frees the bytes.
  void clear() noexcept;
  // Drops the bytes after the first size (wiping them); size must not exceed size().
  void truncate(size_t size) noexcept;

  unsigned char* data() noexcept { return data_.get(); }
  const unsigned char* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept {
    return size_ == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data_.get()), size_);
  }
  std::span<unsigned char> span() noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t size_ = 0;
};

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag, the same bytes
// as Go's cipher.AEAD.Seal. A key of another size gives "crypto/aes: invalid key size N".
result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view additionalData);
// The inverse of aesGcmSeal; "cipher: message authentication failed" when anything was altered.
result<secretBytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view additionalData);

// SHA-256: raw 32 bytes, or lower-case hex.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// SHA-256 over data given in pieces.
class sha256Hasher {
 public:
  sha256Hasher();
  sha256Hasher(sha256Hasher&&) noexcept;
  sha256Hasher& operator=(sha256Hasher&&) noexcept;
  sha256Hasher(const sha256Hasher&) = delete;
  sha256Hasher& operator=(const sha256Hasher&) = delete;
  ~sha256Hasher();

  void update(std::string_view data);
  // The raw 32-byte digest; the hasher then starts over.
  std::string finish();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Cryptographically secure random bytes (RAND_bytes).
result<void> randomBytes(std::span<unsigned char> out);
result<std::string> randomBytes(size_t size);

}  // namespace qiro
