// Installing and removing content packs over the bus, with packs from the Downloads folder and
// from a real HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "tests/support/content_server.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Installs, cancels and removes content packs through the running service and checks the replies,
// the ContentChanged signals, the reported status and the files on disk. Each test describes its
// packs in a manifest written before the service starts, with size and SHA-256 taken from the very
// data offered, so the pack matches its description. The data lies either in the Downloads folder
// or on a deliberately slow local server, which leaves time to act in the middle of a download. An
// install call returns before the work is done, so tests wait for a signal or for progress before
// looking at results.
json rawPack(const std::string& id, const std::string& kind, const std::string& archive, const std::string& data,
             const std::string& path) {
  return json{{"id", id},         {"kind", kind},         {"name", id},
              {"version", "1"},   {"archive", archive},   {"rawFile", true},
              {"sha256", sha256Hex(data)},                {"downloadBytes", data.size()},
              {"installedBytes", data.size()},            {"paths", {path}}};
}

class ContentInstallOverTheBus : public ::testing::Test {
 protected:
  void startWith(const json& items) {
    const std::string manifest = harness.home() + "/manifest.json";
    writeTextFile(manifest, json{{"formatVersion", 1}, {"contentVersion", "t"}, {"items", items}}.dump());
    harness.environment["QIRO_CONTENT_MANIFEST"] = manifest;
    harness.environment["QIRO_CONTENT_ROOT"] = contentRoot;
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
    ASSERT_TRUE(client->watchSignal("ContentChanged", "org.zell.QiroKeyboard1"));
  }
  callReply call(const char* method, GVariant* arguments) {
    return client->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1", "org.zell.QiroKeyboard1", method,
                        arguments);
  }
  callReply callWithId(const char* method, const char* id) { return call(method, g_variant_new("(s)", id)); }
  json status(size_t index) {
    const callReply reply = call("ContentStatus", nullptr);
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? json::parse(reply.str())["items"][index] : json();
  }
  // Serves `data` as `archive` from a slow server on 127.0.0.1 and starts the service with it as
  // the pack's download source.
  contentServer& serveSlowly(const std::string& archive, const std::string& data, const json& items) {
    return serveIn("slow", archive, data, items);
  }
  // The same with the server's behaviour chosen by mode (tests/support/content_server.h).
  contentServer& serveIn(const std::string& mode, const std::string& archive, const std::string& data,
                         const json& items) {
    writeTextFile(served.path() + "/" + archive, data);
    server = std::make_unique<contentServer>(served.path());
    harness.environment["QIRO_CONTENT_BASE_URL"] = server->url(mode);
    harness.environment["QIRO_ALLOW_INSECURE_CONTENT"] = "1";
    startWith(items);
    return *server;
  }
  // With a server that accepted the request and then sends nothing (mode "silent": no answer at
  // all; "stall": nothing after half the file), the cancel still ends the download, and the pack
  // can be removed and installed again at once instead of staying busy until the time limit.
  void cancelWhileTheServerIsQuiet(const std::string& mode) {
    const std::string data(300'000, 's');
    contentServer& quiet = serveIn(
        mode, "model.gguf", data,
        json::array({rawPack("prediction-multilingual", "prediction", "model.gguf", data, "prediction/m.gguf")}));
    ASSERT_TRUE(callWithId("InstallContent", "prediction-multilingual").boolean());
    // The request has reached the server (and, stalling, the first half has arrived).
    for (int i = 0; i < 1000 && quiet.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(quiet.requests().size(), 1u);
    if (mode == "stall") {
      for (int i = 0; i < 1000 && status(0)["doneBytes"] != 150'000; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(status(0)["doneBytes"], 150'000);
    }
    ASSERT_EQ(status(0)["state"], "downloading");

    EXPECT_TRUE(callWithId("CancelContentInstall", "prediction-multilingual").boolean());
    json after = status(0);
    for (int i = 0; i < 1000 && after["state"] == "downloading"; ++i) {
      std::this_thread::sleep_for(10ms);
      after = status(0);
    }
    EXPECT_EQ(after["state"], "failed");
    EXPECT_EQ(after["message"], "download cancelled");
    EXPECT_EQ(nextChange(10s), "prediction-multilingual failed");

    const callReply removed = callWithId("RemoveContent", "prediction-multilingual");
    ASSERT_TRUE(removed.ok()) << removed.message;
    EXPECT_FALSE(removed.boolean());
    EXPECT_EQ(status(0)["state"], "idle");
    EXPECT_TRUE(callWithId("InstallContent", "prediction-multilingual").boolean());
    EXPECT_TRUE(callWithId("CancelContentInstall", "prediction-multilingual").boolean());
    EXPECT_EQ(nextChange(10s), "prediction-multilingual failed");
    EXPECT_FALSE(fs::exists(contentRoot + "/prediction/m.gguf"));
  }

  // Waits until the first pack's download has written something.
  void waitForProgress() {
    for (int i = 0; i < 6000 && status(0)["doneBytes"] == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // The next ContentChanged as "id state".
  std::string nextChange(std::chrono::milliseconds timeout = 60s) {
    auto signal = client->waitSignal("ContentChanged", timeout);
    return signal ? signal->str(0) + " " + signal->str(1) : "none";
  }

  serviceHarness harness;
  // Initialized from the harness, which therefore has to be declared above it. A test may assign
  // another folder before the service is started.
  std::string contentRoot = harness.home() + "/content";
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
  tempDirectory served{"qiro-served"};
  // Declared last and so destroyed first, before the folder it serves files from and before the
  // service that may still be downloading.
  std::unique_ptr<contentServer> server;
};

TEST_F(ContentInstallOverTheBus, DictionaryPackIsUsedByTheNextSuggestAndCanBeRemoved) {
  harness.installEngine();
  const std::string shared = harness.systemRoot() + "/usr/share/qiro-keyboard-sailfish/dictionaries/de.qksidx";
  // Read before the file is deleted, because the same bytes become the pack's content.
  const std::string dictionary = readTextFile(shared);
  fs::remove(shared);  // German comes only from the pack
  // Carries the archive name given in the manifest; no download address is set in this test, so
  // the pack has to come from here.
  writeTextFile(harness.home() + "/Downloads/de.qksidx", dictionary);
  startWith(json::array({rawPack("dictionary-de", "dictionary", "de.qksidx", dictionary, "dictionaries/de.qksidx")}));

  // Asks for up to 5 suggestions and looks for the whole word. A failed call also counts as not
  // suggested.
  const auto suggests = [&](const char* prefix, const std::string& word) {
    const callReply reply = call("Suggest", g_variant_new("(ssi)", "de", prefix, 5));
    if (!reply.ok()) return false;
    const auto words = reply.strings();
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  // Besides confirming that German is absent, this gets the engine running before the install, so
  // the later success shows that it picked up the new dictionary.
  EXPECT_FALSE(suggests("nich", "nicht"));  // the engine now runs without German

  const callReply started = callWithId("InstallContent", "dictionary-de");
  ASSERT_TRUE(started.ok()) << started.message;
  EXPECT_TRUE(started.boolean());
  // The call above only reports that the install has begun; the status and file checks are valid
  // once this signal has arrived.
  EXPECT_EQ(nextChange(), "dictionary-de installed");
  EXPECT_EQ(status(0)["state"], "installed");
  EXPECT_EQ(status(0)["installed"], true);
  EXPECT_EQ(readTextFile(contentRoot + "/dictionaries/de.qksidx"), dictionary);
  EXPECT_TRUE(suggests("nich", "nicht"));  // without a restart of the service

  const callReply removed = callWithId("RemoveContent", "dictionary-de");
  ASSERT_TRUE(removed.ok()) << removed.message;
  EXPECT_TRUE(removed.boolean());
  EXPECT_EQ(nextChange(), "dictionary-de removed");
  EXPECT_EQ(status(0)["state"], "idle");
  EXPECT_FALSE(fs::exists(contentRoot + "/dictionaries/de.qksidx"));
  // Nothing left: false, and no signal.
  const callReply again = callWithId("RemoveContent", "dictionary-de");
  ASSERT_TRUE(again.ok()) << again.message;
  EXPECT_FALSE(again.boolean());
  // A short wait instead of the usual 60 seconds, since the expected outcome is silence and the
  // full time is spent.
  EXPECT_EQ(nextChange(1500ms), "none");

  const callReply unknown = callWithId("InstallContent", "dictionary-xx");
  EXPECT_EQ(unknown.errorName, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(unknown.message, "unknown content pack");
  // Cancelling an unknown pack answers false, whereas installing one is an error.
  const callReply cancelUnknown = callWithId("CancelContentInstall", "dictionary-xx");
  ASSERT_TRUE(cancelUnknown.ok());
  EXPECT_FALSE(cancelUnknown.boolean());
}

TEST_F(ContentInstallOverTheBus, DownloadRunsOnceIsBusyAndEndsWhenCancelled) {
  // Big enough to still be in transit at the slow server's pace when the checks below run.
  const std::string data(300'000, 'q');
  contentServer& server = serveSlowly(
      "model.gguf", data,
      json::array({rawPack("prediction-multilingual", "prediction", "model.gguf", data, "prediction/m.gguf")}));

  EXPECT_TRUE(callWithId("InstallContent", "prediction-multilingual").boolean());
  // The pack is already being installed, so the second request is declined with false and not with
  // an error.
  EXPECT_FALSE(callWithId("InstallContent", "prediction-multilingual").boolean());
  waitForProgress();
  const json downloading = status(0);
  EXPECT_EQ(downloading["state"], "downloading");
  EXPECT_EQ(downloading["totalBytes"], 300'000);
  EXPECT_GT(downloading["doneBytes"], 0);  // answered at once while the download runs

  // Removal during a download is refused with an error, which keeps it distinct from the false
  // that means nothing was installed.
  const callReply busy = callWithId("RemoveContent", "prediction-multilingual");
  EXPECT_EQ(busy.errorName, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(busy.message, "content pack is busy");
  EXPECT_TRUE(callWithId("CancelContentInstall", "prediction-multilingual").boolean());
  // There is no separate state for cancelling: it is announced as "failed", and only the message
  // tells the reason.
  EXPECT_EQ(nextChange(), "prediction-multilingual failed");
  EXPECT_EQ(status(0)["state"], "failed");
  EXPECT_EQ(status(0)["message"], "download cancelled");
  // One request in total shows that the second InstallContent did not quietly begin another
  // download.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(contentRoot + "/prediction/m.gguf"));
}

TEST_F(ContentInstallOverTheBus, CancelEndsADownloadWhoseServerNeverAnswers) { cancelWhileTheServerIsQuiet("silent"); }

TEST_F(ContentInstallOverTheBus, CancelEndsADownloadStalledMidFile) { cancelWhileTheServerIsQuiet("stall"); }

TEST_F(ContentInstallOverTheBus, StoppingTheServiceEndsAStalledDownload) {
  const std::string data(8'000'000, 'z');  // minutes at the slow server's pace
  serveSlowly("big.bin", data,
              json::array({rawPack("voice-english-39", "voice", "big.bin", data, "voice/english-39.bin")}));
  EXPECT_TRUE(callWithId("InstallContent", "voice-english-39").boolean());
  waitForProgress();

  // Sent only after bytes have arrived, so the service has to stop in the middle of a transfer.
  service->signal(SIGTERM);
  // 20 seconds is far less than the rest of the download would take, so waiting for it to finish
  // would fail here.
  const auto status = service->waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  // A process killed by the signal would not count as exited; status 0 requires that the service
  // handled SIGTERM and ended by itself.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(fs::exists(contentRoot + "/voice/english-39.bin"));
}

// Uninstalling with content chosen ends a download in progress before the folder goes, so the
// pack is never written back into the removed folder.
TEST_F(ContentInstallOverTheBus, UninstallWithContentEndsADownloadFirst) {
  harness.installPackageTools();
  // Moves the content below the service's data directory, and must come before serveSlowly, which
  // passes the path on to the service.
  contentRoot = harness.dataDirectory() + "/content";
  const std::string data(8'000'000, 'z');  // minutes at the slow server's pace
  serveSlowly("big.bin", data,
              json::array({rawPack("voice-english-39", "voice", "big.bin", data, "voice/english-39.bin")}));
  // Possible only now, because the client is created while the service is being started.
  ASSERT_TRUE(client->watchSignal("UninstallFinished", "org.zell.QiroKeyboard1"));
  EXPECT_TRUE(callWithId("InstallContent", "voice-english-39").boolean());
  waitForProgress();
  // Proves that the folder exists with a download under way; otherwise its absence at the end
  // would show nothing.
  ASSERT_TRUE(fs::exists(contentRoot + "/.downloads"));

  // Only the fourth flag is set, the one that includes content in the removal.
  ASSERT_TRUE(call("UninstallKeyboard", g_variant_new("(bbbb)", FALSE, FALSE, FALSE, TRUE)).ok());
  const auto finished = client->waitSignal("UninstallFinished", 60s);
  ASSERT_TRUE(finished.has_value()) << service->log();
  EXPECT_EQ(finished->str(), "");
  // The interrupted download ends in the same state as one cancelled by hand.
  EXPECT_EQ(status(0)["state"], "failed");
  EXPECT_FALSE(fs::exists(contentRoot));
  // A later install is refused instead of starting on the removed folder.
  EXPECT_FALSE(callWithId("InstallContent", "voice-english-39").ok());
  // Gives a leftover writer a second to recreate the folder before the final look.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(contentRoot));
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
