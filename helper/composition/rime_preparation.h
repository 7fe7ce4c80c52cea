#pragma once

// Tailoring the Rime engine to a session's options: the profile patches <schema>.custom.yaml and
// default.custom.yaml, and a cache of compiled dictionaries keyed by the dictionary data and every
// setting the compilation sees, so that each configuration is compiled once.

#include <string>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/composition/composition_options.h"

namespace qiro {

// The text of <schema>.custom.yaml and of default.custom.yaml.
std::string rimeSchemaPatch(const std::string& schema, bool simplified, bool learn, const compositionOptions& options);
std::string rimeDefaultPatch(const std::string& schema);

// Writes the two profile files (mode 0600) into directory, each only when its text differs from
// what the file holds. The first write error is returned.
result<void> prepareRimeProfileOptions(const std::string& directory, const std::string& schema, bool simplified,
                                       bool learn, const compositionOptions& options);

// Where compiled Chinese dictionaries are kept: <dataDirectory>/composition/dictionary-cache.
std::string rimeCacheRoot(const std::string& dataDirectory);

// The cache entry of a configuration below rimeCacheRoot(dataDirectory).
struct rimeCacheEntry {
  std::string key;        // "v2:<dictionaryDir>:<mtime ns>:<simplified>:<schema>:<learn>:<options JSON>"
  std::string id;         // 24 hex digits of the key's SHA-256
  std::string directory;  // <cache root>/<id>
  std::string build;      // <directory>/build
  std::string marker;     // <directory>/.ready
};
rimeCacheEntry rimeCacheEntryFor(const std::string& dictionaryDir, int64_t modifiedNanoseconds,
                                 const std::string& dataDirectory, const std::string& schema, bool simplified,
                                 bool learn, const compositionOptions& options);

// A session's hold on the cache entry its worker runs on: pruning leaves the entry alone until
// the lease is released (or destroyed).
class rimeCacheLease {
 public:
  rimeCacheLease() = default;
  explicit rimeCacheLease(std::string directory);
  rimeCacheLease(rimeCacheLease&& other) noexcept;
  rimeCacheLease& operator=(rimeCacheLease&& other) noexcept;
  rimeCacheLease(const rimeCacheLease&) = delete;
  rimeCacheLease& operator=(const rimeCacheLease&) = delete;
  ~rimeCacheLease();
  void release();

 private:
  std::string directory_;
};

// How many complete entries the cache keeps after a compilation: the most recently used ones
// (a use refreshes the time of the entry's marker); entries in use are never removed.
constexpr size_t rimeCacheKeptEntries = 8;

// Returns the build directory of a complete cache entry for the configuration, compiling it with
// "<workerDir>/qiro-keyboard-rime <dictionaryDir> <cache directory> <schema> prepare" (at most 300
// seconds) when needed. One preparation runs at a time in the process. cancel may be null (no
// cancellation); when it ends, a running compilation is killed. workerDir "" is the libexec
// directory of the system paths. With lease, the entry is held for the caller before any other
// preparation can prune it. After a compilation, the cache is pruned to the
// rimeCacheKeptEntries most recently used complete entries; unfinished entries go too.
result<std::string> prepareRimeCache(const std::string& workerDir, const std::string& dictionaryDir,
                                     const std::string& dataDirectory, const std::string& schema, bool simplified,
                                     bool learn, const compositionOptions& options, const context* cancel,
                                     rimeCacheLease* lease = nullptr);

// The builds the Chinese data gets right after it is installed: the simplified and traditional
// Pinyin schemas and the stroke schema both ways, keyed as the first start of each layout with
// the default options looks them up (learn: whether such a session learns). The first error is
// returned. Once all four are there, every other entry, made for the data this install replaced,
// is removed, except those in use.
result<void> prepareStandardRimeCaches(const std::string& workerDir, const std::string& dictionaryDir,
                                       const std::string& dataDirectory, bool learn, const context* cancel);

}  // namespace qiro
