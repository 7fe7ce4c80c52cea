#pragma once

// The content manager: the loaded manifest, the content root, whether each pack is installed
// and obtainable, and the in-memory install jobs whose progress the status reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/content/content_http.h"
#include "helper/content/content_manifest.h"
#include "helper/content/content_paths.h"

namespace qiro {

// Progress of the last install of one pack.
struct contentJob {
  std::string state;  // "downloading", "installing", "installed" or "failed"
  int64_t doneBytes = 0;
  int64_t totalBytes = 0;
  std::string message;  // the error after "failed"; a progress note while installing
  context cancel = context::background().withCancel();  // cancelled to stop the install
};

// One pack in the status document.
struct contentStatusItem {
  std::string id;
  std::string kind;
  std::string name;
  std::string version;
  std::string archive;
  int64_t downloadBytes = 0;
  int64_t installedBytes = 0;
  bool installed = false;
  bool available = false;
  std::string state;  // the job's state, "idle" without a job
  int64_t doneBytes = 0;
  int64_t totalBytes = 0;
  std::string message;  // left out of the JSON when empty
};

struct contentStatus {
  std::string contentVersion;
  std::string root;
  std::vector<contentStatusItem> items;
};

// The compact JSON of the status:
// {"contentVersion":..,"root":..,"items":[{"id":..,"kind":..,...,"message":..}]}.
result<std::string> encodeContentStatus(const contentStatus& status);

// The JSON of an installed marker: {"id":..,"version":..,"sha256":..,"installedAt":..}.
struct installedContentMarker {
  std::string id;
  std::string version;
  std::string sha256;
  int64_t installedAt = 0;
};

// What the manager reads from outside; tests replace these.
struct contentEnvironment {
  environmentReader getenv = processEnvironment;
  std::function<int64_t()> unixNow;  // seconds since the epoch; the system clock when empty
  // Free bytes of the file system holding a path; availableBytes when empty.
  std::function<result<uint64_t>(const std::string& path)> freeSpace;
  // Trusted certificates for downloads instead of the system's (tests with a local server).
  std::string caFile;
};

// Bytes available to an unprivileged user on the file system holding path (or, while path does
// not exist, its nearest existing parent); "cannot determine available storage" when none can
// be asked.
result<uint64_t> availableBytes(const std::string& path);

// Relative paths below the content root that older releases used for a pack and that go when
// the pack is installed or removed.
std::vector<std::string> legacyContentPaths(const std::string& id);

// Whether file (links followed) is the installed raw file of item: a regular file of exactly
// installedBytes whose SHA-256 equals the item's checksum.
bool rawContentMatches(const contentItem& item, const std::string& file);

class contentManager {
 public:
  using changedCallback = std::function<void(const contentItem& item, const std::string& state)>;
  using afterInstallCallback = std::function<result<void>(const contentItem& item, const context& cancel)>;

  contentManager(std::string root, std::string downloadsDir, contentManifest manifest, contentEnvironment env);
  contentManager(const contentManager&) = delete;
  contentManager& operator=(const contentManager&) = delete;
  // Stops and joins every install task (close).
  ~contentManager();

  const std::string& root() const { return root_; }
  const std::string& downloadsDir() const { return downloadsDir_; }
  const contentManifest& manifest() const { return manifest_; }
  // The manifest's pack with this id, or null.
  const contentItem* item(const std::string& id) const;

  // The absolute path of a pack's relative path below the root; "unsafe relative path" or
  // "content path escapes storage root" when it would not stay below it.
  result<std::string> destination(std::string_view p) const;

  // The version named by the pack's installed marker, "" when there is none or it is unreadable.
  std::string installedVersion(const std::string& id) const;
  // Writes <root>/.installed/<id>.json for the pack's current version.
  result<void> writeInstalledMarker(const contentItem& item) const;
  // Whether every path of the pack is there and the marker is absent or names this version; a
  // raw file of another marked version that matches size and checksum counts as installed and
  // has its marker rewritten.
  bool installed(const contentItem& item) const;
  // The pack's archive placed by hand in the downloads folder (its QIRO-Keyboard-content
  // sub-folder first), or "".
  std::string localArchive(const contentItem& item) const;
  // The URLs to download the pack from, in order.
  result<std::vector<std::string>> remoteURLs(const contentItem& item) const;
  // Whether the pack can be obtained: a local archive or a usable download URL.
  bool itemAvailable(const contentItem& item) const;

  // Every pack in manifest order with its installed, available and job state.
  contentStatus status() const;

  // Jobs, for the install pipeline. Each call takes mu for its own short update.
  std::optional<contentJob> job(const std::string& id) const;
  void replaceJob(const std::string& id, contentJob job);
  // Applies change to the pack's job; nothing happens when the pack has no job.
  void updateJob(const std::string& id, const std::function<void(contentJob&)>& change);
  void dropJob(const std::string& id);

  // Starts installing the pack in the background: true when started, false while the pack is
  // already downloading or installing; "unknown content pack".
  result<bool> startInstall(const std::string& id);
  // Asks a downloading or installing pack to stop (the job then ends "failed"); false when the
  // pack has no busy job or is unknown.
  result<bool> cancelInstall(const std::string& id);
  // Deletes the pack's installed and legacy paths and its marker and drops its job; true when
  // something was deleted. "unknown content pack", "content pack is busy".
  result<bool> remove(const std::string& id);
  // Cancels every running install, ends any transfer at once and waits for every install task,
  // including its onChanged call. Later installs are refused. Safe to call more than once.
  void close();

  // Set once by start-up before any install starts; called by the install pipeline.
  changedCallback onChanged;
  afterInstallCallback afterInstall;

 private:
  int64_t unixNow() const;
  // The background task of one install: installContent, the job's final state, onChanged.
  void install(const contentItem& item, contentJob job);
  result<void> installContent(const contentItem& item, const contentJob& job);
  result<void> obtainArchive(const contentItem& item, const contentJob& job, const std::string& partFile);
  // Joins install tasks that have ended; with `all`, waits for every one.
  void joinTasks(bool all);

  struct installTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mu;  // guards jobs and every job's fields
  const std::string root_;
  const std::string downloadsDir_;
  const contentManifest manifest_;
  const contentEnvironment env_;
  std::map<std::string, const contentItem*> items_;  // into manifest_.items
  std::map<std::string, contentJob> jobs;
  bool closed_ = false;  // under mu: no new installs

  const contentHTTPClient http_;
  std::atomic<bool> stopping_{false};  // ends transfers at close
  std::mutex tasksMu_;                 // guards tasks_; never held with mu
  std::vector<installTask> tasks_;
};

// Loads the manifest and builds the manager over the cleaned root and downloads folder.
result<std::unique_ptr<contentManager>> newContentManager(const std::string& root, const std::string& manifestPath,
                                                          const std::string& downloadsDir,
                                                          contentEnvironment env = {});

}  // namespace qiro
