// Moving saved logins in and out over the bus: CSV imports of every recognised format, the
// browser imports from Documents, the export archive with and without a password (checked with
// the real 7z and Python's zipfile, and its headers byte by byte), its restore on a fresh service,
// and a ZIP bomb refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/raw_zip.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";
const std::string vectors = std::string(QIRO_VECTORS_DIR) + "/password-csv/";

// One running service with a Settings client holding a vault session.
struct vaultService {
  // Members are destroyed in reverse order, so the client and the process go before the harness
  // whose bus and home they use.
  serviceHarness harness;
  std::unique_ptr<serviceProcess> process;
  std::unique_ptr<testClient> client;
  std::string token;

  vaultService() {
    harness.installKeyring(/*ensureLearned=*/true);
    harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 0\n");
    process = harness.start();
    auto c = testClient::connect(harness.busAddress());
    EXPECT_TRUE(c);
    client = std::move(*c);
    EXPECT_EQ(client->ownName("com.jolla.settings"), 1u);
    const callReply session = call("InitializeVaultFromAuthenticatedSettings");
    EXPECT_TRUE(session.ok()) << session.message;
    token = session.ok() ? session.str() : "";
  }
  // Stops the service and starts it again on the same home; the new session opens the vault.
  void restart() {
    client.reset();
    process.reset();
    process = harness.start();
    auto c = testClient::connect(harness.busAddress());
    ASSERT_TRUE(c);
    client = std::move(*c);
    EXPECT_EQ(client->ownName("com.jolla.settings"), 1u);
    const callReply session = call("UnlockVaultFromAuthenticatedSettings");
    EXPECT_TRUE(session.ok()) << session.message;
    token = session.ok() ? session.str() : "";
  }
  callReply call(const std::string& method, GVariant* arguments = nullptr) {
    return client->call(name, path, name, method, arguments, std::chrono::seconds(60));
  }
  nlohmann::json importFile(const std::string& file, const std::string& password = "") {
    const callReply reply = password.empty()
                                ? call("ImportPasswordsFromFile", g_variant_new("(ss)", token.c_str(), file.c_str()))
                                : call("ImportPasswordsFromFileWithPassword",
                                       g_variant_new("(sss)", token.c_str(), file.c_str(), password.c_str()));
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? nlohmann::json::parse(reply.str()) : nlohmann::json();
  }
  nlohmann::json exportAll(const std::string& password) {
    const callReply reply = call("ExportPasswords", g_variant_new("(ss)", token.c_str(), password.c_str()));
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? nlohmann::json::parse(reply.str()) : nlohmann::json();
  }
  // label, origin, user name and password of every login, in listing order.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> logins() {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> all;
    const callReply listed = call("ListCredentials", g_variant_new("(s)", token.c_str()));
    EXPECT_TRUE(listed.ok()) << listed.message;
    if (!listed.ok()) return all;
    for (const auto& entry : nlohmann::json::parse(listed.str())) {
      const std::string id = entry["id"];
      const callReply secret = call("CredentialSecret", g_variant_new("(sss)", token.c_str(), id.c_str(), "password"));
      EXPECT_TRUE(secret.ok()) << entry["label"] << ": " << secret.message;
      all.emplace_back(entry["label"], entry.value("origin", ""), entry.value("username", ""), secret.str());
    }
    return all;
  }
  int32_t savedCount() { return call("CredentialSavedCount").i32(); }
};

