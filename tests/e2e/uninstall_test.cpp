// Uninstalling over the bus with recording package tools: the chosen personal data goes with
// its temporary copies and nothing else does, a failed package removal changes nothing, links
// out of the data directory are never followed, and closing Settings ends the service.

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;

constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";
constexpr const char* keyboardSetting = "/sailfish/text_input/qiro_keyboard/keyboardModes";
constexpr const char* otherSetting = "/sailfish/text_input/activeLayout";

const std::vector<std::string> companions = {".new", ".old", ".legacy-empty"};

struct optionFiles {
  std::string option;
  std::vector<std::string> files;
};
// The files each option removes; "content" and "voice" are folders.
const std::vector<optionFiles> removedFiles = {
    {"settings", {"custom-layouts.json", "keep-virtual-hardware"}},
    {"learned",
     {"composition/mozc-history.enc", "composition/rime-history.enc", "personal-dictionary.json",
      "prediction-history.json", "url-history.json", "clipboard-history.json"}},
    {"passwords", {"password-vault.json", "password-vault-index.json", "password-vault-key.bin"}},
};

// Every file below root with its bytes; a link is recorded by its target, never followed.
std::map<std::string, std::string> treeContents(const std::string& root) {
  std::map<std::string, std::string> found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      found[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (!it->is_directory()) {
      found[relative] = readTextFile(it->path().string());
    }
  }
  return found;
}

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.installKeyring(/*ensureLearned=*/true);
    harness.installPackageTools();
    harness.installSettings();
    harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 0\n");
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
    ASSERT_EQ(client->ownName("com.jolla.settings"), 1u);
    ASSERT_EQ(client->ownName("com.jolla.keyboard"), 1u);
    ASSERT_TRUE(client->watchSignal("UninstallFinished"));
    ASSERT_TRUE(client->watchSignal("UninstallFailed"));
  }
  callReply call(const std::string& method, GVariant* arguments = nullptr) {
    return client->call(name, path, name, method, arguments);
  }
  std::string data(const std::string& relative = "") const {
    return relative.empty() ? harness.dataDirectory() : harness.dataDirectory() + "/" + relative;
  }
  std::string outside() const { return harness.home() + "/outside.txt"; }
  std::string applications(const std::string& entry) const {
    return harness.home() + "/.local/share/applications/" + entry;
  }

  // Learned data, clipboard and a vault with one login written by the service itself, then every
  // other file of every option with its temporary copies, caches, voice files, files no option
  // names, links to a file outside the data directory, and two settings.
  void fillDataDirectory() {
    ASSERT_TRUE(call("AcceptContext", g_variant_new("(ssss)", "en", "good", "morning", "en")).boolean());
    ASSERT_TRUE(call("RecordURL", g_variant_new("(s)", "https://docs.example.org/page")).boolean());
    ASSERT_TRUE(call("RecordClipboard", g_variant_new("(si)", "copied before", 60)).boolean());
    const callReply token = call("InitializeVaultFromAuthenticatedSettings");
    ASSERT_TRUE(token.ok()) << token.message;
    const callReply saved = call("SaveCredential", g_variant_new("(sssss)", token.str().c_str(), "Mail",
                                                                 "https://mail.example", "anna", "s3cret"));
    ASSERT_TRUE(saved.ok()) << saved.message;
    for (const auto& group : removedFiles) {
      for (const auto& file : group.files) {
        if (!fs::exists(data(file))) writeTextFile(data(file), pseudoRandomBytes(64, std::hash<std::string>{}(file)));
        for (const auto& suffix : companions) writeTextFile(data(file + suffix), group.option + " copy " + suffix);
      }
    }
    writeTextFile(data("composition/dictionary-cache/luna_pinyin.table.bin"), pseudoRandomBytes(300, 1));
    writeTextFile(data("content/dictionaries/en.dic"), pseudoRandomBytes(300, 2));
    writeTextFile(data("voice/recording.wav"), pseudoRandomBytes(300, 3));
    for (const char* other : {"composition/notes.txt", "personal-dictionary.json.bak", "android-autofill-extra.json"}) {
      writeTextFile(data(other), std::string("unrelated ") + other);
    }
    writeTextFile(outside(), "outside the data directory");
    for (const char* link : {"voice/linked.wav", "content/linked", "custom-layouts.json.old2",
                             "password-vault.json.legacy-empty"}) {
      fs::remove(data(link));
      fs::create_symlink(outside(), data(link));
    }
    harness.dconf({"write", keyboardSetting, "'{}'"});
    harness.dconf({"write", otherSetting, "'fi'"});
    // The layout editor's launcher entry the service made, and an entry of the user's own.
    writeTextFile(applications("qiro-layout-editor-launcher.desktop"),
                  "[Desktop Entry]\nType=Link\nURL=qiro-layout-editor://open\nNoDisplay=false\n"
                  "X-QIRO-Layout-Editor=true\n");
    writeTextFile(applications("my-notes.desktop"), "[Desktop Entry]\nType=Application\nExec=/usr/bin/notes\n");
  }

  // Calls UninstallKeyboard and waits for its signal; "finished: message" or "failed: message".
  std::string uninstall(bool settings, bool learned, bool passwords, bool content) {
    const callReply reply = call("UninstallKeyboard", g_variant_new("(bbbb)", settings, learned, passwords, content));
    EXPECT_TRUE(reply.ok()) << reply.message;
    EXPECT_EQ(reply.type(), "()");
    for (int i = 0; i < 120; ++i) {
      if (auto done = client->waitSignal("UninstallFinished", std::chrono::milliseconds(250))) {
        return "finished: " + done->str();
      }
      if (auto failed = client->waitSignal("UninstallFailed", std::chrono::milliseconds(250))) {
        return "failed: " + failed->str();
      }
    }
    ADD_FAILURE() << "no uninstall signal";
    return "";
  }

  serviceHarness harness;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

