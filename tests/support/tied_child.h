#pragma once

#include <string>
#include <vector>

namespace qiro::testing {

// The command line that starts `command` (program first) so that the kernel kills it with
// SIGKILL once the test program ends, however it ends (a failed assertion that aborts, a
// sanitizer report, a timeout's kill). Otherwise the daemons of an aborted test keep running and
// keep the test's output open, and the test runner waits for its timeout.
//
// The tie belongs to the thread that starts the child (PR_SET_PDEATHSIG), so it is made only on
// the main thread, which lives as long as the program; a child started on another thread is
// left as it was.
std::vector<std::string> tiedToTestProgram(std::vector<std::string> command);

// The same as an argv array for posix_spawn: pointers into `command`, ending with nullptr.
std::vector<char*> argvOf(std::vector<std::string>& command);

}  // namespace qiro::testing
