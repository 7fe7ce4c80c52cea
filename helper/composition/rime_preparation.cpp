/*
 * Compiles Rime dictionaries with a separate worker program and keeps the results in a cache, one
 * directory for each combination of inputs. A request is turned into a key whose hash names the
 * entry; a complete entry is reused, otherwise the settings are written, the worker runs and the
 * .ready marker is written last. One mutex serializes preparation and pruning within the process.
 * A second guards the leases that keep entries in use from being pruned, and where both are needed
 * the preparation mutex is taken first.
 */
#include "helper/composition/rime_preparation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"

namespace qiro {
namespace {

// Applies to one compilation, so prepareStandardRimeCaches may take this long for each of its
// builds.
constexpr auto compileLimit = std::chrono::seconds(300);
// Both the making of ids and entryName depend on this. After a change, directories with names of
// the old length are no longer recognized and pruning passes them by.
constexpr size_t cacheIdBytes = 12;

// A schema id becomes a file name: one plain path element.
bool safeSchema(const std::string& schema) {
  return !schema.empty() && schema != "." && schema != ".." && schema.find('/') == std::string::npos &&
         schema.find('\0') == std::string::npos;
}

result<void> writeIfChanged(const std::string& path, const std::string& text) {
  // An unchanged file is not rewritten and keeps its modification time. One that is missing or
  // cannot be read is written.
  if (auto current = readFile(path); current && *current == text) return {};
  return writeFileAtomic(path, text, 0600);
}

// Held for a whole preparation, compilation included, so a second request for the same entry waits
// and then finds it complete.
std::mutex& preparationMutex() {
  static std::mutex mu;
  return mu;
}

// The cache entries that running sessions hold (directories; one per lease).
std::mutex& leaseMutex() {
  static std::mutex mu;
  return mu;
}
// A multiset, because several sessions may lease the same directory; it stays leased until the
// last of them lets go.
std::multiset<std::string>& leasedEntries() {
  static std::multiset<std::string> entries;
  return entries;
}

bool leased(const std::string& directory) {
  std::lock_guard lock(leaseMutex());
  return leasedEntries().count(directory) != 0;
}

// A cache entry's name: the 24 hexadecimal digits of its id.
bool entryName(const std::string& name) {
  return name.size() == cacheIdBytes * 2 &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// With the preparation lock held. Removes the entries below root that are not in keep and not
// leased: unfinished ones (no marker) always, complete ones beyond the keepRecent most recently
// used (keep and leased entries count among those).
void pruneLocked(const std::string& root, const std::set<std::string>& keep, size_t keepRecent) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (entryName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);

  size_t held = 0;
  std::vector<std::pair<int64_t, std::string>> complete;  // marker time, directory
  // The names were gathered first, so nothing is removed while the directory is being read.
  for (const std::string& name : names) {
    const std::string directory = joinPath(root, name);
    struct stat st{};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Compares paths as text, so keep and the leases must hold directories formed as they are
    // here, from the cache root and the entry name.
    if (keep.count(directory) != 0 || leased(directory)) {
      ++held;
      continue;
    }
    struct stat marker{};
    if (::lstat(joinPath(directory, ".ready").c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
      (void)removeAll(directory);
      continue;
    }
    complete.emplace_back(static_cast<int64_t>(marker.st_mtim.tv_sec) * 1000000000 + marker.st_mtim.tv_nsec,
                          directory);
  }
  // Newest marker first; equal times are ordered by directory.
  std::sort(complete.begin(), complete.end(), std::greater<>());
  // With keepRecent 4 and one entry held, room is 3, so of five complete entries the two oldest
  // go. When held reaches keepRecent, room is 0 and all of them go.
  const size_t room = keepRecent > held ? keepRecent - held : 0;
  for (size_t i = room; i < complete.size(); ++i) (void)removeAll(complete[i].second);
}

// Whether an entry's marker and compiled schema are both there.
bool complete(const rimeCacheEntry& entry, const std::string& schema) {
  // The marker alone is not enough: an entry whose compiled schema has disappeared is built again.
  return regularFileAvailable(entry.marker) && regularFileAvailable(entry.build + "/" + schema + ".schema.yaml");
}

}  // namespace

std::string rimeSchemaPatch(const std::string& schema, bool simplified, bool learn, const compositionOptions& options) {
  std::string text = "patch:\n";
  text += std::string("  translator/enable_user_dict: ") + (learn ? "true" : "false") + "\n";
  text += std::string("  translator/enable_correction: ") + (options.correction ? "true" : "false") + "\n";
  // The /+ suffix appends to the schema's own list instead of replacing it.
  text += "  switches/+:\n";
  text += "    - name: qiro_zh_simp\n";
  // The number selects from states by position: 0 is 漢字 and 1 is 汉字.
  text += std::string("      reset: ") + (simplified ? "1" : "0") + "\n";
  text += "      states: [ 漢字, 汉字 ]\n";
  text += "  simplifier/option_name: qiro_zh_simp\n";
  // Matches by prefix, so luna_pinyin_simp gets the fuzzy rules as well.
  if (schema.starts_with("luna_pinyin")) {
    std::string rules;
    forEachFuzzyPinyinItem(options.fuzzyPinyin, [&](std::string_view item) {
      if (const auto* itemRules = fuzzyPinyinRules(item)) {
        for (const std::string& rule : *itemRules) rules += "    - " + rule + "\n";
      }
    });
    // An append patch with no rules would leave Rime a null where it expects a list.
    if (!rules.empty()) text += "  speller/algebra/+:\n" + rules;
  }
  // The simplifier filter is what acts on the qiro_zh_simp switch; this patch adds it for stroke
  // alone.
  if (schema == "stroke") text += "  engine/filters/+:\n    - simplifier\n";
  return text;
}

std::string rimeDefaultPatch(const std::string& schema) {
  // Without /+ this replaces the default list, so the profile offers only this schema.
  return "patch:\n  schema_list:\n    - schema: " + schema + "\n";
}

result<void> prepareRimeProfileOptions(const std::string& directory, const std::string& schema, bool simplified,
                                       bool learn, const compositionOptions& options) {
  if (!safeSchema(schema)) return fail("invalid Rime schema id");
  const std::string schemaText = rimeSchemaPatch(schema, simplified, learn, options);
  if (auto ok = writeIfChanged(joinPath(directory, schema + ".custom.yaml"), schemaText); !ok) return ok;
  return writeIfChanged(joinPath(directory, "default.custom.yaml"), rimeDefaultPatch(schema));
}

std::string rimeCacheRoot(const std::string& dataDirectory) {
  return joinPath(dataDirectory, "composition", "dictionary-cache");
}

rimeCacheEntry rimeCacheEntryFor(const std::string& dictionaryDir, int64_t modifiedNanoseconds,
                                 const std::string& dataDirectory, const std::string& schema, bool simplified,
                                 bool learn, const compositionOptions& options) {
  // The options only the Japanese worker reads change nothing in a Rime build: keyed as their
  // defaults, a start with flicks on (StartComposition's) finds the build made without them.
  compositionOptions keyed = options;
  keyed.flickOnly = false;
  keyed.halfWidthSpace = false;
  rimeCacheEntry entry;
  // Newer dictionary data changes the modification time and so leads to a new entry. The text of
  // the patches is not part of the key: if rimeSchemaPatch writes something else for the same
  // inputs, the v2 prefix has to change too, or old builds are reused.
  entry.key = "v2:" + dictionaryDir + ":" + std::to_string(modifiedNanoseconds) + ":" +
              (simplified ? "true" : "false") + ":" + schema + ":" + (learn ? "true" : "false") + ":" +
              compositionOptionsJSON(keyed);
  entry.id = hexEncode(sha256(entry.key).substr(0, cacheIdBytes));
  entry.directory = joinPath(rimeCacheRoot(dataDirectory), entry.id);
  entry.build = joinPath(entry.directory, "build");
  entry.marker = joinPath(entry.directory, ".ready");
  return entry;
}

rimeCacheLease::rimeCacheLease(std::string directory) : directory_(std::move(directory)) {
  std::lock_guard lock(leaseMutex());
  leasedEntries().insert(directory_);
}

// The source is left empty, so its destructor releases nothing and the registered lease is still
// given back exactly once.
rimeCacheLease::rimeCacheLease(rimeCacheLease&& other) noexcept : directory_(std::exchange(other.directory_, {})) {}

rimeCacheLease& rimeCacheLease::operator=(rimeCacheLease&& other) noexcept {
  if (this != &other) {
    // Gives back the lease held so far before taking over the other. The check for self-assignment
    // keeps an object from releasing its own lease.
    release();
    directory_ = std::exchange(other.directory_, {});
  }
  return *this;
}

rimeCacheLease::~rimeCacheLease() { release(); }

void rimeCacheLease::release() {
  // An empty directory means no lease is held, which makes a repeated release harmless.
  if (directory_.empty()) return;
  std::lock_guard lock(leaseMutex());
  // Erases through the iterator to remove a single lease; erasing by value would drop those of
  // other sessions on the same directory.
  if (auto it = leasedEntries().find(directory_); it != leasedEntries().end()) leasedEntries().erase(it);
  directory_.clear();
}

result<std::string> prepareRimeCache(const std::string& workerDir, const std::string& dictionaryDir,
                                     const std::string& dataDirectory, const std::string& schema, bool simplified,
                                     bool learn, const compositionOptions& options, const context* cancel,
                                     rimeCacheLease* lease) {
  std::lock_guard lock(preparationMutex());

  struct stat st{};
  if (::stat(dictionaryDir.c_str(), &st) != 0) return fail("Chinese input data is unavailable");
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!safeSchema(schema)) return fail("cannot configure private Chinese dictionaries");

