/*
 * Checks the codec at three levels: sealed bytes against stored vectors, encode and decode in
 * memory, and whole files in a temporary directory. Most tests pair a codec holding a key with a
 * keyless one or one holding another key, and compare exact error texts, since these tell a locked
 * store, a malformed file and a failed authentication apart. File tests also look at modes,
 * leftover temporaries and the raw stored bytes, which reading back through the codec would not
 * reveal.
 */
#include "helper/storage/secure_file_codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "tests/support/service_harness.h"
#include "tests/support/result_text.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

const std::string keyA(32, 'a');
const std::string keyB(32, 'b');

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission and special bits, so a stray set-user-ID or
  // sticky bit would fail the comparison as well.
  return st.st_mode & 07777;
}

using testing::errorText;

class secureFiles : public ::testing::Test {
 protected:
  tempDirectory dir{"qiro-codec"};
  std::string file(const std::string& name) const { return dir.path() + "/" + name; }
};

TEST_F(secureFiles, ReferenceFilesDecodeAndEncodeByteForByte) {
  std::ifstream in(QIRO_VECTORS_DIR "/storage/encrypted-files.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  ASSERT_FALSE(doc.at("cases").empty());
  for (const auto& c : doc.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string key = hexDecode(c.at("keyHex").get<std::string>()).value();
    const std::string nonce = hexDecode(c.at("nonceHex").get<std::string>()).value();
    const std::string fileBytes = hexDecode(c.at("fileHex").get<std::string>()).value();
    const std::string path = c.at("path").get<std::string>();
    const std::string plain = c.at("plain").get<std::string>();

    // The vector supplies the nonce, which makes sealing repeatable. Both sides are compared as
    // hex so that a mismatch prints readably.
    EXPECT_EQ(hexEncode(sealStateFile(key, nonce, path, plain).value()), hexEncode(fileBytes));

    secureFileCodec codec;
    ASSERT_TRUE(codec.setKey(key).has_value());
    auto decoded = codec.decode(path, fileBytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->view(), plain);

    // The same bytes on disk under the same base name read back through the codec.
    const std::string onDisk = file(baseName(path));
    writeTextFile(onDisk, fileBytes);
    EXPECT_TRUE(secureFileCodec::encryptedPath(onDisk));
    auto read = codec.readFile(onDisk);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->view(), plain);
  }
}

TEST_F(secureFiles, PlainFileReadsUnchangedAndIsRewrittenEncrypted) {
  const std::string path = file("learned/personal-dictionary.json");
  const std::string plain = R"({"EN":{"hello":3}})";
  writeTextFile(path, plain);

  // Requiring a key restricts writes only; the plain file is still read as it is.
  secureFileCodec codec(true);
  ASSERT_TRUE(codec.setKey(keyA).has_value());
  EXPECT_EQ(codec.readFile(path).value().view(), plain);
  EXPECT_FALSE(secureFileCodec::encryptedPath(path));

  // Reading left the file plain, as the check above shows; it is this write that encrypts it.
  ASSERT_TRUE(codec.writeFile(path, plain).has_value());
  const std::string stored = readTextFile(path);
  EXPECT_EQ(stored.substr(0, 8), "QIROENC1");
  // Magic, nonce and tag take 8 + 12 + 16 = 36 bytes, and GCM ciphertext is as long as its plain
  // text, so these 18 bytes make a file of 54.
  EXPECT_EQ(stored.size(), 36 + plain.size());
  EXPECT_TRUE(secureFileCodec::encryptedPath(path));
  EXPECT_EQ(codec.readFile(path).value().view(), plain);
  EXPECT_EQ(modeOf(path), 0600u);
  // The temporary is named path plus ".new"; a finished rename leaves nothing under that name.
  EXPECT_FALSE(fileExists(path + ".new"));
}

TEST_F(secureFiles, RenamedOrForeignKeyFilesFailAuthentication) {
  secureFileCodec codec;
  ASSERT_TRUE(codec.setKey(keyA).has_value());
  ASSERT_TRUE(codec.writeFile(file("url-history.json"), "[]").has_value());
  // Bytes and key stay right; only the base name changes, and as it is the additional data, that
  // alone breaks the authentication.
  ASSERT_EQ(::rename(file("url-history.json").c_str(), file("clipboard.json").c_str()), 0);
  EXPECT_EQ(errorText(codec.readFile(file("clipboard.json"))), "cipher: message authentication failed");

  secureFileCodec other;
  ASSERT_TRUE(other.setKey(keyB).has_value());
  // Now the name matches and the key differs. The error is the same, so a caller cannot tell the
  // two causes apart.
  const std::string sealed = codec.encode("a.json", "{}").value();
  EXPECT_EQ(errorText(other.decode("a.json", sealed)), "cipher: message authentication failed");
}

