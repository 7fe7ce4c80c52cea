/*
 * Encrypts and decrypts with AES-256-GCM, hashes with SHA-256, draws random bytes and wipes
 * secrets, all on top of OpenSSL. Sealing and opening share one path: checkSizes, then startGcm,
 * then crypt, and last the tag, which sealing appends and opening verifies. Opened plaintext is
 * returned in a secretBytes, whose buffer is wiped before it is freed.
 */
#include "helper/base/crypto.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "helper/base/hex.h"

namespace qiro {

namespace {

constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
// EVP lengths are ints: feed large inputs in pieces.
constexpr size_t evpChunk = size_t{1} << 30;

// An empty view may carry a null pointer, which EVP calls can take to mean that an argument is
// absent, so empty input gets the address of a static byte instead.
const unsigned char* bytes(std::string_view s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

struct cipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxDeleter>;

// Must pass before startGcm, because EVP takes the key and nonce as bare pointers and reads 32 and
// 12 bytes whatever the views hold.
result<void> checkSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != keySize) return fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != nonceSize) return fail("crypto/cipher: incorrect nonce length given to GCM");
  return {};
}

// Starts an AES-256-GCM context for encryption or decryption and feeds the additional data.
result<cipherCtx> startGcm(bool encrypt, std::string_view key, std::string_view nonce,
                           std::string_view additionalData) {
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("crypto: out of memory");
  // The order matters: the cipher is chosen first, the nonce length is set on it, and only then
  // are the key and nonce loaded.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) != 1) {
    return fail("crypto: AES-GCM setup failed");
  }
  for (size_t at = 0; at < additionalData.size(); at += evpChunk) {
    const size_t n = std::min(evpChunk, additionalData.size() - at);
    int ignored = 0;
    // A null output pointer tells EVP that these bytes are additional data: they are authenticated
    // but produce no output.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &ignored, bytes(additionalData) + at, static_cast<int>(n)) != 1) {
      return fail("crypto: AES-GCM failed");
    }
  }
  return ctx;
}

// Runs in through the cipher into out (same length; GCM is a stream mode).
bool crypt(EVP_CIPHER_CTX* ctx, const unsigned char* in, size_t size, unsigned char* out) {
  // An input of 2^30 + 5 bytes takes two rounds, of 2^30 and 5 bytes. With size 0 the loop does
  // not run, so neither pointer is used.
  for (size_t at = 0; at < size; at += evpChunk) {
    const size_t n = std::min(evpChunk, size - at);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + at, &written, in + at, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
  }
  return true;
}

}  // namespace

void cleanse(void* data, size_t size) {
  // OPENSSL_cleanse is used because a plain memset of memory about to be freed may be optimized
  // away.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void cleanse(std::string& s) {
  // Growing to the capacity does not reallocate and covers bytes left from earlier contents.
  s.resize(s.capacity());
  // Has to come before clear(), after which size() is 0 and nothing would be wiped.
  cleanse(s.data(), s.size());
  s.clear();
}

// Size 0 allocates nothing and leaves data_ null; otherwise the buffer starts zeroed.
secretBytes::secretBytes(size_t size) : data_(size ? new unsigned char[size]() : nullptr), size_(size) {}

secretBytes::secretBytes(std::string_view bytes) : secretBytes(bytes.size()) {
  if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
}

secretBytes secretBytes::takeFrom(std::string& s) {
  // The constructor copies the bytes, so wiping s afterwards leaves the copy in b as the one that
  // remains.
  secretBytes b{std::string_view(s)};
  cleanse(s);
  return b;
}

