#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/typing/engine_reply.h"
#include "helper/typing/worker_process.h"

namespace qiro {

// Where the engine finds its program and dictionaries.
struct engineSettings {
  // The engine program; empty means the system's qiro-keyboard-engine.
  std::string executablePath;
  // The content root at the moment of a start (none when content is not set up).
  std::function<std::optional<std::string>()> contentRoot;
  // The package's data directory holding the system dictionaries.
  std::string shareDirectory;
};

// The default settings: the system's engine and data directory, the given content root source.
engineSettings defaultEngineSettings(std::function<std::optional<std::string>()> contentRoot);

// The client of the dictionary engine worker. Language codes are the table's normalised codes;
// words are ones that passed validWord, so they hold no tab or line break.
class engineProcess {
 public:
  explicit engineProcess(engineSettings settings);

  // Completions of prefix, best first.
  result<std::vector<std::string>> suggest(std::string_view language, std::string_view prefix, int limit);
  // The language's most frequent words.
  result<std::vector<std::string>> top(std::string_view language, int limit);
  // The best correction of word, or "" when there is none.
  result<std::string> correct(std::string_view language, std::string_view word);
  // Whether word is known, with its completions, corrections and phrase continuations.
  result<engineAnalysis> analyze(std::string_view language, std::string_view word, int limit);

  void close() { worker_.close(); }
  // Closes the child for good (shutdown): later requests fail without starting one.
  void stop() { worker_.stop(); }

  const std::string& executablePath() const { return settings_.executablePath; }

 private:
  result<processSpec> commandLine() const;

  engineSettings settings_;
  workerProcess worker_;
};

}  // namespace qiro
