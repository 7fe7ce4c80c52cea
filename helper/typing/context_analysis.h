#pragma once

// Context analysis: the per-keystroke answer of AnalyzeContext and Analyze. The typed word is
// analysed by the dictionary engine once per language, every candidate is scored with the
// prediction history and the language character bonus, the typed prediction model may add
// English words and a correction, compound words are completed through their tail, and the
// personal dictionary's words are merged in.

#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/typing/typing_sources.h"

namespace qiro {

// One AnalyzeContext request. The views must outlive the call to analyzeContext.
struct analysisRequest {
  std::string_view languages;  // comma-separated codes
  std::string_view word;       // the word being typed
  std::string_view context;    // the text before the word
  int limit = 0;               // clamped to 1..20
  int aggressiveness = 0;      // correction thresholds and the model's decision value
  bool includeTyped = false;   // the typed word itself comes first
  bool multilingual = false;   // score across every listed language (else the first only)
  bool model = false;          // the typed prediction model may be consulted
};

// The reply: the suggestion bar in display order, the correction to apply on the next space
// (empty for none) and the language the word most likely belongs to (empty for an invalid word).
struct combinedAnalysis {
  std::vector<std::string> suggestions;
  std::string correction;
  std::string language;
};

// The analysis of a request. An invalid word gives an empty analysis without asking anyone;
// an engine error fails with the engine's text; a prediction-worker error is only logged.
// Null history or dictionary signals count as an empty history or dictionary.
result<combinedAnalysis> analyzeContext(const typingSources& sources, const analysisRequest& request);

// {"suggestions":[...],"correction":"...","language":"..."}, compact, as Go writes it.
result<std::string> combinedAnalysisJSON(const combinedAnalysis& analysis);

// The value sent to the typed prediction worker: 4.0 for aggressiveness 1, 3.0 for 2, else 5.0.
double contextDecisionValue(int aggressiveness) noexcept;

// The score of the model's word at position k of its filtered list: 6000000000 plus the
// probability clamped to -1..1 times 1000000000 (truncated toward zero), minus k.
int64_t modelCandidateScore(double probability, size_t position) noexcept;

}  // namespace qiro
