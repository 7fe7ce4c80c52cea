// Conversion options from an editor: any text is decoded or refused with one of the known
// messages, and options that decode describe a valid configuration that survives its own JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/composition/composition_options.h"

// Parses the input as conversion options and, when that succeeds, checks the result in two stages.
// First each decoded value must be one the helper's own lookups recognise; then the options are
// encoded, parsed again and compared. A refused text ends the run early, once its message has been
// matched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = qiro::parseCompositionOptions(text);
  if (!options) {
    const std::string& message = options.error().message();
    FUZZ_CHECK(message == "invalid conversion options" || message == "invalid Pinyin scheme" ||
                   message == "invalid Chinese output script" || message == "invalid fuzzy Pinyin option",
               message);
    return 0;
  }
  // Applies to accepted texts only: 2048 bytes may decode, 2049 must have been refused.
  FUZZ_CHECK(size <= 2048, "accepted a text of " + std::to_string(size) + " bytes");
  FUZZ_CHECK(qiro::pinyinSchemeSchema(options->pinyinScheme).has_value(), options->pinyinScheme);
  FUZZ_CHECK(options->outputScript == "ByLanguage" || options->outputScript == "Simplified" ||
                 options->outputScript == "Traditional",
             options->outputScript);
  qiro::forEachFuzzyPinyinItem(options->fuzzyPinyin, [&](std::string_view item) {
    FUZZ_CHECK(qiro::fuzzyPinyinRules(item) != nullptr, std::string(item));
  });

  const std::string encoded = qiro::compositionOptionsJSON(*options);
  auto back = qiro::parseCompositionOptions(encoded);
  FUZZ_CHECK(back.has_value(), encoded);
  FUZZ_CHECK(back->flickOnly == options->flickOnly && back->halfWidthSpace == options->halfWidthSpace &&
                 back->pinyinScheme == options->pinyinScheme && back->outputScript == options->outputScript &&
                 back->fuzzyPinyin == options->fuzzyPinyin && back->correction == options->correction,
             encoded);
  // The comparison is with the first encoding, not the input, which may spell the same options
  // differently. Equal text also shows that encoding is stable after one round.
  FUZZ_CHECK(qiro::compositionOptionsJSON(*back) == encoded, encoded);
  return 0;
}
