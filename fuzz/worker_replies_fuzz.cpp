// The payloads of the workers' "OK" replies: the dictionary engine's lists, words and analyses,
// the swipe decoder's scored words and the typed predictor's response, then the filter the
// predictor's words go through. A payload decodes or is refused; whatever decodes is what the
// JSON says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/base/json_decode.h"
#include "helper/typing/engine_reply.h"
#include "helper/typing/prediction_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto json = qiro::parseJSON(payload);

  auto list = qiro::decodeStringList(payload);
  auto word = qiro::decodeString(payload);
  auto analysis = qiro::decodeEngineAnalysis(payload);
  auto scored = qiro::decodeScoredWords(payload);
  auto prediction = qiro::decodePredictionModelResponse(payload);

  // Nothing decodes from what is not JSON.
  if (!json) {
    FUZZ_CHECK(!list && !word && !analysis && !scored && !prediction, "decoded a payload that is not JSON");
    return 0;
  }
  if (word) {
    FUZZ_CHECK(json->is_null() || (json->is_string() && json->get<std::string>() == *word), *word);
  }
  if (list) {
    FUZZ_CHECK(json->is_null() || (json->is_array() && json->size() == list->size()), "string list size");
  }
  if (scored) {
    FUZZ_CHECK(json->is_null() || (json->is_array() && json->size() == scored->size()), "scored list size");
  }
  if (prediction) {
    for (const auto& kept : qiro::predictionModelWords(prediction->mode, prediction->suggestions)) {
      FUZZ_CHECK(!kept.word.empty(), "an empty predicted word was kept");
    }
  }
  return 0;
}
