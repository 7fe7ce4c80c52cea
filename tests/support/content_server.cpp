/*
 * Runs a Python server script as a child process and turns its port into URLs. The constructor
 * prepares the request log and, for TLS, a certificate, then forks and blocks until the child
 * prints its port; the destructor kills and reaps it. requests() rereads the log file on each
 * call.
 */
#include "tests/support/content_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/tied_child.h"

namespace qiro::testing {

// scratch_ is declared before requestLog_, so the directory exists when the log's path is built
// from it.
contentServer::contentServer(std::string directory, bool tls)
    : directory_(std::move(directory)), requestLog_(scratch_.path() + "/requests.log"), tls_(tls) {
  writeTextFile(requestLog_, "");
  std::string key;
  if (tls) {
    caFile_ = scratch_.path() + "/cert.pem";
    key = scratch_.path() + "/key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key + "' -out '" + caFile_ + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  }
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"python3", QIRO_CONTENT_SERVER_SCRIPT, directory_, requestLog_};
  if (tls) args.insert(args.end(), {caFile_, key});
  std::vector<std::string> command = tiedToTestProgram(std::move(args));
  std::vector<char*> argv = argvOf(command);
  // The argument vector is built before the fork, so the child makes only system calls until exec.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // A child that exits without printing ends the loop at end of file; atoi turns the empty line
  // into 0, which is rejected.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the content server did not start");
}

contentServer::~contentServer() {
  // kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string contentServer::url(const std::string& mode) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/";
}

std::vector<std::string> contentServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readTextFile(requestLog_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qiro::testing
