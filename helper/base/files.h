#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// An owned file descriptor, closed when it goes (or earlier with close). Moves, never copies.
class fileDescriptor {
 public:
  fileDescriptor() = default;
  explicit fileDescriptor(int fd) noexcept : fd_(fd) {}
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fileDescriptor& operator=(fileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  // Closes now; close's errno, or 0 on success (also when nothing was open).
  int close() noexcept;

 private:
  void reset() noexcept;
  int fd_ = -1;
};

// Go's text for an errno value: "no such file or directory", "permission denied".
std::string errnoText(int err);

// Go's os.PathError text "op path: errno text"; kind notExist for ENOENT.
error pathError(std::string_view op, std::string_view path, int err);

// open(2) retried while a signal interrupts it; the descriptor or -1 with errno set.
int openRetry(const char* path, int flags, mode_t mode = 0);
// Writes all of data to fd, retrying short and interrupted writes; 0 or the failing errno.
int writeAllTo(int fd, std::string_view data);
// Reads from fd until end of file or limit bytes; "read PATH: ..." (path names fd) on an error.
result<std::string> readUpTo(int fd, size_t limit, const std::string& path);

// The whole file. "open PATH: no such file or directory" (notExist) when it is missing.
result<std::string> readFile(const std::string& path);

// Creates path and any missing parents with mode (like Go's os.MkdirAll); an existing directory
// is fine, an existing non-directory is "mkdir PATH: not a directory". The parent of every
// directory it creates is flushed (flushParentDirectory), so the new directory survives a crash.
result<void> makeDirectories(const std::string& path, mode_t mode = 0700);

// The one atomic writer of every state file. Creates the parent directories (0700), removes a
// temporary path + ".new" left by an earlier crash (a symlink there is removed, never followed),
// creates the temporary afresh with O_EXCL|O_NOFOLLOW and mode (also forced with fchmod), writes
// all of data, fsyncs it, renames it over path and flushes the directory, so that after a crash
// the path holds either the old or the new whole file. The temporary is removed on every failure.
// Once the rename is done the new file is in place: a failed flush of the directory is logged,
// not returned.
result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Flushes a directory's entries (renames, creations, removals in it) to stable storage; errors as
// pathError ("open DIR: ...", "sync DIR: ...").
result<void> syncDirectory(const std::string& directory);

// Flushes the directory holding path after path was created or renamed there. The entry is
// already in place, so a failure only costs durability: it is logged as
// "could not flush the <what> of PATH: ..." and the caller goes on.
void flushParentDirectory(const std::string& path, std::string_view what);

// The fsync(2) that syncDirectory applies to an open directory. Tests swap it to see or fail the
// flushes; returns the one it replaces.
using directorySyncFunction = int (*)(int fd);
directorySyncFunction replaceDirectorySync(directorySyncFunction sync);

// Moves a file that could not be read out of the way as path + ".unreadable-YYYYMMDDTHHMMSSZ"
// (UTC time of now), adding "-2", "-3", ... when that name is taken; an existing file is never
// replaced. Returns the new path. The directory is flushed afterwards (a failure is logged).
result<std::string> moveAsideUnreadable(const std::string& path, std::chrono::system_clock::time_point now);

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
// removeAll of the entry name of the open directory parentFd: the entry itself is never
// followed, nor any link below it, so nothing outside that directory is touched. display names
// the entry in errors.
result<void> removeAllAt(int parentFd, const std::string& name, const std::string& display);
// The names in the open directory directoryFd, without "." and "..", in the directory's order. It
// reads through a descriptor of its own from the start, so directoryFd stays usable as it was.
// display names the directory in errors ("dup DIR: ...", "fdopendir DIR: ...", "readdirent DIR: ...").
result<std::vector<std::string>> directoryNames(int directoryFd, const std::string& display);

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
