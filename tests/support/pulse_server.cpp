/*
 * Runs a PulseAudio daemon from a generated script and talks to it through pactl. start() writes
 * the configuration, spawns the daemon and polls until a client gets an answer, so a returned
 * server is ready for use. The client environment is stored before the first poll because pactl()
 * is built from it. A pid_ of zero or below tells the destructor that there is no child to stop;
 * when the wait times out, the destructor stops the daemon that is still running.
 */
#include "tests/support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/files.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/tied_child.h"

namespace qiro::testing {

namespace {

constexpr const char* pulseAudioPath = "/usr/bin/pulseaudio";

}  // namespace

result<std::unique_ptr<pulseServer>> pulseServer::start(const std::string& directory) {
  if (::access(pulseAudioPath, X_OK) != 0) return fail("pulseaudio is not installed");
  std::unique_ptr<pulseServer> server(new pulseServer());
  server->directory_ = directory;
  server->fifo_ = directory + "/source.fifo";
  const std::string socket = directory + "/native";
  const std::string runtime = directory + "/runtime";
  const std::string config = directory + "/daemon.pa";
  const std::string clientConfig = directory + "/client.conf";
  const std::string log = directory + "/daemon.log";
  if (auto made = makeDirectories(runtime, 0700); !made) return fail(made.error());
  // The script runs from top to bottom, so the sink and the source exist before the last two lines
  // make them the defaults.
  writeTextFile(config,
                "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n"
                "load-module module-null-sink sink_name=" + std::string(sinkName) + "\n"
                "load-module module-pipe-source source_name=" + std::string(sourceName) + " file=" + server->fifo_ +
                    " format=s16le rate=16000 channels=1\n"
                "set-default-sink " + std::string(sinkName) + "\n"
                "set-default-source " + std::string(sourceName) + "\n");
  writeTextFile(clientConfig, "autospawn = no\n");
  server->environment_ = {{"PULSE_SERVER", "unix:" + socket}, {"PULSE_CLIENTCONFIG", clientConfig}};

  std::vector<std::string> env = {"HOME=" + directory, "XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime,
                                  "PULSE_STATE_PATH=" + directory + "/state", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<std::string> args =
      tiedToTestProgram({pulseAudioPath, "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--disallow-exit", "--log-target=stderr"});
  std::vector<char*> argv = argvOf(args), envp;
  // envp points into the strings of env, which must stay alive and unchanged until the spawn; the
  // null entry ends the list.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that the stop reaches nothing of the test.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means that the child's own pid becomes its group id, which lets the destructor signal
  // the group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawn(&server->pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno, and pid_ has no defined value
  // after a failure.
  if (rc != 0) {
    server->pid_ = -1;
    return fail(std::string("could not start pulseaudio: ") + errnoText(rc));
  }
  // Ready once a client gets an answer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Reaping here gives up the pid, so pid_ is cleared before the destructor could signal a
    // process that reuses it.
    if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      server->pid_ = -1;
      auto said = readFile(log);
      return fail("pulseaudio exited at start: " + (said ? *said : std::string()));
    }
    // The socket test spares a pactl run while nothing listens. One pactl run may take up to 10
    // seconds, so the 15-second limit can be passed by about that much.
    if (fileExists(socket) && server->pactl({"info"})) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto said = readFile(log);
  return fail("pulseaudio did not answer in time: " + (said ? *said : std::string()));
}

result<std::string> pulseServer::pactl(const std::vector<std::string>& args) const {
  processSpec command{.path = "/usr/bin/pactl", .args = args};
  command.env.emplace();
  for (const auto& [name, value] : environment_) command.env->push_back(name + "=" + value);
  command.env->push_back("HOME=" + directory_);
  command.env->push_back("XDG_RUNTIME_DIR=" + directory_ + "/runtime");
  command.stderrMode = outputMode::discard;
  auto run = runProcess(context::background().withTimeout(std::chrono::seconds(10)), command);
  if (!run) return fail(run.error());
  if (auto ok = checkRun(*run); !ok) return fail(ok.error());
  return run->stdoutData;
}

pulseServer::~pulseServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the daemon still runs. After 5 seconds the whole group is killed, and
  // the blocking wait collects the child.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qiro::testing
