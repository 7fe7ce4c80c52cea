/*
 * Finds the prediction model's file and talks to the worker process that runs it. A request
 * becomes one line of text, goes out through worker_.begin(), and its reply is read and decoded by
 * finishPrediction(). predict() does both steps at once, while begin() hands the open exchange to
 * an object whose collect() does the second. The worker calls back into commandLine() when it
 * needs a child, and that is where the model path is looked up.
 */
#include "helper/typing/prediction_process.h"

#include <cstdlib>

#include <fmt/core.h>

#include "helper/base/files.h"
#include "helper/base/system_paths.h"
#include "helper/base/unicode.h"
#include "helper/typing/worker_commands.h"

namespace qiro {

namespace {

constexpr std::string_view modelFile = "prediction/ml4_q6_k.gguf";

}  // namespace

std::optional<std::string> resolvedPredictionModelPath(const std::optional<std::string>& contentRoot,
                                                       const std::string& shareDirectory) {
  const char* override = std::getenv("QIRO_PREDICTION_MODEL");
  // A null pointer cannot become a string_view, so an unset variable is turned into an empty text,
  // which then counts the same as a blank one.
  const std::string_view chosen = trimSpace(override != nullptr ? override : "");
  if (!chosen.empty()) {
    std::string path(chosen);
    if (regularFileAvailable(path)) return path;
    return std::nullopt;
  }
  if (contentRoot && !contentRoot->empty()) {
    std::string path = joinPath(*contentRoot, modelFile);
    if (regularFileAvailable(path)) return path;
  }
  std::string path = joinPath(shareDirectory, modelFile);
  if (regularFileAvailable(path)) return path;
  return std::nullopt;
}

predictionSettings defaultPredictionSettings(std::function<std::optional<std::string>()> contentRoot) {
  return predictionSettings{
      .contentRoot = std::move(contentRoot),
      .shareDirectory = paths().shareDirectory,
      .program = {},
  };
}

// The command callback keeps this, so the object must stay at its address while the worker lives.
// worker_ is the last member, so the fields commandLine() reads are built before it and destroyed
// after it.
predictionProcess::predictionProcess(predictionSettings settings)
    : contentRoot_(std::move(settings.contentRoot)),
      shareDirectory_(std::move(settings.shareDirectory)),
      program_(std::move(settings.program)),
      worker_(workerSettings{
          .name = std::string(predictionWorkerName),
          .command = [this] { return commandLine(); },
          .deadlines = predictionDeadlines,
          .idleTimeout = predictionIdleTimeout,
          .timers = std::move(settings.timers),
      }) {}

std::optional<std::string> predictionProcess::modelPath() const {
  // An unset function means no content root; calling it would throw.
  return resolvedPredictionModelPath(contentRoot_ ? contentRoot_() : std::nullopt, shareDirectory_);
}

bool predictionProcess::modelInstalled() const { return modelPath().has_value(); }

result<processSpec> predictionProcess::commandLine() const {
  // Resolved at every start, so a model installed or removed meanwhile takes effect.
  return predictionCommandLine(program_.empty() ? predictionProgram() : program_, modelPath());
}

namespace {

std::string predictionRequestLine(std::string_view context, std::string_view partial, double decision) {
  // Tabs separate the fields and the line break ends the request, so either one inside a text
  // would break the line apart. The decision is rounded: 4.9996 is sent as 5.000.
  return fmt::format("PREDICT\t{}\t{}\t{:.3f}\n", flattenWorkerField(context), flattenWorkerField(partial),
                     decision);
}

result<predictionModelResponse> finishPrediction(workerProcess::exchange& exchange) {
  predictionModelResponse response;
  // The payload is decoded inside finish(), so a decoding error comes back through the same result
  // as the worker's own errors.
  auto ok = exchange.finish([&](std::string_view payload) -> result<void> {
    auto decoded = decodePredictionModelResponse(payload);
    if (!decoded) return wrapped(decoded.error(), "decode typed prediction response");
    response = std::move(*decoded);
    return {};
  });
  if (!ok) return fail(ok.error());
  return response;
}

// Owns the exchange between sending and reading, so the reply can be collected after begin() has
// returned.
class sentPrediction final : public pendingPrediction {
 public:
  explicit sentPrediction(workerProcess::exchange exchange) : exchange_(std::move(exchange)) {}
  result<predictionModelResponse> collect() override { return finishPrediction(exchange_); }

 private:
  workerProcess::exchange exchange_;
};

}  // namespace

result<predictionModelResponse> predictionProcess::predict(std::string_view context, std::string_view partial,
                                                           double decision) {
  // begin() returns no error here; a failed start, such as a missing model, comes out of
  // finishPrediction().
  auto exchange = worker_.begin(predictionRequestLine(context, partial, decision));
  return finishPrediction(exchange);
}

std::unique_ptr<pendingPrediction> predictionProcess::begin(std::string_view context, std::string_view partial,
                                                            double decision) {
  return std::make_unique<sentPrediction>(worker_.begin(predictionRequestLine(context, partial, decision)));
}

}  // namespace qiro
