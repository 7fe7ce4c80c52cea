// The state-file codec. Any bytes read as a file give plain data back unchanged or an error
// (locked without a key, too short, failed authentication); sealed with a fixed key, every
// document decodes to itself under that key and name and under no other key or name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/storage/secure_file_codec.h"

namespace {

using qiro::fuzz::fixedKey;
using qiro::fuzz::otherKey;

constexpr std::string_view filePath = "/data/learned-words.json";
constexpr std::string_view fixedNonce = "0123456789ab";

void checkRead(const qiro::secureFileCodec& codec, std::string_view bytes) {
  auto plain = codec.decode(filePath, bytes);
  if (!qiro::encryptedData(bytes)) {
    FUZZ_CHECK(plain && plain->view() == bytes, "plain data changed");
    return;
  }
  FUZZ_CHECK(!plain, "random encrypted bytes authenticated");
  const std::string& message = plain.error().message();
  if (!codec.hasKey()) FUZZ_CHECK(message == "secure storage is locked", message);
  else if (bytes.size() < qiro::minEncryptedFileSize) FUZZ_CHECK(message == "invalid encrypted data", message);
  else FUZZ_CHECK(message == "cipher: message authentication failed", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qiro::secureFileCodec locked;
  qiro::secureFileCodec keyed;
  FUZZ_CHECK(keyed.setKey(fixedKey).has_value(), "setKey");
  qiro::secureFileCodec wrong;
  FUZZ_CHECK(wrong.setKey(otherKey).has_value(), "setKey");

  // The bytes as a file's contents.
  checkRead(locked, bytes);
  checkRead(keyed, bytes);

  // The bytes as a document: sealed, read back.
  auto sealed = keyed.encode(filePath, bytes);
  FUZZ_CHECK(sealed.has_value(), sealed.error().message());
  FUZZ_CHECK(qiro::encryptedData(*sealed) && sealed->size() == bytes.size() + qiro::minEncryptedFileSize,
             "sealed size");
  auto opened = keyed.decode(filePath, *sealed);
  FUZZ_CHECK(opened && opened->view() == bytes, "decode(encode(x)) != x");
  FUZZ_CHECK(!wrong.decode(filePath, *sealed), "opened with the wrong key");
  FUZZ_CHECK(!keyed.decode("/data/prediction-history.json", *sealed), "opened under another name");
  auto lockedRead = locked.decode(filePath, *sealed);
  FUZZ_CHECK(!lockedRead && lockedRead.error().message() == "secure storage is locked", "read without a key");

  // The fixed-nonce form is the same format.
  auto vector = qiro::sealStateFile(fixedKey, fixedNonce, filePath, bytes);
  FUZZ_CHECK(vector.has_value(), vector.error().message());
  auto fromVector = keyed.decode(filePath, *vector);
  FUZZ_CHECK(fromVector && fromVector->view() == bytes, "sealStateFile does not decode");

  // One flipped byte anywhere fails authentication.
  if (!sealed->empty()) {
    std::string damaged = *sealed;
    const size_t at = qiro::encryptedFileMagic.size() + (size % (damaged.size() - qiro::encryptedFileMagic.size()));
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    FUZZ_CHECK(!keyed.decode(filePath, damaged), "a damaged file authenticated");
  }
  return 0;
}
