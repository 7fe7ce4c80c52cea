// The voice worker's model descriptor: any text parses or is refused with a line-numbered error;
// what parses names an acoustic model, a dictionary and exactly one of a language model and a
// grammar, all made absolute against the descriptor's folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "siblings/voice/voice_model_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qiro::voice::parseVoiceModelDescriptor(text, "/models");
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (parsed->hmm.empty() || parsed->dict.empty() || parsed->lm.empty() == parsed->jsgf.empty()) std::abort();
  for (const auto* path : {&parsed->hmm, &parsed->dict, &parsed->lm, &parsed->jsgf}) {
    if (!path->empty() && !path->is_absolute()) std::abort();
  }
  return 0;
}