TEST(PasswordTransferOverTheBus, EveryFormatImportsAndImportingTwiceUpdates) {
  vaultService s;
  const std::map<std::string, std::tuple<std::string, int, int>> fixtures = {
      {"bitwarden.csv", {"Bitwarden", 2, 2}},  // a card and a note row skipped
      {"apple-passwords.csv", {"Apple Passwords / Safari", 2, 0}},
      {"1password.csv", {"1Password", 2, 0}},
      {"dropbox-passwords.csv", {"Dropbox Passwords", 2, 0}},
      {"lastpass.csv", {"LastPass", 2, 0}},
      {"keepass.csv", {"KeePass / KeePassXC", 2, 0}},
      {"keeper.csv", {"Keeper", 2, 0}},
      {"dashlane.csv", {"Dashlane", 2, 0}},
      {"roboform.csv", {"RoboForm", 2, 0}},
      {"nordpass.csv", {"NordPass", 2, 1}},
      {"proton-pass.csv", {"Proton Pass", 2, 0}},
      {"firefox.csv", {"Firefox", 2, 0}},
      {"chromium.csv", {"Chromium browser", 2, 0}},
      {"browser.csv", {"Browser CSV", 2, 0}},
      {"generic.csv", {"Generic password CSV", 2, 0}},
  };
  for (const auto& [file, want] : fixtures) {
    SCOPED_TRACE(file);
    const auto& [source, imported, skipped] = want;
    size_t before = s.logins().size();
    for (int round = 0; round < 2; ++round) {
      const nlohmann::json got = s.importFile(vectors + file);
      EXPECT_EQ(got.value("source", ""), source);
      EXPECT_EQ(got.value("imported", -1), imported);
      EXPECT_EQ(got.value("skipped", -1), skipped);
      EXPECT_EQ(got.value("path", ""), vectors + file);
      EXPECT_FALSE(got.contains("error"));
      EXPECT_FALSE(got.contains("passwordRequired"));
      // The second round updated the same logins.
      EXPECT_EQ(s.logins().size(), before + static_cast<size_t>(imported)) << "round " << round;
    }
    // The next fixture's rows share origins and user names with this one's: clear them first.
    const callReply listed = s.call("ListCredentials", g_variant_new("(s)", s.token.c_str()));
    for (const auto& entry : nlohmann::json::parse(listed.str())) {
      const std::string id = entry["id"];
      EXPECT_TRUE(s.call("DeleteCredential", g_variant_new("(ss)", s.token.c_str(), id.c_str())).boolean());
    }
  }

  const std::string unknown = s.harness.home() + "/notes.csv";
  writeTextFile(unknown, "id,notes\n1,x\n");
  const nlohmann::json refused = s.importFile(unknown);
  EXPECT_EQ(refused.value("error", ""), "This CSV does not have a recognized password-export header");
  EXPECT_EQ(refused.value("imported", -1), 0);
  EXPECT_EQ(s.importFile("https://example.test/p.csv").value("error", ""), "Only local password exports can be imported");
  // A decoded NUL would have the service read the file named before it, whatever its extension.
  writeTextFile(s.harness.home() + "/notes.txt", "url,username,password\nhttps://nul.example,n,p\n");
  const nlohmann::json nul = s.importFile("file://" + s.harness.home() + "/notes.txt%00.csv");
  EXPECT_EQ(nul.value("error", ""), "Select a local .csv or .zip password export");
  EXPECT_EQ(nul.value("imported", -1), 0);

  // Without a session: the bus error.
  const callReply stale = s.call("ImportPasswordsFromFile", g_variant_new("(ss)", "0123", (vectors + "firefox.csv").c_str()));
  EXPECT_FALSE(stale.ok());
  EXPECT_EQ(stale.message, "password vault authorization expired");
}

TEST(PasswordTransferOverTheBus, ImportedRowsTakeOverOnlyTheSameLogin) {
  vaultService s;
  // Saved by hand: a router login without an origin.
  ASSERT_TRUE(s.call("SaveCredential", g_variant_new("(sssss)", s.token.c_str(), "Router", "", "admin", "router-pw"))
                  .boolean());
  // A site's login without a user name, then one with a user name for the same site, and a web
  // login of the router's user name.
  const std::string csv = s.harness.home() + "/passwords.csv";
  writeTextFile(csv,
                "name,url,username,password\n"
                "Shop,https://shop.example/,,shop-pin\n"
                "Shop,https://shop.example/login,bob,bob-pw\n"
                "Admin panel,https://panel.example/,admin,panel-pw\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const nlohmann::json got = s.importFile(csv);
    EXPECT_EQ(got.value("imported", -1), 3);
    EXPECT_FALSE(got.contains("error"));
    EXPECT_EQ(s.logins(), (std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
                              {"Admin panel", "https://panel.example", "admin", "panel-pw"},
                              {"Router", "", "admin", "router-pw"},
                              {"Shop", "https://shop.example", "", "shop-pin"},
                              {"Shop", "https://shop.example", "bob", "bob-pw"},
                          }));
  }
  EXPECT_EQ(s.call("CredentialMatchCount", g_variant_new("(s)", "shop.example")).i32(), 2);

  // The user's own save still fills in the one login of its user name without an origin.
  ASSERT_TRUE(s.call("SaveCredential", g_variant_new("(sssss)", s.token.c_str(), "", "https://router.example", "admin",
                                                     "router-web"))
                  .boolean());
  EXPECT_EQ(s.logins().size(), 4u);
}

