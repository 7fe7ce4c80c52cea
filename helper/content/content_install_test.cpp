// The install pipeline against real files and a real HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/content/content_manager.h"
#include "tests/support/content_server.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_archive.h"

namespace qiro {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The download and installed sizes are both the size of data, because a raw pack is stored byte
// for byte as it arrives. It lists exactly one path, which rawContentMatches requires of a raw
// pack.
json rawPack(const std::string& id, const std::string& kind, const std::string& archive, const std::string& data,
             const std::string& path) {
  return json{{"id", id},
              {"kind", kind},
              {"name", id},
              {"version", "1"},
              {"archive", archive},
              {"rawFile", true},
              {"sha256", sha256Hex(data)},
              {"downloadBytes", data.size()},
              {"installedBytes", data.size()},
              {"paths", {path}}};
}

// Each test fills in items, environment, freeSpace and caFile first and only then calls manager(),
// which builds the manager on first use. To run a second manifest in one test, reset built and
// change the fields before the next call.
class ContentInstallTest : public ::testing::Test {
 protected:
  // Writes the manifest from items and builds the manager once; later calls return the same
  // object. Changes to items, freeSpace or caFile have no effect until built is reset, since they
  // are taken over at this point.
  contentManager& manager() {
    if (!built) {
      testing::writeTextFile(manifestPath, json{{"formatVersion", 1}, {"items", items}}.dump());
      contentEnvironment env;
      // The lookup reads the environment map at each call, so variables set after the manager is
      // built still count. An unset name gives an empty string, the same as a variable set to
      // nothing.
      env.getenv = [this](const char* name) {
        const auto it = environment.find(name);
        return it == environment.end() ? std::string() : it->second;
      };
      env.freeSpace = freeSpace;
      env.caFile = caFile;
      auto made = newContentManager(root, manifestPath, downloads, std::move(env));
      EXPECT_TRUE(made.has_value()) << made.error().message();
      built = std::move(*made);
      // Installs run while the test thread polls, so the callback takes changesMu before it
      // appends. The list is not cleared when built is reset, so it covers all managers of one
      // test.
      built->onChanged = [this](const contentItem& item, const std::string& state) {
        std::lock_guard lock(changesMu);
        changes.emplace_back(item.id, state);
      };
    }
    return *built;
  }

  // Serves packs from `served` over plain HTTP on 127.0.0.1 in the given mode.
  testing::contentServer& serveFrom(const std::string& mode) {
    // The mode becomes part of the base URL, so a request looks like "/slow/de.qksidx" and the
    // server can tell from the path how to behave. The second variable is needed because
    // remoteURLs refuses plain HTTP without it, even on 127.0.0.1.
    server = std::make_unique<testing::contentServer>(served);
    environment["QIRO_CONTENT_BASE_URL"] = server->url(mode);
    environment["QIRO_ALLOW_INSECURE_CONTENT"] = "1";
    return *server;
  }

  // The job once it has ended ("installed" or "failed").
  contentJob finished(const std::string& id) {
    // The deadline uses the steady clock, so a change of the system time can neither cut the wait
    // short nor stretch it.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto job = manager().job(id);
      if (job && (job->state == "installed" || job->state == "failed")) return *job;
      std::this_thread::sleep_for(5ms);
    }
    // ADD_FAILURE does not stop the test. The caller gets a default job and its own expectations
    // go on to run against that.
    ADD_FAILURE() << "install of " << id << " did not end";
    return {};
  }

  // Waits until the job satisfies `ready`.
  template <class Predicate>
  void waitJob(const std::string& id, Predicate ready) {
    // Polls once a millisecond, so `ready` should describe something that lasts, such as doneBytes
    // > 0. If the job ends without ever satisfying it, the loop still waits the full 60 seconds
    // before it reports.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto job = manager().job(id);
      if (job && ready(*job)) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "job of " << id << " never got there";
  }

