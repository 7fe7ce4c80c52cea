#include "helper/base/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper/base/crypto.h"
#include "helper/base/files.h"

extern char** environ;

// The C library of the device may predate pidfd_open and P_PIDFD; the kernel numbers are the
// same on every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace qiro {

namespace {

constexpr size_t captureChunk = 65536;
constexpr size_t lineChunk = 32768;

// Go's names for the Linux signals (syscall.Signal.String()).
constexpr std::array<const char*, 32> signalNames = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns a set of descriptors until released.
class fdSet {
 public:
  fdSet() = default;
  fdSet(const fdSet&) = delete;
  fdSet& operator=(const fdSet&) = delete;
  ~fdSet() {
    for (int& fd : fds_) closeFd(fd);
  }
  int& operator[](size_t i) { return fds_[i]; }

 private:
  std::array<int, 8> fds_{-1, -1, -1, -1, -1, -1, -1, -1};
};

// Moves fd to a number above 2 so dup2 onto 0/1/2 in the child cannot clobber another source.
result<int> aboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return fail("dup: " + errnoText(err));
  return moved;
}

result<void> makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  auto r = aboveStdio(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return fail(r.error());
  }
  auto w = aboveStdio(fds[1]);
  if (!w) {
    ::close(*r);
    return fail(w.error());
  }
  readEnd = *r;
  writeEnd = *w;
  return {};
}

result<int> openDevNull() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", "/dev/null", errno));
  return aboveStdio(fd);
}

void setNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

result<int> makeEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail("eventfd: " + errnoText(errno));
  return fd;
}

void signalEventFd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

int pollRetry(pollfd* fds, nfds_t n, int timeoutMs) {
  int r;
  do {
    r = ::poll(fds, n, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Set once pidfd_open has failed with ENOSYS (a kernel older than 5.3), or by the test hook.
std::atomic<bool> pidfdUnavailable{false};

// Set by the test hook: descriptors are closed one by one, as on a kernel before 5.9, and every
// child is forked, as with a C library whose posix_spawn cannot close descriptors.
std::atomic<bool> oldSystemForced{false};

// posix_spawn_file_actions_addclosefrom_np came with glibc 2.34; without it posix_spawn cannot
// close the descriptors libraries open without close-on-exec, and children are forked instead.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define QIRO_SPAWN_CLOSES_DESCRIPTORS 1
#endif

// A pidfd for the child, or -1 when the kernel has none (or no descriptor is left): the child
// is then waited for by its pid.
int openPidfd(pid_t pid) {
  if (pidfdUnavailable.load(std::memory_order_relaxed)) return -1;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    if (errno == ENOSYS) pidfdUnavailable.store(true, std::memory_order_relaxed);
    return -1;
  }
  return static_cast<int>(fd);
}

}  // namespace

void useOldSystemForTesting(bool on) {
  pidfdUnavailable.store(on);
  oldSystemForced.store(on);
}

// A started child: its pid and, where the kernel has them, its pidfd. kill() and wait() hold mu
// around the moment of reaping, so a signal is never sent to a pid that has been reaped (and so
// may belong to someone else).
//
// Without a pidfd (kernels before 5.3) every thread that waits for the child waits on its pid
// the same way: waitid(P_PID) without reaping, then the reap under mu. The pid stays ours until
// that reap, so kill() by pid is as safe as through the pidfd.
struct childProcess::handle {
  pid_t pid = -1;
  int pidfd = -1;  // -1: waited for by pid
  std::mutex mu;
  bool reaped = false;
  processStatus status;

  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  handle(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~handle() { closeFd(pidfd); }

  // waitid on the pidfd, or on the pid without one. A 5.3 kernel has pidfd_open but not
  // P_PIDFD (EINVAL): the pid is used then.
  int waitFor(siginfo_t* info, int options) {
    int r;
    do {
      if (pidfd >= 0) {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), info, options);
        if (r == 0 || errno != EINVAL) continue;
      }
      r = ::waitid(P_PID, static_cast<id_t>(pid), info, options);
    } while (r != 0 && errno == EINTR);
    return r;
  }

  // SIGKILL to the process group and the child. Until the child is reaped its pid, which is
  // also the group id, cannot be reused, so kill(-pid) reaches only our group; the leader gets
  // its own signal in case it left the group. Returns whether the child was still running.
  bool kill() {
    std::lock_guard lock(mu);
    if (reaped) return false;
    siginfo_t info{};
    const bool running = waitFor(&info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    ::kill(-pid, SIGKILL);
    if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
    return running;
  }

  bool signal(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return false;
    if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) ::kill(pid, sig);
    return true;
  }

  processStatus wait() {
    {
      std::lock_guard lock(mu);
      if (reaped) return status;
    }
    // Wait without reaping, so the pid stays ours while kill() may run on another thread.
    siginfo_t info{};
    waitFor(&info, WEXITED | WNOWAIT);
    std::lock_guard lock(mu);
    if (reaped) return status;
    info = siginfo_t{};
    const int r = waitFor(&info, WEXITED);
    reaped = true;
    if (r == 0) {
      if (info.si_code == CLD_EXITED) {
        status.exited = true;
        status.exitCode = info.si_status;
      } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        status.signal = info.si_status;
        status.coreDumped = info.si_code == CLD_DUMPED;
      }
    }
    return status;
  }
};

