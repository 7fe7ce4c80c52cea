// A conversion worker's answer line: decoding and the checks never crash, and an accepted answer
// encodes for the editor and decodes back to the same state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/composition/composition_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto state = qiro::decodeCompositionState(line);
  if (!state || !qiro::checkCompositionState(*state)) return 0;
  auto encoded = qiro::encodeCompositionState(*state);
  FUZZ_CHECK(encoded.has_value(), "an accepted answer must encode");
  auto again = qiro::decodeCompositionState(*encoded);
  FUZZ_CHECK(again.has_value(), *encoded);
  auto twice = qiro::encodeCompositionState(*again);
  FUZZ_CHECK(twice.has_value() && *twice == *encoded, *encoded);
  return 0;
}
