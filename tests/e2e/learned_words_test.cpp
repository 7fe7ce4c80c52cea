// Learning, suggesting and correcting words over the bus, caller trust and the learned-data
// encryption lifecycle, with the stand-in engine, its sample dictionaries and key stores.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "helper/storage/secure_file_codec.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Contains;

// Teaches, suggests, corrects and forgets words over the bus, then uses the service's own codec
// class to see whether the files behind them are encrypted. The key store script decides the state
// at start-up: a key leads to encrypted files, and a refusal leaves existing encrypted files
// locked. Tests therefore put the script and any earlier files in place before start(). For the
// calls reserved to Settings, the test process takes the Settings bus name itself.
constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";

// A key store that records every request and hands out a fixed key, except for the operations
// it is told to refuse.
std::string recordingKeyStore(const std::string& logFile, const std::string& refused = "") {
  // The request is logged before the refusal is decided, so refused operations show up in the log
  // too. Blanks around both the list and the operation make the match one of whole words: "get"
  // matches in " get " but would not match inside a longer name. printf adds no newline, so the
  // output is exactly the 32 characters of the key.
  return "#!/bin/sh\n"
         "echo \"$1 $2\" >> '" + logFile + "'\n"
         "case \" " + refused + " \" in *\" $1 \"*) echo 'not available' >&2; exit 1;; esac\n"
         "printf '0123456789abcdef0123456789abcdef'\n";
}

class LearnedWords : public ::testing::Test {
 protected:
  // Called by the tests, not by a SetUp, because the key store, the engine and old data files have
  // to exist before the service first looks for them.
  void start() {
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
  }
  callReply call(const std::string& method, GVariant* arguments = nullptr) {
    return client->call(name, path, name, method, arguments);
  }
  // A failed call is reported here and gives an empty list, so a test that expects no suggestions
  // cannot pass because of an error.
  std::vector<std::string> suggest(const char* language, const char* prefix, int limit) {
    const callReply reply = call("Suggest", g_variant_new("(ssi)", language, prefix, limit));
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? reply.strings() : std::vector<std::string>{};
  }
  // False stands for a refused word as well as for a failed call, but the latter also fails the
  // test. Tests that expect an error use call() instead.
  bool accept(const char* language, const char* word) {
    const callReply reply = call("Accept", g_variant_new("(ss)", language, word));
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() && reply.boolean();
  }
  std::string dictionaryFile() const { return harness.dataDirectory() + "/personal-dictionary.json"; }
  std::string historyFile() const { return harness.dataDirectory() + "/prediction-history.json"; }

  // Destroyed last, after the client and the service declared below it, which both need its bus.
  serviceHarness harness;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

TEST_F(LearnedWords, SuggestMergesPrefixLearnedAndEngineWords) {
  harness.installEngine();
  harness.installKeyring(/*ensureLearned=*/true);
  start();

  EXPECT_TRUE(accept("en", "helium"));
  EXPECT_THAT(suggest("en", "hel", 5), Not(Contains("helium")));  // learned once: not yet eligible
  // Sent with the language in upper case: it counts towards the same word as the first acceptance,
  // and the second time makes "helium" eligible.
  EXPECT_TRUE(accept("EN", "helium"));
  const auto words = suggest("en", "hel", 5);
  // Fatal, since the lines below index the list. The order is the typed prefix, then learned
  // words, then words from the engine.
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0], "hel");
  EXPECT_EQ(words[1], "helium");
  EXPECT_THAT(words, Contains("help"));

  // The limit is kept between 1 and 20: 0 still returns the prefix itself, and 50 returns 20
  // words.
  EXPECT_THAT(suggest("en", "hel", 0), ElementsAre("hel"));
  EXPECT_EQ(suggest("en", "hel", 50).size(), 20u);
  EXPECT_TRUE(suggest("xx", "hel", 5).empty());
  // The digit makes the prefix invalid, and the result is an empty list without even the prefix.
  EXPECT_TRUE(suggest("en", "he1", 5).empty());

  // Written through the keyed codec.
  EXPECT_TRUE(secureFileCodec::encryptedPath(dictionaryFile()));

  // A forgotten word never comes back, whatever the engine says.
  EXPECT_EQ(call("Correct", g_variant_new("(ss)", "en", "wrod")).str(), "word");
  const callReply forgotten = call("ForgetWord", g_variant_new("(s)", "word"));
  ASSERT_TRUE(forgotten.ok()) << forgotten.message;
  EXPECT_TRUE(forgotten.boolean());
  // The engine still knows "word", so the empty answer shows that its corrections are filtered by
  // the forgotten words.
  EXPECT_EQ(call("Correct", g_variant_new("(ss)", "en", "wrod")).str(), "");
  EXPECT_THAT(suggest("en", "wor", 20), Not(Contains("word")));
  EXPECT_TRUE(secureFileCodec::encryptedPath(historyFile()));
}