namespace {

// Everything the child of a tied start needs, prepared before the fork: after it the child makes
// only async-signal-safe calls.
struct forkLaunch {
  bool tied;  // processSpec::tiedToProcess
  const char* path;
  char* const* argv;
  char* const* envp;
  int in, out, err;  // -1 keeps ours
  const char* dir;   // nullptr keeps ours
  pid_t parent;
  int report;  // write end of a close-on-exec pipe: the errno of a failed start
};

// Closes every descriptor from 3 on except keep: close_range where the kernel has it (5.9),
// otherwise one by one up to the descriptor limit.
void closeDescriptorsExcept(int keep) {
  const auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (!oldSystemForced.load(std::memory_order_relaxed) && ::syscall(SYS_close_range, first, last, 0) == 0) return;
    rlimit limit{};
    unsigned end = last;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < end) {
      end = static_cast<unsigned>(limit.rlim_cur - 1);
    }
    for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
  };
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

[[noreturn]] void runForkedChild(const forkLaunch& launch) {
  // A tied child is killed by the kernel when the forking thread ends, and that thread lives as
  // long as the process. If the process ended before this call, we already belong to another
  // parent and no signal will come: we go now.
  if (launch.tied && (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != launch.parent)) {
    ::_exit(127);
  }
  int failure = 0;
  // Own process group, default dispositions, and (last) an empty signal mask, as posix_spawn
  // gives the other children.
  if (::setpgid(0, 0) != 0) failure = errno;
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  const int targets[3] = {launch.in, launch.out, launch.err};
  for (int fd = 0; fd < 3 && failure == 0; ++fd) {
    if (targets[fd] >= 0 && ::dup2(targets[fd], fd) < 0) failure = errno;
  }
  if (failure == 0 && launch.dir != nullptr && ::chdir(launch.dir) != 0) failure = errno;
  if (failure == 0) {
    closeDescriptorsExcept(launch.report);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.path, launch.argv, launch.envp);
    failure = errno;
  }
  ssize_t written;
  do {
    written = ::write(launch.report, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// Forks the children that posix_spawn does not start: the tied ones, and all of them where
// posix_spawn cannot close inherited descriptors. The kernel sends a tied child its death signal
// when the thread that forked it ends, not when the process does, and bus calls run on threads
// that come and go: so children are forked here, on one thread that is never joined and ends
// only with the process. It blocks every signal, which its children start with until just
// before exec.
class forkSpawner {
 public:
  // The spawner, started on first use; null when no thread could be started (tried again on
  // the next use). Never destroyed: its thread runs until the process ends.
  static forkSpawner* get() {
    static std::mutex startMu;
    static forkSpawner* instance = nullptr;
    std::lock_guard lock(startMu);
    if (instance == nullptr) {
      auto* made = new forkSpawner();
      try {
        std::thread([made] { made->loop(); }).detach();
        instance = made;
      } catch (const std::system_error&) {
        delete made;
      }
    }
    return instance;
  }

  // Forks on the spawner's thread: the child's pid, or -1 and fork's errno.
  std::pair<pid_t, int> fork(const forkLaunch& launch) {
    request r{&launch};
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    wake_.notify_all();
    wake_.wait(lock, [&r] { return r.done; });
    return {r.pid, r.err};
  }

 private:
  struct request {
    const forkLaunch* launch;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      request* r = queue_.front();
      queue_.pop_front();
      const pid_t pid = ::fork();
      if (pid == 0) runForkedChild(*r->launch);
      r->pid = pid;
      r->err = pid < 0 ? errno : 0;
      r->done = true;
      wake_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<request*> queue_;
};

// Forks and starts command.path with the given descriptors as 0, 1 and 2.
result<pid_t> spawnForked(const processSpec& command, char* const* argv, char* const* envp, int in, int out,
                          int err) {
  forkSpawner* spawner = forkSpawner::get();
  if (spawner == nullptr) return fail(pathError("fork/exec", command.path, EAGAIN));
  int report[2];
  if (auto ok = makePipe(report[0], report[1]); !ok) return fail(ok.error());
  const forkLaunch launch{command.tiedToProcess, command.path.c_str(), argv, envp, in, out, err,
                          command.dir ? command.dir->c_str() : nullptr, ::getpid(), report[1]};
  const auto [pid, forkError] = spawner->fork(launch);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(pathError("fork/exec", command.path, forkError));
  }
  // The pipe closes at exec; before that the child writes why it could not get there.
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(pathError("fork/exec", command.path, failure));
  }
  return pid;
}

// Starts command.path with the given descriptors as 0, 1 and 2 (-1 keeps ours).
result<std::shared_ptr<childProcess::handle>> spawn(const processSpec& command, int in, int out, int err) {
  if (command.dir) {
    struct stat st{};
    if (::stat(command.dir->c_str(), &st) != 0) return fail(pathError("chdir", *command.dir, errno));
  }

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.argv0 ? command.argv0->c_str() : command.path.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    envp.reserve(command.env->size() + 1);
    for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

#ifdef QIRO_SPAWN_CLOSES_DESCRIPTORS
  if (command.tiedToProcess || oldSystemForced.load(std::memory_order_relaxed)) {
#endif
    auto forked = spawnForked(command, argv.data(), command.env ? envp.data() : environ, in, out, err);
    if (!forked) return fail(forked.error());
    return std::make_shared<childProcess::handle>(*forked, openPidfd(*forked));
#ifdef QIRO_SPAWN_CLOSES_DESCRIPTORS
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Own process group (so a kill reaches grandchildren), default dispositions (SIGPIPE is
  // ignored here) and an empty signal mask.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (command.dir) posix_spawn_file_actions_addchdir_np(&actions, command.dir->c_str());
  // Everything we open is close-on-exec; this also covers descriptors of libraries that are not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.path.c_str(), &actions, &attr, argv.data(),
                               command.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(pathError("fork/exec", command.path, rc));

  return std::make_shared<childProcess::handle>(pid, openPidfd(pid));
#endif
}

result<void> checkPath(const processSpec& command) {
  if (command.path.empty() || command.path[0] != '/') {
    return fail("exec: \"" + command.path + "\": not an absolute path");
  }
  return {};
}

}  // namespace

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string signalName(int signal) {
  if (signal > 0 && static_cast<size_t>(signal) < signalNames.size()) return signalNames[signal];
  return "signal " + std::to_string(signal);
}

std::string processStatus::describe() const {
  std::string text;
  if (exited) {
    text = "exit status " + std::to_string(exitCode);
  } else if (signal != 0) {
    text = "signal: " + signalName(signal);
  } else {
    text = "unknown status";
  }
  if (coreDumped) text += " (core dumped)";
  return text;
}

result<void> checkStatus(const processStatus& status) {
  if (status.success()) return {};
  return fail(error(status.describe(), errorKind::exitStatus).withExitCode(status.exited ? status.exitCode : -1));
}

result<void> checkRun(const processResult& run) {
  if (run.contextError) {
    error e = *run.contextError;
    return fail(std::move(e).withExitCode(run.status.exited ? run.status.exitCode : -1));
  }
  return checkStatus(run.status);
}

namespace {

// Appends to a buffer that may hold a secret: when it must grow, the bytes move to a new buffer
// and the old one is wiped before it is freed.
void appendWithoutCopies(std::string& sink, const char* data, size_t size) {
  if (sink.size() + size > sink.capacity()) {
    std::string grown;
    grown.reserve(std::max(sink.capacity() * 2, sink.size() + size));
    grown.append(sink);
    cleanse(sink);
    sink = std::move(grown);
  }
  sink.append(data, size);
}

// Wipes the read buffer of a sensitive run and the runner's own result: on failure the output,
// on success what moving the output into the returned result may have left behind (the bytes of
// a short string live inside the string itself).
struct sensitiveRunGuard {
  bool active;
  char* chunk;
  size_t chunkSize;
  processResult* run;
  ~sensitiveRunGuard() {
    if (!active) return;
    cleanse(chunk, chunkSize);
    cleanse(run->stdoutData);
    cleanse(run->stderrData);
  }
};

}  // namespace

result<processResult> runProcess(const context& ctx, const processSpec& command) {
  if (auto ok = checkPath(command); !ok) return fail(ok.error());
  ignoreSigpipe();
  if (auto e = ctx.err()) return fail(*e);

  // Child ends 0..2, our ends 3..5, /dev/null 6.
  enum { childIn, childOut, childErr, ourIn, ourOut, ourErr, devNull };
  fdSet fds;
  auto nullFd = [&]() -> result<int> {
    if (fds[devNull] < 0) {
      auto fd = openDevNull();
      if (!fd) return fail(fd.error());
      fds[devNull] = *fd;
    }
    return fds[devNull];
  };
  if (!command.input.empty() || command.stdinPipe) {
    if (auto ok = makePipe(fds[childIn], fds[ourIn]); !ok) return fail(ok.error());
  } else {
    auto fd = nullFd();
    if (!fd) return fail(fd.error());
    fds[childIn] = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  }
  const std::array<outputMode, 2> modes = {command.stdoutMode, command.stderrMode};
  for (size_t i = 0; i < 2; ++i) {
    if (modes[i] == outputMode::capture) {
      if (auto ok = makePipe(fds[ourOut + i], fds[childOut + i]); !ok) return fail(ok.error());
    } else if (modes[i] == outputMode::discard) {
      auto fd = nullFd();
      if (!fd) return fail(fd.error());
      fds[childOut + i] = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    } else if (modes[i] == outputMode::toStdout && i == 1 && fds[childOut] >= 0) {
      fds[childErr] = ::fcntl(fds[childOut], F_DUPFD_CLOEXEC, 3);
    }
  }
  if (fds[childIn] < 0 || (modes[0] != outputMode::inherit && fds[childOut] < 0) ||
      (modes[1] != outputMode::inherit && fds[childErr] < 0)) {
    return fail("dup: " + errnoText(errno));
  }

  auto wake = makeEventFd();
  if (!wake) return fail(wake.error());
  fds[7] = *wake;

  auto started = spawn(command, fds[childIn], fds[childOut], fds[childErr]);
  for (size_t i : {childIn, childOut, childErr, devNull}) closeFd(fds[i]);
  if (!started) return fail(started.error());
  auto child = *started;

  // Kills the group when ctx ends; the eventfd wakes the loop below.
  auto killedForContext = std::make_shared<std::atomic<bool>>(false);
  context::registration onEnd = ctx.onDone([child, killedForContext, wakeFd = fds[7]] {
    if (child->kill()) killedForContext->store(true);
    signalEventFd(wakeFd);
  });

  for (size_t i : {ourIn, ourOut, ourErr}) {
    if (fds[i] >= 0) setNonblocking(fds[i]);
  }
  processResult run;
  std::string_view pending = command.input;
  if (pending.empty()) closeFd(fds[ourIn]);
  char chunk[captureChunk];
  sensitiveRunGuard wipe{command.sensitive, chunk, sizeof chunk, &run};
  bool ended = false;
  while (!ended && (fds[ourIn] >= 0 || fds[ourOut] >= 0 || fds[ourErr] >= 0)) {
    std::array<pollfd, 4> p{};
    nfds_t n = 0;
    p[n++] = {fds[7], POLLIN, 0};
    const int order[3] = {ourIn, ourOut, ourErr};
    for (int which : order) {
      if (fds[which] >= 0) p[n++] = {fds[which], static_cast<short>(which == ourIn ? POLLOUT : POLLIN), 0};
    }
    if (pollRetry(p.data(), n, -1) < 0) {
      const int err = errno;
      child->kill();
      child->wait();
      return fail("poll: " + errnoText(err));
    }
    if (p[0].revents != 0) {
      ended = true;
      break;
    }
    for (nfds_t k = 1; k < n; ++k) {
      if (p[k].revents == 0) continue;
      if (p[k].fd == fds[ourIn]) {
        const ssize_t w = ::write(fds[ourIn], pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // EPIPE: the child stopped reading, which Go's Run does not count as a failure.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) closeFd(fds[ourIn]);
      } else {
        const bool isOut = p[k].fd == fds[ourOut];
        std::string& sink = isOut ? run.stdoutData : run.stderrData;
        const ssize_t r = ::read(p[k].fd, chunk, sizeof chunk);
        if (r > 0) {
          if (command.sensitive) {
            appendWithoutCopies(sink, chunk, static_cast<size_t>(r));
          } else {
            sink.append(chunk, static_cast<size_t>(r));
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          closeFd(fds[isOut ? ourOut : ourErr]);
        }
      }
    }
  }
  for (size_t i : {ourIn, ourOut, ourErr}) closeFd(fds[i]);

  run.status = child->wait();
  onEnd.reset();  // waits for a callback still running
  if (killedForContext->load()) run.contextError = ctx.err();
  return run;
}

result<void> startDetached(const processSpec& command) {
  if (auto ok = checkPath(command); !ok) return fail(ok.error());
  auto opened = openDevNull();
  if (!opened) return fail(opened.error());
  const fileDescriptor devNull(*opened);
  const int out = command.stdoutMode == outputMode::inherit ? -1 : devNull.get();
  const int err = command.stderrMode == outputMode::inherit ? -1 : devNull.get();
  auto started = spawn(command, devNull.get(), out, err);
  if (!started) return fail(started.error());
  std::shared_ptr<childProcess::handle> child = std::move(*started);
  try {
    std::thread([child] { child->wait(); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread to reap it the child would stay a zombie: it goes now instead.
    child->kill();
    child->wait();
    return fail(std::string("start a waiter thread: ") + e.what());
  }
  return {};
}

result<std::unique_ptr<childProcess>> childProcess::start(const processSpec& command) {
  if (auto ok = checkPath(command); !ok) return fail(ok.error());
  ignoreSigpipe();
  enum { childIn, ourIn, ourOut, childOut, childErr, wakeFd };
  fdSet fds;
  if (auto ok = makePipe(fds[childIn], fds[ourIn]); !ok) return fail(ok.error());
  if (command.stdoutMode == outputMode::capture) {
    if (auto ok = makePipe(fds[ourOut], fds[childOut]); !ok) return fail(ok.error());
  } else if (command.stdoutMode == outputMode::discard) {
    auto fd = openDevNull();
    if (!fd) return fail(fd.error());
    fds[childOut] = *fd;
  }
  if (command.stderrMode != outputMode::inherit) {
    auto fd = openDevNull();
    if (!fd) return fail(fd.error());
    fds[childErr] = *fd;
  }
  auto wake = makeEventFd();
  if (!wake) return fail(wake.error());
  fds[wakeFd] = *wake;

  auto started = spawn(command, fds[childIn], fds[childOut], fds[childErr]);
  if (!started) return fail(started.error());
  std::unique_ptr<childProcess> child(new childProcess());
  child->handle_ = std::move(*started);
  setNonblocking(fds[ourIn]);
  if (fds[ourOut] >= 0) setNonblocking(fds[ourOut]);
  child->stdin_ = std::exchange(fds[ourIn], -1);
  child->stdout_ = std::exchange(fds[ourOut], -1);
  child->wake_ = std::exchange(fds[wakeFd], -1);
  return child;
}

result<std::unique_ptr<childProcess>> childProcess::startWithOutput(const processSpec& command, int outputFd) {
  if (auto ok = checkPath(command); !ok) return fail(ok.error());
  ignoreSigpipe();
  enum { devNull, output, childErr };
  fdSet fds;
  auto opened = openDevNull();
  if (!opened) return fail(opened.error());
  fds[devNull] = *opened;
  // A copy above 2, so that placing /dev/null on standard input cannot replace it first.
  fds[output] = ::fcntl(outputFd, F_DUPFD_CLOEXEC, 3);
  if (fds[output] < 0) return fail("dup: " + errnoText(errno));
  if (command.stderrMode != outputMode::inherit) fds[childErr] = fds[devNull];
  auto started = spawn(command, fds[devNull], fds[output], fds[childErr]);
  fds[childErr] = -1;
  if (!started) return fail(started.error());
  std::unique_ptr<childProcess> child(new childProcess());
  child->handle_ = std::move(*started);
  return child;
}

childProcess::~childProcess() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(wake_);
  if (handle_) {
    handle_->kill();
    handle_->wait();
  }
}

pid_t childProcess::pid() const { return handle_->pid; }

result<void> childProcess::writeAll(std::string_view data, const context& ctx) {
  if (stdin_ < 0) return fail("write |1: file already closed");
  context::registration onEnd;
  bool registered = false;
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail("write |1: " + errnoText(errno));
    // The pipe is full: wait until the child reads or the context ends.
    if (auto e = ctx.err()) return fail(*e);
    if (!registered) {
      registered = true;
      onEnd = ctx.onDone([fd = wake_] { signalEventFd(fd); });
      continue;  // the context may have ended meanwhile
    }
    pollfd p[2] = {{stdin_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (pollRetry(p, 2, -1) < 0) return fail("poll: " + errnoText(errno));
    if (p[1].revents != 0) drainEventFd(wake_);
  }
  return {};
}

result<std::string> childProcess::readLine(const context& ctx, size_t maxLength) {
  size_t scanFrom = start_;
  context::registration onEnd;
  bool registered = false;
  bool drainedAfterEnd = false;
  for (;;) {
    if (const size_t nl = buffer_.find('\n', scanFrom); nl != std::string::npos) {
      size_t end = nl;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = nl + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      } else if (start_ >= lineChunk && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      return line;
    }
    scanFrom = buffer_.size();
    if (buffer_.size() - start_ > maxLength) return fail("line too long");
    if (eof_ || stdout_ < 0) return fail("EOF");
    if (auto e = ctx.err()) {
      // What the child wrote before the end is taken once without waiting: a reply that came
      // while the caller was busy elsewhere is not late because it was read late.
      if (drainedAfterEnd) return fail(*e);
      drainedAfterEnd = true;
      while (buffer_.size() - start_ <= maxLength) {
        auto more = readChunk();
        if (!more) return fail(more.error());
        if (!*more) break;
      }
      continue;
    }
    if (!registered) {
      registered = true;
      onEnd = ctx.onDone([fd = wake_] { signalEventFd(fd); });
      continue;  // the context may have ended meanwhile
    }
    pollfd p[2] = {{stdout_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (pollRetry(p, 2, -1) < 0) return fail("poll: " + errnoText(errno));
    if (p[1].revents != 0) drainEventFd(wake_);
    if (p[0].revents == 0) continue;
    if (auto read = readChunk(); !read) return fail(read.error());
  }
}

result<bool> childProcess::readChunk() {
  char chunk[lineChunk];
  for (;;) {
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EAGAIN) return false;
    if (errno != EINTR) return fail("read |0: " + errnoText(errno));
  }
}

void childProcess::closeStdin() { closeFd(stdin_); }

void childProcess::kill() { handle_->kill(); }

bool childProcess::signal(int sig) { return handle_->signal(sig); }

processStatus childProcess::wait() { return handle_->wait(); }

}  // namespace qiro
