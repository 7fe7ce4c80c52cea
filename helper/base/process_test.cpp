#include "helper/base/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace qiro {
namespace {

using namespace std::chrono_literals;

// Every test runs twice: on this machine's kernel and C library, and on the paths a 4.x kernel
// with glibc 2.30 gets (children waited for by pid, forked, descriptors closed one by one).
class pidfdModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { useOldSystemForTesting(GetParam()); }
  void TearDown() override { useOldSystemForTesting(false); }
};

std::string modeName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "oldSystem" : "current"; }

class Process : public pidfdModes {};
class ChildProcess : public pidfdModes {};

INSTANTIATE_TEST_SUITE_P(Modes, Process, ::testing::Bool(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, ChildProcess, ::testing::Bool(), modeName);

// How many of our descriptors are pidfds.
int openPidfds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may close between the listing and this look; read_symlink then sets ec and
    // returns an empty path, which does not match. The iterator's own descriptor links to a
    // directory and is not counted either.
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[pidfd]") ++count;
  }
  return count;
}

// The script travels as one argument, so quotes and $ are interpreted by sh alone. Inside it $$ is
// the pid of the started child itself, which is how the scripts signal themselves.
processSpec shell(std::string script) { return {.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

processResult run(const processSpec& command, const context& ctx = context::background()) {
  auto r = runProcess(ctx, command);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The message is
  // evaluated only on failure, so error() is not called on a result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? std::move(*r) : processResult{};
}

// Whether pid is gone or a zombie, waiting a little for the kernel to finish a kill.
bool processEnded(pid_t pid) {
  // At most 200 looks 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (!stat || text.empty()) return true;
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the reliable anchor. The state letter is two characters on: in "1234 (sleep) Z 1" the ")"
    // is at 11 and the "Z" at 13.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_P(Process, StatusTextsAndErrors) {
  const struct {
    processSpec command;
    std::string text;
    int exitCode;
  } cases[] = {
      {{.path = "/bin/true"}, "exit status 0", 0},
      {{.path = "/bin/false"}, "exit status 1", 1},
      {shell("exit 3"), "exit status 3", 3},
      {shell("kill -TERM $$"), "signal: terminated", -1},
      {shell("kill -INT $$"), "signal: interrupt", -1},
      {shell("kill -KILL $$"), "signal: killed", -1},
      {shell("kill -SEGV $$"), "signal: segmentation fault", -1},
      {shell("kill -USR1 $$"), "signal: user defined signal 1", -1},
  };
  for (const auto& c : cases) {
    // Exiting with 3 or dying from a signal still counts as a successful run here; checkRun is
    // what turns the status into an error.
    const processResult r = run(c.command);
    EXPECT_EQ(r.describe(), c.text);
    auto outcome = checkRun(r);
    if (c.exitCode == 0) {
      EXPECT_TRUE(outcome.has_value());
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.text;
      EXPECT_EQ(outcome.error().message(), c.text);
      EXPECT_TRUE(outcome.error().is(errorKind::exitStatus));
      EXPECT_EQ(outcome.error().exitCode(), c.exitCode);
    }
  }

  // Built by hand, since whether a real abort dumps core depends on the limits of the machine.
  processStatus dumped{.signal = SIGABRT, .coreDumped = true};
  EXPECT_EQ(dumped.describe(), "signal: aborted (core dumped)");
  EXPECT_EQ(processStatus{.signal = 34}.describe(), "signal: signal 34");
  EXPECT_EQ(signalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(signalName(SIGALRM), "alarm clock");
  EXPECT_EQ(signalName(SIGHUP), "hangup");
}

// What every child starts with, however it is started (as(command) says how): default signal
// dispositions and an empty mask, only descriptors 0, 1 and 2, and a process group of its own.
void expectStandardStart(const std::function<processSpec(processSpec)>& as) {
  // We ignore SIGPIPE and block SIGTERM here; the child must not inherit either.
  ignoreSigpipe();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  const processResult pipeSignal = run(as(shell("kill -PIPE $$; exit 7")));
  const processResult termSignal = run(as(shell("kill -TERM $$; exit 7")));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(pipeSignal.describe(), "signal: broken pipe");
  EXPECT_EQ(termSignal.describe(), "signal: terminated");

  // A descriptor opened without close-on-exec stays here.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const int high = dup2(leaky, 57);
  ASSERT_EQ(high, 57);
  const processResult fds = run(as(shell("ls /proc/$$/fd")));
  close(leaky);
  close(high);
  EXPECT_EQ(fds.stdoutData, "0\n1\n2\n");

  // Its own process group.
  const processResult group = run(as(shell("echo $$; ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat")));
  const size_t nl = group.stdoutData.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(std::stoi(group.stdoutData.substr(0, nl)), std::stoi(group.stdoutData.substr(nl + 1)));
}

TEST_P(Process, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  expectStandardStart([](processSpec command) { return command; });
}

processSpec tied(processSpec command) {
  command.tiedToProcess = true;
  return command;
}

// The parent-death signal a program started this way runs with, as setpriv reports it.
std::string deathSignal(processSpec command) {
  command.path = "/usr/bin/setpriv";
  command.args = {"--dump"};
  const processResult r = run(command);
  const size_t at = r.stdoutData.find("Parent death signal: ");
  return at == std::string::npos ? "?" : r.stdoutData.substr(at, r.stdoutData.find('\n', at) - at);
}

TEST_P(Process, TiedChildrenDieWithUsAndOtherwiseStartLikeTheRest) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv to read the death signal";
  EXPECT_EQ(deathSignal(tied({})), "Parent death signal: KILL");
  EXPECT_EQ(deathSignal({}), "Parent death signal: [none]");

  ASSERT_NO_FATAL_FAILURE(expectStandardStart(tied));

  processSpec options = tied(shell("echo \"$0:$A:$HOME:$(pwd)\"; cat"));
  options.argv0 = "custom";
  options.env = std::vector<std::string>{"A=1"};
  options.dir = "/usr";
  options.input = "in\n";
  EXPECT_EQ(run(options).stdoutData, "custom:1::/usr\nin\n");

  for (const auto& [command, message] : std::vector<std::pair<processSpec, std::string>>{
           {{.path = "/no/such"}, "fork/exec /no/such: no such file or directory"},
           {{.path = "/etc/passwd"}, "fork/exec /etc/passwd: permission denied"},
       }) {
    auto r = runProcess(context::background(), tied(command));
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST_P(Process, LargeDataBothWaysWithoutDeadlock) {
  std::string input;
  input.reserve(1 << 20);
  // Numbered lines make a lost, repeated or swapped block visible, which a run of one character
  // would hide. The loop stops at the first length of 1 MiB or more.
  for (int i = 0; input.size() < (1 << 20); ++i) input += std::to_string(i) + "\n";
  // A sensitive run grows its buffers its own way; the bytes must come out the same.
  for (const bool sensitive : {false, true}) {
    // tee copies its input to both outputs, so three pipes are busy at once. A runner that wrote
    // all the input before reading would block as soon as the output pipes filled up.
    processSpec command = shell("tee /dev/stderr");
    command.input = input;
    command.sensitive = sensitive;
    const processResult r = run(command);
    EXPECT_EQ(r.describe(), "exit status 0") << sensitive;
    EXPECT_EQ(r.stdoutData.size(), input.size()) << sensitive;
    // Compared with == inside EXPECT_TRUE so that a failure does not print a megabyte of text.
    EXPECT_TRUE(r.stdoutData == input) << sensitive;
    EXPECT_TRUE(r.stderrData == input) << sensitive;
  }

  // A child that stops reading early is not a failure of the run.
  processSpec early = shell("head -c 10");
  // head leaves after ten bytes, so the rest of the input meets a broken pipe. The run must
  // swallow that and report the child's own status, 0.
  early.input = input;
  const processResult partial = run(early);
  EXPECT_EQ(partial.stdoutData, input.substr(0, 10));
  EXPECT_TRUE(checkRun(partial).has_value());
}

TEST_P(Process, CommandOptions) {
  // No input: standard input is /dev/null.
  EXPECT_EQ(run(shell("readlink /proc/self/fd/0")).stdoutData, "/dev/null\n");
  processSpec piped = shell("readlink /proc/self/fd/0 | cut -c1-5; cat");
  // With no input the runner still has to close its end of the pipe, or cat would wait for ever.
  // cut keeps "pipe:" and drops the inode number, which differs from run to run.
  piped.stdinPipe = true;
  EXPECT_EQ(run(piped).stdoutData, "pipe:\n");

  processSpec discard = shell("echo out; echo err >&2");
  discard.stdoutMode = outputMode::discard;
  const processResult d = run(discard);
  EXPECT_EQ(d.stdoutData, "");
  EXPECT_EQ(d.stderrData, "err\n");

  // Standard error joined to standard output keeps the order of writing.
  processSpec combined = shell("echo one; echo two >&2; echo three");
  combined.stderrMode = outputMode::toStdout;
  const processResult c = run(combined);
  EXPECT_EQ(c.stdoutData, "one\ntwo\nthree\n");
  EXPECT_EQ(c.stderrData, "");

  processSpec env = shell("echo \"$A:$HOME\"");
  // The list replaces our environment and does not add to it, so HOME expands to nothing and the
  // output is "1:".
  env.env = std::vector<std::string>{"A=1"};
  EXPECT_EQ(run(env).stdoutData, "1:\n");

  // With -c and no further arguments, sh reports its argv[0] as $0, which makes the override
  // visible.
  processSpec named{.path = "/bin/sh", .args = {"-c", "echo $0"}, .argv0 = "custom"};
  EXPECT_EQ(run(named).stdoutData, "custom\n");

  processSpec dir{.path = "/bin/pwd", .dir = "/usr"};
  EXPECT_EQ(run(dir).stdoutData, "/usr\n");
}

TEST_P(Process, StartFailures) {
  // A relative path is refused with the "exec:" prefix, a program that cannot be executed with
  // "fork/exec", and a bad working directory with "chdir" even though /bin/true itself is fine.
  // Both ways of starting must give the same text.
  const struct {
    processSpec command;
    std::string message;
  } cases[] = {
      {{.path = "sleep"}, "exec: \"sleep\": not an absolute path"},
      {{.path = "./bin/true"}, "exec: \"./bin/true\": not an absolute path"},
      {{.path = "/no/such"}, "fork/exec /no/such: no such file or directory"},
      {{.path = "/etc/passwd"}, "fork/exec /etc/passwd: permission denied"},
      {{.path = "/bin/true", .dir = "/no/such/dir"}, "chdir /no/such/dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(context::background(), c.command);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    auto child = childProcess::start(c.command);
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(child.error().message(), c.message);
  }
  EXPECT_TRUE(runProcess(context::background(), {.path = "/no/such"}).error().is(errorKind::notExist));

  // A context that already ended starts nothing.
  const context ended = context::background().withCancel();
  ended.cancel();
  auto r = runProcess(ended, shell("echo ran"));
  // A context that is done beforehand makes runProcess itself fail; one that ends during the run
  // gives a result with contextError set instead.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_P(Process, DeadlineKillsTheWholeGroup) {
  // The grandchild keeps the output pipe open: only killing the group ends it.
  const auto before = std::chrono::steady_clock::now();
  const processResult r = run(shell("sleep 30 & echo $!; sleep 30"), context::background().withTimeout(300ms));
  // The bound lies between the 300 ms deadline and the 30 s sleeps: waiting for the grandchild to
  // close the pipe would take about 30 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_EQ(r.describe(), "signal: killed");
  ASSERT_TRUE(r.contextError.has_value());
  EXPECT_TRUE(r.contextError->is(errorKind::deadlineExceeded));
  auto outcome = checkRun(r);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "context deadline exceeded");
  EXPECT_TRUE(outcome.error().is(errorKind::deadlineExceeded));

  ASSERT_FALSE(r.stdoutData.empty());
  // The pid was printed before the kill, so this also shows that output read up to the deadline is
  // kept. stoi stops at the newline.
  const pid_t grandchild = std::stoi(r.stdoutData);
  // The grandchild is not our child and cannot be waited for, hence the polling of /proc.
  EXPECT_TRUE(processEnded(grandchild)) << grandchild;
}

TEST_P(Process, CancellationKills) {
  const context ctx = context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const processResult r = run({.path = "/bin/sleep", .args = {"30"}}, ctx);
  canceller.join();
  EXPECT_EQ(r.describe(), "signal: killed");
  EXPECT_EQ(checkRun(r).error().message(), "context canceled");
  EXPECT_TRUE(checkRun(r).error().is(errorKind::cancelled));

  // A run that ends before its deadline has no context error.
  const processResult quick = run({.path = "/bin/true"}, context::background().withTimeout(1h));
  EXPECT_FALSE(quick.contextError.has_value());
  EXPECT_TRUE(checkRun(quick).has_value());
}

TEST_P(ChildProcess, ReadsLines) {
  // The doubled backslashes leave the escapes for printf and tr to interpret. The output is two
  // ordinary lines, one with an extra "\r", an empty one, a line of 100000 "x" and an unfinished
  // "tail".
  auto child = childProcess::start(shell(
      "printf 'a\\nb\\r\\nc\\r\\r\\n\\n'; head -c 100000 /dev/zero | tr '\\0' x; echo; printf tail"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto ctx = context::background();
  EXPECT_EQ((*child)->readLine(ctx).value(), "a");
  EXPECT_EQ((*child)->readLine(ctx).value(), "b");
  // Just one "\r" is removed before the "\n", so "c\r\r\n" keeps the other.
  EXPECT_EQ((*child)->readLine(ctx).value(), "c\r");
  // An empty line is a value, distinct from the "EOF" error.
  EXPECT_EQ((*child)->readLine(ctx).value(), "");
  // Longer than a default Linux pipe of 64 KiB, so the line has to be put together from several
  // reads.
  EXPECT_EQ((*child)->readLine(ctx).value(), std::string(100000, 'x'));
  auto end = (*child)->readLine(ctx);  // "tail" has no newline
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_EQ((*child)->readLine(ctx).error().message(), "EOF");
  EXPECT_EQ((*child)->wait().describe(), "exit status 0");
}

TEST_P(ChildProcess, TiedChildOutlivesTheThreadThatStartedIt) {
  // The kernel ties the death signal to the starting thread: bus calls start children from
  // threads that end long before the child should.
  std::unique_ptr<childProcess> child;
  std::thread([&child] {
    auto started = childProcess::start(tied({.path = "/bin/cat"}));
    if (started) child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->writeAll("still here\n"));
  EXPECT_EQ(child->readLine(context::background().withTimeout(20s)).value_or("?"), "still here");
}

TEST_P(ChildProcess, DiscardedOutputNeverFillsAPipe) {
  // Far more than a pipe holds: with nobody reading, a piped child would block for ever.
  processSpec command = shell("head -c 1000000 /dev/zero; echo done");
  command.stdoutMode = outputMode::discard;
  auto child = childProcess::start(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // This "EOF" comes from having no pipe to read and says nothing about whether the child has
  // ended; the wait below shows that.
  EXPECT_EQ((*child)->readLine(context::background()).error().message(), "EOF");
  EXPECT_EQ((*child)->wait().describe(), "exit status 0");
}

TEST_P(ChildProcess, ConversationAndContext) {
  auto started = childProcess::start({.path = "/bin/cat", .stderrMode = outputMode::discard});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  childProcess& cat = **started;
  const auto bg = context::background();
  // One whole line and the start of another. "wor" has to survive the two failed reads below, so
  // that "ld\n" later completes it to "world".
  ASSERT_TRUE(cat.writeAll("hello\nwor").has_value());
  EXPECT_EQ(cat.readLine(bg).value(), "hello");

  // Nothing to read: the deadline ends the wait and the child stays usable.
  auto timedOut = cat.readLine(bg.withTimeout(50ms));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().is(errorKind::deadlineExceeded));
  const context ctx = bg.withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_EQ(cat.readLine(ctx).error().message(), "context canceled");
  canceller.join();

  ASSERT_TRUE(cat.writeAll("ld\n").has_value());
  EXPECT_EQ(cat.readLine(bg).value(), "world");

  // A line that came before the deadline is read even when the reader looks only after it.
  const context ended = bg.withTimeout(1ms);
  ASSERT_TRUE(cat.writeAll("early\n").has_value());
  std::this_thread::sleep_for(200ms);
  // Makes sure the deadline has really passed, otherwise the next read would prove nothing.
  ASSERT_TRUE(ended.err().has_value());
  // The last look at the pipe finds the line although the context is over; the second read finds
  // nothing and reports the deadline.
  EXPECT_EQ(cat.readLine(ended).value(), "early");
  EXPECT_TRUE(cat.readLine(ended).error().is(errorKind::deadlineExceeded));
  cat.closeStdin();
  // The descriptor is already closed on our side, so the text differs from the broken pipe of a
  // child that has gone.
  EXPECT_EQ(cat.writeAll("x").error().message(), "write |1: file already closed");
  // Closing its input is what makes cat finish and close its output; without it this read and the
  // wait would block.
  EXPECT_EQ(cat.readLine(bg).error().message(), "EOF");
  EXPECT_EQ(cat.wait().describe(), "exit status 0");
  // The kernel hands out an exit status once, so the second call has to answer from the stored
  // one.
  EXPECT_EQ(cat.wait().describe(), "exit status 0");
}

TEST_P(ChildProcess, WritingToAnExitedChildGivesEpipe) {
  auto child = childProcess::start({.path = "/bin/true"});
  ASSERT_TRUE(child.has_value());
  // Waiting first guarantees that the reading end is gone before the write, so the outcome does
  // not depend on timing.
  EXPECT_EQ((*child)->wait().describe(), "exit status 0");
  auto w = (*child)->writeAll(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "write |1: broken pipe");
}

TEST_P(ChildProcess, WriteToAChildThatDoesNotReadEndsWithTheContext) {
  auto child = childProcess::start({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // More than a pipe holds, so the write waits for a reader that never comes.
  auto timedOut = (*child)->writeAll(std::string(1 << 20, 'x'), context::background().withTimeout(100ms));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().is(errorKind::deadlineExceeded));

  // A kill from another thread ends a waiting write with a broken pipe.
  std::thread killer([&] {
    // Gives the main thread time to block in the write first. The pipe is still full from the
    // timed-out attempt, and this write has no deadline, so the kill is what ends it.
    std::this_thread::sleep_for(50ms);
    (*child)->kill();
  });
  auto killed = (*child)->writeAll(std::string(1 << 20, 'x'));
  killer.join();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "write |1: broken pipe");
}

TEST_P(ChildProcess, KillFromAnotherThreadWhileWaiting) {
  auto child = childProcess::start(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  // Reading the pid first ensures that the grandchild exists before the kill. The wait in the
  // script keeps the shell alive until then.
  const pid_t grandchild = std::stoi((*child)->readLine(context::background()).value());
  processStatus seen;
  // The kill may land before or after this wait begins, and both orders must give the same status.
  // The join makes it correct to read seen afterwards.
  std::thread watcher([&] { seen = (*child)->wait(); });
  (*child)->kill();
  watcher.join();
  EXPECT_EQ(seen.describe(), "signal: killed");
  EXPECT_TRUE(processEnded(grandchild));
  (*child)->kill();  // reaped: does nothing
  EXPECT_EQ((*child)->wait().describe(), "signal: killed");
}

TEST_P(ChildProcess, DestructionKillsAndReaps) {
  pid_t pid = 0;
  {
    auto child = childProcess::start({.path = "/bin/sleep", .args = {"30"}, .stderrMode = outputMode::inherit});
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
    // Signal 0 delivers nothing and just asks whether the pid exists, so its absence after the
    // scope is the destructor's doing.
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Reaped by us, so not even a zombie remains.
  EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST_P(ChildProcess, WatchedThroughAPidfdOnlyWhereAvailable) {
  // The difference is compared, so pidfds already open for other reasons do not matter. cat stays
  // alive until its input closes, so the second count is taken while the child is running.
  const int before = openPidfds();
  auto child = childProcess::start({.path = "/bin/cat"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // This machine's kernel has pidfds; the forced fallback must not use one.
  EXPECT_EQ(openPidfds() - before, GetParam() ? 0 : 1);
  (*child)->closeStdin();
  EXPECT_EQ((*child)->wait().describe(), "exit status 0");
}

TEST_P(ChildProcess, OutputIntoAFileUntilInterrupted) {
  char path[] = "/tmp/qiro-output-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // The descriptor stays ours; standard input is /dev/null and there are no pipes to the child.
  auto child = childProcess::startWithOutput(
      shell("trap 'echo interrupted; exit 0' INT; read line; echo \"read:$?\"; echo started; "
            "while :; do sleep 0.01; done"),
      file);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // 15 bytes are "read:1\n" (7) plus "started\n" (8). Waiting for them, for about 30 s at most,
  // ensures the trap is installed before the interrupt is sent.
  for (int i = 0; i < 3000 && std::filesystem::file_size(path) < 15; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*child)->readLine(context::background()).error().message(), "EOF");
  EXPECT_FALSE((*child)->writeAll("x").has_value());
  // The signal goes to the shell and not to its sleep. A shell runs a trap once the foreground
  // command has ended, so the 10 ms sleeps keep the reaction quick.
  EXPECT_TRUE((*child)->signal(SIGINT));
  EXPECT_EQ((*child)->wait().describe(), "exit status 0");
  EXPECT_FALSE((*child)->signal(SIGINT));  // reaped: nothing to signal
  // Our descriptor and the child's copy share one file offset, so this lands after "interrupted\n"
  // and overwrites nothing.
  EXPECT_EQ(::write(file, "ours\n", 5), 5);
  ::close(file);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "read:1\nstarted\ninterrupted\nours\n");
  ::unlink(path);
}

TEST_P(ChildProcess, OutputIntoStandardDescriptorsOfOurs) {
  // Our descriptor 0 (whatever it is) must reach the child as its output, not be replaced by
  // the /dev/null placed on its input first.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Descriptor 0 is now the writing end of the pipe. It is put back right after the start, before
  // any assertion can leave the test.
  ASSERT_EQ(::dup2(fds[1], 0), 0);
  ::close(fds[1]);
  auto child = childProcess::startWithOutput(shell("echo hello"), 0);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ((*child)->wait().describe(), "exit status 0");
  char buffer[16] = {};
  // The pipe keeps the six bytes after the child has gone, so reading after the wait is fine. The
  // zero-filled buffer leaves them terminated for the string comparison.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "hello\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace qiro
