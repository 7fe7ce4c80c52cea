#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/typing/prediction_model.h"
#include "helper/typing/timer_queue.h"
#include "helper/typing/worker_process.h"

namespace qiro {

// The typed prediction model file: QIRO_PREDICTION_MODEL (white space trimmed) when set, used
// only when it is a non-empty regular file (symbolic links followed) and with no fallback;
// otherwise <contentRoot>/prediction/ml4_q6_k.gguf (skipped without a content root), then
// <shareDirectory>/prediction/ml4_q6_k.gguf, under the same condition.
std::optional<std::string> resolvedPredictionModelPath(const std::optional<std::string>& contentRoot,
                                                       const std::string& shareDirectory);

// Where the predictor finds its program and model.
struct predictionSettings {
  // The content root at the moment of a start (none when content is not set up).
  std::function<std::optional<std::string>()> contentRoot;
  // The package's data directory holding the system model.
  std::string shareDirectory;
  // The predictor program; empty means predictionProgram() at each start.
  std::string program;
  // Source of the idle timer; a thread-backed queue when unset.
  std::unique_ptr<timerQueue> timers = {};
};

// The system's data directory, the program chosen by the environment, the given content root.
predictionSettings defaultPredictionSettings(std::function<std::optional<std::string>()> contentRoot);

// The client of the typed prediction worker. The child holds a large model, so it is closed
// predictionIdleTimeout after its last successful reply.
class predictionProcess {
 public:
  explicit predictionProcess(predictionSettings settings);

  // Asks the model for words following context, completing partial. Tabs and line breaks in the
  // two texts are sent as blanks; decision is passed on with three decimals.
  result<predictionModelResponse> predict(std::string_view context, std::string_view partial, double decision);
  // predict() in two steps: the request is sent now and read by the result's collect(). The
  // predictor takes no other request until then.
  std::unique_ptr<pendingPrediction> begin(std::string_view context, std::string_view partial, double decision);

  // Whether the model file resolves now.
  bool modelInstalled() const;

  // Closes the child at once; the next predict starts a new one.
  void close() { worker_.close(); }
  // Closes the child for good (shutdown): later requests fail without starting one.
  void stop() { worker_.stop(); }

 private:
  std::optional<std::string> modelPath() const;
  result<processSpec> commandLine() const;

  std::function<std::optional<std::string>()> contentRoot_;
  std::string shareDirectory_;
  std::string program_;
  workerProcess worker_;
};

}  // namespace qiro
