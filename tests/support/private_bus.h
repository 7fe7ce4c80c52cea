#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "helper/base/error.h"

namespace qiro::testing {

// A dbus-daemon of its own (session configuration, so services are activated from the usual
// directories) listening in a fresh temporary directory. The destructor stops it and removes the
// directory.
class privateBus {
 public:
  // `environment` ("NAME=value" entries) is the daemon's whole environment and so that of the
  // services it activates; empty means this process' environment. The constructor throws
  // std::runtime_error when the daemon cannot be started; start() reports it as an error.
  explicit privateBus(const std::vector<std::string>& environment = {});
  static result<std::unique_ptr<privateBus>> start(const std::vector<std::string>& environment = {});
  ~privateBus();
  privateBus(const privateBus&) = delete;
  privateBus& operator=(const privateBus&) = delete;

  // The address clients connect to ("unix:path=...,guid=...").
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  struct unstarted {};
  explicit privateBus(unstarted) {}
  result<void> launch(const std::vector<std::string>& environment);
  void stop();

  std::string directory_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace qiro::testing
