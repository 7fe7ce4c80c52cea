#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/process.h"

namespace qiro {

// The swipe decoder's model files as resolved at a start; each is unset when not installed.
struct swipeModelFiles {
  std::optional<std::string> encoder;
  std::optional<std::string> decoder;
  std::optional<std::string> languageModel;
  std::optional<std::string> languageModelVocabulary;
};

// The swipe decoder's command line: the encoder, the decoder when present, the language model
// when it and its vocabulary are both present, then the dictionary pairs. Refused without an
// encoder ("QIRO Swipe model is not installed") or with nothing after it ("no prediction
// dictionaries are installed").
result<processSpec> swipeCommandLine(const std::string& program, const swipeModelFiles& models,
                                     std::vector<std::string> dictionaryArgs);

// The typed predictor's command line "--model PATH"; refused without a model ("typed prediction
// model is not installed").
result<processSpec> predictionCommandLine(const std::string& program, const std::optional<std::string>& model);

// The typed predictor's program: QIRO_PREDICTION_ENGINE with surrounding white space removed
// when that is not empty, else the system's qiro-keyboard-prediction.
std::string predictionProgram();

}  // namespace qiro
