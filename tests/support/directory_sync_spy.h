#pragma once

// Replaces the directory flush of helper/base/files while it lives: records which directories
// were flushed and, when failing is set, fails every flush with EIO. Header-only, so that the
// base library's own tests can use it too (hence namespace qiro, not qiro::testing, which
// would hide GoogleTest's ::testing in their unity build). One spy at a time.

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helper/base/files.h"

namespace qiro {

class directorySyncSpy {
 public:
  explicit directorySyncSpy(bool failing = false) {
    std::lock_guard lock(mu());
    flushes().clear();
    failingFlushes() = failing;
    previous_ = replaceDirectorySync(&record);
  }
  ~directorySyncSpy() { replaceDirectorySync(previous_); }
  directorySyncSpy(const directorySyncSpy&) = delete;
  directorySyncSpy& operator=(const directorySyncSpy&) = delete;

  // How often the directory at path was flushed since the spy began (or since clear).
  int count(const std::string& path) const {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::lock_guard lock(mu());
    int n = 0;
    for (const auto& [dev, ino] : flushes()) n += dev == st.st_dev && ino == st.st_ino ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu());
    flushes().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<dev_t, ino_t>>& flushes() {
    static std::vector<std::pair<dev_t, ino_t>> f;
    return f;
  }
  static bool& failingFlushes() {
    static bool f = false;
    return f;
  }
  static int record(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -1;
    std::lock_guard lock(mu());
    flushes().emplace_back(st.st_dev, st.st_ino);
    if (!failingFlushes()) return 0;
    errno = EIO;
    return -1;
  }

  directorySyncFunction previous_ = nullptr;
};

}  // namespace qiro
