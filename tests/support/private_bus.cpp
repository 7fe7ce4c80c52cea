/*
 * Starts a dbus-daemon of its own in a temporary directory and learns its address through a pipe.
 * The throwing constructor and start() both go through launch(), which records the directory, the
 * process id and the address as each is obtained. stop() undoes whichever of the first two exist,
 * so it serves a half-finished launch as well as a running bus.
 */
#include "tests/support/private_bus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tied_child.h"

extern char** environ;

namespace qiro::testing {

namespace {

constexpr const char* daemonPath = "/usr/bin/dbus-daemon";
constexpr int addressDescriptor = 3;
constexpr int startTimeoutMs = 10000;

std::string systemError(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// Reads one line from `fd`, waiting at most `timeoutMs` in total.
result<std::string> readLine(int fd, int timeoutMs) {
  std::string line;
  char buffer[256];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("dbus-daemon did not print its address in time");
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is end of file: every write end of the pipe is closed.
    if (n <= 0) return fail("dbus-daemon exited before printing its address");
    // The address may arrive in pieces, so they are gathered until a newline shows up; anything
    // after it is dropped.
    line.append(buffer, static_cast<size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

}  // namespace

privateBus::privateBus(const std::vector<std::string>& environment) {
  if (auto started = launch(environment); !started) {
    // The destructor does not run when this constructor throws, so a partial launch is cleaned up
    // here.
    stop();
    throw std::runtime_error("private bus: " + started.error().message());
  }
}

result<std::unique_ptr<privateBus>> privateBus::start(const std::vector<std::string>& environment) {
  std::unique_ptr<privateBus> bus(new privateBus(unstarted{}));
  // On failure the unique_ptr destroys the object, and its destructor calls stop().
  if (auto started = bus->launch(environment); !started) return fail(started.error());
  return bus;
}

result<void> privateBus::launch(const std::vector<std::string>& environment) {
  privateBus* bus = this;
  std::string pattern = (std::filesystem::temp_directory_path() / "qiro-bus-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) return fail(systemError("create bus directory", errno));
  bus->directory_ = pattern;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  // Above the standard descriptors so that dup2 onto 3 always clears close-on-exec.
  int writeEnd = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
  close(pipeFds[1]);
  if (writeEnd < 0) {
    close(pipeFds[0]);
    return fail(systemError("dup", errno));
  }

  std::string printAddress = "--print-address=" + std::to_string(addressDescriptor);
  std::string listen = "--address=unix:dir=" + bus->directory_;
  std::vector<std::string> command =
      tiedToTestProgram({daemonPath, "--session", "--nofork", "--nosyslog", printAddress, listen});
  std::vector<char*> argv = argvOf(command);
  std::vector<std::string> envCopy = environment;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, addressDescriptor);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals survive exec. Without this reset, a daemon started from a program
  // that blocks or ignores SIGTERM could outlast the one sent by stop(), whose waitpid would then
  // hang.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // An empty list means the caller's own environment is inherited, not that the daemon gets none.
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                       environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held this copy, an early exit of the daemon would not show as end of file,
  // and readLine would wait for its timeout.
  close(writeEnd);
  if (rc != 0) {
    close(pipeFds[0]);
    return fail(systemError("start dbus-daemon", rc));
  }
  // Stored before the address is read, so that stop() can end the daemon if that read fails.
  bus->pid_ = pid;

  auto line = readLine(pipeFds[0], startTimeoutMs);
  close(pipeFds[0]);
  if (!line) return fail(line.error());
  if (line->empty()) return fail("dbus-daemon printed an empty address");
  bus->address_ = *line;
  return {};
}

void privateBus::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing the id, like the directory below, makes a second call do nothing.
    pid_ = -1;
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }
}

privateBus::~privateBus() { stop(); }

}  // namespace qiro::testing
