#pragma once

// The options of a conversion session, as the editor sends them in JSON, and the two fixed tables
// behind them: the Pinyin schemes and the fuzzy-Pinyin rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

struct compositionOptions {
  bool flickOnly = false;       // Japanese 12-key layout: flicks only, no toggling
  bool halfWidthSpace = false;  // Japanese space is half width
  std::string pinyinScheme = "FullPinyin";
  std::string outputScript = "ByLanguage";  // "ByLanguage", "Simplified" or "Traditional"
  std::string fuzzyPinyin;                  // comma-separated fuzzy-Pinyin items
  bool correction = true;                   // Pinyin spelling correction

  // Whether Chinese output is simplified: "Simplified", or not "Traditional" and language "ZH".
  bool simplified(const std::string& language) const;
  // The Japanese worker's flags: "flick" or "toggle", then ",half" when halfWidthSpace is set.
  std::string mozcFlags() const;
};

// Decodes the options text (at most 2048 bytes of one JSON object; unknown keys ignored, keys
// matched exactly, then case-insensitively) over the defaults and checks the scheme, the script
// and every fuzzy-Pinyin item. Options whose written form (compositionOptionsJSON) would pass the
// 2048 bytes are refused as well, so that every accepted set reads back from its written form.
result<compositionOptions> parseCompositionOptions(std::string_view text);

// The Rime schema id of a Pinyin scheme ("" for FullPinyin = the language's default); nullopt
// when not a scheme.
std::optional<std::string> pinyinSchemeSchema(std::string_view scheme);

// The spelling-algebra rules of a fuzzy-Pinyin item in table order; nullptr when the item is
// unknown.
const std::vector<std::string>* fuzzyPinyinRules(std::string_view item);

// Calls f(item) for every non-empty comma-separated item of a fuzzyPinyin text, in order.
template <class F>
void forEachFuzzyPinyinItem(std::string_view text, F&& f) {
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// All six options in field order, as encoding/json writes the record:
// {"flickOnly":false,"halfWidthSpace":false,"pinyinScheme":"FullPinyin",...}.
std::string compositionOptionsJSON(const compositionOptions& options);

}  // namespace qiro