TEST_F(secureFiles, ShortAndLockedEncryptedData) {
  secureFileCodec keyed;
  ASSERT_TRUE(keyed.setKey(keyA).has_value());
  secureFileCodec keyless;
  // 38 bytes long, 36 plus the two of "{}"; cut to 35 it falls one below the smallest accepted
  // size.
  const std::string sealed = keyed.encode("a.json", "{}").value();

  struct testCase {
    const char* what;
    // A reference, because the codec cannot be copied.
    const secureFileCodec& codec;
    std::string data;
    const char* want;
  } cases[] = {
      {"magic only, keyed", keyed, "QIROENC1", "invalid encrypted data"},
      {"one byte short, keyed", keyed, sealed.substr(0, 35), "invalid encrypted data"},
      {"magic only, keyless", keyless, "QIROENC1", "secure storage is locked"},
      {"whole file, keyless", keyless, sealed, "secure storage is locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.codec.decode("a.json", c.data)), c.want) << c.what;

  // Anything not starting with the magic is plain, short or not.
  for (const std::string plain : {"", "QIROENC", "qiroenc1{}", "{\"a\":1}"}) {
    // Seven characters of the magic, or its lower-case spelling, do not count as the magic, so no
    // key is needed.
    auto decoded = keyless.decode("a.json", plain);
    ASSERT_TRUE(decoded.has_value()) << plain;
    EXPECT_EQ(decoded->view(), plain);
  }

  struct pathCase {
    const char* name;
    const char* contents;
    bool encrypted;
  } paths[] = {
      {"magic.json", "QIROENC1", true},
      {"short.json", "QIROENC", false},
      {"plain.json", "{}", false},
  };
  // encryptedPath looks at the first 8 bytes alone: magic.json counts as encrypted although decode
  // refuses the same bytes as too short.
  for (const auto& c : paths) {
    writeTextFile(file(c.name), c.contents);
    EXPECT_EQ(secureFileCodec::encryptedPath(file(c.name)), c.encrypted) << c.name;
  }
  EXPECT_FALSE(secureFileCodec::encryptedPath(file("missing.json")));
  // A directory can be opened for reading, but the read itself fails, which also gives false.
  EXPECT_FALSE(secureFileCodec::encryptedPath(dir.path()));
}

TEST_F(secureFiles, EncodingsUseFreshNonces) {
  secureFileCodec codec;
  ASSERT_TRUE(codec.setKey(keyA).has_value());
  const std::string first = codec.encode("/x/history.json", "{}").value();
  const std::string second = codec.encode("/y/history.json", "{}").value();
  EXPECT_NE(first, second);
  // Bytes 8 to 19 are the nonce. Two files under one key must not share it, since a repeated nonce
  // breaks AES-GCM's protection.
  EXPECT_NE(first.substr(8, 12), second.substr(8, 12));
  // Sealed under /x and /y but opened with a bare name: the directory takes no part in the
  // authentication.
  EXPECT_EQ(codec.decode("history.json", first).value().view(), "{}");
  EXPECT_EQ(codec.decode("history.json", second).value().view(), "{}");

  // Without a key encode hands the document back as it is.
  secureFileCodec keyless;
  EXPECT_EQ(keyless.encode("history.json", "{}").value(), "{}");
}

TEST_F(secureFiles, KeylessWritesAreRefusedWhereTheyWouldExposeData) {
  // A codec that requires a key leaves nothing behind; the directory may exist.
  secureFileCodec strict(true);
  const std::string learned = file("data/personal-dictionary.json");
  // The directory is made before the key is looked at, so only the file and its temporary are
  // expected to be absent.
  EXPECT_EQ(errorText(strict.writeFile(learned, "{}")), "secure storage is locked");
  EXPECT_FALSE(fileExists(learned));
  EXPECT_FALSE(fileExists(learned + ".new"));

  // A plain write never replaces an encrypted file, which stays as it was.
  secureFileCodec keyed;
  ASSERT_TRUE(keyed.setKey(keyA).has_value());
  const std::string vault = file("password-vault.json");
  ASSERT_TRUE(keyed.writeFile(vault, "[]").has_value());
  // Kept as raw bytes: even the same text sealed again would differ through its new nonce, so
  // equal bytes show that nothing was written.
  const std::string before = readTextFile(vault);
  secureFileCodec keyless;
  EXPECT_EQ(errorText(keyless.writeFile(vault, "[1]")), "secure storage is locked");
  EXPECT_EQ(readTextFile(vault), before);
  EXPECT_FALSE(fileExists(vault + ".new"));

  // Over a plain or missing file a keyless codec writes plain.
  const std::string plain = file("plain/clipboard.json");
  ASSERT_TRUE(keyless.writeFile(plain, "[1]").has_value());
  // The first write finds no file and the second a plain one, the two cases in which a keyless
  // write goes through.
  ASSERT_TRUE(keyless.writeFile(plain, "[2]").has_value());
  EXPECT_EQ(readTextFile(plain), "[2]");
  EXPECT_EQ(modeOf(dir.path() + "/plain"), 0700u);

  // A file that cannot be read is an error of its own.
  const std::string directory = file("plain");
  // A keyless write first reads its target to see whether it is encrypted. Reading a directory
  // fails with an error other than notExist, which is passed on unchanged.
  auto overDirectory = keyless.writeFile(directory, "[]");
  ASSERT_FALSE(overDirectory.has_value());
  EXPECT_EQ(overDirectory.error().message(), "read " + directory + ": is a directory");
}

TEST_F(secureFiles, AStaleTemporaryIsReplacedNeverFollowed) {
  const std::string path = file("history.json");
  writeTextFile(path + ".new", "stale");
  // A wider mode than the writer uses: were the leftover simply reopened, its 0644 would end up on
  // the finished file.
  ASSERT_EQ(::chmod((path + ".new").c_str(), 0644), 0);
  secureFileCodec keyless;
  ASSERT_TRUE(keyless.writeFile(path, "{}").has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readTextFile(path), "{}");

  // A symlink at the temporary's name is removed, not followed: its target keeps its bytes.
  const std::string victim = file("victim");
  writeTextFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".new").c_str()), 0);
  ASSERT_TRUE(keyless.writeFile(path, "[1]").has_value());
  EXPECT_EQ(readTextFile(victim), "keep");
  EXPECT_EQ(readTextFile(path), "[1]");
  EXPECT_FALSE(fileExists(path + ".new"));
}

