// qiro-keyboard-editor PID: development stand-in for the program that reaches into the native
// browser's page. It reads one JSON request from its standard input, appends one line about it
// to $QIRO_STANDIN_LOG_DIR/qiro-keyboard-editor.log (default ~/.cache/qiro-standins) and answers
// on its standard output:
//   "context"  the form context from $QIRO_STANDIN_CONFIG_DIR/editor-context.json (default
//              ~/.config/qiro-standins), a JSON object the developer edits; without that file
//              {"available":true,"origin":"https://example.org","field":"password","password":true}
//   "restore"  {"restored":true}
//   "fill"     {"filled":true}
// The log names the process, the operation, the origin and the field; of the user name and the
// password only their lengths. Bad arguments or an unusable request exit 2, an unreadable
// context file exits 1, each with a message on standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"

namespace {

// Larger than any request the service sends.
constexpr size_t maxRequest = 65536;

constexpr std::string_view defaultContext =
    R"({"available":true,"origin":"https://example.org","field":"password","password":true})";

int failWith(int status, const std::string& message) {
  const std::string line = "qiro-keyboard-editor: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

bool validProcessID(std::string_view text) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(std::string(text)) <= 2147483647;
}

// The directory named by variable, else dir below HOME.
std::string standinDirectory(const char* variable, const char* belowHome) {
  const char* set = std::getenv(variable);
  if (set != nullptr && *set != '\0') return set;
  const char* home = std::getenv("HOME");
  return qiro::joinPath(home != nullptr && *home != '\0' ? home : "/tmp", belowHome);
}

// Standard input into a buffer of fixed size, so that no freed copy of the password is left.
qiro::result<qiro::secretBytes> readRequest() {
  qiro::secretBytes buffer(maxRequest);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) return qiro::fail("request too long");
    const ssize_t n = ::read(STDIN_FILENO, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return qiro::fail("read request: " + qiro::errnoText(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buffer.truncate(used);
  return buffer;
}

// What the log and the answer need of a request; the user name and password only by length.
struct requestSummary {
  std::string operation;
  std::string origin;
  std::string field;
  size_t usernameBytes = 0;
  size_t secretBytes = 0;
};

requestSummary summarize(const qiro::jsonDocument::value& request) {
  requestSummary summary;
  request.forEach([&](const qiro::jsonDocument::value& member) {
    if (member.type() != qiro::jsonDocument::kind::string) return;
    const std::string_view key = member.key();
    if (key == "operation") summary.operation = member.text();
    if (key == "origin") summary.origin = member.text();
    if (key == "field") summary.field = member.text();
    if (key == "username") summary.usernameBytes = member.text().size();
    if (key == "secret") summary.secretBytes = member.text().size();
  });
  return summary;
}

void logRequest(std::string_view pid, const requestSummary& request) {
  const std::string dir = standinDirectory("QIRO_STANDIN_LOG_DIR", ".cache/qiro-standins");
  if (!qiro::makeDirectories(dir, 0700)) return;
  std::string line = "pid " + std::string(pid) + " operation ";
  qiro::appendGoJSONString(line, request.operation);
  line += " origin ";
  qiro::appendGoJSONString(line, request.origin);
  line += " field ";
  qiro::appendGoJSONString(line, request.field);
  line += " username: " + std::to_string(request.usernameBytes) + " bytes";
  line += " secret: " + std::to_string(request.secretBytes) + " bytes\n";
  const qiro::fileDescriptor log(
      qiro::openRetry((dir + "/qiro-keyboard-editor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.get() >= 0) qiro::writeAllTo(log.get(), line);
}

// The context reply: the developer's file when there is one, checked to be one JSON object.
qiro::result<std::string> contextReply() {
  const std::string path =
      qiro::joinPath(standinDirectory("QIRO_STANDIN_CONFIG_DIR", ".config/qiro-standins"), "editor-context.json");
  auto file = qiro::readFile(path);
  if (!file) {
    if (file.error().is(qiro::errorKind::notExist)) return std::string(defaultContext);
    return qiro::fail(file.error());
  }
  auto parsed = qiro::parseJSON(*file);
  if (!parsed) return qiro::fail(path + ": " + parsed.error().message());
  if (!parsed->is_object()) return qiro::fail(path + ": not a JSON object");
  return qiro::goJSON(*parsed);
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  if (argc != 2 || !validProcessID(argv[1])) return failWith(2, "usage: qiro-keyboard-editor PID");

  auto input = readRequest();
  if (!input) return failWith(2, input.error().message());
  // The parsed document keeps its strings in one buffer that is wiped when it goes.
  auto parsed = qiro::parseJSONDocument(input->view());
  input->clear();
  if (!parsed || parsed->root().type() != qiro::jsonDocument::kind::object) {
    return failWith(2, "the request is not a JSON object");
  }
  const requestSummary request = summarize(parsed->root());
  parsed->wipe();
  logRequest(argv[1], request);
  const std::string& operation = request.operation;

  std::string reply;
  if (operation == "context") {
    auto context = contextReply();
    if (!context) return failWith(1, context.error().message());
    reply = std::move(*context);
  } else if (operation == "restore") {
    reply = R"({"restored":true})";
  } else if (operation == "fill") {
    reply = R"({"filled":true})";
  } else {
    return failWith(2, "unknown operation");
  }
  reply += "\n";
  if (qiro::writeAllTo(STDOUT_FILENO, reply) != 0) return failWith(1, "write reply: " + qiro::errnoText(errno));
  return 0;
}