secretBytes::secretBytes(secretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

secretBytes& secretBytes::operator=(secretBytes&& other) noexcept {
  if (this != &other) {
    // Wipes the old buffer first; assigning data_ alone would free it with the secret still in it.
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

secretBytes::~secretBytes() { clear(); }

secretBytes secretBytes::clone() const { return secretBytes(view()); }

void secretBytes::clear() noexcept {
  cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void secretBytes::truncate(size_t size) noexcept {
  if (size >= size_) return;
  // The tail is wiped now because clear() later covers just the first size_ bytes. Truncating 32
  // bytes to 20 wipes the last 12; the allocation itself stays as it is.
  cleanse(data_.get() + size, size_ - size);
  size_ = size;
}

// The result is the ciphertext followed by the 16-byte tag, so 5 bytes of plaintext give 21. The
// nonce is not included: the caller must keep it for opening, and must never use it twice with the
// same key.
result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view additionalData) {
  if (auto ok = checkSizes(key, nonce); !ok) return fail(ok.error());
  auto ctx = startGcm(true, key, nonce, additionalData);
  if (!ctx) return fail(ctx.error());
  std::string out(plaintext.size() + tagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int finalBytes = 0;
  // The tag can be read only after the final call. GCM holds back no bytes, so a nonzero
  // finalBytes counts as a failure.
  if (!crypt(ctx->get(), bytes(plaintext), plaintext.size(), o) ||
      EVP_EncryptFinal_ex(ctx->get(), o + plaintext.size(), &finalBytes) != 1 || finalBytes != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), o + plaintext.size()) != 1) {
    return fail("crypto: AES-GCM encryption failed");
  }
  return out;
}

result<secretBytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view additionalData) {
  if (auto ok = checkSizes(key, nonce); !ok) return fail(ok.error());
  // Anything shorter than a tag cannot be a sealed message; exactly 16 bytes is an empty plaintext
  // with its tag.
  if (sealed.size() < tagSize) return fail("cipher: message authentication failed");
  auto ctx = startGcm(false, key, nonce, additionalData);
  if (!ctx) return fail(ctx.error());
  const size_t size = sealed.size() - tagSize;
  secretBytes plain(size);
  unsigned char tag[tagSize];
  // Copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::memcpy(tag, sealed.data() + size, tagSize);
  unsigned char scratch[16];
  int finalBytes = 0;
  // The decrypted bytes are unauthenticated until EVP_DecryptFinal_ex has compared the tag, which
  // must be set before that call. Nothing from plain may leave this function earlier.
  if (!crypt(ctx->get(), bytes(sealed), size, plain.data() ? plain.data() : scratch) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), scratch, &finalBytes) != 1) {
    // plain is wiped by its destructor.
    return fail("cipher: message authentication failed");
  }
  return plain;
}

std::string sha256(std::string_view data) {
  sha256Hasher h;
  h.update(data);
  return h.finish();
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

struct sha256Hasher::impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;
  ~impl() { EVP_MD_CTX_free(ctx); }
};

// These members are defined here, after impl, because destroying it through the unique_ptr needs
// the complete type.
sha256Hasher::sha256Hasher() : impl_(std::make_unique<impl>()) {}
sha256Hasher::sha256Hasher(sha256Hasher&&) noexcept = default;
sha256Hasher& sha256Hasher::operator=(sha256Hasher&&) noexcept = default;
sha256Hasher::~sha256Hasher() = default;

void sha256Hasher::update(std::string_view data) {
  // A moved-from hasher has no impl_; it starts again as an empty hash.
  if (!impl_) impl_ = std::make_unique<impl>();
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string sha256Hasher::finish() {
  if (!impl_) impl_ = std::make_unique<impl>();
  std::string digest(32, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, reinterpret_cast<unsigned char*>(digest.data()), &n);
  // Restarts the digest, so the next update begins a new message instead of continuing the
  // finished one.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return digest;
}

result<void> randomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int length, hence the pieces. An empty span succeeds without a call; after
  // a failure, earlier pieces may already be filled.
  for (size_t at = 0; at < out.size(); at += evpChunk) {
    const size_t n = std::min(evpChunk, out.size() - at);
    if (RAND_bytes(out.data() + at, static_cast<int>(n)) != 1) return fail("crypto/rand: RAND_bytes failed");
  }
  return {};
}

result<std::string> randomBytes(size_t size) {
  std::string out(size, '\0');
  if (auto ok = randomBytes(std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), size)); !ok) {
    return fail(ok.error());
  }
  return out;
}

}  // namespace qiro