struct optionCase {
  const char* name;
  bool settings, learned, passwords, content;
};
// Test listings show the case's name, not its bytes.
void PrintTo(const optionCase& c, std::ostream* out) { *out << c.name; }

class UninstallOptions : public Uninstall, public ::testing::WithParamInterface<optionCase> {};

// Exactly the files of the chosen options go (with their temporary copies), voice always goes,
// everything else stays byte for byte; a link's target outside the data directory survives.
TEST_P(UninstallOptions, RemovesExactlyTheChosenData) {
  const optionCase c = GetParam();
  fillDataDirectory();
  const auto before = treeContents(data());
  std::set<std::string> chosen;
  if (c.settings) chosen.insert("settings");
  if (c.learned) chosen.insert("learned");
  if (c.passwords) chosen.insert("passwords");
  auto expected = before;
  for (const auto& group : removedFiles) {
    if (!chosen.contains(group.option)) continue;
    for (const auto& file : group.files) {
      ASSERT_TRUE(expected.erase(file)) << file;
      for (const auto& suffix : companions) expected.erase(file + suffix);
    }
  }
  std::erase_if(expected, [&](const auto& entry) {
    const std::string& file = entry.first;
    if (file.starts_with("voice/")) return true;
    return c.content && (file.starts_with("content/") || file.starts_with("composition/dictionary-cache/"));
  });
  const bool all = c.settings && c.learned && c.passwords && c.content;
  if (all) expected.clear();

  EXPECT_EQ(uninstall(c.settings, c.learned, c.passwords, c.content), "finished: ");
  EXPECT_EQ(harness.standInLog("pkcon"), "--plain -y remove qiro-keyboard-sailfish;0.9.1-1;aarch64;installed\n");
  EXPECT_EQ(treeContents(data()), expected);
  EXPECT_EQ(fs::exists(data()), !all);
  EXPECT_EQ(readTextFile(outside()), "outside the data directory");
  EXPECT_EQ(harness.dconf({"read", keyboardSetting}), c.settings ? "" : "'{}'");
  EXPECT_EQ(harness.dconf({"read", otherSetting}), "'fi'");
  EXPECT_EQ(fs::exists(applications("qiro-layout-editor-launcher.desktop")), !c.settings);
  EXPECT_TRUE(fs::exists(applications("my-notes.desktop")));
  // The service goes on serving.
  EXPECT_EQ(call("Ping").str(), "0.9.1");
}