  const rimeCacheEntry entry =
      rimeCacheEntryFor(dictionaryDir, modified, dataDirectory, schema, simplified, learn, options);
  if (complete(entry, schema)) {
    // The marker's time says when the entry was last used.
    (void)::utimensat(AT_FDCWD, entry.marker.c_str(), nullptr, 0);
    // Taken while the preparation mutex is still held, so no pruning can come between finding the
    // entry and leasing it.
    if (lease != nullptr) *lease = rimeCacheLease(entry.directory);
    return entry.build;
  }

  if (!makeDirectories(entry.directory, 0700)) return fail("cannot prepare Chinese dictionaries");
  // An incomplete entry starts afresh: no marker until this compilation has succeeded, and no
  // leftovers of an interrupted one.
  if (::unlink(entry.marker.c_str()) != 0 && errno != ENOENT) return fail("cannot prepare Chinese dictionaries");
  if (!removeAll(entry.build)) return fail("cannot prepare Chinese dictionaries");
  // The settings must be on disk before the worker starts, since it is given this directory to
  // compile from.
  if (!prepareRimeProfileOptions(entry.directory, schema, simplified, learn, options)) {
    return fail("cannot configure private Chinese dictionaries");
  }

  const std::string program =
      joinPath(workerDir.empty() ? paths().libexecDirectory : workerDir, "qiro-keyboard-rime");
  processSpec command{.path = program, .args = {dictionaryDir, entry.directory, schema, "prepare"}};
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  // Ends at the caller's cancellation or after compileLimit, whichever comes first; without a
  // caller's context only the limit applies.
  const context ctx = (cancel != nullptr ? *cancel : context::background()).withTimeout(compileLimit);
  auto run = runProcess(ctx, command);
  ctx.cancel();
  constexpr std::string_view failed = "Chinese dictionary preparation failed";
  // A failed start and an ended context keep their error kind, so a caller can tell a cancellation
  // from a failed compilation. An exit reported as success still counts as a failure if the
  // compiled schema is absent. In each case no marker exists, so the next request starts over.
  if (!run) return fail(std::string(failed), run.error().kind());
  if (run->contextError) return fail(std::string(failed), run->contextError->kind());
  if (!run->status.success() || !regularFileAvailable(entry.build + "/" + schema + ".schema.yaml")) {
    return fail(std::string(failed));
  }

