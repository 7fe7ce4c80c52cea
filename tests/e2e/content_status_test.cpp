// ContentStatus over the bus, with the manifest and content root a test chooses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

// Checks what the service reports about its content packs, once with a valid manifest and once
// with a path to a file that does not exist. Each test sets the environment and files first, then
// starts the service, and only then asks, because the client needs the harness's running bus. The
// service has to keep answering in both cases; without a manifest it refuses content calls with an
// error.
class ContentStatusOverTheBus : public ::testing::Test {
 protected:
  // Connects anew on each call, so it can be used at any point after the service has started.
  callReply contentStatus() {
    auto connected = testClient::connect(harness.busAddress());
    EXPECT_TRUE(connected);
    return (*connected)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1", "org.zell.QiroKeyboard1",
                              "ContentStatus", nullptr);
  }
  serviceHarness harness;
};

TEST_F(ContentStatusOverTheBus, ReportsPacksOfTheManifest) {
  const std::string root = harness.home() + "/content";
  // 21 bytes including the newline, the same number the manifest states for this pack.
  const std::string dictionary = "qiro test dictionary\n";
  writeTextFile(root + "/dictionaries/de.qksidx", dictionary);
  const std::string manifest = harness.home() + "/manifest.json";
  writeTextFile(manifest, R"({"formatVersion":1,"contentVersion":"v7","items":[
    {"id":"dictionary-de","kind":"dictionary","name":"Deutsch","version":"2","archive":"de.qksidx",
     "rawFile":true,"sha256":")" + sha256Hex(dictionary) + R"(","downloadBytes":21,"installedBytes":21,
     "paths":["dictionaries/de.qksidx"]},
    {"id":"voice-en","kind":"voice","name":"Voice","version":"1","archive":"voice en.tar.gz",
     "sha256":")" + std::string(64, 'a') + R"(","downloadBytes":10,"installedBytes":20,
     "paths":["voice/en"]}]})");
  // The blanks and the newline around the path are deliberate: the service has to strip them, or
  // it would not find the file.
  harness.environment["QIRO_CONTENT_MANIFEST"] = "  " + manifest + "\n";
  harness.environment["QIRO_CONTENT_ROOT"] = root;
  auto service = harness.start();

  const callReply reply = contentStatus();
  ASSERT_TRUE(reply.ok()) << reply.message;
  const auto status = nlohmann::json::parse(reply.str());
  EXPECT_EQ(status["contentVersion"], "v7");
  EXPECT_EQ(status["root"], root);
  // Two packs in manifest order, which the indexes below depend on.
  ASSERT_EQ(status["items"].size(), 2u);
  const auto& de = status["items"][0];
  EXPECT_EQ(de["id"], "dictionary-de");
  EXPECT_EQ(de["installed"], true);  // present, no marker yet
  EXPECT_EQ(de["state"], "idle");
  // Both byte counts stay 0 while idle, even though the manifest gives a size of 21; they describe
  // a running transfer and not the pack.
  EXPECT_EQ(de["doneBytes"], 0);
  EXPECT_EQ(de["totalBytes"], 0);
  // The key has to be left out altogether when there is nothing to say, not sent with an empty
  // value.
  EXPECT_FALSE(de.contains("message")) << reply.str();
  const auto& voice = status["items"][1];
  // Nothing was written at voice/en below the root, so this pack must not appear as installed.
  EXPECT_EQ(voice["installed"], false);
  EXPECT_EQ(voice["state"], "idle");
  // A valid manifest gives the service no cause to log anything, neither at the start nor for the
  // pack that is absent.
  EXPECT_EQ(service->log(), "");
}

TEST_F(ContentStatusOverTheBus, WithoutAManifestTheManagerIsUnavailable) {
  harness.environment["QIRO_CONTENT_MANIFEST"] = harness.home() + "/missing.json";
  // The missing manifest must not keep the service from starting; it shows only in the replies and
  // the log.
  auto service = harness.start();
  const callReply reply = contentStatus();
  EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(reply.message, "content manager is unavailable");
  auto connected = testClient::connect(harness.busAddress());
  ASSERT_TRUE(connected);
  // All three take a single pack id, so one argument format fits each. Even the two that answer
  // false for a pack with nothing to do must fail with an error here.
  for (const char* method : {"InstallContent", "CancelContentInstall", "RemoveContent"}) {
    const callReply refused = (*connected)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1",
                                                 "org.zell.QiroKeyboard1", method, g_variant_new("(s)", "dictionary-de"));
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.Failed") << method;
    EXPECT_EQ(refused.message, "content manager is unavailable") << method;
  }
  // Searched for as a part of the log, since the line has other text before the leading space.
  EXPECT_NE(service->log().find(" content manager unavailable: open " + harness.home() +
                                "/missing.json: no such file or directory\n"),
            std::string::npos)
      << service->log();
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