// Unlike the import by file name, these methods report a missing or unreadable format as a bus
// error, so the checks look at the reply's message and not at an "error" field.
TEST(PasswordTransferOverTheBus, BrowserImportsFromDocuments) {
  vaultService s;
  const std::string documents = s.harness.home() + "/Documents";
  std::filesystem::create_directories(documents);
  // The Documents folder exists but is empty at this point, so the error is about the file and not
  // the folder.
  const callReply none = s.call("ImportChromePasswords", g_variant_new("(s)", s.token.c_str()));
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.message, "password CSV not found in Documents");

  // Any recognised format under a browser's name is accepted.
  std::filesystem::copy_file(vectors + "lastpass.csv", documents + "/Firefox Passwords.csv");
  const callReply firefox = s.call("ImportFirefoxPasswords", g_variant_new("(s)", s.token.c_str()));
  ASSERT_TRUE(firefox.ok()) << firefox.message;
  const nlohmann::json got = nlohmann::json::parse(firefox.str());
  // The source follows the file's header, not its name: the LastPass fixture was copied under a
  // Firefox name.
  EXPECT_EQ(got["source"], "LastPass");
  EXPECT_EQ(got["imported"], 2);
  EXPECT_EQ(s.savedCount(), 2);  // the match index follows the import

  writeTextFile(documents + "/passwords.csv", "id,notes\n");
  // The message changes from "not found" to an unrecognized header, which shows that passwords.csv
  // was found and read before it was refused.
  const callReply bad = s.call("ImportChromePasswords", g_variant_new("(s)", s.token.c_str()));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message, "unrecognized password CSV header");
}

TEST(PasswordTransferOverTheBus, AndroidLoginsOfAChromeExportStayApart) {
  vaultService s;
  // Chrome exports an Android application's login with its signing certificate's hash and its
  // package; here three applications and the web site share one e-mail address.
  const std::string file = s.harness.home() + "/Chrome Passwords.csv";
  writeTextFile(file,
                "name,url,username,password,note\n"
                "mail.example.com,https://mail.example.com/,ann@example.com,web-pw,\n"
                "com.example.mail,android://Jzj5T2E45Hb33D-lk-EHZVCrb7a064dEicTwrTYQYGXO99JqE2YERhbMP1qLogwJiy87OsBzC09Gk094Z-U_hg==@com.example.mail/,"
                "ann@example.com,mail-app-pw,\n"
                "com.example.chat,android://AAAA-_==@com.example.chat/,ann@example.com,chat-app-pw,\n"
                ",android://com.example.bank/,ann@example.com,bank-app-pw,\n");
  const nlohmann::json got = s.importFile(file);
  EXPECT_EQ(got.value("source", ""), "Chromium browser");
  EXPECT_EQ(got.value("imported", -1), 4);
  EXPECT_EQ(got.value("skipped", -1), 0);
  using login = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_THAT(s.logins(), ::testing::UnorderedElementsAre(
                              login{"mail.example.com", "https://mail.example.com", "ann@example.com", "web-pw"},
                              login{"com.example.mail", "app://com.example.mail", "ann@example.com", "mail-app-pw"},
                              login{"com.example.chat", "app://com.example.chat", "ann@example.com", "chat-app-pw"},
                              login{"app://com.example.bank", "app://com.example.bank", "ann@example.com", "bank-app-pw"}));
  // Each application's own origin finds its login, as the Android fill asks for it.
  for (const char* origin : {"app://com.example.mail", "app://com.example.chat", "app://com.example.bank"}) {
    EXPECT_EQ(s.call("CredentialMatchCount", g_variant_new("(s)", origin)).i32(), 1) << origin;
  }
  EXPECT_EQ(s.savedCount(), 4);
}

