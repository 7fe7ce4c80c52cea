// The test world itself: the daemons a test program starts (bus, service) end with the program,
// however it ends, so that an aborted test cannot keep the test runner waiting on their output.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/service_harness.h"
#include "tests/support/tied_child.h"

extern char** environ;

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

constexpr const char* pidsVariable = "QIRO_ABORTING_TEST_PIDS";

// Whether the process has ended: gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(TestHarness, DaemonsEndWithAnAbortingTestProgram) {
  if (const char* pidsFile = std::getenv(pidsVariable)) {
    // The aborting program, started by the test below: a bus and the service, then an abort
    // without any clean-up, as a failed std::terminate would.
    serviceHarness harness;
    auto service = harness.start();
    std::ofstream(pidsFile) << harness.busPid() << ' ' << service->pid() << '\n';
    std::abort();
  }

  const tempDirectory scratch("qiro-harness");
  const std::string pidsFile = scratch.path() + "/pids";
  const std::string outputFile = scratch.path() + "/output";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TMPDIR=")) continue;
    env.emplace_back(*e);
  }
  env.push_back(std::string(pidsVariable) + "=" + pidsFile);
  // The aborting program's own temporary directories go below ours, which removes them.
  env.push_back("TMPDIR=" + scratch.path());
  std::vector<char*> envp = argvOf(env);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=TestHarness.DaemonsEndWithAnAbortingTestProgram";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
      << "status " << status << "\n" << readTextFile(outputFile);

  pid_t busPid = -1, servicePid = -1;
  std::ifstream(pidsFile) >> busPid >> servicePid;
  ASSERT_GT(busPid, 0);
  ASSERT_GT(servicePid, 0);
  const bool busEnded = endsWithin(busPid, std::chrono::seconds(10));
  const bool serviceEnded = endsWithin(servicePid, std::chrono::seconds(10));
  // Left running by a failure here: they are not this program's to keep.
  for (pid_t pid : {busPid, servicePid}) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(busEnded) << "the bus daemon outlived the aborted test program";
  EXPECT_TRUE(serviceEnded) << "the service outlived the aborted test program";
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
