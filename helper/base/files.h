#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "helper/base/error.h"

namespace qiro {

// Go's text for an errno value: "no such file or directory", "permission denied".
std::string errnoText(int err);

// Go's os.PathError text "op path: errno text"; kind notExist for ENOENT.
error pathError(std::string_view op, std::string_view path, int err);

// The whole file. "open PATH: no such file or directory" (notExist) when it is missing.
result<std::string> readFile(const std::string& path);

// Creates path and any missing parents with mode (like Go's os.MkdirAll); an existing directory
// is fine, an existing non-directory is "mkdir PATH: not a directory".
result<void> makeDirectories(const std::string& path, mode_t mode = 0700);

// Replaces path with data atomically: creates the parent directories (0700), writes and fsyncs
// path + ".new" (never through a symlink, mode forced to mode), then renames it over path. The
// temporary is removed when anything fails.
result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates a new file with data; "open PATH: file exists" when path exists (also as a symlink).
// A partly written file is removed.
result<void> createExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// Whether path names something (following symlinks), like os.Stat succeeding.
bool fileExists(const std::string& path);

// Whether path (links followed) is a regular file of at least one byte: how installed models,
// dictionaries and archives are recognised.
bool regularFileAvailable(const std::string& path);

// Removes path and everything below it without following symlinks; a missing path is fine
// (Go's os.RemoveAll).
result<void> removeAll(const std::string& path);

// Go's path/filepath.Clean: the shortest equivalent path by lexical processing ("" gives ".").
std::string cleanPath(std::string_view path);
// Go's filepath.Join: the non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPathList(std::initializer_list<std::string_view> elements);
template <class... Elements>
std::string joinPath(const Elements&... elements) {
  return joinPathList({std::string_view(elements)...});
}
// Go's filepath.Dir and filepath.Base.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace qiro
