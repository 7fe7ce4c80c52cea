// qiro-keyboard-prediction: a development stand-in for the device's typed next-word predictor.
// It loads an n-gram model file and answers the keyboard helper's PREDICT requests on standard
// input and output.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "siblings/engine/index_builder.h"
#include "siblings/prediction/prediction_server.h"

namespace {

constexpr const char* usage =
    "Usage: qiro-keyboard-prediction --model PATH\n"
    "\n"
    "Development stand-in for the QIRO keyboard typed prediction worker: it loads an n-gram\n"
    "model (the text format built by qiro-keyboard-prediction-model, whatever the file's name)\n"
    "and answers one request line on standard input with one reply line on standard output:\n"
    "  PREDICT<TAB>CONTEXT<TAB>PARTIAL<TAB>DECISION\n"
    "  -> OK<TAB>{\"mode\":\"predict\"|\"autocorrect\",\"suggestions\":[{\"word\":..,\"probability\":..}]}\n"
    "Errors are answered with ERROR<TAB>text. The program ends at end of input.\n";

constexpr size_t maxLineBytes = 64 * 1024;

bool writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modelPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--model" && i + 1 < argc) {
      modelPath = argv[++i];
    } else if (arg.starts_with("--model=")) {
      modelPath = arg.substr(std::strlen("--model="));
    } else {
      std::fprintf(stderr, "qiro-keyboard-prediction: unexpected argument \"%s\"\n%s", argv[i], usage);
      return 1;
    }
  }
  if (modelPath.empty()) {
    std::fprintf(stderr, "qiro-keyboard-prediction: no model given\n%s", usage);
    return 1;
  }
  auto text = qiro::engine::readWholeFile(modelPath);
  if (!text) {
    std::fprintf(stderr, "qiro-keyboard-prediction: %s\n", text.error().message().c_str());
    return 1;
  }
  auto model = qiro::prediction::ngramModel::load(*text, modelPath);
  if (!model) {
    std::fprintf(stderr, "qiro-keyboard-prediction: %s\n", model.error().message().c_str());
    return 1;
  }
  text->clear();
  text->shrink_to_fit();
  qiro::prediction::predictionServer server(std::move(*model));
  ::signal(SIGPIPE, SIG_IGN);

  std::string buffer;
  std::string reply;
  char chunk[65536];
  bool skipping = false;  // inside an overlong line
  bool eof = false;
  while (!eof) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      if (buffer.empty() || skipping) break;
      buffer += '\n';  // a last request without its line feed is still answered
    } else {
      buffer.append(chunk, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (;;) {
      const size_t end = buffer.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(buffer.data() + start, end - start);
      start = end + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLineBytes) {
        if (!writeAll("ERROR\trequest too long\n")) return 1;
        continue;
      }
      reply.assign(server.answer(line));
      reply += '\n';
      if (!writeAll(reply)) return 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > maxLineBytes) {
      buffer.clear();
      if (!skipping && !writeAll("ERROR\trequest too long\n")) return 1;
      skipping = true;
    }
  }
  return 0;
}