TEST_F(LearnedWords, InvalidRequestsStartNoEngine) {
  const std::string starts = harness.home() + "/engine-starts";
  // The script notes its start first and then answers each request line with the one word "x". The
  // log thus counts processes, not requests.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-engine",
                       "#!/bin/sh\necho started >> '" + starts + "'\nwhile read line; do echo 'OK\t[\"x\"]'; done\n");
  writeTextFile(harness.systemRoot() + "/usr/share/qiro-keyboard-sailfish/dictionaries/en_US.qksidx", "x");
  start();
  EXPECT_TRUE(suggest("xx", "hel", 5).empty());
  EXPECT_TRUE(suggest("en", "two words", 5).empty());
  EXPECT_EQ(call("Correct", g_variant_new("(ss)", "en", "he1lo")).str(), "");
  // The log is the script's first action, so an empty text means that none of the three invalid
  // requests started it.
  EXPECT_EQ(readTextFile(starts), "");
  // A valid request comes last to prove that the script can be found and started; without it, the
  // empty log above would say little.
  EXPECT_THAT(suggest("en", "he", 5), ElementsAre("he", "x"));
  EXPECT_EQ(readTextFile(starts), "started\n");
}

TEST_F(LearnedWords, WithoutTheKeyChangesStayInMemoryAndFail) {
  harness.installEngine();
  start();
  // Two rounds, because a word has to be accepted twice before it is suggested. Both report an
  // error, yet both are counted in memory.
  for (int i = 0; i < 2; ++i) {
    const callReply reply = call("Accept", g_variant_new("(ss)", "en", "helium"));
    EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(reply.message, "secure storage is locked");
  }
  // The third word comes from the engine, and which one it is does not matter here.
  EXPECT_THAT(suggest("en", "hel", 3), ElementsAre("hel", "helium", ::testing::_));
  // Without a key nothing is written at all, not even as plain text.
  EXPECT_FALSE(std::filesystem::exists(dictionaryFile()));
  const callReply listed = call("ListPersonalWords");
  EXPECT_EQ(listed.str(), R"([{"word":"helium","count":2}])");
  EXPECT_EQ(call("LearnedEncryptionStatus").str(), "not_initialized");
}

TEST_F(LearnedWords, PersonalWordMethods) {
  harness.installKeyring(true);
  start();
  // Blanks and the newline around the word are trimmed before it is stored.
  EXPECT_TRUE(call("AddPersonalWord", g_variant_new("(s)", "  Zell \n")).boolean());
  EXPECT_FALSE(call("AddPersonalWord", g_variant_new("(s)", "two words")).boolean());
  // Adds to the count of "Zell" alone; "hallo" is the word before it and does not appear in the
  // list below.
  EXPECT_TRUE(call("AcceptContext", g_variant_new("(ssss)", "de,en", "hallo", "Zell", "fr")).boolean());
  EXPECT_FALSE(call("Accept", g_variant_new("(ss)", "en", std::string(49, 'a').c_str())).boolean());
  // An "e" followed by a combining accent, two code points for one visible letter, is refused, as
  // are the 49 letters above.
  EXPECT_FALSE(call("Accept", g_variant_new("(ss)", "en", "e\u0301")).boolean());
  EXPECT_EQ(call("ListPersonalWords").str(), R"([{"word":"Zell","count":3}])");
  // Removal ignores case, as "zell" removes "Zell". The reply tells whether something was removed,
  // so the same call returns false the second time.
  EXPECT_TRUE(call("RemovePersonalWord", g_variant_new("(s)", "zell")).boolean());
  EXPECT_FALSE(call("RemovePersonalWord", g_variant_new("(s)", "zell")).boolean());
  EXPECT_EQ(call("ListPersonalWords").str(), "[]");
  EXPECT_FALSE(call("ClearPersonalWords").boolean());
}

