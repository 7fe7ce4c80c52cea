// Saving, restoring and clearing what the keyboard learned, over the bus: the backup file in
// the Documents folder, merging it back in on a fresh data directory and into one that knows
// more, refused files, and what clearing removes and leaves.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/storage/secure_file_codec.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Every call passes this twice, once as the bus name to reach and once as the interface the method
// belongs to.
constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";
// The test and the service must share this key: the fixture's key store prints it for the service,
// and codec uses it to read the service's files. The script hands it to printf as the format
// string, so it must hold no percent sign, backslash or single quote.
constexpr const char* deviceKey = "0123456789abcdef0123456789abcdef";

// The constructor only prepares the key store; each test calls start() itself, and may call stop()
// and start() again on the same harness to see what a new run of the service makes of the files on
// disk.
class Backup : public ::testing::Test {
 protected:
  Backup() {
    // The device's key store: the same learned-data key for every run of the service.
    harness.writeStandIn("/usr/libexec/qiro-keyboard-keyring",
                         std::string("#!/bin/sh\nprintf '") + deviceKey + "'\n");
    // EXPECT, because an ASSERT returns from its function and cannot be used in a constructor.
    EXPECT_TRUE(codec.setKey(deviceKey));
  }

  // Sets client only once the connection stands. call() dereferences client without a check, so
  // start() comes before any call, and again after each stop().
  void start() {
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
  }
  // The client goes before the process it talks to, the same order in which the members are
  // destroyed.
  void stop() {
    client.reset();
    service.reset();
  }
  callReply call(const std::string& method, GVariant* arguments = nullptr) {
    return client->call(name, path, name, method, arguments);
  }
  // Each call adds one to the word's count, so three calls for a new word list it with count 3.
  // The function returns void because ASSERT needs that.
  void accept(const char* word, int times) {
    for (int i = 0; i < times; ++i) {
      const callReply reply = call("Accept", g_variant_new("(ss)", "en", word));
      ASSERT_TRUE(reply.ok() && reply.boolean()) << reply.message;
    }
  }
  // Returns the path of the backup file, not its contents. A failed call is recorded as a test
  // failure and gives an empty path.
  std::string exportData() {
    const callReply reply = call("ExportUserData");
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? reply.str() : "";
  }
  // Hands the text over unchanged and returns the reply unchecked, so that a test can also look at
  // the error of a refused import.
  callReply importData(const std::string& text) {
    return call("ImportUserDataFromFile", g_variant_new("(s)", text.c_str()));
  }
  std::string dataFile(const char* file) const { return harness.dataDirectory() + "/" + file; }
  // A learned file as the service wrote it, decrypted with the device's key.
  std::string decrypted(const char* file) const {
    // A file that is missing or sealed with another key fails the test here and reads as empty
    // text. The plain text is copied into a string because the decrypted buffer ends with this
    // function.
    auto plain = codec.readFile(dataFile(file));
    EXPECT_TRUE(plain.has_value()) << file << ": " << (plain ? "" : plain.error().message());
    return plain ? std::string(plain->view()) : "";
  }