  // Written only after the result was checked, because its presence makes later requests reuse the
  // entry.
  if (!writeFileAtomic(entry.marker, "1\n", 0600)) return fail("cannot retain compiled Chinese dictionaries");
  if (lease != nullptr) *lease = rimeCacheLease(entry.directory);
  // The new entry is named in keep because a caller that passes no lease leaves it otherwise
  // unprotected.
  pruneLocked(rimeCacheRoot(dataDirectory), {entry.directory}, rimeCacheKeptEntries);
  return entry.build;
}

result<void> prepareStandardRimeCaches(const std::string& workerDir, const std::string& dictionaryDir,
                                       const std::string& dataDirectory, bool learn, const context* cancel) {
  // A session's options start from the defaults; its schema and script come from the language
  // and layout: ZH and ZH_HANT with the qwerty and the stroke layout.
  const compositionOptions options;
  const std::pair<const char*, bool> builds[] = {
      {"luna_pinyin_simp", true}, {"luna_pinyin", false}, {"stroke", true}, {"stroke", false}};
  std::set<std::string> prepared;
  for (const auto& [schema, simplified] : builds) {
    auto built =
        prepareRimeCache(workerDir, dictionaryDir, dataDirectory, schema, simplified, learn, options, cancel);
    // Stops before the pruning below, so a failed build does not reduce the cache to an incomplete
    // set.
    if (!built) return fail(built.error());
    // The build path is the entry's build subdirectory; its parent is the entry that pruneLocked
    // compares.
    prepared.insert(dirName(*built));
  }
  // Locked only now: prepareRimeCache takes the same mutex, which is not recursive, so holding it
  // during the loop would deadlock.
  std::lock_guard lock(preparationMutex());
  // With keepRecent 0 there is no room for others: entries outside this set go unless a session
  // leases them.
  pruneLocked(rimeCacheRoot(dataDirectory), prepared, 0);
  return {};
}

}  // namespace qiro
