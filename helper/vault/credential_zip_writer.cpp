#include "helper/vault/credential_zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "helper/base/crypto.h"
#include "helper/base/files.h"

namespace qiro {

namespace {

constexpr uint32_t localHeaderSignature = 0x04034b50;
constexpr uint32_t centralHeaderSignature = 0x02014b50;
constexpr uint32_t endRecordSignature = 0x06054b50;
constexpr uint16_t methodDeflate = 8;
constexpr uint16_t methodWinZipAES = 99;
constexpr uint16_t flagEncrypted = 1 << 0;
constexpr uint16_t flagUTF8Name = 1 << 11;
// Version needed to extract: 2.0 for Deflate, 5.1 for AES. Made by: Unix, 6.3.
constexpr uint16_t versionDeflate = 20;
constexpr uint16_t versionAES = 51;
constexpr uint16_t versionMadeBy = (3 << 8) | 63;
// A private regular file once extracted.
constexpr uint32_t externalAttributes = static_cast<uint32_t>(S_IFREG | 0600) << 16;
constexpr uint64_t maxZIP32 = 0xFFFFFFFF;

// The AES extra field: id 0x9901, 7 bytes, vendor version 2 (AE-2), vendor "AE", strength 3
// (AES-256), the actual compression method.
constexpr uint16_t aesExtraID = 0x9901;
constexpr uint16_t aesVendorVersion = 2;
constexpr uint8_t aesStrength256 = 3;
constexpr size_t aesExtraSize = 4 + 7;

constexpr size_t saltSize = 16;  // for AES-256
constexpr size_t keySize = 32;
constexpr size_t verifierSize = 2;
constexpr int pbkdf2Rounds = 1000;
constexpr size_t macSize = 10;  // HMAC-SHA1, truncated
constexpr size_t aesBlock = 16;

// Pieces: plaintext fed to zlib at a time, and compressed output (and key stream) per step.
constexpr size_t inputSlice = size_t{1} << 20;
constexpr size_t outputChunk = size_t{1} << 16;

void zipPut16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void zipPut32(std::string& out, uint32_t v) {
  zipPut16(out, v & 0xFFFF);
  zipPut16(out, v >> 16);
}

bool asciiName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string aesExtraField() {
  std::string extra;
  zipPut16(extra, aesExtraID);
  zipPut16(extra, 7);
  zipPut16(extra, aesVendorVersion);
  extra += "AE";
  extra.push_back(static_cast<char>(aesStrength256));
  zipPut16(extra, methodDeflate);
  return extra;
}

// zlib's allocations, each wiped when freed: its window and buffers hold plaintext.
constexpr size_t allocationHeader = alignof(std::max_align_t);

voidpf wipingZlibAlloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > (SIZE_MAX - allocationHeader) / size) return Z_NULL;
  const size_t n = static_cast<size_t>(items) * size;
  auto* block = static_cast<unsigned char*>(std::malloc(n + allocationHeader));
  if (block == nullptr) return Z_NULL;
  std::memcpy(block, &n, sizeof n);
  return block + allocationHeader;
}

void wipingZlibFree(voidpf, voidpf address) {
  if (address == nullptr) return;
  auto* block = static_cast<unsigned char*>(address) - allocationHeader;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  cleanse(address, n);
  std::free(block);
}

