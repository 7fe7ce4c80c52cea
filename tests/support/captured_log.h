/*
 * Points the process log at a file for the length of a scope, so that text() can read back what
 * was logged.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "helper/base/log.h"
#include "tests/support/service_harness.h"

namespace qiro::testing {

// Sends the process log to a file while it lives.
class capturedLog {
 public:
  explicit capturedLog(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    setLogDescriptor(fd_);
  }
  ~capturedLog() {
    // Redirected before the close, so that no log write meets a closed or reused descriptor
    // number.
    setLogDescriptor(STDERR_FILENO);
    ::close(fd_);
  }
  capturedLog(const capturedLog&) = delete;
  capturedLog& operator=(const capturedLog&) = delete;
  std::string text() const { return readTextFile(path_); }

 private:
  std::string path_;
  int fd_;
};

}  // namespace qiro::testing
