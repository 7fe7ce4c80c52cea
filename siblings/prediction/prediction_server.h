#pragma once

#include <string>
#include <string_view>

#include "siblings/prediction/ngram_model.h"

namespace qiro::prediction {

// Suggestions per reply.
inline constexpr size_t suggestionLimit = 8;

// The request layer of qiro-keyboard-prediction: one request line in, one reply line out.
class predictionServer {
 public:
  explicit predictionServer(ngramModel model) : model_(std::move(model)) {}

  // The reply to one request line (without its line feed), without a line feed either:
  // "OK\t<json>" or "ERROR\t<text>". The returned view stays valid until the next call.
  std::string_view answer(std::string_view line);

 private:
  ngramModel model_;
  std::string reply_;
};

}  // namespace qiro::prediction
