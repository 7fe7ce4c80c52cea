/*
 * Answers what content is installed, where a pack can be fetched from and how its job stands, for
 * packs listed in a manifest. Manifest paths are resolved below one root, and a small marker per
 * pack under ".installed" records the version put there. status() combines the files, the markers
 * and the job table into one snapshot. The job table is shared with running installs and is
 * accessed here only under mu, while the manifest and its index stay as the constructor set them.
 */
#include "helper/content/content_manager.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"

namespace qiro {
namespace {

// Files are read in pieces of this size, so hashing a large model needs 131,072 bytes of buffer
// whatever its length.
constexpr size_t hashChunk = 128 * 1024;

// Whether target, relative to base, would begin with ".." (both cleaned, lexically, as
// filepath.Rel decides); paths of different kinds (absolute and relative) cannot be related.
bool escapesBase(const std::string& base, const std::string& target) {
  if (target == base) return false;
  // "." has no elements of its own, so it is treated as an empty base; "a/b" then stays inside it
  // and "../a" does not.
  std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  const std::string_view t = target;
  if (b.starts_with('/') != t.starts_with('/')) return true;
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Compares whole elements, not characters. For base "/data/content" and target "/data/content2"
  // the walk stops at "content" against "content2" with base text left over, so the target is
  // outside. For "/data/content/x" the base is used up and only "x" remains, so it is inside.
  for (;;) {
    while (bi < b.size() && b[bi] != '/') ++bi;
    while (ti < t.size() && t[ti] != '/') ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi >= b.size() && ti >= t.size()) return false;  // the same path
    if (bi < b.size()) ++bi;
    if (ti < t.size()) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Any element of the base left over means the relative path climbs out of it.
  return b0 != b.size() || t.substr(t0, ti - t0) == "..";
}

}  // namespace

// The ordered JSON type writes the keys in the order they are set here. An empty message is left
// out, and a status without items still gives an empty array because the list is created as one.
result<std::string> encodeContentStatus(const contentStatus& status) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const contentStatusItem& s : status.items) {
    nlohmann::ordered_json item;
    item["id"] = s.id;
    item["kind"] = s.kind;
    item["name"] = s.name;
    item["version"] = s.version;
    item["archive"] = s.archive;
    item["downloadBytes"] = s.downloadBytes;
    item["installedBytes"] = s.installedBytes;
    item["installed"] = s.installed;
    item["available"] = s.available;
    item["state"] = s.state;
    item["doneBytes"] = s.doneBytes;
    item["totalBytes"] = s.totalBytes;
    if (!s.message.empty()) item["message"] = s.message;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json document;
  document["contentVersion"] = status.contentVersion;
  document["root"] = status.root;
  document["items"] = std::move(items);
  return goJSON(document);
}

// True only for a raw pack whose single file has the declared size and hash. The cheap tests come
// first, so a file of the wrong size is never read. Failure to open or read it counts as no match.
bool rawContentMatches(const contentItem& item, const std::string& file) {
  if (!item.rawFile || item.paths.size() != 1) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The check is made on the open descriptor, so the size and type belong to the same file that is
  // hashed below, even if the path is replaced meanwhile.
  bool matches = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == item.installedBytes;
  if (matches) {
    sha256Hasher hasher;
    std::string buffer(hashChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal can interrupt the read before any data arrives; that is no error, and the same
      // read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        matches = false;
        break;
      }
      if (n == 0) break;
      hasher.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    matches = matches && equalFold(hexEncode(hasher.finish()), item.sha256);
  }
  ::close(fd);
  return matches;
}

contentManager::contentManager(std::string root, std::string downloadsDir, contentManifest manifest,
                               contentEnvironment env)
    : root_(cleanPath(root)),
      downloadsDir_(cleanPath(downloadsDir)),
      manifest_(std::move(manifest)),
      env_(std::move(env)),
      http_(std::chrono::minutes(45), env_.caFile) {
  // The index points into manifest_, not into the moved-from parameter. The manifest's item list
  // must not change after this, or the pointers would dangle.
  for (const contentItem& item : manifest_.items) items_.emplace(item.id, &item);
}

