#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/base/error.h"
#include "tests/support/private_bus.h"
#include "tests/support/pulse_server.h"

// Each whole-service test file keeps its fixtures in a namespace of its own inside its anonymous
// one. A unity build defines QIRO_FILE_NAMESPACE to a name unique to each file, so that two files
// compiled together keep their fixtures of the same name apart; compiled alone, the inner
// namespace is anonymous too.
#ifndef QIRO_FILE_NAMESPACE
#define QIRO_FILE_NAMESPACE
#endif

namespace qiro::testing {

// A directory made with mkdtemp and removed with everything below it.
class tempDirectory {
 public:
  explicit tempDirectory(const std::string& prefix = "qiro-test");
  ~tempDirectory();
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable file (mode 0755) with the given text, creating its directories; whatever
// was at path (a symbolic link included) is replaced, not written through.
void writeExecutable(const std::string& path, const std::string& text);
// Writes a plain file, creating its directories.
void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);
// size pseudo-random bytes, the same for the same salt: test data in which a wrong byte anywhere
// changes the checksum.
std::string pseudoRandomBytes(size_t size, uint32_t salt);
// Polls until done() holds; false after limit (a minute by default), so that a fault fails the
// test instead of hanging it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(1));
// The copies of a file that could not be read, moved aside next to it as
// path + ".unreadable-YYYYMMDDTHHMMSSZ" (with "-N" when taken), sorted by name.
std::vector<std::string> unreadableCopies(const std::string& path);

// The sanitizers' options of this test program (ASAN_OPTIONS and the like, those that are set),
// for the children it starts: a sanitized child reads its suppressions and exit code from them.
std::vector<std::pair<std::string, std::string>> sanitizerOptions();

// One run of the real service binary. Its end stops the service with SIGTERM (SIGKILL when it
// does not end) and fails the current test when the service's log holds a ThreadSanitizer report.
class serviceProcess {
 public:
  serviceProcess(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  ~serviceProcess();
  serviceProcess(const serviceProcess&) = delete;
  serviceProcess& operator=(const serviceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the service wrote to standard error so far.
  std::string log() const;
  // Sends a signal.
  void signal(int signo) const;
  // Waits for the process to end; the wait status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_;
  std::string logPath_;
  bool reaped_ = false;
};

// The world a whole-service test runs in: a private session bus, a fresh home with its XDG
// directories, and a temporary system root that stand-in programs are written below.
class serviceHarness {
 public:
  serviceHarness();

  const std::string& busAddress() const { return bus_->address(); }
  pid_t busPid() const { return bus_->pid(); }
  const std::string& home() const { return home_; }
  const std::string& systemRoot() const { return root_; }
  std::string dataDirectory() const { return home_ + "/.local/share/qiro-keyboard-sailfish"; }

  // Extra environment for the service, set before start().
  std::map<std::string, std::string> environment;

  // The variables every process of the test world gets: home, XDG directories, bus, system root.
  std::map<std::string, std::string> baseEnvironment() const;

  // Writes a stand-in program at an absolute system path (such as
  // "/usr/libexec/qiro-keyboard-keyring") below the system root.
  void writeStandIn(const std::string& systemPath, const std::string& script) const;

  // Links the stand-in dictionary engine and the sample dictionaries into the system root.
  void installEngine() const;
  // Links the stand-in typed-prediction and swipe workers and their sample models into the
  // system root.
  void installPredictionAndSwipe() const;
  // Links the Chinese conversion worker (qiro-keyboard-rime) into the system root and copies the
  // Chinese conversion data into the content root as composition/chinese; returns that
  // directory. Throws when the build has no worker (librime missing). Tests that start sessions
  // depend on the targets qiro-keyboard-rime and sample_rime_data.
  std::string installRime() const;
  // Links the Japanese conversion worker into the system root and writes its dictionary
  // descriptor (anthy's Debian dictionary) into the default content root.
  void installMozc() const;
  // Links the development key store into the system root; with `ensureLearned` it also creates
  // the "learned" key in the test home first.
  void installKeyring(bool ensureLearned) const;

  // Links the recording stand-ins for rpm, pkcon and pkill into the system root; each appends
  // its arguments as a line to ~/.cache/qiro-standins/<name>.log of the test home.
  void installPackageTools() const;
  // What a recording stand-in logged so far ("" before its first call).
  std::string standInLog(const std::string& name) const;

  // Links the real settings tool (/usr/bin/dconf) into the system root; the private bus
  // activates dconf-service, which writes below the test's home.
  void installSettings() const;
  // Runs the real dconf tool in the test world with args; its trimmed standard output. Throws
  // when it fails.
  std::string dconf(const std::vector<std::string>& args) const;
  // Calls a method of the service from another process (the real gdbus program), which no
  // well-known name makes trusted: gdbus's standard output and error together.
  std::string callFromOtherProcess(const std::string& method, const std::vector<std::string>& args = {}) const;

  // Links the voice worker into the system root and installs a model descriptor as the default
  // voice model: the phrase grammar (exact results for synthetic speech) or the general model.
  void installVoice(bool phrases) const;
  // Links the generated key-sound files and the emoji search index into the share directory.
  void installKeySounds() const;
  void installEmojiIndex() const;

  // Starts a PulseAudio daemon of the test's own, links the real pactl, parec and paplay into the
  // system root and points the service's environment at the daemon. An error when PulseAudio
  // cannot start here (tests skip with its text).
  result<std::unique_ptr<pulseServer>> startPulseAudio();

  // Starts the service binary; returns once it owns its bus name (or has exited, when
  // `waitForName` is false the call returns at once).
  std::unique_ptr<serviceProcess> start(bool waitForName = true);

  // Whether some connection owns the name on the private bus.
  bool nameHasOwner(const std::string& name) const;

 private:
  tempDirectory scratch_;
  std::string home_;
  std::string root_;
  std::string runtime_;
  // Started after the directories exist, with the same home, so that services it activates
  // (dconf) use the test's home too.
  std::unique_ptr<privateBus> bus_;
  int starts_ = 0;
};

}  // namespace qiro::testing