TEST_F(LearnedWords, SettingsIsTrustedByProcessOnly) {
  const std::string asked = harness.home() + "/asked";
  harness.writeStandIn("/usr/libexec/qiro-keyboard-keyring", recordingKeyStore(asked, "get"));
  start();
  // Start-up asks for the key once and is refused. The later comparisons build on this line to
  // show which calls reached the key store.
  ASSERT_EQ(readTextFile(asked), "get learned\n");

  // Another process, even while Settings is running, is refused before the key store is asked.
  auto settings = testClient::connect(harness.busAddress());
  ASSERT_TRUE(settings);
  // 1 is the D-Bus answer for having become the primary owner of the name. From here on this test
  // process counts as Settings.
  ASSERT_EQ((*settings)->ownName("com.jolla.settings"), 1u);
  EXPECT_THAT(harness.callFromOtherProcess("PrepareLearnedEncryptionFromAuthenticatedSettings"),
              ::testing::HasSubstr("authenticated Settings access required"));
  EXPECT_EQ(readTextFile(asked), "get learned\n");

  // A second connection of the Settings process is Settings.
  const callReply reply = call("PrepareLearnedEncryptionFromAuthenticatedSettings");
  ASSERT_TRUE(reply.ok()) << reply.message;
  EXPECT_TRUE(reply.boolean());
  EXPECT_EQ(readTextFile(asked), "get learned\nprepare learned\n");
  EXPECT_EQ(call("LearnedEncryptionStatus").str(), "encrypted");
  EXPECT_TRUE(secureFileCodec::encryptedPath(dictionaryFile()));
  EXPECT_TRUE(secureFileCodec::encryptedPath(historyFile()));
}

TEST_F(LearnedWords, InitializeEncryptsEveryLearnedFile) {
  harness.installKeyring(/*ensureLearned=*/false);
  start();
  EXPECT_EQ(call("LearnedEncryptionStatus").str(), "not_initialized");
  const callReply reply = call("InitializeLearnedEncryption");
  ASSERT_TRUE(reply.ok()) << reply.message;
  EXPECT_EQ(call("LearnedEncryptionStatus").str(), "encrypted");
  // The test has recorded nothing, so initialising has to create encrypted files for empty data
  // too.
  for (const char* file : {"personal-dictionary.json", "prediction-history.json", "url-history.json",
                           "clipboard-history.json"}) {
    EXPECT_TRUE(secureFileCodec::encryptedPath(harness.dataDirectory() + "/" + file)) << file;
  }
}

TEST_F(LearnedWords, URLAndClipboardHistories) {
  harness.installKeyring(/*ensureLearned=*/true);
  start();
  // Only the host is kept, in lower case: the path and the query are gone from the suggestion
  // below.
  EXPECT_TRUE(call("RecordURL", g_variant_new("(s)", "https://www.Example.com/path?q=1")).boolean());
  // An address with a user name in it is refused, so such details do not enter the history.
  EXPECT_FALSE(call("RecordURL", g_variant_new("(s)", "https://user@example.com/")).boolean());
  EXPECT_EQ(call("SuggestURLs", g_variant_new("(si)", "www.ex", 5)).str(), R"(["www.example.com"])");
  EXPECT_TRUE(secureFileCodec::encryptedPath(harness.dataDirectory() + "/url-history.json"));
  EXPECT_TRUE(call("RemoveURL", g_variant_new("(s)", "www.example.com")).boolean());
  EXPECT_EQ(call("ListURLs").str(), "[]");

  // An empty clipboard history is the JSON value null, unlike the empty URL list above, which is
  // [].
  EXPECT_EQ(call("ListClipboard").str(), "null");
  EXPECT_TRUE(call("RecordClipboard", g_variant_new("(si)", "copied", 60)).boolean());
  const auto entries = nlohmann::json::parse(call("ListClipboard").str());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["text"], "copied");
  EXPECT_TRUE(secureFileCodec::encryptedPath(harness.dataDirectory() + "/clipboard-history.json"));

  // The password guard needs Settings with a vault session; anyone else gets false.
  EXPECT_FALSE(call("SuppressClipboardCapture", g_variant_new("(ss)", "token", "pw")).boolean());
  auto settings = testClient::connect(harness.busAddress());
  ASSERT_TRUE(settings);
  ASSERT_EQ((*settings)->ownName("com.jolla.settings"), 1u);
  // The caller is Settings now, but "token" is not a valid session, so the result is an error
  // instead of the plain false given to other callers.
  const callReply expired = call("SuppressClipboardCapture", g_variant_new("(ss)", "token", "pw"));
  EXPECT_EQ(expired.message, "password vault authorization expired");
  const std::string session = call("InitializeVaultFromAuthenticatedSettings").str();
  ASSERT_EQ(session.size(), 32u);
  EXPECT_TRUE(call("SuppressClipboardCapture", g_variant_new("(ss)", session.c_str(), "pw")).boolean());
  // The guard is used up by the first matching capture: "pw" is dropped once, and the same text is
  // recorded on the next call.
  EXPECT_FALSE(call("RecordClipboard", g_variant_new("(si)", "pw", 60)).boolean());  // guarded once
  EXPECT_TRUE(call("RecordClipboard", g_variant_new("(si)", "pw", 60)).boolean());
  EXPECT_TRUE(call("ClearClipboardHistory").boolean());
  EXPECT_EQ(call("ListClipboard").str(), "null");
}