TEST(PasswordTransferOverTheBus, WindowsAndSpreadsheetExports) {
  vaultService s;
  // PowerShell's Export-Csv: a byte-order mark, then every field quoted.
  const std::string quoted = s.harness.home() + "/quoted.csv";
  writeTextFile(quoted,
                "\xEF\xBB\xBF\"name\",\"url\",\"username\",\"password\"\n"
                "\"Mail\",\"https://mail.example.test\",\"ann\",\"mail-pw\"\n");
  const nlohmann::json bom = s.importFile(quoted);
  EXPECT_EQ(bom.value("source", ""), "Chromium browser");
  EXPECT_EQ(bom.value("imported", -1), 1);
  EXPECT_FALSE(bom.contains("error")) << bom.dump();

  // A spreadsheet's Windows-1252 save: its non-ASCII rows are skipped, not stored altered.
  const std::string legacy = s.harness.home() + "/legacy.csv";
  writeTextFile(legacy,
                "name,url,username,password\n"
                "Bank,https://bank.example.test,j\xFCrgen,p\xE4sswort\n"
                "Shop,https://shop.example.test,ann,shop-pw\n"
                "Caf\xE9,https://cafe.example.test,ann,cafe-pw\n");
  const nlohmann::json windows = s.importFile(legacy);
  EXPECT_EQ(windows.value("imported", -1), 1);
  EXPECT_EQ(windows.value("skipped", -1), 2);
  EXPECT_FALSE(windows.contains("error"));

  // Every stored password is answered and stays as it was after a restart.
  const auto before = s.logins();
  using login = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_THAT(before, ::testing::UnorderedElementsAre(login{"Mail", "https://mail.example.test", "ann", "mail-pw"},
                                                      login{"Shop", "https://shop.example.test", "ann", "shop-pw"}));
  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_EQ(s.logins(), before);
}

// Gives back the result without judging it, so callers can tell a 7z that could not be run (no
// result) from one that ran and exited with an error. The arguments exclude the program name.
result<processResult> run7z(const std::vector<std::string>& args) {
  processSpec sevenZip;
  sevenZip.path = "/usr/bin/7z";
  sevenZip.args = args;
  return runProcess(context::background().withTimeout(std::chrono::seconds(60)), sevenZip);
}

// Python's zipfile on an archive: its member names in order, and for an archive without a
// password testzip()'s answer and every member's contents (zipfile cannot decrypt AES).
result<processResult> pythonZipfile(const std::string& archive, bool readContents) {
  processSpec python;
  python.path = "/usr/bin/python3";
  python.args = {"-c",
                 "import json, sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "out = {'names': [i.filename for i in z.infolist()]}\n"
                 "if sys.argv[2] == 'read':\n"
                 "    out['testzip'] = z.testzip()\n"
                 "    out['contents'] = [z.read(n).decode() for n in out['names']]\n"
                 "print(json.dumps(out))\n",
                 archive, readContents ? "read" : "list"};
  return runProcess(context::background().withTimeout(std::chrono::seconds(60)), python);
}