  // Declared first and so destroyed last: the client and the service are gone before the harness
  // they depend on.
  serviceHarness harness;
  secureFileCodec codec;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

TEST_F(Backup, ExportClearAndRestoreOnAFreshStart) {
  start();
  accept("zephyr", 3);
  // One call feeds two stores: "morning" gets count 1 among the personal words, and the pair
  // "good", "morning" gets count 1 in the prediction history.
  const callReply context = call("AcceptContext", g_variant_new("(ssss)", "en,de", "good", "morning", "en"));
  ASSERT_TRUE(context.ok() && context.boolean()) << context.message;
  ASSERT_TRUE(call("RecordURL", g_variant_new("(s)", "https://Docs.Example.org/page?q=1")).boolean());
  ASSERT_TRUE(call("RecordClipboard", g_variant_new("(si)", "copied text", 60)).boolean());
  // These three texts are what the restore at the end must reproduce, character for character.
  const std::string words = call("ListPersonalWords").str();
  const std::string urls = call("ListURLs").str();
  const std::string history = decrypted("prediction-history.json");
  ASSERT_EQ(words, R"([{"word":"zephyr","count":3},{"word":"morning","count":1}])");
  ASSERT_THAT(history, HasSubstr(R"("good":{"morning":1})"));

  const std::string exported = exportData();
  // The pattern has to match the whole path. Ten digits or dashes are the width of YYYY-MM-DD and
  // eight that of HH-MM-SS; the stem may also end in -2.
  EXPECT_THAT(exported, MatchesRegex(harness.home() +
                                     "/Documents/QIRO-Keyboard/QIRO-Keyboard-backup-[0-9-]{10}_[0-9-]{8}(-2)?\\.qiro"));
  struct stat st{};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(secureFileCodec::encryptedPath(exported));
  // The second export may fall into the same second as the first. It still needs a name of its
  // own, as the first file has to survive for the restore below.
  const std::string second = exportData();
  EXPECT_NE(second, exported);
  EXPECT_TRUE(std::filesystem::exists(exported));

  // The conversion learning of both engines, as earlier sessions left it.
  writeTextFile(dataFile("composition/rime-history.enc"), "rime profile");
  // Plain text is enough for both files, since the test only checks that clearing deletes them.
  writeTextFile(dataFile("composition/mozc-history.enc"), "mozc profile");
  const callReply cleared = call("ClearPersonalDictionary");
  ASSERT_TRUE(cleared.ok()) << cleared.message;
  EXPECT_TRUE(cleared.boolean());
  for (const char* file : {"personal-dictionary.json", "prediction-history.json", "url-history.json",
                           "composition/rime-history.enc", "composition/mozc-history.enc"}) {
    EXPECT_FALSE(std::filesystem::exists(dataFile(file))) << file;
  }
  // Asked of the same running service, so the lists must be empty without a restart.
  EXPECT_EQ(call("ListPersonalWords").str(), "[]");
  EXPECT_EQ(call("ListURLs").str(), "[]");
  // The clipboard history is not learned typing data.
  EXPECT_TRUE(std::filesystem::exists(dataFile("clipboard-history.json")));
  EXPECT_THAT(call("ListClipboard").str(), HasSubstr("copied text"));

  // What is learned next starts from nothing: the cleared words do not come back with it.
  accept("fresh", 1);
  // The previous word is "good" again, so a pair left over from before the clearing would show up
  // beside "evening" in the exact comparison of the history.
  ASSERT_TRUE(call("AcceptContext", g_variant_new("(ssss)", "en", "good", "evening", "en")).boolean());
  EXPECT_EQ(decrypted("personal-dictionary.json"), R"({"EN":{"evening":1,"fresh":1}})");
  EXPECT_EQ(decrypted("prediction-history.json"), R"({"bigrams":{"good":{"evening":1}},"languageWords":{"evening":{"EN":1}}})");

  // A fresh data directory on the same device takes the backup back, picked as a file URL
  // under another name.
  stop();
  // Only after stop(), so that no running service can write its data back. The backup is not
  // affected, as it lies under Documents.
  std::filesystem::remove_all(harness.dataDirectory());
  const std::string picked = harness.home() + "/Documents/my words.qiro";
  std::filesystem::rename(exported, picked);
  start();
  // The space in the file name arrives as %20, so the import only finds the file if the URL is
  // decoded.
  const callReply imported = importData("file://" + harness.home() + "/Documents/my%20words.qiro");
  ASSERT_TRUE(imported.ok()) << imported.message;
  EXPECT_TRUE(imported.boolean());
  EXPECT_EQ(call("ListPersonalWords").str(), words);
  EXPECT_EQ(call("ListURLs").str(), urls);
  EXPECT_EQ(decrypted("prediction-history.json"), history);
  // Learned words must not leak into the service's log, not even during an import.
  EXPECT_THAT(service->log(), Not(HasSubstr("zephyr")));
}

TEST_F(Backup, ImportKeepsWhatTheStoreKnowsBetterAndRefusesForeignFiles) {
  start();
  accept("zephyr", 2);
  ASSERT_TRUE(call("RecordURL", g_variant_new("(s)", "example.com")).boolean());
  const std::string exported = exportData();
  ASSERT_FALSE(exported.empty());

  // The backup holds "zephyr" with 2, and the store now reaches 2 + 3 = 5. The merge must leave 5,
  // neither the 2 of the backup nor the sum 7, and must keep "newer", which the backup lacks.
  accept("zephyr", 3);
  accept("newer", 2);
  const callReply imported = importData(exported);
  ASSERT_TRUE(imported.ok()) << imported.message;
  EXPECT_TRUE(imported.boolean());
  const std::string words = R"([{"word":"zephyr","count":5},{"word":"newer","count":2}])";
  EXPECT_EQ(call("ListPersonalWords").str(), words);
  // Both sides know the address with count 1; adding the counts up would give 2.
  EXPECT_EQ(nlohmann::json::parse(call("ListURLs").str())[0]["count"], 1);

  const std::string dictionary = decrypted("personal-dictionary.json");
  // Sealed for another device, or not sealed at all.
  auto foreign = sealStateFile("fedcba9876543210fedcba9876543210", "0123456789ab", "QIRO-Keyboard-backup.qiro",
                               R"({"version":1,"words":{"EN":{"zephyr":999}}})");
  ASSERT_TRUE(foreign);
  writeTextFile(harness.home() + "/Documents/foreign.qiro", *foreign);
  writeTextFile(harness.home() + "/Documents/plain.qiro", R"({"version":1,"words":{"EN":{"zephyr":999}}})");
  // Each text is paired with the exact message, which shows the check that refused it. The two
  // files under Documents pass the extension check and fail on their contents, while the .txt path
  // names no existing file and is refused by its ending alone.
  const std::pair<std::string, std::string> refused[] = {
      {harness.home() + "/Documents/foreign.qiro", "cipher: message authentication failed"},
      {harness.home() + "/Documents/plain.qiro", "the selected backup is not an encrypted QIRO backup"},
      {"https://example.com/backup.qiro", "only local learned-data backups can be imported"},
      {exported + ".txt", "select a .qiro learned-data backup"},
      {"  ", "no learned-data backup was selected"},
      // The NUL would have the service open foreign.qiro, past the extension checked.
      {"file://" + harness.home() + "/Documents/foreign.qiro%00.txt.qiro", "select a .qiro learned-data backup"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    const callReply reply = importData(text);
    EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(reply.message, message);
  }
  // The count of 999 in both rejected files is above the stored 5, so a merge of either would be
  // visible here or in the file compared next.
  EXPECT_EQ(call("ListPersonalWords").str(), words);
  EXPECT_EQ(decrypted("personal-dictionary.json"), dictionary);
}

// prefix and four letters for n: a distinct valid word for each n below 26^4.
std::string letterWord(const std::string& prefix, int n) {
  // Writes n in base 26 with the lowest digit first: 0 gives "aaaa", 27 gives "bbaa" and 19999
  // gives "fpdb". From 26^4 = 456976 on, the words repeat.
  std::string word = prefix;
  for (int i = 0; i < 4; ++i, n /= 26) word += static_cast<char>('a' + n % 26);
  return word;
}

TEST_F(Backup, WordsAcceptedWhileImportsRunAreKept) {
  start();
  // A large backup, so that every import takes a while.
  nlohmann::json bulk = nlohmann::json::object();
  for (int i = 0; i < 20000; ++i) bulk[letterWord("bulk", i)] = 1;
  // nlohmann builds an object from a braced list whose elements are all pairs starting with a
  // string, hence the doubled braces around "EN".
  const nlohmann::json document = {{"version", 1}, {"words", {{"EN", bulk}}}};
  auto sealed = sealStateFile(deviceKey, "0123456789ab", "QIRO-Keyboard-backup.qiro", document.dump());
  ASSERT_TRUE(sealed);
  const std::string backup = harness.home() + "/Documents/large.qiro";
  writeTextFile(backup, *sealed);

  // One client imports the backup again and again while another one types.
  std::atomic<bool> typing{true};
  // Atomic because both threads use it. importFailure needs no lock: the importer alone writes it,
  // and this thread reads it only after join().
  std::atomic<int> imports{0};
  std::string importFailure;
  std::thread importer([&] {
    // A connection of its own, so the imports and the typing reach the service as two separate
    // clients.
    auto importing = testClient::connect(harness.busAddress());
    if (!importing) {
      importFailure = importing.error().message();
      return;
    }
    // The flag is looked at between imports, so one already under way is finished before the
    // thread ends.
    while (typing) {
      const callReply reply = (*importing)->call(name, path, name, "ImportUserDataFromFile",
                                                 g_variant_new("(s)", backup.c_str()));
      if (!reply.ok() || !reply.boolean()) {
        importFailure = reply.ok() ? "not merged" : reply.message;
        return;
      }
      ++imports;
    }
  });
  std::vector<std::string> typed;
  std::string typingFailure;
  // A failure ends the loop and is asserted only after join(). An ASSERT in here would leave the
  // test while the thread is still joinable, and destroying such a std::thread terminates the
  // program.
  for (int i = 0; i < 300 && typingFailure.empty(); ++i) {
    typed.push_back(letterWord("typed", i));
    const callReply reply = call("AcceptContext", g_variant_new("(ssss)", "en", "before", typed.back().c_str(), "en"));
    if (!reply.ok() || !reply.boolean()) typingFailure = reply.message;
  }
  // Has to precede join(), as the importer otherwise loops until an import fails.
  typing = false;
  importer.join();
  ASSERT_EQ(typingFailure, "");
  ASSERT_EQ(importFailure, "");
  // At least two finished imports, so the test cannot pass with an importer that hardly ran.
  EXPECT_GT(imports.load(), 1);

  std::set<std::string> listed;
  for (const auto& entry : nlohmann::json::parse(call("ListPersonalWords").str())) listed.insert(entry["word"].get<std::string>());
  const auto history = nlohmann::json::parse(decrypted("prediction-history.json"));
  std::vector<std::string> lostWords, lostPairs;
  // Each typed word must have survived in both stores: among the personal words and as a successor
  // of "before" in the history. Collecting the losses shows how many there are instead of stopping
  // at the first.
  for (const std::string& word : typed) {
    if (!listed.contains(word)) lostWords.push_back(word);
    if (!history["bigrams"]["before"].contains(word)) lostPairs.push_back(word);
  }
  EXPECT_EQ(lostWords, std::vector<std::string>{}) << lostWords.size() << " of " << typed.size() << " words lost";
  EXPECT_EQ(lostPairs, std::vector<std::string>{}) << lostPairs.size() << " of " << typed.size() << " pairs lost";
  // The last word of the bulk shows that the imports really merged the backup.
  EXPECT_TRUE(listed.contains(letterWord("bulk", 19999)));
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