TEST_F(LearnedWords, LockedDataIsUnlockedForAnExplicitDeletion) {
  const std::string asked = harness.home() + "/asked";
  // Files encrypted by an earlier run with the key the store hands out.
  secureFileCodec earlier;
  // The same key that the script prints, so the service can read this file once it has been
  // unlocked.
  ASSERT_TRUE(earlier.setKey("0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(earlier.writeFile(dictionaryFile(), R"({"EN":{"hello":3}})"));
  // Only "get" is refused, while "unlock" still hands out the key. The service therefore starts
  // locked but can be unlocked later.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-keyring", recordingKeyStore(asked, "get"));
  start();
  EXPECT_EQ(call("LearnedEncryptionStatus").str(), "locked");
  const callReply forgotten = call("ForgetWord", g_variant_new("(s)", "hello"));
  ASSERT_TRUE(forgotten.ok()) << forgotten.message;
  EXPECT_TRUE(forgotten.boolean());  // removed from the reloaded dictionary
  // The first line is from start-up. The deletion tries a plain "get" again and turns to "unlock"
  // only when that is refused.
  EXPECT_EQ(readTextFile(asked), "get learned\nget learned\nunlock learned\n");
  EXPECT_EQ(call("ListPersonalWords").str(), "[]");
}

TEST_F(LearnedWords, StartWithAKeyMigratesPlainFilesOnce) {
  writeTextFile(dictionaryFile(), R"({"EN":{"hello":3}})");
  harness.installKeyring(/*ensureLearned=*/true);
  start();
  // Checked straight after the start: with the key available, the plain file is encrypted without
  // a call from a client.
  EXPECT_TRUE(secureFileCodec::encryptedPath(dictionaryFile()));
  EXPECT_TRUE(secureFileCodec::encryptedPath(historyFile()));
  // The count of 3 shows that the word went through the migration with its data, not just its
  // spelling.
  EXPECT_EQ(call("ListPersonalWords").str(), R"([{"word":"hello","count":3}])");
  EXPECT_EQ(service->log(), "");
}


TEST_F(LearnedWords, ADamagedFileAtActivationCostsNoOtherData) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  secureFileCodec earlier;
  ASSERT_TRUE(earlier.setKey(key));
  ASSERT_TRUE(earlier.writeFile(dictionaryFile(), R"({"EN":{"good":3,"morning":3}})"));
  ASSERT_TRUE(earlier.writeFile(historyFile(), R"({"bigrams":{"good":{"morning":3}},"languageWords":{}})"));
  // One flipped byte in the dictionary's ciphertext.
  std::string damaged = readTextFile(dictionaryFile());
  // This index is valid because the file is longer than the smallest encrypted one. Changing a
  // single bit is enough for the authentication check to fail.
  damaged[minEncryptedFileSize] ^= 0x01;
  writeTextFile(dictionaryFile(), damaged);
  // Started before the key store had the key.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-keyring", recordingKeyStore(harness.home() + "/asked", "get"));
  start();
  // With the key refused, the damage has not been noticed yet; it comes to light only when the key
  // is activated.
  ASSERT_EQ(call("LearnedEncryptionStatus").str(), "locked");

  const callReply initialized = call("InitializeLearnedEncryption");
  // The error is reported, but the key stays active, as the successful AcceptContext below shows.
  EXPECT_EQ(initialized.message, "cipher: message authentication failed");
  const callReply accepted = call("AcceptContext", g_variant_new("(ssss)", "en", "nice", "day", "en"));
  ASSERT_TRUE(accepted.ok()) << accepted.message;

  // The history keeps what it had and gains the new pair.
  auto history = earlier.readJSON(historyFile());
  ASSERT_TRUE(history) << history.error().message();
  // The old pair keeps its count of 3 and the new one starts at 1. Had the service dropped the
  // history along with the dictionary, "good" would be missing.
  EXPECT_EQ((*history)["bigrams"], nlohmann::json::parse(R"({"good":{"morning":3},"nice":{"day":1}})"));
  // The damaged dictionary is kept aside as it was.
  const auto copies = unreadableCopies(dictionaryFile());
  // One copy, although the dictionary is used again after the failed activation.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readTextFile(copies[0]), damaged);
  EXPECT_NE(service->log().find("moved unreadable personal dictionary " + dictionaryFile() + " to " + copies[0] + "\n"),
            std::string::npos)
      << service->log();
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
