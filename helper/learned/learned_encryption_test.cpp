#include "helper/learned/learned_encryption.h"

#include <gtest/gtest.h>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

const std::string theKey = "0123456789abcdef0123456789abcdef";

// A store whose data is one text, written through the codec like the real stores.
class textStore : public learnedFileStore {
 public:
  textStore(secureFileCodec& codec, std::string path, std::string data)
      : codec_(codec), path_(std::move(path)), data_(std::move(data)) {}
  const std::string& filePath() const override { return path_; }
  result<void> reload() override {
    ++reloads;
    auto plain = codec_.readFile(path_);
    if (!plain) return fail(plain.error());
    data_ = std::string(plain->view());
    return {};
  }
  result<void> persist() override { return codec_.writeFile(path_, data_); }
  const std::string& data() const { return data_; }
  int reloads = 0;

 private:
  secureFileCodec& codec_;
  std::string path_;
  std::string data_;
};

class LearnedEncryption : public ::testing::Test {
 protected:
  LearnedEncryption()
      : codec(/*requireKeyWrite=*/true),
        dictionary(codec, dir.path() + "/personal-dictionary.json", "{}"),
        history(codec, dir.path() + "/prediction-history.json", "{\"bigrams\":{}}") {}

  learnedEncryption lifecycle(std::vector<std::string>* asked, bool getWorks = true, bool unlockWorks = true) {
    return learnedEncryption(codec, {&dictionary, &history},
                             [=](std::string_view operation, std::string_view name) -> result<secretBytes> {
                               if (asked) asked->push_back(std::string(operation) + " " + std::string(name));
                               if ((operation == "get" && !getWorks) || (operation == "unlock" && !unlockWorks)) {
                                 return fail("device key store " + std::string(operation) + " learned: exit status 1");
                               }
                               return secretBytes(std::string_view(theKey));
                             });
  }

  // Writes a store's file in the encrypted format, as an earlier keyed run left it.
  void writeEncrypted(const std::string& path, const std::string& data) {
    secureFileCodec keyed;
    ASSERT_TRUE(keyed.setKey(theKey));
    ASSERT_TRUE(keyed.writeFile(path, data));
  }

  testing::tempDirectory dir;
  secureFileCodec codec;
  textStore dictionary;
  textStore history;
};

TEST_F(LearnedEncryption, InitializingWithNoFilesWritesThemAllEncrypted) {
  std::vector<std::string> asked;
  auto encryption = lifecycle(&asked);
  EXPECT_EQ(encryption.status(), "not_initialized");
  ASSERT_TRUE(encryption.activate("ensure", /*persist=*/true));
  EXPECT_EQ(asked, std::vector<std::string>{"ensure learned"});
  EXPECT_EQ(encryption.status(), "encrypted");
  EXPECT_TRUE(secureFileCodec::encryptedPath(dictionary.filePath()));
  EXPECT_TRUE(secureFileCodec::encryptedPath(history.filePath()));
  // Nothing was encrypted before, so nothing was reloaded.
  EXPECT_EQ(dictionary.reloads + history.reloads, 0);
}

TEST_F(LearnedEncryption, EncryptedFilesWithoutAKeyAreLockedUntilUnlocked) {
  writeEncrypted(history.filePath(), "from disk");
  testing::writeTextFile(dictionary.filePath(), "plain");
  std::vector<std::string> asked;
  auto encryption = lifecycle(&asked, /*getWorks=*/false);
  EXPECT_EQ(encryption.status(), "locked");
  EXPECT_TRUE(encryption.plainFileExists());

  ASSERT_TRUE(encryption.unlockForExplicitWrite());
  EXPECT_EQ(asked, (std::vector<std::string>{"get learned", "unlock learned"}));
  EXPECT_EQ(encryption.status(), "encrypted");
  // Only the store whose file was encrypted is reloaded; nothing is rewritten.
  EXPECT_EQ(history.data(), "from disk");
  EXPECT_EQ(history.reloads, 1);
  EXPECT_EQ(dictionary.reloads, 0);
  EXPECT_EQ(testing::readTextFile(dictionary.filePath()), "plain");

  // Once the key is held, an explicit write asks nobody.
  ASSERT_TRUE(encryption.unlockForExplicitWrite());
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(LearnedEncryption, KeyStoreFailuresLeaveEverythingAsItWas) {
  writeEncrypted(history.filePath(), "from disk");
  auto encryption = lifecycle(nullptr, /*getWorks=*/false, /*unlockWorks=*/false);
  auto unlocked = encryption.unlockForExplicitWrite();
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().message(), "device key store unlock learned: exit status 1");
  EXPECT_FALSE(codec.hasKey());
  EXPECT_EQ(history.reloads, 0);
  EXPECT_EQ(encryption.status(), "locked");
}

TEST_F(LearnedEncryption, ActivatingWithTheKeyHeldReloadsAndRewrites) {
  writeEncrypted(dictionary.filePath(), "on disk");
  ASSERT_TRUE(codec.setKey(theKey));
  std::vector<std::string> asked;
  auto encryption = lifecycle(&asked);
  ASSERT_TRUE(encryption.activate("ensure", true));
  EXPECT_EQ(asked, std::vector<std::string>{"ensure learned"});
  EXPECT_EQ(dictionary.data(), "on disk");
  EXPECT_TRUE(secureFileCodec::encryptedPath(history.filePath()));
  EXPECT_FALSE(encryption.plainFileExists());
}

}  // namespace
}  // namespace qiro
