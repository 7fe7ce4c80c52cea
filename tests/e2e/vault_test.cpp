// The password vault over the bus: Settings and keyboard sessions, saved logins, counts, the
// keyboard's unlock handshake and save offers, with a stand-in key store and device
// authentication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";

class VaultOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.installKeyring(/*ensureLearned=*/true);
    authLog = harness.home() + "/device-auth";
    harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth",
                         "#!/bin/sh\necho \"auth $*\" >> '" + authLog + "'\nexit 0\n");
    service = harness.start();
    owner = connect();
    ASSERT_EQ(owner->ownName("com.jolla.settings"), 1u);
    ASSERT_EQ(owner->ownName("com.jolla.keyboard"), 1u);
    caller = connect();  // another connection of the same (trusted) process
  }
  std::unique_ptr<testClient> connect() {
    auto c = testClient::connect(harness.busAddress());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  callReply call(testClient& client, const std::string& method, GVariant* arguments = nullptr) {
    return client.call(name, path, name, method, arguments, std::chrono::seconds(30));
  }
  std::string token() {
    const callReply reply = call(*caller, "InitializeVaultFromAuthenticatedSettings");
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? reply.str() : std::string();
  }

  // Drops one of the well-known names the test process owns, so that it is trusted as the other
  // program only.
  void releaseName(const std::string& wellKnown) {
    const callReply released = owner->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "ReleaseName", g_variant_new("(s)", wellKnown.c_str()));
    ASSERT_TRUE(released.ok()) << released.message;
    ASSERT_EQ(released.u32(), 1u);
  }
  // A device authentication that records its process ID and waits until it is killed.
  std::string blockingAuthentication() {
    const std::string pidFile = harness.home() + "/device-auth.pid";
    harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth",
                         "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'\nmv '" + pidFile + ".tmp' '" + pidFile +
                             "'\nexec sleep 600\n");
    return pidFile;
  }
  // The process ID the blocking authentication wrote, once it runs.
  static pid_t runningAuthentication(const std::string& pidFile) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(pidFile));
    return std::filesystem::exists(pidFile) ? static_cast<pid_t>(std::stol(readTextFile(pidFile))) : 0;
  }
  // Whether the process is gone, waiting at most 20 seconds.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  serviceHarness harness;
  std::string authLog;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> owner;
  std::unique_ptr<testClient> caller;
};

TEST_F(VaultOverTheBus, SettingsCreatesTheVaultAndManagesLogins) {
  // No index yet and the vault locked: nothing to count.
  EXPECT_EQ(call(*caller, "CredentialMatchCount", g_variant_new("(s)", "https://mail.example")).i32(), 0);
  const callReply notYet = call(*caller, "UnlockVaultFromAuthenticatedSettings");
  EXPECT_EQ(notYet.message, "password vault is not initialized");
  EXPECT_EQ(call(*caller, "VaultStatus").str(), "not_initialized");

  const std::string session = token();
  ASSERT_EQ(session.size(), 32u);
  EXPECT_TRUE(std::filesystem::exists(harness.dataDirectory() + "/password-vault-key.bin"));
  EXPECT_EQ(call(*caller, "VaultStatus").str(), "unlocked");
  EXPECT_EQ(call(*owner, "VaultStatus").str(), "locked");  // about the caller: the owner has no session
  EXPECT_EQ(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str(), "[]");

  const callReply saved = call(*caller, "SaveCredential",
                               g_variant_new("(sssss)", session.c_str(), "Mail", "https://mail.example/login",
                                             "anna", "s3cret!"));
  ASSERT_TRUE(saved.ok()) << saved.message;
  EXPECT_TRUE(saved.boolean());
  call(*caller, "SaveCredential",
       g_variant_new("(sssss)", session.c_str(), "Mail old", "http://mail.example", "bert", "pw2"));

  const auto listing = nlohmann::json::parse(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str());
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["label"], "Mail");
  EXPECT_EQ(listing.dump().find("s3cret"), std::string::npos);
  const std::string id = listing[0]["id"];
  EXPECT_EQ(call(*caller, "CredentialSecret", g_variant_new("(sss)", session.c_str(), id.c_str(), "password")).str(),
            "s3cret!");
  const std::string longQuery(513, 'a');
  EXPECT_EQ(call(*caller, "SearchCredentials", g_variant_new("(ss)", session.c_str(), longQuery.c_str())).str(), "[]");

  // The session belongs to its caller: the right token from another connection is refused.
  const callReply stolen = call(*owner, "ListCredentials", g_variant_new("(s)", session.c_str()));
  EXPECT_EQ(stolen.message, "password vault authorization expired");

  // Counts come from the index, http and https of a host together, for trusted callers only.
  EXPECT_EQ(call(*caller, "CredentialMatchCount", g_variant_new("(s)", "https://mail.example")).i32(), 2);
  EXPECT_EQ(call(*caller, "CredentialSavedCount").i32(), 2);
  EXPECT_THAT(harness.callFromOtherProcess("CredentialMatchCount", {"https://mail.example"}), ::testing::HasSubstr("(0,)"));

  // A wrong token leaves the session alone; the empty token closes it, and the vault locks.
  EXPECT_TRUE(call(*caller, "LockVault", g_variant_new("(s)", "wrong")).boolean());
  EXPECT_EQ(call(*caller, "VaultStatus").str(), "unlocked");
  EXPECT_TRUE(call(*caller, "LockVault", g_variant_new("(s)", "")).boolean());
  EXPECT_EQ(call(*caller, "VaultStatus").str(), "locked");
  // The counts still answer while the vault is locked.
  EXPECT_EQ(call(*caller, "CredentialMatchCount", g_variant_new("(s)", "http://mail.example")).i32(), 2);

  // Nothing secret reaches the log.
  const std::string log = service->log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find(session), std::string::npos);
}