TEST(PasswordTransferOverTheBus, ExportThenRestoreOnAFreshService) {
  vaultService first;
  for (const auto& [label, origin, user, password] : std::vector<std::array<std::string, 4>>{
           {"Mail", "https://mail.example.test", "ann", "p,w\"1"},
           {"Router", "http://192.0.2.1:8080", "admin", "r0uter"},
           {"Notes", "app://org.example.notes", "ann", "app-pw"},
           {"Safe", "", "ann", "no-origin"},
       }) {
    ASSERT_TRUE(first
                    .call("SaveCredential", g_variant_new("(sssss)", first.token.c_str(), label.c_str(), origin.c_str(),
                                                          user.c_str(), password.c_str()))
                    .boolean());
  }
  const auto saved = first.logins();
  ASSERT_EQ(saved.size(), 4u);

  const nlohmann::json plain = first.exportAll("");
  const nlohmann::json locked = first.exportAll("zip secret");
  for (const nlohmann::json& reply : {plain, locked}) {
    EXPECT_EQ(reply["websites"], 2);
    EXPECT_EQ(reply["apps"], 2);
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_TRUE(reply.value("path", "").starts_with(first.harness.home() + "/Documents/QIRO-Keyboard/QIRO-Passwords-"));
  }
  EXPECT_EQ(plain["protected"], false);
  EXPECT_EQ(locked["protected"], true);
  const std::string plainPath = plain["path"], lockedPath = locked["path"];
  EXPECT_NE(plainPath, lockedPath);

  // The real 7z: the plain archive tests fine, the protected one only with its password.
  auto plainTest = run7z({"t", plainPath});
  ASSERT_TRUE(plainTest);
  EXPECT_EQ(plainTest->status.exitCode, 0) << plainTest->stdoutData;
  auto withPassword = run7z({"t", "-pzip secret", lockedPath});
  ASSERT_TRUE(withPassword);
  EXPECT_EQ(withPassword->status.exitCode, 0) << withPassword->stdoutData;
  EXPECT_THAT(withPassword->stdoutData, ::testing::HasSubstr("Files: 5"));
  for (const char* wrong : {"-p", "-pzip secreT"}) {
    auto refused = run7z({"t", wrong, lockedPath});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status.exitCode, 0) << wrong;
  }
  auto technical = run7z({"l", "-slt", "-pzip secret", lockedPath});
  ASSERT_TRUE(technical);
  EXPECT_THAT(technical->stdoutData, ::testing::HasSubstr("Method = AES-256 Deflate"));

  // Every CRC field of the protected archive is 0 (AE-2: the authentication code covers the
  // data), so nothing about a member's plaintext can be tested without the password.
  const zipLayout protectedLayout = readZIPLayout(readTextFile(lockedPath));
  ASSERT_EQ(protectedLayout.error, "");
  ASSERT_EQ(protectedLayout.central.size(), 5u);
  for (const auto* headers : {&protectedLayout.local, &protectedLayout.central}) {
    for (const zipHeader& h : *headers) {
      SCOPED_TRACE(h.name);
      EXPECT_EQ(h.crc, 0u);
      EXPECT_EQ(h.method, 99);
      EXPECT_EQ(h.flags & 1, 1);
      EXPECT_TRUE(h.aes && h.aesVersion == 2 && h.aesVendor == "AE" && h.aesStrength == 3 && h.aesMethod == 8);
      EXPECT_FALSE(h.hasDataDescriptor && h.descriptorCRC != 0);
    }
  }

  // Python's zipfile lists the five members in order in both; the plain one also tests and reads.
  const std::vector<std::string> memberNames = {"qiro-password-export.json", "web-passwords-chromium.csv",
                                                "web-passwords-firefox.csv", "qiro-app-passwords.csv", "README.txt"};
  for (const auto& [archive, readContents] : std::vector<std::pair<std::string, bool>>{{plainPath, true}, {lockedPath, false}}) {
    SCOPED_TRACE(archive);
    auto python = pythonZipfile(archive, readContents);
    ASSERT_TRUE(python);
    ASSERT_EQ(python->status.exitCode, 0) << python->stderrData;
    const nlohmann::json listed = nlohmann::json::parse(python->stdoutData);
    EXPECT_EQ(listed["names"].get<std::vector<std::string>>(), memberNames);
    if (readContents) {
      EXPECT_TRUE(listed["testzip"].is_null()) << listed["testzip"];
      ASSERT_EQ(listed["contents"].size(), 5u);
      EXPECT_THAT(listed["contents"][1].get<std::string>(), ::testing::HasSubstr("Mail,https://mail.example.test,ann,\"p,w\"\"1\",\n"));
      EXPECT_EQ(listed["contents"][4].get<std::string>().size(), 465u);
    }
  }

  for (const auto& [archive, password] : std::vector<std::pair<std::string, std::string>>{
           {plainPath, ""}, {lockedPath, "zip secret"}}) {
    vaultService fresh;
    const std::string copy = fresh.harness.home() + "/restore.zip";
    std::filesystem::copy_file(archive, copy);
    if (!password.empty()) {
      const nlohmann::json missing = fresh.importFile(copy);
      EXPECT_EQ(missing.value("passwordRequired", false), true);
      EXPECT_EQ(missing.value("error", ""), "The ZIP password is missing or incorrect");
      const nlohmann::json wrong = fresh.importFile(copy, "wrong");
      EXPECT_EQ(wrong.value("passwordRequired", false), true);
      EXPECT_EQ(fresh.logins().size(), 0u);
    }
    const nlohmann::json restored = fresh.importFile(copy, password);
    EXPECT_EQ(restored.value("source", ""), "QIRO password ZIP");
    EXPECT_EQ(restored.value("imported", -1), 4);
    EXPECT_FALSE(restored.contains("error"));
    EXPECT_EQ(fresh.logins(), saved);
    EXPECT_EQ(fresh.savedCount(), 3);  // the match index counts logins with an origin
  }
}

