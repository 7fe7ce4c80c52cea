#include "tests/support/tied_child.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qiro::testing {

namespace {
// util-linux's setpriv sets the parent-death signal and then executes the program, so the child
// keeps its process id and posix_spawn's file actions still apply.
constexpr const char* setprivPath = "/usr/bin/setpriv";
}  // namespace

std::vector<std::string> tiedToTestProgram(std::vector<std::string> command) {
  const bool mainThread = ::syscall(SYS_gettid) == ::getpid();
  if (!mainThread || ::access(setprivPath, X_OK) != 0) return command;
  std::vector<std::string> tied = {setprivPath, "--pdeathsig", "KILL", "--"};
  tied.insert(tied.end(), command.begin(), command.end());
  return tied;
}

std::vector<char*> argvOf(std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace qiro::testing
