#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// One word of the typed prediction worker's reply.
struct predictionModelSuggestion {
  std::string word;
  double probability = 0;
};

// The typed prediction worker's reply payload.
struct predictionModelResponse {
  std::string mode;  // "autocorrect" means the partial word looks misspelt
  std::vector<predictionModelSuggestion> suggestions;
};

// The worker's reply payload {"mode":...,"suggestions":[{"word":...,"probability":...},...]} read
// with Go's rules; the errors are the bare JSON errors.
result<predictionModelResponse> decodePredictionModelResponse(std::string_view payload);

// A prediction request already sent to the worker, whose reply is read by collect(), so the
// worker computes while its caller does other work.
class pendingPrediction {
 public:
  virtual ~pendingPrediction() = default;
  // Once: the reply, or the error predict() would have given.
  virtual result<predictionModelResponse> collect() = 0;
};

// The context sent to the model: line breaks and tabs as blanks, only what follows the last
// sentence end, the last 16 words, at most the last 70 characters.
std::string compactPredictionContext(std::string_view text);

// The model's words that pass the word check (trimmed), first of each lower-case form kept.
std::vector<predictionModelSuggestion> predictionModelWords(std::string_view mode,
                                                            std::span<const predictionModelSuggestion> suggestions);

}  // namespace qiro