INSTANTIATE_TEST_SUITE_P(Options, UninstallOptions,
                         ::testing::Values(optionCase{"none", false, false, false, false},
                                           optionCase{"settings", true, false, false, false},
                                           optionCase{"learned", false, true, false, false},
                                           optionCase{"passwords", false, false, true, false},
                                           optionCase{"content", false, false, false, true},
                                           optionCase{"all", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uninstall, FailedPackageRemovalChangesNothing) {
  fillDataDirectory();
  const auto before = treeContents(data());
  harness.writeStandIn("/usr/bin/pkcon",
                       "#!/bin/sh\necho 'Resolving packages'\necho 'Fatal error: qiro-keyboard-sailfish is "
                       "needed by jolla-keyboard' >&2\necho\nexit 1\n");
  EXPECT_EQ(uninstall(true, true, true, true),
            "failed: Fatal error: qiro-keyboard-sailfish is needed by jolla-keyboard");
  EXPECT_EQ(treeContents(data()), before);
  EXPECT_EQ(harness.dconf({"read", keyboardSetting}), "'{}'");
  EXPECT_NE(service->log().find("could not remove qiro-keyboard-sailfish: exit status 1 "
                                "(Fatal error: qiro-keyboard-sailfish is needed by jolla-keyboard)"),
            std::string::npos)
      << service->log();
  // The learned data is still in use: the key stayed.
  EXPECT_TRUE(call("Accept", g_variant_new("(ss)", "en", "afterwards")).boolean());
}

TEST_F(Uninstall, UnexpectedRpmAnswerFallsBackToTheBareName) {
  harness.writeStandIn("/bin/rpm", "#!/bin/sh\necho 'package qiro-keyboard-sailfish is not installed'\n");
  EXPECT_EQ(uninstall(false, false, false, false), "finished: ");
  EXPECT_EQ(harness.standInLog("pkcon"), "--plain -y remove qiro-keyboard-sailfish\n");
  EXPECT_NE(service->log().find("could not identify the installed package: unexpected rpm output "
                                "\"package qiro-keyboard-sailfish is not installed\""),
            std::string::npos)
      << service->log();
}

// After the learned data went, the learned-data key is gone from memory too: learning and
// clipboard recording fail ("secure storage is locked") and write nothing, so no deleted file
// comes back. Once the key is fetched again, the files are written encrypted and hold only what
// came after the uninstall.
TEST_F(Uninstall, LearnedDataDoesNotComeBack) {
  fillDataDirectory();
  ASSERT_TRUE(call("Accept", g_variant_new("(ss)", "en", "before")).boolean());
  EXPECT_EQ(uninstall(false, true, false, false), "finished: ");

  const callReply accepted = call("Accept", g_variant_new("(ss)", "en", "after"));
  EXPECT_EQ(accepted.message, "secure storage is locked");
  const callReply recorded = call("RecordClipboard", g_variant_new("(si)", "copied after", 60));
  EXPECT_EQ(recorded.message, "secure storage is locked");
  for (const char* file : {"personal-dictionary.json", "prediction-history.json", "url-history.json",
                           "clipboard-history.json"}) {
    EXPECT_FALSE(fs::exists(data(file))) << file;
  }
  EXPECT_EQ(call("ListURLs").str(), "[]");

  ASSERT_TRUE(call("InitializeLearnedEncryption").boolean());
  EXPECT_EQ(readTextFile(data("personal-dictionary.json")).substr(0, 8), "QIROENC1");
  EXPECT_EQ(readTextFile(data("clipboard-history.json")).substr(0, 8), "QIROENC1");
  const auto words = nlohmann::json::parse(call("ListPersonalWords").str());
  ASSERT_EQ(words.size(), 1u) << words.dump();
  EXPECT_EQ(words[0]["word"], "after");
  const auto clipboard = nlohmann::json::parse(call("ListClipboard").str());
  ASSERT_EQ(clipboard.size(), 1u) << clipboard.dump();
  EXPECT_EQ(clipboard[0]["text"], "copied after");
}

TEST_F(Uninstall, CloseSettingsEndsTheService) {
  const callReply reply = call("CloseSettings");
  ASSERT_TRUE(reply.ok()) << reply.message;
  EXPECT_EQ(reply.type(), "()");
  EXPECT_EQ(harness.standInLog("pkill"), "-f jolla-settings\n");
  const auto status = service->waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(harness.nameHasOwner(name));
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
