// qiro-keyboard-prediction-model: builds the n-gram model file of qiro-keyboard-prediction from
// dictionary sources (words, word pairs, word triples) and optional plain word lists.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "siblings/engine/index_builder.h"
#include "siblings/prediction/ngram_model.h"

namespace {

constexpr const char* usage =
    "Usage: qiro-keyboard-prediction-model --output FILE [--word-list PATH=FREQUENCY ...] SOURCE...\n"
    "\n"
    "Builds the n-gram model of the development prediction stand-in. Sources are UTF-8 lines\n"
    "\"word<TAB>frequency\", \"first second<TAB>frequency\" or \"first second third<TAB>frequency\";\n"
    "blank lines and lines starting with '#' are skipped. --word-list adds a plain list, one\n"
    "word a line, at the given frequency.\n";

// Returns the exit status, so that `main` can report and leave in one statement.
int failWith(const std::string& message) {
  std::fprintf(stderr, "qiro-keyboard-prediction-model: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::vector<std::pair<std::string, uint32_t>> lists;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // An option given last, without its value, fails this test and the next one and ends in the
    // "unexpected argument" branch.
    if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--word-list" && i + 1 < argc) {
      const std::string_view wordList = argv[++i];
      // The last "=" separates the frequency, so the path may contain others: "a=b.txt=5" is path
      // "a=b.txt" at frequency 5.
      const size_t eq = wordList.rfind('=');
      uint32_t frequency = 0;
      const std::string_view number = eq == std::string_view::npos ? "" : wordList.substr(eq + 1);
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), frequency);
      // An empty number also covers a missing "=". The other tests refuse an empty path, trailing
      // characters and values beyond 32 bits.
      if (eq == 0 || number.empty() || ec != std::errc() || end != number.data() + number.size()) {
        return failWith("invalid --word-list \"" + std::string(wordList) + "\": expected PATH=FREQUENCY");
      }
      lists.emplace_back(std::string(wordList.substr(0, eq)), frequency);
    } else if (arg.starts_with("-")) {
      return failWith("unexpected argument \"" + std::string(arg) + "\"");
    } else {
      sources.emplace_back(arg);
    }
  }
  // Word lists alone are not enough, and at least one source must be named.
  if (output.empty() || sources.empty()) return failWith("an output and at least one source are needed");

  qiro::prediction::ngramCounts counts;
  // The order of files does not affect the frequencies, because the highest one given for a word
  // is kept.
  for (const std::string& source : sources) {
    auto text = qiro::engine::readWholeFile(source);
    if (!text) return failWith(text.error().message());
    if (auto ok = counts.addSource(*text, source); !ok) return failWith(ok.error().message());
  }
  for (const auto& [path, frequency] : lists) {
    auto text = qiro::engine::readWholeFile(path);
    if (!text) return failWith(text.error().message());
    if (auto ok = counts.addWordList(*text, frequency, path); !ok) return failWith(ok.error().message());
  }
  // Pairs and triples are checked against the words only here, after all inputs are read, so a
  // pair may use a word from a later source or from a word list.
  auto model = counts.modelText();
  if (!model) return failWith(model.error().message());
  // Reached only when every input was accepted, so a failed build does not touch the output.
  if (auto ok = qiro::engine::writeIndexFile(output, *model); !ok) return failWith(ok.error().message());
  return 0;
}