// A raw Deflate stream (no zlib header), ended when it goes.
class rawDeflater {
 public:
  rawDeflater() {
    stream.zalloc = wipingZlibAlloc;
    stream.zfree = wipingZlibFree;
    started = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  rawDeflater(const rawDeflater&) = delete;
  rawDeflater& operator=(const rawDeflater&) = delete;
  ~rawDeflater() {
    if (started) deflateEnd(&stream);
  }

  z_stream stream{};
  bool started = false;
};

struct zipCipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct zipDigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct zipKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// WinZip AES-256 of one member: keys from PBKDF2-HMAC-SHA1 over a fresh salt, AES-256 in CTR
// mode with a little-endian 128-bit counter from 1 (OpenSSL's CTR mode counts big-endian, so the
// key stream is AES-256-ECB of our own counter blocks), HMAC-SHA1 over the ciphertext.
class winZipAES {
 public:
  static result<std::unique_ptr<winZipAES>> start(std::string_view password) {
    auto aes = std::unique_ptr<winZipAES>(new winZipAES());
    std::array<unsigned char, saltSize> salt{};
    if (auto r = randomBytes(salt); !r) return fail(r.error());
    // AES key, HMAC key, password verifier.
    secretBytes keys(2 * keySize + verifierSize);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), saltSize, pbkdf2Rounds,
                          EVP_sha1(), static_cast<int>(keys.size()), keys.data()) != 1) {
      return fail("derive password ZIP keys");
    }
    aes->cipher_.reset(EVP_CIPHER_CTX_new());
    aes->digest_.reset(EVP_MD_CTX_new());
    if (!aes->cipher_ || !aes->digest_ ||
        EVP_EncryptInit_ex(aes->cipher_.get(), EVP_aes_256_ecb(), nullptr, keys.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(aes->cipher_.get(), 0) != 1) {
      return fail("start password ZIP encryption");
    }
    aes->macKey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, keys.data() + keySize, keySize));
    if (!aes->macKey_ ||
        EVP_DigestSignInit(aes->digest_.get(), nullptr, EVP_sha1(), nullptr, aes->macKey_.get()) != 1) {
      return fail("start password ZIP authentication");
    }
    aes->preamble_.assign(reinterpret_cast<const char*>(salt.data()), salt.size());
    aes->preamble_.append(reinterpret_cast<const char*>(keys.data()) + 2 * keySize, verifierSize);
    return aes;
  }

  // The salt and password verifier that precede the encrypted data.
  std::string_view preamble() const { return preamble_; }

  // Encrypts data in place and adds the ciphertext to the authentication code.
  result<void> encrypt(unsigned char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      if (used_ == keyStream_.size() && !refill()) return fail("encrypt password ZIP member");
      const size_t n = std::min(size - done, keyStream_.size() - used_);
      const unsigned char* key = keyStream_.data() + used_;
      for (size_t i = 0; i < n; ++i) data[done + i] ^= key[i];
      used_ += n;
      done += n;
    }
    if (EVP_DigestSignUpdate(digest_.get(), data, size) != 1) return fail("authenticate password ZIP member");
    return {};
  }

  // The authentication code: the first 10 bytes of the HMAC-SHA1.
  result<std::string> finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    size_t length = mac.size();
    if (EVP_DigestSignFinal(digest_.get(), mac.data(), &length) != 1 || length < macSize) {
      return fail("authenticate password ZIP member");
    }
    return std::string(reinterpret_cast<const char*>(mac.data()), macSize);
  }

 private:
  winZipAES() : counters_(outputChunk), keyStream_(outputChunk), used_(outputChunk) {}

  // Little-endian: the first byte counts fastest.
  void incrementCounter() {
    for (unsigned char& byte : counter_) {
      if (++byte != 0) return;
    }
  }

  // The next outputChunk bytes of key stream: AES of the following counter values.
  bool refill() {
    for (size_t block = 0; block < counters_.size(); block += aesBlock) {
      incrementCounter();
      std::memcpy(counters_.data() + block, counter_.data(), aesBlock);
    }
    int written = 0;
    if (EVP_EncryptUpdate(cipher_.get(), keyStream_.data(), &written, counters_.data(),
                          static_cast<int>(counters_.size())) != 1 ||
        static_cast<size_t>(written) != keyStream_.size()) {
      return false;
    }
    used_ = 0;
    return true;
  }

  std::unique_ptr<EVP_CIPHER_CTX, zipCipherDeleter> cipher_;
  std::unique_ptr<EVP_MD_CTX, zipDigestDeleter> digest_;
  std::unique_ptr<EVP_PKEY, zipKeyDeleter> macKey_;
  std::array<unsigned char, aesBlock> counter_{};  // the last counter value used; 0 before the first
  secretBytes counters_;
  secretBytes keyStream_;
  size_t used_;
  std::string preamble_;
};

error tooLargeError() { return error("password ZIP is too large"); }

}  // namespace

