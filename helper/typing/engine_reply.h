#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// A completion with the engine's score; language is the code of the dictionary that supplied
// it (empty when not given).
struct scoredWord {
  std::string word;
  int64_t score = 0;
  std::string language;
};

// A spelling correction with the engine's score.
struct correctionWord {
  std::string word;
  int32_t score = 0;
  std::string language;
};

// The engine's analysis of one word.
struct engineAnalysis {
  bool known = false;
  int32_t knownScore = 0;
  std::vector<scoredWord> suggestions;
  std::vector<correctionWord> corrections;
  std::vector<std::string> phrases;
};

// Decoders of the engine's reply payloads with Go's rules: absent keys stay zero, unknown keys
// are ignored, null leaves the value empty, scores are range-checked. The errors are the bare
// JSON errors; callers add their own prefix.
result<std::vector<std::string>> decodeStringList(std::string_view payload);
result<std::string> decodeString(std::string_view payload);
result<engineAnalysis> decodeEngineAnalysis(std::string_view payload);
result<std::vector<scoredWord>> decodeScoredWords(std::string_view payload);

}  // namespace qiro