TEST_F(VaultOverTheBus, KeyboardUnlockHandshakeSignalsOnlyItsCaller) {
  token();  // Settings creates the vault
  auto bystander = connect();
  ASSERT_TRUE(bystander->watchSignal("VaultUnlockCompleted", name));
  ASSERT_TRUE(caller->watchSignal("VaultUnlockCompleted", name));

  const callReply begun = call(*caller, "BeginVaultUnlock", g_variant_new("(s)", "req-1"));
  ASSERT_TRUE(begun.ok()) << begun.message;
  const auto signal = caller->waitSignal("VaultUnlockCompleted", std::chrono::seconds(20));
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(signal->str(0), "req-1");
  const std::string session = signal->str(1);
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(signal->destination, caller->uniqueName());
  EXPECT_EQ(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str(), "[]");
  EXPECT_EQ(readTextFile(authLog), "auth --use-login\n");
  EXPECT_FALSE(bystander->waitSignal("VaultUnlockCompleted", std::chrono::milliseconds(300)).has_value());

  EXPECT_EQ(call(*caller, "BeginVaultUnlock", g_variant_new("(s)", "Req-1")).message,
            "trusted keyboard authorization required");
  EXPECT_EQ(call(*caller, "AuthenticateVaultForKeyboard", g_variant_new("(s)", "n")).message,
            "vault authentication request expired");
  EXPECT_THAT(harness.callFromOtherProcess("BeginVaultUnlock", {"req-2"}),
              ::testing::HasSubstr("trusted keyboard authorization required"));
}

TEST_F(VaultOverTheBus, KeyboardSaveOffers) {
  EXPECT_FALSE(call(*caller, "OfferCredentialSave", g_variant_new("(sss)", "app://lipstick", "u", "pw")).boolean());
  EXPECT_FALSE(std::filesystem::exists(authLog));  // refused before any device authentication

  const callReply offered =
      call(*caller, "OfferCredentialSave", g_variant_new("(sss)", "https://mail.example:8443/login", "anna", "pw"));
  ASSERT_TRUE(offered.ok()) << offered.message;
  EXPECT_TRUE(offered.boolean());
  EXPECT_EQ(readTextFile(authLog), "auth \n");
  EXPECT_EQ(call(*caller, "VaultStatus").str(), "locked");  // opened only for the offer

  const std::string session = token();
  const auto listing = nlohmann::json::parse(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str());
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["label"], "mail.example:8443");
  EXPECT_THAT(harness.callFromOtherProcess("OfferCredentialSave", {"https://x.example", "u", "pw"}),
              ::testing::HasSubstr("trusted keyboard access required"));

  // A refused authentication stores nothing and is no error.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 1\n");
  const callReply refused =
      call(*caller, "OfferCredentialSave", g_variant_new("(sss)", "https://other.example", "bert", "pw"));
  ASSERT_TRUE(refused.ok()) << refused.message;
  EXPECT_FALSE(refused.boolean());
  EXPECT_EQ(nlohmann::json::parse(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str()).size(),
            1u);
}