credentialZIPWriter::credentialZIPWriter(int fd, std::string_view password,
                                         std::chrono::system_clock::time_point modified)
    : fd_(fd), password_(password) {
  const std::time_t t = std::chrono::system_clock::to_time_t(modified);
  std::tm local{};
  localtime_r(&t, &local);
  // DOS dates begin in 1980 and end in 2107.
  if (local.tm_year < 80) {
    local = std::tm{};
    local.tm_year = 80;
    local.tm_mday = 1;
  } else if (local.tm_year > 207) {
    local.tm_year = 207;
  }
  dosDate_ = static_cast<uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  dosTime_ = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

result<void> credentialZIPWriter::write(std::string_view bytes, uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write password ZIP: " + errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

void credentialZIPWriter::putMemberFields(std::string& out, const member& m) const {
  const bool encrypted = !password_.empty();
  zipPut16(out, encrypted ? versionAES : versionDeflate);
  zipPut16(out, (encrypted ? flagEncrypted : 0) | (asciiName(m.name) ? 0 : flagUTF8Name));
  zipPut16(out, encrypted ? methodWinZipAES : methodDeflate);
  zipPut16(out, dosTime_);
  zipPut16(out, dosDate_);
  zipPut32(out, m.crc);
  zipPut32(out, m.compressedSize);
  zipPut32(out, m.size);
  zipPut16(out, static_cast<uint32_t>(m.name.size()));
  zipPut16(out, encrypted ? aesExtraSize : 0);
}

std::string credentialZIPWriter::localHeader(const member& m) const {
  std::string header;
  zipPut32(header, localHeaderSignature);
  putMemberFields(header, m);
  header += m.name;
  if (!password_.empty()) header += aesExtraField();
  return header;
}

result<void> credentialZIPWriter::add(std::string_view name, std::string_view data) {
  if (name.empty() || name.size() > 0xFFFF) return fail("password ZIP member name is empty or too long");
  if (members_.size() >= 0xFFFF) return fail("password ZIP has too many members");
  if (data.size() > maxZIP32 || end_ > maxZIP32) return fail(tooLargeError());
  const bool encrypted = !password_.empty();

  member m;
  m.name = std::string(name);
  m.size = static_cast<uint32_t>(data.size());
  m.offset = static_cast<uint32_t>(end_);
  // The header goes first with its sizes still 0 and is written again once they are known.
  const std::string header = localHeader(m);
  uint64_t at = end_ + header.size();
  if (auto r = write(header, end_); !r) return r;

  std::unique_ptr<winZipAES> aes;
  uint64_t stored = 0;
  const auto emit = [&](std::string_view bytes) -> result<void> {
    if (auto r = write(bytes, at); !r) return r;
    at += bytes.size();
    stored += bytes.size();
    if (stored > maxZIP32) return fail(tooLargeError());
    return {};
  };
  if (encrypted) {
    auto started = winZipAES::start(password_);
    if (!started) return fail(started.error());
    aes = std::move(*started);
    if (auto r = emit(aes->preamble()); !r) return r;
  }

  rawDeflater deflater;
  if (!deflater.started) return fail("deflate password ZIP member: out of memory");
  z_stream& z = deflater.stream;
  secretBytes out(outputChunk);  // compressed plaintext before it is encrypted
  const auto* in = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      const size_t n = std::min(left, inputSlice);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(n);
      if (!encrypted) crc = crc32(crc, in, static_cast<uInt>(n));
      in += n;
      left -= n;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return fail("deflate password ZIP member: zlib error " + std::to_string(r));
    const size_t produced = out.size() - z.avail_out;
    if (produced > 0) {
      if (aes) {
        if (auto e = aes->encrypt(out.data(), produced); !e) return e;
      }
      if (auto e = emit(std::string_view(reinterpret_cast<const char*>(out.data()), produced)); !e) return e;
    }
    if (r == Z_STREAM_END) break;
  }
  if (aes) {
    auto mac = aes->finish();
    if (!mac) return fail(mac.error());
    if (auto r = emit(*mac); !r) return r;
  }

  // AE-2: the CRC field stays 0; the authentication code covers the data.
  m.crc = encrypted ? 0 : static_cast<uint32_t>(crc);
  m.compressedSize = static_cast<uint32_t>(stored);
  if (auto r = write(localHeader(m), m.offset); !r) return r;
  end_ = at;
  members_.push_back(std::move(m));
  return {};
}

result<void> credentialZIPWriter::finish() {
  const bool encrypted = !password_.empty();
  std::string central;
  for (const member& m : members_) {
    zipPut32(central, centralHeaderSignature);
    zipPut16(central, versionMadeBy);
    putMemberFields(central, m);
    zipPut16(central, 0);  // comment
    zipPut16(central, 0);  // disk
    zipPut16(central, 0);  // internal attributes
    zipPut32(central, externalAttributes);
    zipPut32(central, m.offset);
    central += m.name;
    if (encrypted) central += aesExtraField();
  }
  const size_t directorySize = central.size();
  if (end_ + directorySize > maxZIP32) return fail(tooLargeError());
  const auto count = static_cast<uint32_t>(members_.size());
  zipPut32(central, endRecordSignature);
  zipPut16(central, 0);  // this disk
  zipPut16(central, 0);  // the central directory's disk
  zipPut16(central, count);
  zipPut16(central, count);
  zipPut32(central, static_cast<uint32_t>(directorySize));
  zipPut32(central, static_cast<uint32_t>(end_));
  zipPut16(central, 0);  // comment
  return write(central, end_);
}

}  // namespace qiro
