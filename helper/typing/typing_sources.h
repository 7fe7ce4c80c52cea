#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/typing/engine_reply.h"
#include "helper/typing/learned_signals.h"
#include "helper/typing/prediction_model.h"

namespace qiro {

// Everything the typing algorithms (context analysis, next words, swipe) consult. The service
// plugs in its workers and stores; tests plug in scripted ones.
struct typingSources {
  // Dictionary engine (analyze of a word, most frequent words).
  std::function<result<engineAnalysis>(std::string_view language, std::string_view word, int limit)> analyze;
  std::function<result<std::vector<std::string>>(std::string_view language, int limit)> top;
  // Typed prediction worker; predictionModelInstalled says whether the model file resolves now.
  std::function<result<predictionModelResponse>(std::string_view context, std::string_view partial, double decision)>
      predict;
  std::function<bool()> predictionModelInstalled;
  // predict in two steps (the request sent now, the reply collected later); optional.
  std::function<std::unique_ptr<pendingPrediction>(std::string_view context, std::string_view partial,
                                                   double decision)>
      beginPredict;
  // Swipe worker: (language, first payload, second payload, context, limit, flag, single language).
  std::function<result<std::vector<scoredWord>>(std::string_view language, std::string_view first,
                                                std::string_view second, std::string_view context, int limit,
                                                bool flag, bool singleLanguage)>
      swipe;
  const historySignals* history = nullptr;
  const personalDictionarySignals* dictionary = nullptr;
};

}  // namespace qiro
