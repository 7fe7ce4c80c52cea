// The demo content packs the build makes for the run command: their manifest is accepted by the
// service, and each pack, copied to the Downloads folder, is offered for installation.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;

TEST(DemoContentPacks, ManifestMatchesThePacksAndEveryPackIsAvailableFromDownloads) {
  const std::string packs = QIRO_SAMPLE_DATA "/packs";
  const std::string manifestPath = packs + "/manifest.json";
  const auto manifest = nlohmann::json::parse(readTextFile(manifestPath));

  serviceHarness harness;
#ifdef QIRO_RIME_BINARY
  harness.installRime();  // the Chinese data pack is prepared with the worker after its install
#endif
  fs::create_directories(harness.home() + "/Downloads");
  for (const auto& item : manifest["items"]) {
    const std::string archive = item["archive"];
    const std::string bytes = readTextFile(packs + "/" + archive);
    EXPECT_EQ(bytes.size(), item["downloadBytes"].get<size_t>()) << archive;
    EXPECT_EQ(sha256Hex(bytes), item["sha256"]) << archive;
    fs::copy_file(packs + "/" + archive, harness.home() + "/Downloads/" + archive);
  }
  harness.environment["QIRO_CONTENT_MANIFEST"] = manifestPath;
  harness.environment["QIRO_CONTENT_ROOT"] = harness.home() + "/content";
  auto service = harness.start();

  auto client = testClient::connect(harness.busAddress());
  ASSERT_TRUE(client);
  const callReply reply = (*client)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1",
                                          "org.zell.QiroKeyboard1", "ContentStatus", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.message;
  const auto status = nlohmann::json::parse(reply.str());
  std::vector<std::string> ids;
  for (const auto& item : status["items"]) {
    ids.push_back(item["id"]);
    EXPECT_EQ(item["available"], true) << item.dump();
    EXPECT_EQ(item["installed"], false) << item.dump();
  }
  std::vector<std::string> expected = {"dictionary-de",           "dictionary-fr",   "swipe-universal",
                                       "swipe-language-model",    "prediction-multilingual", "voice-english-39"};
#ifdef QIRO_RIME_BINARY
  expected.push_back("composition-chinese");
#endif
  expected.push_back("composition-japanese");
  EXPECT_EQ(ids, expected);

  // Every form of pack (raw file, tar.gz, ZIP) installs from its local copy.
  ASSERT_TRUE((*client)->watchSignal("ContentChanged", "org.zell.QiroKeyboard1"));
  for (const std::string& id : ids) {
    const callReply started = (*client)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1",
                                              "org.zell.QiroKeyboard1", "InstallContent",
                                              g_variant_new("(s)", id.c_str()));
    ASSERT_TRUE(started.ok()) << started.message;
    EXPECT_TRUE(started.boolean());
    // The Chinese data compiles four dictionaries before it counts as installed (about 25 s, and
    // minutes under ThreadSanitizer).
    const auto changed = (*client)->waitSignal("ContentChanged", std::chrono::seconds(480));
    ASSERT_TRUE(changed.has_value()) << id;
    EXPECT_EQ(changed->str(0) + " " + changed->str(1), id + " installed");
  }
  const callReply after = (*client)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1",
                                          "org.zell.QiroKeyboard1", "ContentStatus", nullptr);
  ASSERT_TRUE(after.ok()) << after.message;
  const auto installed = nlohmann::json::parse(after.str());
  for (const auto& item : installed["items"]) {
    EXPECT_EQ(item["state"], "installed") << item.dump();
    EXPECT_EQ(item["installed"], true) << item.dump();
    EXPECT_EQ(item["doneBytes"], item["downloadBytes"]) << item.dump();
  }
  const std::string content = harness.home() + "/content";
  EXPECT_TRUE(fs::is_regular_file(content + "/swipe/models/patient_heron/model_fp32.pte"));
  EXPECT_TRUE(fs::is_regular_file(content + "/swipe/models/quiet_lobster/vocab.txt"));
#ifdef QIRO_RIME_BINARY
  EXPECT_TRUE(fs::is_regular_file(content + "/composition/chinese/luna_pinyin.dict.yaml"));
  size_t prepared = 0;  // luna_pinyin_simp, luna_pinyin and stroke in both scripts
  for (const auto& entry : fs::directory_iterator(harness.dataDirectory() + "/composition/dictionary-cache")) {
    prepared += fs::exists(entry.path() / ".ready") ? 1 : 0;
  }
  EXPECT_EQ(prepared, 4u);

  // They are what a first session with the default options looks for: it compiles nothing.
  const callReply started = (*client)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1",
                                            "org.zell.QiroKeyboard1", "StartCompositionWithOptions",
                                            g_variant_new("(ssbs)", "ZH_HANT", "qwerty", FALSE, "{}"),
                                            std::chrono::seconds(120));
  ASSERT_TRUE(started.ok()) << started.message;
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(harness.dataDirectory() + "/composition/dictionary-cache")) {
    ++entries;
  }
  EXPECT_EQ(entries, 4u);
#endif
  EXPECT_TRUE(fs::is_empty(content + "/.staging"));
  EXPECT_TRUE(fs::is_empty(content + "/.downloads"));
  EXPECT_EQ(service->log(), "");
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
