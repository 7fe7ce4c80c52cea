/*
 * Exercises AES-GCM sealing, SHA-256, random bytes and the owning secret buffer. Stored vectors
 * fix the exact sealed bytes, while generated data checks that a message sealed here opens again.
 * The sealing tests follow one path: a key and a nonce go into aesGcmSeal, its output goes into
 * aesGcmOpen, and the secretBytes that comes back is compared through view(). The remaining tests
 * cover size errors, hashing in pieces, and who owns a buffer after a move, a clone or a
 * truncation.
 */
#include "helper/base/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "helper/base/files.h"
#include "helper/base/hex.h"

namespace qiro {
namespace {

// Calling value() on a failed decode throws, so a malformed vector fails the test instead of
// feeding it wrong bytes.
std::string unhex(std::string_view s) { return hexDecode(s).value(); }

TEST(Crypto, SealMatchesStoredFilesAndOpens) {
  std::ifstream in(QIRO_VECTORS_DIR "/storage/encrypted-files.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(doc.at("cases").empty());
  for (const auto& c : doc.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string key = unhex(c.at("keyHex").get<std::string>());
    const std::string nonce = unhex(c.at("nonceHex").get<std::string>());
    const std::string file = unhex(c.at("fileHex").get<std::string>());
    const std::string plain = c.at("plain").get<std::string>();
    // The additional data is the file's base name, so these bytes open under the same name in
    // another directory but not under another name.
    const std::string aad = baseName(c.at("path").get<std::string>());
    ASSERT_EQ(file.substr(0, 8), "QIROENC1");
    ASSERT_EQ(file.substr(8, 12), nonce);
    // The first 20 bytes are the 8-byte marker and the 12-byte nonce; the rest is the ciphertext
    // with its tag.
    const std::string sealed = file.substr(20);

    // Sealing is deterministic for a fixed key and nonce, which allows an exact comparison; hex
    // keeps a mismatch printable.
    EXPECT_EQ(hexEncode(aesGcmSeal(key, nonce, plain, aad).value()), hexEncode(sealed));
    auto opened = aesGcmOpen(key, nonce, sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->view(), plain);

    // Any altered bit, additional data or key fails authentication.
    for (size_t i = 0; i < sealed.size(); ++i) {
      // A fresh copy for each position means exactly one bit differs, and the loop runs through
      // the ciphertext and on into the tag.
      std::string flipped = sealed;
      flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
      auto bad = aesGcmOpen(key, nonce, flipped, aad);
      ASSERT_FALSE(bad.has_value()) << "byte " << i;
      EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
    }
    EXPECT_FALSE(aesGcmOpen(key, nonce, sealed, aad + "x").has_value());
    std::string otherKey = key;
    otherKey[0] = static_cast<char>(otherKey[0] ^ 0x80);
    EXPECT_FALSE(aesGcmOpen(otherKey, nonce, sealed, aad).has_value());
  }
}

TEST(Crypto, LargeMessageRoundTrips) {
  const std::string key = randomBytes(32).value();
  const std::string nonce = randomBytes(12).value();
  // The extra 5 bytes leave a partial 16-byte block at the end of the message.
  const std::string plain = randomBytes(3 * 1024 * 1024 + 5).value();
  const std::string sealed = aesGcmSeal(key, nonce, plain, "").value();
  ASSERT_EQ(sealed.size(), plain.size() + 16);
  EXPECT_EQ(aesGcmOpen(key, nonce, sealed, "").value().view(), plain);
}

TEST(Crypto, RefusesBadSizes) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  // 16 bytes would be a valid AES-128 key, but only 32-byte keys are accepted.
  EXPECT_EQ(aesGcmSeal(std::string(16, 'k'), nonce, "p", "").error().message(), "crypto/aes: invalid key size 16");
  // The 20-byte input is longer than a tag, so the key size is what fails here.
  EXPECT_EQ(aesGcmOpen(std::string(31, 'k'), nonce, std::string(20, 'c'), "").error().message(),
            "crypto/aes: invalid key size 31");
  EXPECT_EQ(aesGcmSeal(key, std::string(8, 'n'), "p", "").error().message(),
            "crypto/cipher: incorrect nonce length given to GCM");
  // Shorter than a tag.
  EXPECT_EQ(aesGcmOpen(key, nonce, std::string(15, 'c'), "").error().message(),
            "cipher: message authentication failed");
}

TEST(Crypto, Sha256) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);

  const std::string data = randomBytes(100000).value();
  // The pieces are 1, 65536, 0 and 34463 bytes, 100000 in total. The single first byte shifts the
  // later pieces off SHA-256's 64-byte block boundaries.
  sha256Hasher h;
  h.update(data.substr(0, 1));
  h.update(data.substr(1, 65536));
  h.update("");
  h.update(data.substr(65537));
  EXPECT_EQ(h.finish(), sha256(data));
  // After finish the hasher starts over.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  sha256Hasher moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Crypto, RandomBytes) {
  const std::string a = randomBytes(32).value();
  // Two equal 32-byte draws have a chance of 1 in 2^256, so a match means the generator is broken.
  const std::string b = randomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(randomBytes(0).value().empty());
  unsigned char buf[16] = {};
  ASSERT_TRUE(randomBytes(std::span<unsigned char>(buf)).has_value());
  EXPECT_NE(std::string(reinterpret_cast<char*>(buf), 16), std::string(16, '\0'));
}

TEST(Crypto, SecretBytesOwnership) {
  secretBytes a(std::string_view("top secret"));
  secretBytes copy = a.clone();
  copy.data()[0] = 'T';
  EXPECT_EQ(a.view(), "top secret");
  EXPECT_EQ(copy.view(), "Top secret");

  secretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from keeps nothing
  EXPECT_EQ(a.view(), "");
  EXPECT_EQ(b.view(), "top secret");
  b = std::move(copy);
  EXPECT_EQ(b.view(), "Top secret");

  // Truncation wipes the dropped tail in place.
  const unsigned char* raw = b.data();
  // The block stays where it is, so raw remains valid until clear() frees it. Its bytes 3 to 9 lie
  // past size() and can be checked only through this pointer.
  b.truncate(3);
  EXPECT_EQ(b.view(), "Top");
  for (size_t i = 3; i < 10; ++i) EXPECT_EQ(raw[i], 0) << i;
  b.clear();
  EXPECT_TRUE(b.empty());

  std::string source = "password";
  secretBytes taken = secretBytes::takeFrom(source);
  EXPECT_EQ(taken.view(), "password");
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(secretBytes(4).view(), std::string(4, '\0'));
}

}  // namespace
}  // namespace qiro
