#pragma once

// The content manager: the loaded manifest, the content root, whether each pack is installed
// and obtainable, and the in-memory install jobs whose progress the status reports.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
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

// What the manager reads from outside; tests replace both.
struct contentEnvironment {
  environmentReader getenv = processEnvironment;
  std::function<int64_t()> unixNow;  // seconds since the epoch; the system clock when empty
};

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

  // Set once by start-up before any install starts; called by the install pipeline.
  changedCallback onChanged;
  afterInstallCallback afterInstall;

 private:
  int64_t unixNow() const;

  mutable std::mutex mu;  // guards jobs and every job's fields
  const std::string root_;
  const std::string downloadsDir_;
  const contentManifest manifest_;
  const contentEnvironment env_;
  std::map<std::string, const contentItem*> items_;  // into manifest_.items
  std::map<std::string, contentJob> jobs;
};

// Loads the manifest and builds the manager over the cleaned root and downloads folder.
result<std::unique_ptr<contentManager>> newContentManager(const std::string& root, const std::string& manifestPath,
                                                          const std::string& downloadsDir,
                                                          contentEnvironment env = {});

}  // namespace qiro