TEST_F(VaultOverTheBus, OpeningTheVaultIsReservedToTheTwoPrograms) {
  struct refusal {
    std::string method;
    bool fromSettings;  // else from a client in another process
    std::string message;
  };
  const std::string restricted = "password vault access is restricted to QIRO Settings and the keyboard";
  const std::string inPage = "Settings must use its in-page device authentication flow";
  const std::string settingsOnly = "authenticated Settings access required";
  for (const refusal& r : {refusal{"InitializeVault", false, restricted}, refusal{"UnlockVault", false, restricted},
                           refusal{"InitializeVault", true, inPage}, refusal{"UnlockVault", true, inPage},
                           refusal{"InitializeVaultFromAuthenticatedSettings", false, settingsOnly},
                           refusal{"UnlockVaultFromAuthenticatedSettings", false, settingsOnly}}) {
    SCOPED_TRACE(r.method + (r.fromSettings ? " from Settings" : " from another process"));
    if (r.fromSettings) {
      EXPECT_EQ(call(*caller, r.method).message, r.message);
    } else {
      EXPECT_THAT(harness.callFromOtherProcess(r.method, {}), ::testing::HasSubstr(r.message));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(authLog));  // nobody was asked to authenticate
  EXPECT_FALSE(std::filesystem::exists(harness.dataDirectory() + "/password-vault-key.bin"));
}

TEST_F(VaultOverTheBus, KeyboardOpensTheVaultAfterDeviceAuthentication) {
  releaseName("com.jolla.settings");  // the test process is now the keyboard only
  EXPECT_EQ(call(*caller, "UnlockVault").message, "password vault is not initialized");
  const callReply created = call(*caller, "InitializeVault");
  ASSERT_TRUE(created.ok()) << created.message;
  const std::string session = created.str();
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(readTextFile(authLog), "auth --use-login\nauth --use-login\n");
  EXPECT_EQ(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str(), "[]");
  EXPECT_TRUE(call(*caller, "LockVault", g_variant_new("(s)", session.c_str())).boolean());

  // A refused authentication opens nothing.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 1\n");
  for (const char* method : {"UnlockVault", "InitializeVault"}) {
    EXPECT_EQ(call(*caller, method).message, "device security-code authentication was canceled or failed") << method;
  }
  EXPECT_EQ(call(*caller, "VaultStatus").str(), "locked");
  EXPECT_EQ(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).message,
            "password vault authorization expired");
}

TEST_F(VaultOverTheBus, CancelledOrAbandonedUnlockKillsTheAuthentication) {
  const std::string pidFile = blockingAuthentication();
  ASSERT_TRUE(caller->watchSignal("VaultUnlockCompleted", name));
  EXPECT_THAT(harness.callFromOtherProcess("CancelVaultUnlock", {"req-1"}),
              ::testing::HasSubstr("trusted keyboard authorization required"));

  ASSERT_TRUE(call(*caller, "BeginVaultUnlock", g_variant_new("(s)", "req-1")).ok());
  const pid_t first = runningAuthentication(pidFile);
  ASSERT_GT(first, 0);
  EXPECT_FALSE(call(*caller, "CancelVaultUnlock", g_variant_new("(s)", "req-2")).boolean());
  EXPECT_FALSE(call(*owner, "CancelVaultUnlock", g_variant_new("(s)", "req-1")).boolean());  // not its request
  EXPECT_TRUE(call(*caller, "CancelVaultUnlock", g_variant_new("(s)", "req-1")).boolean());
  EXPECT_TRUE(ended(first));
  EXPECT_FALSE(call(*caller, "CancelVaultUnlock", g_variant_new("(s)", "req-1")).boolean());
  EXPECT_FALSE(caller->waitSignal("VaultUnlockCompleted", std::chrono::milliseconds(300)).has_value());

  // A keyboard that leaves the bus in the middle of its unlock abandons it too.
  std::filesystem::remove(pidFile);
  auto leaving = connect();
  ASSERT_TRUE(call(*leaving, "BeginVaultUnlock", g_variant_new("(s)", "req-3")).ok());
  const pid_t second = runningAuthentication(pidFile);
  ASSERT_GT(second, 0);
  leaving->disconnect();
  EXPECT_TRUE(ended(second));
}