const contentItem* contentManager::item(const std::string& id) const {
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

int64_t contentManager::unixNow() const {
  if (env_.unixNow) return env_.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns a manifest path into a location below root_: with root "/data/content",
// "voice/english-39.bin" becomes "/data/content/voice/english-39.bin". The joined path is checked
// again after the relative one has passed. root_ was cleaned in the constructor, as escapesBase
// needs.
result<std::string> contentManager::destination(std::string_view p) const {
  auto relative = safeContentRelativePath(p);
  if (!relative) return fail(relative.error());
  std::string joined = joinPath(root_, *relative);
  if (escapesBase(root_, joined)) return fail("content path escapes storage root");
  return joined;
}

// Returns an empty string when the marker is missing, unreadable or cannot be decoded. Callers
// can't tell these cases apart and treat them all as an unknown version.
std::string contentManager::installedVersion(const std::string& id) const {
  auto text = readFile(joinPath(root_, ".installed", id + ".json"));
  if (!text) return {};
  auto value = parseJSONDocument(*text);
  if (!value) return {};
  installedContentMarker marker;
  recordReader reader("installedContentMarker");
  reader.field("id", marker.id)
      .field("version", marker.version)
      .field("sha256", marker.sha256)
      .field("installedAt", marker.installedAt);
  if (!reader.decode(*value)) return {};
  return marker.version;
}

result<void> contentManager::writeInstalledMarker(const contentItem& item) const {
  nlohmann::ordered_json marker;
  marker["id"] = item.id;
  marker["version"] = item.version;
  marker["sha256"] = item.sha256;
  marker["installedAt"] = unixNow();
  auto data = goJSON(marker);
  if (!data) return fail(data.error());
  const std::string directory = joinPath(root_, ".installed");
  if (auto ok = makeDirectories(directory, 0700); !ok) return ok;
  // The atomic write means a reader finds the old marker or the complete new one, not half of it.
  return writeFileAtomic(joinPath(directory, item.id + ".json"), *data, 0600);
}

// All declared paths must exist before the version matters. Files without a usable marker still
// count as installed. With a marker of another version, only a raw pack can pass, by its hash: if
// the manifest moves from "1" to "2" with unchanged bytes, no new download is needed.
bool contentManager::installed(const contentItem& item) const {
  for (const std::string& p : item.paths) {
    auto path = destination(p);
    if (!path || !pathAvailable(*path)) return false;
  }
  const std::string version = installedVersion(item.id);
  if (version.empty() || version == item.version) return true;
  if (!item.rawFile || item.paths.size() != 1) return false;
  auto path = destination(item.paths[0]);
  if (!path || !rawContentMatches(item, *path)) return false;
  (void)writeInstalledMarker(item);  // the next status then skips the hashing
  return true;
}

// The dedicated subfolder wins over the downloads directory itself. An empty result means there is
// no local copy.
std::string contentManager::localArchive(const contentItem& item) const {
  for (const std::string& candidate : {joinPath(downloadsDir_, "QIRO-Keyboard-content", item.archive),
                                       joinPath(downloadsDir_, item.archive)}) {
    if (regularFileAvailable(candidate)) return candidate;
  }
  return {};
}

// A base URL from the environment comes first, then the item's own addresses, then the manifest's
// base URL. The result is in the order to try. One invalid address fails the whole call, even if
// the other is usable.
result<std::vector<std::string>> contentManager::remoteURLs(const contentItem& item) const {
  const std::string configured = env_.getenv("QIRO_CONTENT_BASE_URL");
  std::string base(trimSpace(configured));
  if (base.empty() && !item.downloadURL.empty()) {
    std::vector<std::string> urls;
    for (const std::string* raw : {&item.downloadURL, &item.fallbackURL}) {
      if (raw->empty()) continue;
      auto url = parseURL(*raw);
      if (!url || url->scheme != "https" || url->host.empty()) return fail("invalid content download URL");
      urls.push_back(url->toString());
    }
    return urls;
  }
  if (base.empty()) base = trimSpace(manifest_.baseURL);
  if (base.empty()) return fail("download server is not configured");

  auto server = parseURL(base);
  if (!server || server->host.empty()) return fail("invalid content download server");
  const std::string host = server->hostname();
  // Plain HTTP needs both the variable and a host on this machine; either one alone is not enough.
  const bool insecureAllowed =
      env_.getenv("QIRO_ALLOW_INSECURE_CONTENT") == "1" && (host == "127.0.0.1" || host == "localhost");
  if (server->scheme != "https" && !insecureAllowed) return fail("content downloads require HTTPS");

  // Resolving a reference replaces whatever follows the last slash. Without this one, "/packs"
  // with "de.bin" would become "/de.bin" instead of "/packs/de.bin".
  if (!server->path.ends_with('/')) server->path.push_back('/');
  // The archive name is one escaped path segment; as a path-only reference a ':' in it can never
  // be read as a scheme.
  urlRecord reference;
  if (auto ok = reference.setPath(pathEscape(item.archive)); !ok) return fail(ok.error());
  return std::vector<std::string>{server->resolveReference(reference).toString()};
}

// Makes no network request: a pack counts as available once an address can be formed for it,
// whether or not the server answers.
bool contentManager::itemAvailable(const contentItem& item) const {
  if (!localArchive(item).empty()) return true;
  auto urls = remoteURLs(item);
  return urls && !urls->empty();
}

// Holds mu throughout, including any hashing done by installed(), so job updates wait meanwhile.
// The helpers called here must not lock mu themselves. Items keep the manifest's order.
contentStatus contentManager::status() const {
  std::lock_guard lock(mu);
  contentStatus out;
  out.contentVersion = manifest_.contentVersion;
  out.root = root_;
  out.items.reserve(manifest_.items.size());
  for (const contentItem& item : manifest_.items) {
    contentStatusItem& s = out.items.emplace_back();
    s.id = item.id;
    s.kind = item.kind;
    s.name = item.name;
    s.version = item.version;
    s.archive = item.archive;
    s.downloadBytes = item.downloadBytes;
    s.installedBytes = item.installedBytes;
    s.state = "idle";
    const auto job = jobs.find(item.id);
    if (job != jobs.end()) {
      s.state = job->second.state;
      s.doneBytes = job->second.doneBytes;
      s.totalBytes = job->second.totalBytes;
      s.message = job->second.message;
    }
    // Conversion data still being prepared is not usable yet.
    const bool preparing = item.kind == "composition" && s.state == "installing";
    s.installed = !preparing && installed(item);
    s.available = itemAvailable(item);
  }
  return out;
}

std::optional<contentJob> contentManager::job(const std::string& id) const {
  std::lock_guard lock(mu);
  const auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  return it->second;
}

void contentManager::replaceJob(const std::string& id, contentJob job) {
  std::lock_guard lock(mu);
  jobs.insert_or_assign(id, std::move(job));
}

// The callback runs with mu held, so it must be short and must not call methods that lock mu. An
// unknown id is ignored, so a late update cannot bring back a dropped job.
void contentManager::updateJob(const std::string& id, const std::function<void(contentJob&)>& change) {
  std::lock_guard lock(mu);
  const auto it = jobs.find(id);
  if (it != jobs.end()) change(it->second);
}

void contentManager::dropJob(const std::string& id) {
  std::lock_guard lock(mu);
  jobs.erase(id);
}

result<std::unique_ptr<contentManager>> newContentManager(const std::string& root, const std::string& manifestPath,
                                                          const std::string& downloadsDir, contentEnvironment env) {
  auto manifest = loadContentManifest(manifestPath);
  if (!manifest) return fail(manifest.error());
  // The constructor takes the downloads directory second, where this function has the manifest
  // path. Both are strings, so a mix-up would compile.
  return std::make_unique<contentManager>(root, downloadsDir, std::move(*manifest), std::move(env));
}

}  // namespace qiro
