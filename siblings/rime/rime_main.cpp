// qiro-keyboard-rime: Chinese conversion on librime.
//   qiro-keyboard-rime DICTIONARY_DIR CACHE_DIR SCHEMA prepare
//   qiro-keyboard-rime DICTIONARY_DIR PRIVATE_DIR SCHEMA learn|private BUILD_DIR
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include "siblings/rime/rime_worker.h"

namespace {

bool writeLine(int fd, std::string line) {
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // librime logs through glog, which writes log files below /tmp unless told otherwise before it
  // initialises (when the library loads): run again with its messages sent to standard error.
  const char* toStderr = std::getenv("GLOG_logtostderr");
  if (toStderr == nullptr || std::string(toStderr) != "1") {
    ::setenv("GLOG_logtostderr", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "qiro-keyboard-rime: cannot restart itself: %s\n", std::strerror(errno));
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  qiro::rime::workerArguments arguments;
  if (!qiro::rime::parseArguments(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: %s DICTIONARY_DIR CACHE_DIR SCHEMA prepare\n"
                 "       %s DICTIONARY_DIR PRIVATE_DIR SCHEMA learn|private BUILD_DIR\n",
                 argv[0], argv[0]);
    return 2;
  }
  // Standard output carries protocol lines only: the protocol keeps its own descriptor and
  // anything a library prints there lands on standard error.
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;

  if (arguments.mode == "prepare") return qiro::rime::prepareSchema(arguments) ? 0 : 1;

  qiro::rime::rimeSession session(arguments);
  if (!session.ready()) {
    std::fprintf(stderr, "qiro-keyboard-rime: cannot open schema %s\n", arguments.schema.c_str());
    return 1;
  }
  if (!writeLine(protocol, session.initialState())) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!writeLine(protocol, session.handle(line))) return 1;
  }
  // End of input: close the session so that what it learned is written, then leave.
  session.finish();
  return 0;
}
