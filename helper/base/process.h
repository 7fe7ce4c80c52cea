#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace qiro {

// Ignores SIGPIPE for the whole process, so that writing to a pipe whose reader has gone gives
// EPIPE instead of killing us. The program calls it at start; the runner calls it too. Children
// get the default disposition back.
void ignoreSigpipe();

// Children are watched through a pidfd (pidfd_open, Linux 5.3) where the kernel has them and by
// their pid otherwise; the first ENOSYS switches the process to pids for good. They start with
// only descriptors 0, 1 and 2 open: posix_spawn closes the others where the C library can
// (glibc 2.34), otherwise children are forked and close them with close_range (Linux 5.9) or one
// by one. Every behaviour (deadlines, kills of the process group, exit descriptions, the
// descriptors a child starts with) is the same either way. Tests call this to force the older
// paths for the children started afterwards, as on a 4.x kernel with glibc 2.30: pids, forks
// and descriptors closed one by one.
void useOldSystemForTesting(bool on);

// Where a child's output goes.
enum class outputMode {
  capture,  // a pipe read by the runner
  discard,  // /dev/null
  inherit,  // our own descriptor
  // Standard error only, with runProcess: the same pipe or file as standard output, so both
  // land in stdoutData in the order the child wrote them (Go's CombinedOutput).
  toStdout,
};

// How to start a program. There is no shell and no PATH search: path must be absolute.
struct processSpec {
  std::string path = {};
  std::vector<std::string> args = {};                // the arguments after argv[0]
  std::optional<std::string> argv0 = {};             // argv[0]; the path when unset
  std::optional<std::vector<std::string>> env = {};  // "NAME=value" entries; ours when unset
  std::optional<std::string> dir = {};               // working directory; ours when unset

  // runProcess: written to the child's standard input, which is then closed. When empty (and
  // stdinPipe is false) standard input is /dev/null.
  std::string input = {};
  bool stdinPipe = false;
  // runProcess: input or output may hold a secret. The runner's read buffer is wiped, and the
  // captured output grows by copying into a larger buffer and wiping the old one, so no freed
  // copy of it is left behind. The caller still wipes input and the returned output.
  bool sensitive = false;
  outputMode stdoutMode = outputMode::capture;
  outputMode stderrMode = outputMode::capture;  // childProcess: inherit, else discarded
  // The child must not outlive us: the kernel sends it SIGKILL when this process ends, however
  // it ends (PR_SET_PDEATHSIG), and a child whose parent has already gone exits at once. The
  // kernel ties that signal to the thread that starts the child, so such children are started
  // from one thread that lives as long as the process, never from a short-lived one.
  bool tiedToProcess = false;
};

// How a child ended.
struct processStatus {
  bool exited = false;   // ended through exit(); exitCode is valid
  int exitCode = -1;     // -1 when killed by a signal
  int signal = 0;        // the terminating signal, 0 when exited
  bool coreDumped = false;

  bool success() const { return exited && exitCode == 0; }
  // Go's ProcessState text: "exit status 1", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string describe() const;
};

// Go's name of a signal: "killed", "terminated", "interrupt", or "signal N" for unnamed ones.
std::string signalName(int signal);

struct processResult {
  std::string stdoutData;
  std::string stderrData;
  processStatus status;
  // Set when the context ended while the child still ran, so the runner killed it; the status
  // then usually says "signal: killed".
  std::optional<error> contextError;

  std::string describe() const { return status.describe(); }
};

// Runs a program to completion: feeds command.input, reads standard output and error concurrently
// (no deadlock however much either side writes), and waits for it. When ctx ends first the whole
// process group of the child is killed with SIGKILL (grandchildren holding the pipes included),
// reading stops, and the result has contextError set.
//
// Errors are only for failing to run at all: a relative path, a context already done (its
// error), or a failed start ("fork/exec /no/such: no such file or directory"). A program that
// fails is a successful run: see checkRun.
result<processResult> runProcess(const context& ctx, const processSpec& command);

// Go's ExitError for a status: ok on success, otherwise the describe() text with kind exitStatus
// and the exit code (-1 for a signal).
result<void> checkStatus(const processStatus& status);

// The cmd.Run() outcome of a finished run. When the context ended the run, the error is the
// context's ("context deadline exceeded" or "context canceled", with their kinds) and carries
// the exit code; status.describe() still gives the process text ("signal: killed") for callers
// that need Go's literal ExitError text. Otherwise it is checkStatus(status).
result<void> checkRun(const processResult& run);

// Starts a program that runs on its own and returns as soon as it runs: standard input is
// /dev/null, standard output and error are ours when their mode is inherit and /dev/null
// otherwise. A failed start is reported here ("fork/exec PATH: no such file or directory").
// A detached thread, owning only the child's handle, waits for the child and reaps it; nothing
// else waits for it or kills it, so it may outlive the caller and the service.
result<void> startDetached(const processSpec& command);

// A long-lived child speaking a line protocol on its standard input and output.
//
// writeAll, readLine and closeStdin belong to one user at a time. kill(), wait() and pid() may be
// called from any thread, so an exit watcher can wait while another thread kills.
class childProcess {
 public:
  // Starts command.path with a pipe on standard input. Standard output is a pipe read by
  // readLine when command.stdoutMode is capture (the default), /dev/null for discard (readLine
  // then gives "EOF") and ours for inherit. Standard error is ours when command.stderrMode is
  // inherit and /dev/null otherwise; command.input is not used.
  static result<std::unique_ptr<childProcess>> start(const processSpec& command);
  // Starts command.path writing its standard output to outputFd, a descriptor of ours that stays
  // open and ours (a file the child records into). Standard input is /dev/null; standard error
  // is ours when command.stderrMode is inherit and /dev/null otherwise. There are no pipes to
  // the child: writeAll fails and readLine gives "EOF".
  static result<std::unique_ptr<childProcess>> startWithOutput(const processSpec& command, int outputFd);

  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~childProcess();

  pid_t pid() const;

  // Writes all of data; a child that no longer reads gives "write |1: broken pipe". When ctx
  // ends while the pipe is full, its error (part of data may have been written).
  result<void> writeAll(std::string_view data, const context& ctx = context::background());
  // The next line without its "\n" (and a "\r" before it). "EOF" when the output ends, even in
  // the middle of a line; the context's error when ctx ends first (the child is left running),
  // after one last look at what is already in the pipe; "line too long" once more than maxLength
  // bytes arrived without a line end.
  result<std::string> readLine(const context& ctx, size_t maxLength = SIZE_MAX);
  void closeStdin();

  // SIGKILL to the child's process group (and the child itself) while it has not been reaped.
  void kill();
  // Sends sig to the child alone (not its group) while it has not been reaped; false when it has
  // been reaped already.
  bool signal(int sig);
  // Blocks until the child ends and reaps it; later calls return the same status.
  processStatus wait();

  struct handle;

 private:
  childProcess() = default;
  // Appends one read of the output pipe without waiting: true when bytes came, false when none
  // are there now or the output ended (eof_ set).
  result<bool> readChunk();

  std::shared_ptr<handle> handle_;
  int stdin_ = -1;
  int stdout_ = -1;
  int wake_ = -1;  // eventfd signalled when the context of readLine or writeAll ends
  std::string buffer_;
  size_t start_ = 0;  // first unread byte in buffer_
  bool eof_ = false;
};

}  // namespace qiro