TEST_F(VaultOverTheBus, SessionEndsWhenItsCallerLeavesTheBus) {
  const std::string session = token();
  ASSERT_TRUE(call(*caller, "SaveCredential",
                   g_variant_new("(sssss)", session.c_str(), "Mail", "https://mail.example", "anna", "pw"))
                  .boolean());
  // From now on the vault cannot be opened again: only a vault still open lets a new session in.
  writeTextFile(harness.dataDirectory() + "/password-vault-key.bin", "x");
  caller->disconnect();

  // Another caller's Settings unlock succeeds only while the vault is still open; its own
  // session is closed each time so as not to keep the vault open itself.
  std::string outcome;
  for (int i = 0; i < 200; ++i) {
    const callReply probe = call(*owner, "UnlockVaultFromAuthenticatedSettings");
    if (!probe.ok()) {
      outcome = probe.message;
      break;
    }
    call(*owner, "LockVault", g_variant_new("(s)", probe.str().c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(outcome, "wrapped vault key has an invalid length");
  EXPECT_EQ(call(*owner, "VaultStatus").str(), "locked");
}

TEST_F(VaultOverTheBus, MatchCountsFollowEveryChange) {
  // No ListCredentials anywhere: each change refreshes the index itself.
  auto count = [&](const char* origin) {
    return call(*caller, "CredentialMatchCount", g_variant_new("(s)", origin)).i32();
  };
  const std::string session = token();
  const char* t = session.c_str();
  ASSERT_TRUE(call(*caller, "SaveCredential", g_variant_new("(sssss)", t, "", "https://a.example", "anna", "pw1"))
                  .boolean());
  ASSERT_TRUE(call(*caller, "SaveCredential", g_variant_new("(sssss)", t, "", "https://b.example", "bert", "pw2"))
                  .boolean());
  EXPECT_EQ(count("a.example"), 1);
  EXPECT_EQ(count("b.example"), 1);

  const auto found = nlohmann::json::parse(call(*caller, "SearchCredentials", g_variant_new("(ss)", t, "anna")).str());
  ASSERT_EQ(found.size(), 1u);
  const std::string anna = found[0]["id"];
  const callReply moved = call(*caller, "UpdateCredential",
                               g_variant_new("(ssssss)", t, anna.c_str(), "A", "https://b.example", "anna", "pw3"));
  ASSERT_TRUE(moved.ok()) << moved.message;
  EXPECT_TRUE(moved.boolean());
  EXPECT_EQ(count("a.example"), 0);
  EXPECT_EQ(count("b.example"), 2);
  EXPECT_EQ(call(*caller, "CredentialSecret", g_variant_new("(sss)", t, anna.c_str(), "password")).str(), "pw3");
  // An update that would duplicate another login, or names no login, changes nothing.
  EXPECT_FALSE(call(*caller, "UpdateCredential",
                    g_variant_new("(ssssss)", t, anna.c_str(), "A", "https://b.example", "bert", "pw3"))
                   .boolean());
  EXPECT_FALSE(call(*caller, "UpdateCredential",
                    g_variant_new("(ssssss)", t, "no-such-id", "A", "https://c.example", "x", "pw"))
                   .boolean());

  EXPECT_TRUE(call(*caller, "DeleteCredential", g_variant_new("(ss)", t, anna.c_str())).boolean());
  EXPECT_FALSE(call(*caller, "DeleteCredential", g_variant_new("(ss)", t, anna.c_str())).boolean());
  EXPECT_EQ(count("b.example"), 1);
  EXPECT_EQ(call(*caller, "CredentialSavedCount").i32(), 1);

  // The keyboard's save offer refreshes it as well.
  ASSERT_TRUE(call(*caller, "OfferCredentialSave", g_variant_new("(sss)", "https://c.example/x", "cora", "pw4"))
                  .boolean());
  EXPECT_EQ(count("c.example"), 1);
  EXPECT_EQ(call(*caller, "CredentialSavedCount").i32(), 2);

  // Without a session none of the changes goes through.
  EXPECT_TRUE(call(*caller, "LockVault", g_variant_new("(s)", t)).boolean());
  for (const char* method : {"UpdateCredential", "DeleteCredential"}) {
    GVariant* args = std::string(method) == "DeleteCredential"
                         ? g_variant_new("(ss)", t, anna.c_str())
                         : g_variant_new("(ssssss)", t, anna.c_str(), "A", "https://b.example", "anna", "pw");
    EXPECT_EQ(call(*caller, method, args).message, "password vault authorization expired") << method;
  }
}

TEST(VaultOnAFullDisk, AFailedSaveIsNeitherListedNorCounted) {
  serviceHarness harness;
  // The data directory on a small file system of its own. Mounting needs root; the mount is
  // undone however the test ends.
  const std::string data = harness.dataDirectory();
  std::filesystem::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system on the data directory: " << std::strerror(errno);
  }
  struct unmountAtEnd {
    std::string directory;
    ~unmountAtEnd() { ::umount2(directory.c_str(), MNT_DETACH); }
  } unmount{data};

  harness.installKeyring(/*ensureLearned=*/true);
  harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 0\n");
  std::unique_ptr<serviceProcess> service = harness.start();
  auto connected = testClient::connect(harness.busAddress());
  ASSERT_TRUE(connected);
  std::unique_ptr<testClient> client = std::move(*connected);
  ASSERT_EQ(client->ownName("com.jolla.settings"), 1u);
  auto call = [&](const std::string& method, GVariant* arguments = nullptr) {
    return client->call(name, path, name, method, arguments, std::chrono::seconds(30));
  };
  const callReply session = call("InitializeVaultFromAuthenticatedSettings");
  ASSERT_TRUE(session.ok()) << session.message;
  const std::string token = session.str();
  ASSERT_TRUE(call("SaveCredential", g_variant_new("(sssss)", token.c_str(), "Mail", "https://mail.example", "anna", "pw"))
                  .boolean());
  auto count = [&](const char* origin) { return call("CredentialMatchCount", g_variant_new("(s)", origin)).i32(); };
  ASSERT_EQ(count("mail.example"), 1);

  // Fill the file system, then free one page: room for the small match index, not for a vault
  // that holds a long password.
  const std::string filler = data + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string block(static_cast<size_t>(page), 'x');
  off_t size = 0;
  ssize_t n = 0;
  while ((n = ::write(fd, block.data(), block.size())) > 0) size += n;
  const int writeError = errno;
  const off_t pages = (size + page - 1) / page;
  const int truncated = ::ftruncate(fd, (pages - 1) * page);
  ::close(fd);
  ASSERT_EQ(writeError, ENOSPC);
  ASSERT_EQ(truncated, 0);

  const std::string longPassword(4000, 'p');
  const callReply failed = call("SaveCredential", g_variant_new("(sssss)", token.c_str(), "Shop", "https://shop.example",
                                                                "bob", longPassword.c_str()));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.message, ::testing::HasSubstr("no space left on device"));
  // The failed login is not listed, and the listing's rebuild of the index does not count it.
  const auto listing = nlohmann::json::parse(call("ListCredentials", g_variant_new("(s)", token.c_str())).str());
  EXPECT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing.at(0)["label"], "Mail");
  EXPECT_EQ(count("shop.example"), 0);
  EXPECT_EQ(call("CredentialSavedCount").i32(), 1);

  // An import whose write fails keeps none of its rows, and says so.
  const std::string csv = harness.home() + "/passwords.csv";
  writeTextFile(csv, "name,url,username,password\nShop,https://shop.example,bob," + longPassword + "\n");
  const callReply imported = call("ImportPasswordsFromFile", g_variant_new("(ss)", token.c_str(), csv.c_str()));
  ASSERT_TRUE(imported.ok()) << imported.message;
  const auto result = nlohmann::json::parse(imported.str());
  EXPECT_EQ(result.value("error", ""), "The selected password export could not be imported");
  EXPECT_EQ(result.value("imported", -1), 0);
  EXPECT_EQ(nlohmann::json::parse(call("ListCredentials", g_variant_new("(s)", token.c_str())).str()).size(), 1u);
  EXPECT_EQ(count("shop.example"), 0);

  // After a restart with room again, the vault and the counts agree.
  std::filesystem::remove(filler);
  service.reset();
  service = harness.start();
  EXPECT_EQ(count("shop.example"), 0);
  EXPECT_EQ(count("mail.example"), 1);
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
