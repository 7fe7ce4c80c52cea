#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/typing/engine_reply.h"
#include "helper/typing/worker_commands.h"
#include "helper/typing/worker_process.h"

namespace qiro {

// The swipe encoder: the first non-empty regular file (symbolic links followed) among
// <contentRoot>/swipe/models/patient_heron/model_fp32.pte, <contentRoot>/swipe/patient_heron/
// model_fp32.pte (both skipped without a content root), then the same two below shareDirectory.
std::optional<std::string> resolvedSwipeModelPath(const std::optional<std::string>& contentRoot,
                                                  const std::string& shareDirectory);

// The file of a model variant: <contentRoot>/swipe/models/<variant>/<file>, else
// <shareDirectory>/swipe/models/<variant>/<file>, under the same condition.
std::optional<std::string> resolvedSwipeRefinementPath(const std::optional<std::string>& contentRoot,
                                                       const std::string& shareDirectory, std::string_view variant,
                                                       std::string_view file);

// The encoder, decoder, language model and its vocabulary as they resolve now.
swipeModelFiles resolvedSwipeModels(const std::optional<std::string>& contentRoot, const std::string& shareDirectory);

// Where the swipe decoder finds its program, models and dictionaries.
struct swipeSettings {
  // The decoder program; empty means the system's qiro-keyboard-swipe.
  std::string executablePath;
  // The content root at the moment of a start (none when content is not set up).
  std::function<std::optional<std::string>()> contentRoot;
  // The package's data directory holding the system models and dictionaries.
  std::string shareDirectory;
};

// The system's decoder and data directory, the given content root source.
swipeSettings defaultSwipeSettings(std::function<std::optional<std::string>()> contentRoot);

// The client of the swipe decoder worker.
class swipeProcess {
 public:
  explicit swipeProcess(swipeSettings settings);

  // Candidate words for a gesture in one language, best first as the decoder sees them. The
  // payloads are sent as given (callers have checked they hold no tab or line break); tabs and
  // line breaks of context are sent as blanks. singleLanguage tells the decoder that the request
  // names only this language.
  result<std::vector<scoredWord>> swipe(std::string_view language, std::string_view first, std::string_view second,
                                        std::string_view context, int limit, bool flag, bool singleLanguage);

  void close() { worker_.close(); }
  // Closes the child for good (shutdown): later requests fail without starting one.
  void stop() { worker_.stop(); }

 private:
  result<processSpec> commandLine() const;

  swipeSettings settings_;
  workerProcess worker_;
};

}  // namespace qiro
