#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/base/error.h"

namespace qiro::testing {

// A PulseAudio daemon of a test's own: user mode, no system configuration, anonymous access on a
// private socket, a null sink as the default output and a pipe source (named so that it reads as
// the device's primary input) as the default input. Bytes written into sourceFifo() are what a
// recording client records. The destructor stops the daemon.
class pulseServer {
 public:
  // Starts the daemon with its files below directory; an error (with the daemon's own words when
  // it printed any) when PulseAudio is missing or cannot start on this machine.
  static result<std::unique_ptr<pulseServer>> start(const std::string& directory);
  ~pulseServer();
  pulseServer(const pulseServer&) = delete;
  pulseServer& operator=(const pulseServer&) = delete;

  // What a client needs to reach this daemon and nothing else: PULSE_SERVER, and PULSE_CLIENTCONFIG
  // pointing at a configuration that never autospawns a daemon.
  const std::map<std::string, std::string>& clientEnvironment() const { return environment_; }
  const std::string& sourceFifo() const { return fifo_; }
  static constexpr const char* sinkName = "qiro_null_output";
  static constexpr const char* sourceName = "qiro_primary_input";

  // Runs pactl with args against this daemon; its standard output, or the failure.
  result<std::string> pactl(const std::vector<std::string>& args) const;

 private:
  pulseServer() = default;

  pid_t pid_ = -1;
  std::string directory_;
  std::string fifo_;
  std::map<std::string, std::string> environment_;
};

}  // namespace qiro::testing
