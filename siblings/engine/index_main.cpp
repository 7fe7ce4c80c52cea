// qiro-keyboard-engine-index: builds a .qksidx dictionary index for the development stand-in
// engine from plain text sources.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "siblings/engine/index_builder.h"

namespace {

// Printed on standard output for --help, and on standard error behind the complaint when the
// arguments are wrong.
constexpr const char* usage =
    "Usage: qiro-keyboard-engine-index --output FILE [--word-list PATH=FREQUENCY ...] SOURCE...\n"
    "\n"
    "Builds a .qksidx dictionary index for the development stand-in dictionary engine.\n"
    "Each SOURCE has lines \"word<TAB>frequency\" and \"first second<TAB>frequency\" (word\n"
    "pairs); blank lines and lines starting with '#' are skipped. --word-list adds a plain\n"
    "list of one word per line, each with the given frequency unless a source gives it one.\n";

// Returns 1 so that main can report a problem and set the exit status in one return statement.
int failWith(const std::string& message) {
  std::fprintf(stderr, "qiro-keyboard-engine-index: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Works through the arguments from left to right and loads each input as it is met, so a bad
// argument stops the run before the output file is touched. When --output is repeated, the last
// one counts.
int main(int argc, char** argv) {
  qiro::engine::indexBuilder builder;
  std::string output;
  int sources = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // An option given last, without its value, fails this test and the next one and ends up as an
    // unexpected argument.
    if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--word-list" && i + 1 < argc) {
      const std::string_view invocation = argv[++i];
      // The last '=' separates the two parts, so a path may contain one: "a=b.txt=5" is the path
      // "a=b.txt" with frequency 5.
      const size_t eq = invocation.rfind('=');
      uint32_t frequency = 0;
      // The number must reach the end of the argument, which refuses "list=12x". An empty number,
      // as in "list=", also ends there and needs the separate length check.
      if (eq == std::string_view::npos ||
          std::from_chars(invocation.data() + eq + 1, invocation.data() + invocation.size(), frequency).ptr !=
              invocation.data() + invocation.size() ||
          eq + 1 == invocation.size()) {
        return failWith("invalid --word-list \"" + std::string(invocation) + "\": expected PATH=FREQUENCY");
      }
      const std::string path(invocation.substr(0, eq));
      auto text = qiro::engine::readWholeFile(path);
      if (!text) return failWith(text.error().message());
      if (auto ok = builder.addWordList(*text, frequency, path); !ok) return failWith(ok.error().message());
    } else if (arg.starts_with("-")) {
      return failWith("unexpected argument \"" + std::string(arg) + "\"\n" + usage);
    } else {
      const std::string path(arg);
      auto text = qiro::engine::readWholeFile(path);
      if (!text) return failWith(text.error().message());
      if (auto ok = builder.addSource(*text, path); !ok) return failWith(ok.error().message());
      // Word lists are not counted, so they cannot stand in for a SOURCE in the check below.
      ++sources;
    }
  }
  if (output.empty() || sources == 0) return failWith(std::string("missing --output or source\n") + usage);
  auto bytes = builder.build();
  if (!bytes) return failWith(bytes.error().message());
  if (auto ok = qiro::engine::writeIndexFile(output, *bytes); !ok) return failWith(ok.error().message());
  return 0;
}