TEST(PasswordTransferOverTheBus, LargeVaultsRestoreWhole) {
  vaultService first;
  // A picked CSV stores at most 10,000 rows and counts the rest as skipped.
  const int rows = 10001;
  const auto rowOf = [](int n) { return fmt::format("https://site{}.example.test,user{},pw-{}\n", n, n, n); };
  std::string csv = "url,username,password\n";
  for (int n = 0; n < rows; ++n) csv += rowOf(n);
  const std::string large = first.harness.home() + "/large.csv";
  writeTextFile(large, csv);
  const nlohmann::json limited = first.importFile(large);
  EXPECT_EQ(limited.value("imported", -1), 10000);
  EXPECT_EQ(limited.value("skipped", -1), 1);
  const std::string last = first.harness.home() + "/last.csv";
  writeTextFile(last, "url,username,password\n" + rowOf(rows - 1));
  EXPECT_EQ(first.importFile(last).value("imported", -1), 1);
  ASSERT_EQ(first.savedCount(), rows);

  // Our own export of all of them restores every one.
  const nlohmann::json exported = first.exportAll("");
  ASSERT_EQ(exported.value("websites", -1), rows);
  vaultService fresh;
  const std::string copy = fresh.harness.home() + "/restore.zip";
  std::filesystem::copy_file(exported["path"].get<std::string>(), copy);
  const nlohmann::json restored = fresh.importFile(copy);
  EXPECT_EQ(restored.value("imported", -1), rows);
  EXPECT_EQ(restored.value("skipped", -1), 0);
  EXPECT_FALSE(restored.contains("error"));
  EXPECT_EQ(fresh.savedCount(), rows);
}

TEST(PasswordTransferOverTheBus, ZIPBombIsRefused) {
  vaultService s;
  const std::string bomb = s.harness.home() + "/bomb.zip";
  // A chromium CSV member that declares 10 KB and inflates to 1 GB.
  writeTextFile(bomb,
                rawZIP({stored("qiro-password-export.json",
                               R"({"format":"qiro-keyboard-password-export","version":1,)"
                               R"("restoreFiles":["web-passwords-chromium.csv"]})"),
                        rawMember{"web-passwords-chromium.csv", deflatedZeros(size_t{1} << 30), 8, 0, 10240}}));
  // The declared 10240 bytes look harmless, so the refusal has to come from the real inflated
  // size. The counts below show that nothing was stored from the part already read.
  const nlohmann::json got = s.importFile(bomb);
  EXPECT_EQ(got.value("error", ""), "password ZIP member is larger than it declares");
  EXPECT_EQ(got.value("imported", -1), 0);
  EXPECT_EQ(s.logins().size(), 0u);
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