  // Returns a copy made under the lock. Tests compare it right after finished() returns, so they
  // also expect the notification to be recorded by the time the final state is visible.
  std::vector<std::pair<std::string, std::string>> changed() {
    std::lock_guard lock(changesMu);
    return changes;
  }

  // Declared first because the path fields below are built from it. It is also destroyed last,
  // after the manager and the server that use those directories.
  testing::tempDirectory dir{"qiro-content-install"};
  std::string root = dir.path() + "/content";
  std::string downloads = dir.path() + "/Downloads";
  std::string served = dir.path() + "/served";
  std::string manifestPath = dir.path() + "/manifest.json";
  json items = json::array();
  std::map<std::string, std::string> environment;
  std::function<result<uint64_t>(const std::string&)> freeSpace;
  std::string caFile;
  std::unique_ptr<testing::contentServer> server;
  std::mutex changesMu;
  std::vector<std::pair<std::string, std::string>> changes;
  // Declared last so that it is destroyed first: its callbacks reach into changes, changesMu and
  // environment, and a running download may still be talking to server.
  std::unique_ptr<contentManager> built;
};

TEST_F(ContentInstallTest, LocalCopyReplacesTheInstalledOneAndLeavesNothingBehind) {
  // 300,000 bytes make two full pieces of 131,072 and a rest of 37,856, so both the loop and its
  // shorter last round are exercised.
  const std::string data = testing::pseudoRandomBytes(300'000, 1);  // more than one 128 KiB piece
  items.push_back(rawPack("dictionary-de", "dictionary", "de.qksidx", data, "dictionaries/de.qksidx"));
  // The QIRO-Keyboard-content subfolder is the first place localArchive looks. No server address
  // is configured in this test, so the install can only succeed from here.
  testing::writeTextFile(downloads + "/QIRO-Keyboard-content/de.qksidx", data);
  testing::writeTextFile(root + "/dictionaries/de.qksidx", "old copy");

  // startInstall returns a result holding a bool: true means a new job was started, false that the
  // pack is already busy, and an error that the request was refused.
  ASSERT_EQ(manager().startInstall("dictionary-de"), true);
  const contentJob job = finished("dictionary-de");
  EXPECT_EQ(job.state, "installed") << job.message;
  EXPECT_EQ(job.message, "");
  EXPECT_EQ(job.doneBytes, 300'000);
  EXPECT_EQ(job.totalBytes, 300'000);
  EXPECT_TRUE(testing::readTextFile(root + "/dictionaries/de.qksidx") == data);
  EXPECT_FALSE(fileExists(root + "/dictionaries/de.qksidx.old"));
  EXPECT_FALSE(fileExists(root + "/.downloads/dictionary-de.part"));
  EXPECT_FALSE(fileExists(root + "/.staging/dictionary-de"));
  EXPECT_EQ(manager().installedVersion("dictionary-de"), "1");
  EXPECT_EQ(changed(), (std::vector<std::pair<std::string, std::string>>{{"dictionary-de", "installed"}}));
  // A local copy never asks a server.
  EXPECT_EQ(server, nullptr);
}

TEST_F(ContentInstallTest, DownloadsAreAcceptedOnlyWhenExactlyTheDeclaredFile) {
  const std::string data = testing::pseudoRandomBytes(200'000, 2);
  // The pack lies only in the served directory, not in downloads, so localArchive finds nothing
  // and each case has to go over HTTP.
  testing::writeTextFile(served + "/pack.bin", data);
  struct outcome {
    std::string mode;
    std::string checksum;  // of the manifest; empty for the real one
    std::string state;
    std::string message;  // a prefix for "Get" errors
  };
  // The first two cases must succeed, the second after a redirect. Each of the others breaks one
  // thing: the status, one byte too few, too many bytes, a well-formed checksum of other content,
  // or a request that fails before there is a usable response.
  const std::vector<outcome> cases = {
      {"ok", "", "installed", ""},
      {"redirect", "", "installed", ""},
      {"missing", "", "failed", "download failed: HTTP 404"},
      {"short", "", "failed", "download size mismatch: got 199999, expected 200000"},
      {"long", "", "failed", "download is larger than declared"},
      {"ok", std::string(64, 'a'), "failed", "download checksum verification failed"},
      {"ftp", "", "failed", "Get \""},
  };
  for (const outcome& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.checksum);
    // The manager goes first, then its content root. Otherwise the file installed by the "ok" case
    // would still be there and the existence check of a later failing case would prove nothing.
    built.reset();
    (void)removeAll(root);
    items = json::array({rawPack("prediction-multilingual", "prediction", "pack.bin", data, "prediction/model.gguf")});
    if (!c.checksum.empty()) items[0]["sha256"] = c.checksum;
    serveFrom(c.mode);
    ASSERT_EQ(manager().startInstall("prediction-multilingual"), true);
    const contentJob job = finished("prediction-multilingual");
    EXPECT_EQ(job.state, c.state);
    // An expected message that ends in a quote is only the start of the real one, which goes on
    // after it, so it is compared as a prefix. The other messages must match in full.
    if (c.message.ends_with('"')) {
      EXPECT_TRUE(job.message.starts_with(c.message)) << job.message;
    } else {
      EXPECT_EQ(job.message, c.message);
    }
    EXPECT_EQ(fileExists(root + "/prediction/model.gguf"), c.state == "installed");
    EXPECT_FALSE(fileExists(root + "/.downloads/prediction-multilingual.part"));
  }
}

TEST_F(ContentInstallTest, FallbackServerIsTriedAfterTheFirstFails) {
  const std::string data = testing::pseudoRandomBytes(5000, 3);
  testing::writeTextFile(served + "/pack.bin", data);
  server = std::make_unique<testing::contentServer>(served, /*tls=*/true);
  caFile = server->caFile();
  // Gives the pack its own two addresses. They are used only because QIRO_CONTENT_BASE_URL is
  // unset in this test; a configured base URL would take their place.
  const auto pack = [&](const std::string& first, const std::string& second) {
    json p = rawPack("voice-english-39", "voice", "pack.bin", data, "voice/english-39.bin");
    p["url"] = server->url(first) + "pack.bin";
    p["fallbackUrl"] = server->url(second) + "pack.bin";
    return p;
  };

  items = json::array({pack("missing", "ok")});
  ASSERT_EQ(manager().startInstall("voice-english-39"), true);
  EXPECT_EQ(finished("voice-english-39").state, "installed");
  // The request log shows the order as well as the outcome: the main address once, then the
  // fallback once.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"/missing/pack.bin", "/ok/pack.bin"}));
  EXPECT_TRUE(testing::readTextFile(root + "/voice/english-39.bin") == data);

  // When both fail, the last server's error is the message; the installed copy stays.
  built.reset();
  // The root is left as it was, so the copy from the first half is the installed one. The first
  // server now sends too few bytes, and that size error must give way to the 404 of the second.
  items = json::array({pack("short", "missing")});
  ASSERT_EQ(manager().startInstall("voice-english-39"), true);
  EXPECT_EQ(finished("voice-english-39").message, "download failed: HTTP 404");
  EXPECT_TRUE(testing::readTextFile(root + "/voice/english-39.bin") == data);
}

TEST_F(ContentInstallTest, BusyPackStartsOnceCannotBeRemovedAndCancelsDuringTheDownload) {
  const std::string data = testing::pseudoRandomBytes(400'000, 4);  // about five seconds from the slow server
  testing::writeTextFile(served + "/de.qksidx", data);
  items.push_back(rawPack("dictionary-de", "dictionary", "de.qksidx", data, "dictionaries/de.qksidx"));
  testing::writeTextFile(root + "/dictionaries/de.qksidx", "installed copy");
  // No copy lies in downloads, so the job has to use the slow server and stays busy long enough
  // for the calls below to meet it midway.
  serveFrom("slow");

  ASSERT_EQ(manager().startInstall("dictionary-de"), true);
  EXPECT_EQ(manager().startInstall("dictionary-de"), false);
  // Waiting for the first counted bytes makes sure that the removal and the cancel fall within the
  // transfer and not before it begins.
  waitJob("dictionary-de", [](const contentJob& j) { return j.doneBytes > 0; });
  // Removing a busy pack is an error, whereas removing one with nothing on disk returns a plain
  // false. Callers can tell the two apart.
  auto busy = manager().remove("dictionary-de");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "content pack is busy");
  EXPECT_EQ(manager().status().items[0].state, "downloading");

  EXPECT_EQ(manager().cancelInstall("dictionary-de"), true);
  const contentJob job = finished("dictionary-de");
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.message, "download cancelled");
  EXPECT_LT(job.doneBytes, 400'000);
  EXPECT_EQ(manager().cancelInstall("dictionary-de"), false);  // no longer busy
  EXPECT_EQ(manager().cancelInstall("nothing-like-it"), false);
  // One request in all: the second startInstall did not open another download, and the cancelled
  // one was not tried again.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(testing::readTextFile(root + "/dictionaries/de.qksidx"), "installed copy");
  EXPECT_FALSE(fileExists(root + "/.downloads/dictionary-de.part"));
  // A cancelled install is reported as "failed", once. The refused second start and the refused
  // removal add no entry.
  EXPECT_EQ(changed(), (std::vector<std::pair<std::string, std::string>>{{"dictionary-de", "failed"}}));
}

TEST_F(ContentInstallTest, CloseStopsAStalledDownloadAtOnce) {
  const std::string data = testing::pseudoRandomBytes(4'000'000, 5);  // minutes from the slow server
  testing::writeTextFile(served + "/de.qksidx", data);
  items.push_back(rawPack("dictionary-de", "dictionary", "de.qksidx", data, "dictionaries/de.qksidx"));
  serveFrom("slow");
  ASSERT_EQ(manager().startInstall("dictionary-de"), true);
  waitJob("dictionary-de", [](const contentJob& j) { return j.doneBytes > 0; });
  const auto started = std::chrono::steady_clock::now();
  // The job is read straight after this without polling, so close() has to return only once the
  // running install has ended. The limit of 20 seconds leaves room for a slow machine.
  manager().close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(manager().job("dictionary-de")->state, "failed");
  // After close() a start is refused with an error, not with the false that stands for a busy
  // pack.
  auto refused = manager().startInstall("dictionary-de");
  EXPECT_FALSE(refused.has_value());
}

TEST_F(ContentInstallTest, FreeSpaceIsCheckedBeforeTheDownload) {
  const std::string data = testing::pseudoRandomBytes(1000, 6);
  items.push_back(rawPack("dictionary-de", "dictionary", "de.qksidx", data, "dictionaries/de.qksidx"));
  items.push_back(rawPack("composition-chinese", "composition", "zh.bin", data, "composition/chinese"));
  testing::writeTextFile(downloads + "/de.qksidx", data);
  testing::writeTextFile(downloads + "/zh.bin", data);
  // Exactly one byte too little for the dictionary: 1000 bytes to download and 1000 to install
  // come to 2000 on top of 16,777,216, and 1999 are offered. The archives already lie in
  // downloads, so a local copy has to pass the same check.
  freeSpace = [](const std::string&) -> result<uint64_t> { return 16'777'216 + 1999; };
  ASSERT_EQ(manager().startInstall("dictionary-de"), true);
  EXPECT_EQ(finished("dictionary-de").message, "not enough free space: need 17 MB");
  ASSERT_EQ(manager().startInstall("composition-chinese"), true);
  // The sizes are those of the dictionary pack, yet the need rises from 17 to 84 MB, so the
  // composition kind has a larger reserve added.
  EXPECT_EQ(finished("composition-chinese").message, "not enough free space: need 84 MB");
  EXPECT_FALSE(fileExists(root + "/dictionaries/de.qksidx"));

  // The directory does not exist, nor does its parent. The query still has to answer, because a
  // first install can ask before the content root has been created.
  auto real = availableBytes(dir.path() + "/not/there/yet");
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_GT(*real, 0u);
}

TEST_F(ContentInstallTest, FailedPreparationPutsThePreviousCopyBack) {
  const std::string data = testing::pseudoRandomBytes(2000, 7);
  items.push_back(rawPack("dictionary-de", "dictionary", "de.qksidx", data, "dictionaries/de.qksidx"));
  testing::writeTextFile(downloads + "/de.qksidx", data);
  testing::writeTextFile(root + "/dictionaries/de.qksidx", "previous");
  bool sawNewCopy = false;
  // The hook is a member of the manager, so it is set after building and before the install
  // starts. It runs when the new file is in place and the previous one is still kept beside it as
  // ".old", which is what makes the way back possible.
  manager().afterInstall = [&](const contentItem& item, const context& cancel) -> result<void> {
    EXPECT_EQ(item.id, "dictionary-de");
    EXPECT_FALSE(cancel.done());
    sawNewCopy = testing::readTextFile(root + "/dictionaries/de.qksidx") == data &&
                 testing::readTextFile(root + "/dictionaries/de.qksidx.old") == "previous";
    return fail("preparation failed");
  };
  ASSERT_EQ(manager().startInstall("dictionary-de"), true);
  const contentJob job = finished("dictionary-de");
  EXPECT_EQ(job.message, "preparation failed");
  // The hook writes this flag while the job runs, so it is read only after finished() has seen the
  // job end.
  EXPECT_TRUE(sawNewCopy);
  EXPECT_EQ(testing::readTextFile(root + "/dictionaries/de.qksidx"), "previous");
  EXPECT_FALSE(fileExists(root + "/dictionaries/de.qksidx.old"));
  EXPECT_EQ(manager().installedVersion("dictionary-de"), "");  // no marker written
}

TEST_F(ContentInstallTest, RemovalAndTheLegacySwipeLocation) {
  const std::string data = testing::pseudoRandomBytes(3000, 8);
  items.push_back(rawPack("swipe-universal", "swipe", "heron.pte", data, "swipe/models/heron.pte"));
  testing::writeTextFile(downloads + "/heron.pte", data);
  // A model in the former directory, outside the pack's declared path. Installing the pack has to
  // clear it away as well.
  testing::writeTextFile(root + "/swipe/patient_heron/model.pte", "legacy");

  auto unknown = manager().remove("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown content pack");
  auto unknownInstall = manager().startInstall("nope");
  ASSERT_FALSE(unknownInstall.has_value());
  EXPECT_EQ(unknownInstall.error().message(), "unknown content pack");

  ASSERT_EQ(manager().startInstall("swipe-universal"), true);
  EXPECT_EQ(finished("swipe-universal").state, "installed");
  EXPECT_FALSE(fileExists(root + "/swipe/patient_heron"));
  EXPECT_TRUE(fileExists(root + "/.installed/swipe-universal.json"));

  // Removal takes away the file, the marker and the job record together. Without the job record,
  // status() falls back to "idle" instead of still showing "installed".
  EXPECT_EQ(manager().remove("swipe-universal"), true);
  EXPECT_FALSE(fileExists(root + "/swipe/models/heron.pte"));
  EXPECT_FALSE(fileExists(root + "/.installed/swipe-universal.json"));
  EXPECT_FALSE(manager().job("swipe-universal").has_value());
  EXPECT_EQ(manager().status().items[0].state, "idle");
  // Nothing left to delete: false, and no change reported.
  EXPECT_EQ(manager().remove("swipe-universal"), false);
  // Exactly two entries: the unknown ids and the second removal, which found nothing to delete,
  // were not reported.
  EXPECT_EQ(changed(), (std::vector<std::pair<std::string, std::string>>{{"swipe-universal", "installed"},
                                                                         {"swipe-universal", "removed"}}));
}

// Unlike rawPack, the installed size is passed in, since it counts the unpacked files and not the
// archive. Tests can also pass a wrong one on purpose. Without archiveFormat the archive is read
// as a gzipped tar.
json archivePack(const std::string& id, const std::string& archive, const std::string& bytes, int64_t installed,
                 const std::string& path, bool zip) {
  json p{{"id", id},
         {"kind", "swipe"},
         {"name", id},
         {"version", "1"},
         {"archive", archive},
         {"sha256", sha256Hex(bytes)},
         {"downloadBytes", bytes.size()},
         {"installedBytes", installed},
         {"paths", {path}}};
  if (zip) p["archiveFormat"] = "zip";
  return p;
}

TEST_F(ContentInstallTest, ArchivePacksUnpackIntoTheirDeclaredPath) {
  using testing::archiveKind;
  using testing::directory;
  using testing::file;
  const std::string model = testing::pseudoRandomBytes(70'000, 9);
  const std::string tar = dir.path() + "/heron.tar.gz";
  // The two archives are laid out differently. The tar carries the whole declared path inside it,
  // while the zip holds bare names such as "vocab.txt" that end up below the pack's path.
  testing::writeArchive(tar, archiveKind::tarGz,
                        {directory("swipe/"), directory("swipe/models/"), directory("swipe/models/patient_heron/"),
                         file("swipe/models/patient_heron/model.pte", model), file("swipe/models/patient_heron/v", "ab")});
  const std::string zip = dir.path() + "/lobster.zip";
  testing::writeArchive(zip, archiveKind::zipDeflate, {file("vocab.txt", "the\nof\n"), file("lm/model.pte", model)});
  const std::string tarBytes = testing::readTextFile(tar);
  const std::string zipBytes = testing::readTextFile(zip);
  testing::writeTextFile(downloads + "/heron.tar.gz", tarBytes);
  testing::writeTextFile(downloads + "/lobster.zip", zipBytes);
  // Installed sizes are the sums of the file contents: 70,000 plus the 2 bytes of "ab" here, and
  // 70,000 plus the 7 bytes of "the\nof\n" for the zip. Directory entries add nothing.
  items.push_back(archivePack("swipe-universal", "heron.tar.gz", tarBytes, 70'002, "swipe/models/patient_heron", false));
  items.push_back(archivePack("swipe-lobster", "lobster.zip", zipBytes, 70'007, "swipe/models/quiet_lobster", true));
  testing::writeTextFile(root + "/swipe/models/patient_heron/stale", "from the previous version");

  ASSERT_EQ(manager().startInstall("swipe-universal"), true);
  ASSERT_EQ(manager().startInstall("swipe-lobster"), true);  // different packs install side by side
  EXPECT_EQ(finished("swipe-universal").state, "installed") << finished("swipe-universal").message;
  EXPECT_EQ(finished("swipe-lobster").state, "installed") << finished("swipe-lobster").message;
  EXPECT_TRUE(testing::readTextFile(root + "/swipe/models/patient_heron/model.pte") == model);
  EXPECT_FALSE(fileExists(root + "/swipe/models/patient_heron/stale"));  // the whole copy was replaced
  EXPECT_TRUE(testing::readTextFile(root + "/swipe/models/quiet_lobster/lm/model.pte") == model);
  EXPECT_FALSE(fileExists(root + "/.downloads/swipe-universal.part"));
  EXPECT_FALSE(fileExists(root + "/.staging/swipe-lobster"));
}

TEST_F(ContentInstallTest, BadArchivesLeaveTheInstalledCopyAlone) {
  using testing::archiveKind;
  using testing::file;
  struct badArchive {
    std::vector<testing::member> members;
    int64_t installed;
    std::string message;
  };
  // Each archive has one fault and is otherwise consistent, so the expected message can come from
  // one check only. The third, for instance, unpacks 3 bytes at the right path but declares 4.
  const std::vector<badArchive> cases = {
      {{file("other/model.pte", "abc")}, 3, "download does not contain its declared path"},
      {{file("../escaped", "abc")}, 3, "content archive contains an unsafe path"},
      {{file("swipe/models/patient_heron/a", "abc")}, 4, "installed size mismatch: got 3, expected 4"},
      {{testing::symlinkTo("swipe/models/patient_heron", "/tmp")}, 3, "content archive contains an unsupported entry"},
  };
  for (const badArchive& c : cases) {
    SCOPED_TRACE(c.message);
    built.reset();
    const std::string archive = dir.path() + "/bad.tar.gz";
    (void)removeAll(archive);
    testing::writeArchive(archive, archiveKind::tarGz, c.members);
    // The checksum and download size are taken from the bad archive itself, so it passes the
    // download checks and fails only when it is unpacked.
    const std::string bytes = testing::readTextFile(archive);
    (void)removeAll(downloads);
    testing::writeTextFile(downloads + "/heron.tar.gz", bytes);
    items = json::array({archivePack("swipe-universal", "heron.tar.gz", bytes, c.installed,
                                     "swipe/models/patient_heron", false)});
    testing::writeTextFile(root + "/swipe/models/patient_heron/model.pte", "installed");
    ASSERT_EQ(manager().startInstall("swipe-universal"), true);
    const contentJob job = finished("swipe-universal");
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.message, c.message);
    EXPECT_EQ(testing::readTextFile(root + "/swipe/models/patient_heron/model.pte"), "installed");
    EXPECT_FALSE(fileExists(root + "/.staging/swipe-universal"));
    // These are the places where "../escaped" could land, depending on the directory it is
    // resolved against: the pack's staging directory, the content root, or the staging parent.
    EXPECT_FALSE(fileExists(root + "/.staging/escaped"));
    EXPECT_FALSE(fileExists(dir.path() + "/escaped"));
    EXPECT_FALSE(fileExists(root + "/escaped"));
  }
}

TEST_F(ContentInstallTest, CancelWhileUnpackingKeepsTheInstalledCopy) {
  std::vector<testing::member> members;
  // Enough entries that unpacking takes a good part of a second, long after the test sees "installing".
  for (int i = 0; i < 50000; ++i) members.push_back(testing::file("many/f" + std::to_string(i), "x"));
  const std::string archive = dir.path() + "/many.tar.gz";
  testing::writeArchive(archive, testing::archiveKind::tarGz, members);
  const std::string bytes = testing::readTextFile(archive);
  testing::writeTextFile(downloads + "/many.tar.gz", bytes);
  // Each of the 50,000 files holds one byte, so this size is right and the cancel is the only
  // reason for the install to fail.
  items.push_back(archivePack("many-files", "many.tar.gz", bytes, 50000, "many", false));
  testing::writeTextFile(root + "/many/f0", "installed");

  ASSERT_EQ(manager().startInstall("many-files"), true);
  waitJob("many-files", [](const contentJob& j) { return j.state == "installing"; });
  EXPECT_EQ(manager().cancelInstall("many-files"), true);
  const contentJob job = finished("many-files");
  EXPECT_EQ(job.state, "failed");
  // The text depends on the phase: a cancel during the transfer gives "download cancelled", one
  // during unpacking gives this.
  EXPECT_EQ(job.message, "installation cancelled");
  EXPECT_EQ(testing::readTextFile(root + "/many/f0"), "installed");
  // The old copy has no f1 but the archive does, so its absence shows that nothing of the new tree
  // was moved into place.
  EXPECT_FALSE(fileExists(root + "/many/f1"));
  EXPECT_FALSE(fileExists(root + "/.staging/many-files"));
}

}  // namespace
}  // namespace qiro
