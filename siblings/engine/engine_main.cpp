// qiro-keyboard-engine: a development stand-in for the device's dictionary engine. It loads
// .qksidx indexes and answers the keyboard helper's line protocol on standard input and output.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "siblings/engine/line_server.h"
#include "siblings/engine/engine_server.h"

namespace {

constexpr const char* usage =
    "Usage: qiro-keyboard-engine --dictionary CODE=PATH [--dictionary CODE=PATH ...]\n"
    "\n"
    "Development stand-in for the QIRO keyboard dictionary engine: it loads the given .qksidx\n"
    "dictionary indexes (built with qiro-keyboard-engine-index) and answers one request line\n"
    "on standard input with one reply line on standard output:\n"
    "  SUGGEST<TAB>CODE<TAB>LIMIT<TAB>PREFIX   completions, most frequent first\n"
    "  TOP<TAB>CODE<TAB>LIMIT                  the most frequent words\n"
    "  CORRECT<TAB>CODE<TAB>WORD               the best correction, or \"\"\n"
    "  ANALYZE<TAB>CODE<TAB>LIMIT<TAB>WORD     known flag, completions, corrections, phrases\n"
    "Replies are \"OK<TAB>json\" or \"ERROR<TAB>text\". The program ends at end of input.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--dictionary" && i + 1 < argc) {
      pairs.emplace_back(argv[++i]);
    } else if (arg.starts_with("--dictionary=")) {
      pairs.emplace_back(arg.substr(std::strlen("--dictionary=")));
    } else {
      std::fprintf(stderr, "qiro-keyboard-engine: unexpected argument \"%s\"\n%s", argv[i], usage);
      return 1;
    }
  }
  auto server = qiro::engine::engineServer::load(pairs);
  if (!server) {
    std::fprintf(stderr, "qiro-keyboard-engine: %s\n", server.error().message().c_str());
    return 1;
  }
  // A reader that went away gives EPIPE on the next write, and the program ends.
  return qiro::engine::serveRequestLines([&](std::string_view line) { return (*server)->answer(line); });
}
