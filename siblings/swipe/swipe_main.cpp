// qiro-keyboard-swipe: a development stand-in for the device's swipe decoder. It matches the keys
// a gesture passed over against .qksidx dictionaries and answers the keyboard helper's SWIPE3
// requests on standard input and output. The model files are only checked, never read.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "siblings/engine/line_server.h"
#include "siblings/swipe/swipe_server.h"

namespace {

constexpr const char* usage =
    "Usage: qiro-keyboard-swipe --encoder PATH [--decoder PATH] [--lm-model PATH --lm-vocab PATH]\n"
    "                           [--dictionary CODE=PATH ...]\n"
    "\n"
    "Development stand-in for the QIRO keyboard swipe decoder. The model files must exist and be\n"
    "readable but are not used: words are found in the given .qksidx dictionaries by the keys the\n"
    "gesture passed over. One request line on standard input, one reply line on standard output:\n"
    "  SWIPE3<TAB>CODE<TAB>LIMIT<TAB>FLAG<TAB>SINGLE<TAB>CONTEXT<TAB>KEYS<TAB>DWELL\n"
    "  -> OK<TAB>[{\"word\":..,\"score\":..,\"language\":\"CODE\"},...]   best first\n"
    "KEYS are the keys passed over (\"hgfdsertyuiolo\"), DWELL the milliseconds spent on each,\n"
    "comma-separated. Errors are answered with ERROR<TAB>text. The program ends at end of input.\n";

// An empty text when path names a readable regular file, else what is wrong.
std::string checkReadable(const std::string& path) {
  // Opening the file proves the read permission, and fstat then looks at that same open file. A
  // directory can be opened for reading too, so it is the S_ISREG test that turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? std::string() : path + " is not a regular file";
}

}  // namespace

int main(int argc, char** argv) {
  std::string encoder, decoder, lmModel, lmVocab;
  std::vector<std::string> pairs;
  auto failWith = [](const std::string& message) {
    std::fprintf(stderr, "qiro-keyboard-swipe: %s\n", message.c_str());
    return 1;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // The options that take one path share the code below through a pointer to their variable. A
    // repeated option overwrites the earlier value.
    std::string* target = arg == "--encoder"    ? &encoder
                          : arg == "--decoder"  ? &decoder
                          : arg == "--lm-model" ? &lmModel
                          : arg == "--lm-vocab" ? &lmVocab
                                                : nullptr;
    // An option at the very end, without its value, fails both tests and is reported as an
    // unexpected argument.
    if (target != nullptr && i + 1 < argc) {
      *target = argv[++i];
    } else if (arg == "--dictionary" && i + 1 < argc) {
      // Kept as given; load() splits code and path.
      pairs.emplace_back(argv[++i]);
    } else {
      return failWith("unexpected argument \"" + std::string(arg) + "\"\n" + usage);
    }
  }
  if (encoder.empty()) return failWith("no encoder model given");
  // Both or neither may be given: with --lm-model alone the test reads false != true and refuses.
  if (lmModel.empty() != lmVocab.empty()) return failWith("--lm-model and --lm-vocab go together");
  // Models that were not given are empty and skipped. The encoder cannot be empty here.
  for (const std::string* model : {&encoder, &decoder, &lmModel, &lmVocab}) {
    if (model->empty()) continue;
    if (const std::string problem = checkReadable(*model); !problem.empty()) return failWith(problem);
  }
  // All dictionaries are loaded before the first request is read, so a bad one ends the program
  // with status 1 and never shows up as an ERROR reply.
  auto server = qiro::swipe::swipeServer::load(pairs);
  if (!server) return failWith(server.error().message());
  // The lambda hands out a view into the server's reply buffer, so each reply has to be used
  // before the next line is passed in. The server outlives the loop because main owns it.
  return qiro::engine::serveRequestLines([&](std::string_view line) { return (*server)->answer(line); });
}