TEST_F(secureFiles, WrongKeySizesKeepTheHeldKey) {
  secureFileCodec codec;
  EXPECT_FALSE(codec.hasKey());
  ASSERT_TRUE(codec.setKey(keyA).has_value());
  const std::string sealed = codec.encode("a.json", "{}").value();
  // 16 is a valid AES key length and still refused, because the codec takes 32 bytes only; 31 and
  // 33 are the nearest misses.
  for (size_t size : {0u, 16u, 31u, 33u}) {
    EXPECT_EQ(errorText(codec.setKey(std::string(size, 'b'))), "invalid secure-storage key size") << size;
  }
  EXPECT_TRUE(codec.hasKey());
  // Opens only under keyA, so the refused keys did not displace it.
  EXPECT_EQ(codec.decode("a.json", sealed).value().view(), "{}");

  // Replacing and clearing the key.
  ASSERT_TRUE(codec.setKey(keyB).has_value());
  EXPECT_EQ(errorText(codec.decode("a.json", sealed)), "cipher: message authentication failed");
  codec.clearKey();
  EXPECT_FALSE(codec.hasKey());
  EXPECT_EQ(errorText(codec.decode("a.json", sealed)), "secure storage is locked");
}

TEST_F(secureFiles, JsonRoundTripInGoBytes) {
  const std::string path = file("prediction-history.json");
  nlohmann::ordered_json record = {{"word", "<a&b>"}, {"count", 3}};
  secureFileCodec keyless;
  ASSERT_TRUE(keyless.writeJSON(path, record).has_value());
  EXPECT_EQ(readTextFile(path), R"({"word":"\u003ca\u0026b\u003e","count":3})");

  secureFileCodec keyed;
  ASSERT_TRUE(keyed.setKey(keyA).has_value());
  // The file is plain at this point; with a key held it may be replaced by an encrypted one.
  ASSERT_TRUE(keyed.writeJSON(path, nlohmann::json{{"b", 1}, {"a", 2}}).has_value());
  auto read = keyed.readJSON(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, (nlohmann::json{{"a", 2}, {"b", 1}}));
  // nlohmann::json keeps object keys sorted, so b and a are stored as a and b.
  EXPECT_EQ(keyed.readFile(path).value().view(), R"({"a":2,"b":1})");

  // A truncated plain document: the codec passes it through despite its key, and the error comes
  // from the parser.
  writeTextFile(path, "{\"a\":");
  EXPECT_EQ(errorText(keyed.readJSON(path)), "unexpected end of JSON input");

  auto missing = keyed.readJSON(file("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errorKind::notExist));
  EXPECT_EQ(missing.error().message(), "open " + file("none.json") + ": no such file or directory");
}

TEST(ZeroBytes, OverwritesInPlace) {
  std::string text = "secret";
  zeroBytes(text);
  EXPECT_EQ(text, std::string(6, '\0'));
  secretBytes bytes(std::string_view("key"));
  zeroBytes(bytes.span());
  // The length is given because a view built from the literal alone would end at the first zero
  // byte and be empty.
  EXPECT_EQ(bytes.view(), std::string_view("\0\0\0", 3));
}

}  // namespace
}  // namespace qiro
