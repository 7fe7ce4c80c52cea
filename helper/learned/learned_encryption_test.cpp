#include "helper/learned/learned_encryption.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "helper/base/files.h"
#include "helper/learned/history_store.h"
#include "helper/learned/learned_store.h"
#include "tests/support/captured_log.h"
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
  bool fileLoaded() const override { return true; }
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


// The personal dictionary and the prediction history as the service has them, started while the
// key store did not give the key yet.
class LearnedActivation : public ::testing::Test {
 protected:
  static result<secretBytes> keyStore(std::string_view, std::string_view) {
    return secretBytes(std::string_view(theKey));
  }
  // Files left by an earlier keyed run: "good morning" typed three times.
  void writeEarlierRun() {
    secureFileCodec keyed;
    ASSERT_TRUE(keyed.setKey(theKey));
    ASSERT_TRUE(keyed.writeFile(dictionaryPath, R"({"EN":{"good":3,"morning":3}})"));
    ASSERT_TRUE(keyed.writeFile(historyPath, R"({"bigrams":{"good":{"morning":3}},"languageWords":{"morning":{"EN":3}}})"));
  }
  // The history file as decrypted with the key.
  historyData historyOnDisk() const {
    secureFileCodec reader;
    EXPECT_TRUE(reader.setKey(theKey));
    auto document = reader.readJSONDocument(historyPath);
    EXPECT_TRUE(document) << document.error().message();
    return document ? decodeHistoryData(document->root()).value_or(historyData{}) : historyData{};
  }

  testing::tempDirectory dir;
  const std::string dictionaryPath = dir.path() + "/personal-dictionary.json";
  const std::string historyPath = dir.path() + "/prediction-history.json";
  secureFileCodec codec{/*requireKeyWrite=*/true};
};

TEST_F(LearnedActivation, AStoreThatFailsToReloadDoesNotStopTheOthers) {
  writeEarlierRun();
  // One flipped byte in the dictionary's ciphertext.
  std::string damaged = testing::readTextFile(dictionaryPath);
  damaged[minEncryptedFileSize] ^= 0x01;
  testing::writeTextFile(dictionaryPath, damaged);

  testing::capturedLog log(dir.path() + "/log");
  learnedStore dictionary(dictionaryPath, codec);
  historyStore history(historyPath, codec);
  learnedEncryption encryption(codec, {&dictionary, &history}, keyStore);
  ASSERT_EQ(encryption.status(), "locked");

  // Learning while locked stays in memory: the files are not touched.
  const std::string historyBefore = testing::readTextFile(historyPath);
  EXPECT_EQ(dictionary.accept("EN", "nice").error().message(), "secure storage is locked");
  EXPECT_EQ(history.accept("nice", "day", "EN").error().message(), "secure storage is locked");
  EXPECT_EQ(testing::readTextFile(dictionaryPath), damaged);
  EXPECT_EQ(testing::readTextFile(historyPath), historyBefore);

  auto activated = encryption.activate("ensure", /*persist=*/true);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().message(), "cipher: message authentication failed");
  // The history after the failing dictionary was reloaded all the same.
  EXPECT_EQ(history.bigramBonus("good", "morning"), 3 * bigramBonusPerCount);
  // The damaged dictionary went aside as it was, with one line saying where.
  const auto copies = testing::unreadableCopies(dictionaryPath);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::readTextFile(copies[0]), damaged);
  EXPECT_FALSE(fileExists(dictionaryPath));
  EXPECT_NE(log.text().find("moved unreadable personal dictionary " + dictionaryPath + " to " + copies[0] + "\n"),
            std::string::npos)
      << log.text();

  // What AcceptContext does next: the dictionary, then the history.
  ASSERT_TRUE(dictionary.accept("EN", "day"));
  ASSERT_TRUE(history.accept("nice", "day", "EN"));
  EXPECT_EQ(historyOnDisk().bigrams, (nestedCountMap{{"good", {{"morning", 3}}}, {"nice", {{"day", 1}}}}));
  EXPECT_TRUE(secureFileCodec::encryptedPath(dictionaryPath));
  EXPECT_EQ(testing::readTextFile(copies[0]), damaged);
}

// Runs a step when the activation reaches the wrapped store's reload: the key is installed then,
// and this store is not reloaded yet.
class beforeReload : public learnedFileStore {
 public:
  beforeReload(learnedFileStore& inner, std::function<void()> step) : inner_(inner), step_(std::move(step)) {}
  const std::string& filePath() const override { return inner_.filePath(); }
  result<void> reload() override {
    step_();
    return inner_.reload();
  }
  result<void> persist() override { return inner_.persist(); }
  bool fileLoaded() const override { return inner_.fileLoaded(); }

 private:
  learnedFileStore& inner_;
  std::function<void()> step_;
};

TEST_F(LearnedActivation, ASaveDuringActivationReadsTheFileFirst) {
  writeEarlierRun();
  learnedStore dictionary(dictionaryPath, codec);
  historyStore history(historyPath, codec);
  std::optional<result<void>> racing;
  beforeReload hooked(history, [&] {
    ASSERT_TRUE(codec.hasKey());
    // Another bus call learns a phrase in that window.
    std::thread call([&] { racing = history.accept("nice", "day", "EN"); });
    call.join();
  });
  learnedEncryption encryption(codec, {&dictionary, &hooked}, keyStore);
  ASSERT_TRUE(encryption.activate("ensure", /*persist=*/false));

  ASSERT_TRUE(racing.has_value());
  EXPECT_TRUE(*racing) << racing->error().message();
  const nestedCountMap both{{"good", {{"morning", 3}}}, {"nice", {{"day", 1}}}};
  EXPECT_EQ(historyOnDisk().bigrams, both);
  EXPECT_EQ(history.snapshot().bigrams, both);
  EXPECT_EQ(dictionary.snapshot(), (nestedCountMap{{"EN", {{"good", 3}, {"morning", 3}}}}));
}

}  // namespace
}  // namespace qiro
