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

#include "siblings/engine/line_server.h"
#include "siblings/engine/index_builder.h"
#include "siblings/prediction/prediction_server.h"

namespace {

// Takes the model path from the command line, reads the whole file, builds an ngramModel from its
// text and hands that to a predictionServer, whose answer method then produces the reply to each
// request line. A failure in any of the steps before serving prints a message to standard error
// and ends with status 1.
constexpr const char* usage =
    "Usage: qiro-keyboard-prediction --model PATH\n"
    "\n"
    "Development stand-in for the QIRO keyboard typed prediction worker: it loads an n-gram\n"
    "model (the text format built by qiro-keyboard-prediction-model, whatever the file's name)\n"
    "and answers one request line on standard input with one reply line on standard output:\n"
    "  PREDICT<TAB>CONTEXT<TAB>PARTIAL<TAB>DECISION\n"
    "  -> OK<TAB>{\"mode\":\"predict\"|\"autocorrect\",\"suggestions\":[{\"word\":..,\"probability\":..}]}\n"
    "Errors are answered with ERROR<TAB>text. The program ends at end of input.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string modelPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // A trailing --model without a value fails the i + 1 < argc test and ends up as an unexpected
    // argument. If the option is repeated, the last path wins.
    if (arg == "--model" && i + 1 < argc) {
      modelPath = argv[++i];
    } else if (arg.starts_with("--model=")) {
      modelPath = arg.substr(std::strlen("--model="));
    } else {
      std::fprintf(stderr, "qiro-keyboard-prediction: unexpected argument \"%s\"\n%s", argv[i], usage);
      return 1;
    }
  }
  // Also reached by --model= with nothing after the equals sign.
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
  // The model holds its words in strings of its own, so the file's text need not stay in memory
  // while requests are served; clear alone would keep the capacity.
  text->clear();
  text->shrink_to_fit();
  qiro::prediction::predictionServer server(std::move(*model));
  return qiro::engine::serveRequestLines([&](std::string_view line) { return server.answer(line); });
}
