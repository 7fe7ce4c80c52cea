/*
 * Reads and writes state files that are either plain or sealed with AES-GCM, the leading magic
 * deciding which. Reads pass the file's bytes through decode, and the JSON readers parse the
 * result; JSON writes are encoded first and then go through writeFile, which seals them when a key
 * is held and replaces the file atomically. The held key is guarded by a shared mutex, and each
 * operation works on its own copy, so cipher and disk work run outside the lock.
 */
#include "helper/storage/secure_file_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"

namespace qiro {

namespace {

error lockedError() { return error("secure storage is locked"); }

}  // namespace

void zeroBytes(std::span<unsigned char> buffer) noexcept {
  if (!buffer.empty()) cleanse(buffer.data(), buffer.size());
}

void zeroBytes(std::span<char> buffer) noexcept {
  if (!buffer.empty()) cleanse(buffer.data(), buffer.size());
}

bool encryptedData(std::string_view data) noexcept { return data.starts_with(encryptedFileMagic); }

result<std::string> sealStateFile(std::string_view key, std::string_view nonce, std::string_view path,
                                  std::string_view plain) {
  // Only the base name is bound in, so a sealed file still opens from another directory but not
  // after a rename.
  auto sealed = aesGcmSeal(key, nonce, plain, baseName(path));
  if (!sealed) return fail(sealed.error());
  std::string file;
  // The sealed part is the ciphertext plus its 16-byte tag: 2 bytes of plain text give 8 + 12 + 18
  // = 38.
  file.reserve(encryptedFileMagic.size() + nonce.size() + sealed->size());
  file.append(encryptedFileMagic);
  file.append(nonce);
  file.append(*sealed);
  return file;
}

result<void> secureFileCodec::setKey(std::string_view newKey) {
  if (newKey.size() != secureKeySize) return fail("invalid secure-storage key size");
  // Copied before locking, so the exclusive lock covers only the move.
  secretBytes copy(newKey);
  std::unique_lock lock(mu);
  key = std::move(copy);  // wipes the old key
  return {};
}

bool secureFileCodec::hasKey() const {
  std::shared_lock lock(mu);
  return key.size() == secureKeySize;
}

void secureFileCodec::clearKey() {
  std::unique_lock lock(mu);
  key.clear();
}

secretBytes secureFileCodec::keyCopy() const {
  std::shared_lock lock(mu);
  return key.clone();
}

result<secretBytes> secureFileCodec::decode(std::string_view path, std::string_view data) const {
  // Comes before the key check, so plain files stay readable while no key is held.
  if (!encryptedData(data)) return secretBytes(data);
  const secretBytes keyBytes = keyCopy();
  if (keyBytes.empty()) return fail(lockedError());
  // From 36 bytes on both substr calls stay in range; the smallest input leaves 16 bytes after
  // offset 20, a tag without ciphertext.
  if (data.size() < minEncryptedFileSize) return fail("invalid encrypted data");
  const size_t nonceAt = encryptedFileMagic.size();
  return aesGcmOpen(keyBytes.view(), data.substr(nonceAt, secureNonceSize), data.substr(nonceAt + secureNonceSize),
                    baseName(path));
}

result<std::string> secureFileCodec::encode(std::string_view path, std::string_view plain) const {
  const secretBytes keyBytes = keyCopy();
  if (keyBytes.empty()) return std::string(plain);
  auto nonce = randomBytes(secureNonceSize);
  if (!nonce) return fail(nonce.error());
  return sealStateFile(keyBytes.view(), *nonce, path, plain);
}

result<secretBytes> secureFileCodec::readFile(const std::string& path) const {
  auto data = qiro::readFile(path);
  if (!data) return fail(data.error());
  auto decoded = decode(path, *data);
  // The raw bytes may be a plain document, so they are wiped whether decoding worked or not.
  cleanse(*data);
  return decoded;
}

result<nlohmann::json> secureFileCodec::readJSON(const std::string& path) const {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return parseJSON(data->view());
}

result<nlohmann::ordered_json> secureFileCodec::readOrderedJSON(const std::string& path) const {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return parseOrderedJSON(data->view());
}

result<jsonDocument> secureFileCodec::readJSONDocument(const std::string& path) const {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return parseJSONDocument(data->view());
}

result<void> secureFileCodec::writeJSON(const std::string& path, const nlohmann::ordered_json& value) const {
  auto encoded = goJSON(value);
  if (!encoded) return fail(encoded.error());
  auto written = writeFile(path, *encoded);
  // The encoded text is an unencrypted copy of the record, so it is wiped after a failed write as
  // well.
  cleanse(*encoded);
  return written;
}

result<void> secureFileCodec::writeJSON(const std::string& path, const nlohmann::json& value) const {
  auto encoded = goJSON(value);
  if (!encoded) return fail(encoded.error());
  auto written = writeFile(path, *encoded);
  cleanse(*encoded);
  return written;
}

result<void> secureFileCodec::writeFile(const std::string& path, std::string_view data) const {
  // Runs before the key check, so a refused write can still leave a new directory behind.
  if (auto made = makeDirectories(dirName(path), 0700); !made) return made;
  // This one copy decides both the branch and the bytes written at the end, so a key cleared by
  // another thread midway cannot turn a sealed write into a plain one.
  const secretBytes keyBytes = keyCopy();

  std::string encrypted;
  if (keyBytes.empty()) {
    if (requireKeyWrite) return fail(lockedError());
    // A plain write never replaces an encrypted file.
    auto existing = qiro::readFile(path);
    if (existing) {
      // Noted before the wipe, which destroys the magic too.
      const bool wasEncrypted = encryptedData(*existing);
      cleanse(*existing);
      if (wasEncrypted) return fail(lockedError());
    } else if (!existing.error().is(errorKind::notExist)) {
      // Whether the file is encrypted is unknown here, so the write stops; only a missing file
      // lets it go on.
      return fail(existing.error());
    }
  } else {
    auto nonce = randomBytes(secureNonceSize);
    if (!nonce) return fail(nonce.error());
    auto sealed = sealStateFile(keyBytes.view(), *nonce, path, data);
    if (!sealed) return fail(sealed.error());
    encrypted = std::move(*sealed);
  }

  return writeFileAtomic(path, keyBytes.empty() ? data : std::string_view(encrypted), 0600);
}

bool secureFileCodec::encryptedPath(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char head[encryptedFileMagic.size()];
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop runs until all 8 are in. End of file or
  // an error, such as reading a directory, leaves got below 8 and so gives false.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::string_view(head, sizeof head) == encryptedFileMagic;
}

}  // namespace qiro
