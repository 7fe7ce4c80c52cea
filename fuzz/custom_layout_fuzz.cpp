// Layout documents from the layout editor or an exchange file: any bytes are decoded or refused
// with one of the known messages, and a layout that decodes survives its own JSON unchanged,
// compact and indented.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/layouts/custom_layout.h"

namespace {

bool knownMessage(std::string_view message) {
  for (const std::string_view known : {
           "Layout file is too large or is not UTF-8 text",
           "This is not a valid QIRO layout file",
           "Unexpected data after layout",
           "This layout format or version is not supported",
           "The layout needs a valid name and identifier",
           "A layout needs between 1 and 16 pages",
           "Each page needs a unique identifier and a name",
           "Unknown page type",
           "A page needs between 1 and 12 rows",
           "A row needs between 1 and 48 keys",
           "Invalid key action or text",
           "Unknown key appearance",
           "Key width must be between 0.25 and 20",
           "A character key needs text to insert",
           "A dead key must insert one character",
           "Invalid long-press selection",
           "Invalid long-press character",
           "The layout has too many keys",
           "A page-switch key refers to a missing page",
       }) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = qiro::decodeCustomLayout(text);
  if (!layout) {
    FUZZ_CHECK(knownMessage(layout.error().message()), layout.error().message());
    return 0;
  }
  FUZZ_CHECK(size <= qiro::customLayoutFileLimit, "accepted " + std::to_string(size) + " bytes");

  auto encoded = qiro::encodeCustomLayout(*layout);
  FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  auto back = qiro::decodeCustomLayout(*encoded);
  FUZZ_CHECK(back.has_value(), back.error().message() + ": " + *encoded);
  FUZZ_CHECK(*back == *layout, *encoded);
  auto again = qiro::encodeCustomLayout(*back);
  FUZZ_CHECK(again.has_value() && *again == *encoded, *encoded);

  auto indented = qiro::encodeCustomLayout(*layout, true);
  FUZZ_CHECK(indented.has_value(), indented.error().message());
  auto fromIndented = qiro::decodeCustomLayout(*indented);
  // The indented form is longer and may pass the size limit; otherwise it reads back the same.
  if (indented->size() <= qiro::customLayoutFileLimit) {
    FUZZ_CHECK(fromIndented.has_value() && *fromIndented == *layout, *indented);
  }
  return 0;
}
