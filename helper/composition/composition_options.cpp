/*
 * Turns the options text of a conversion session into a checked compositionOptions value, and back
 * into one fixed JSON form. Parsing goes by size, JSON, field types, scheme, script and fuzzy
 * items, then by the size of the rewritten form; the first failure decides the message. The scheme
 * and fuzzy checks use the same table lookups that callers use, so a name passes exactly when its
 * table holds it.
 */
#include "helper/composition/composition_options.h"

#include <array>
#include <utility>

#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"

namespace qiro {
namespace {

// Counted in bytes and inclusive: 2048 passes and 2049 is refused.
constexpr size_t maxOptionsText = 2048;

// The row count is part of the type, so an eighth scheme needs the 7 raised as well.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> pinyinSchemes{{
    {"FullPinyin", ""},
    {"Natural", "double_pinyin"},
    {"ABC", "double_pinyin_abc"},
    {"FlyPY", "double_pinyin_flypy"},
    {"MS", "double_pinyin_mspy"},
    {"PYJJ", "double_pinyin_pyjj"},
    {"ST", "double_pinyin_st"},
}};

struct fuzzyItem {
  std::string_view name;
  std::vector<std::string> rules;
};

// Built on the first call and unchanged afterwards, which keeps the pointers from fuzzyPinyinRules
// valid. R_L and K_G hold one rule and work in one direction; the other items hold both.
const std::vector<fuzzyItem>& fuzzyTable() {
  static const std::vector<fuzzyItem> table{
      {"Z_ZH", {"derive/^z/zh/", "derive/^zh/z/"}},
      {"C_CH", {"derive/^c/ch/", "derive/^ch/c/"}},
      {"S_SH", {"derive/^s/sh/", "derive/^sh/s/"}},
      {"L_N", {"derive/^l/n/", "derive/^n/l/"}},
      {"F_H", {"derive/^f/h/", "derive/^h/f/"}},
      {"R_L", {"derive/^r/l/"}},
      {"K_G", {"derive/^k/g/"}},
      {"AN_ANG", {"derive/an$/ang/", "derive/ang$/an/"}},
      {"EN_ENG", {"derive/en$/eng/", "derive/eng$/en/"}},
      {"IN_ING", {"derive/in$/ing/", "derive/ing$/in/"}},
      {"IAN_IANG", {"derive/ian$/iang/", "derive/iang$/ian/"}},
      {"UAN_UANG", {"derive/uan$/uang/", "derive/uang$/uan/"}},
  };
  return table;
}

// The key is raw JSON with its brace or comma and colon, copied without escaping; only values need
// that.
void appendBool(std::string& out, std::string_view key, bool value) {
  out += key;
  out += value ? "true" : "false";
}

void appendString(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  appendGoJSONString(out, value);
}

}  // namespace

bool compositionOptions::simplified(const std::string& language) const {
  return outputScript == "Simplified" || (outputScript != "Traditional" && language == "ZH");
}

std::string compositionOptions::mozcFlags() const {
  std::string flags = flickOnly ? "flick" : "toggle";
  if (halfWidthSpace) flags += ",half";
  return flags;
}

result<compositionOptions> parseCompositionOptions(std::string_view text) {
  constexpr std::string_view invalid = "invalid conversion options";
  if (text.size() > maxOptionsText) return fail(std::string(invalid));
  auto document = parseJSONDocument(text);
  if (!document) return fail(std::string(invalid));
  compositionOptions options;
  recordReader reader("compositionOptions");
  // An absent key or a null leaves the default already in options.
  reader.field("flickOnly", options.flickOnly)
      .field("halfWidthSpace", options.halfWidthSpace)
      .field("pinyinScheme", options.pinyinScheme)
      .field("outputScript", options.outputScript)
      .field("fuzzyPinyin", options.fuzzyPinyin)
      .field("correction", options.correction);
  if (!reader.decode(*document)) return fail(std::string(invalid));

  // Tests whether a row was found, not its text: FullPinyin gives "" and still passes.
  if (!pinyinSchemeSchema(options.pinyinScheme)) return fail("invalid Pinyin scheme");
  if (options.outputScript != "ByLanguage" && options.outputScript != "Simplified" &&
      options.outputScript != "Traditional") {
    return fail("invalid Chinese output script");
  }
  bool fuzzyKnown = true;
  // Empty items are skipped, so ",Z_ZH,,K_G," passes, while "Z_ZH, K_G" fails on " K_G" with its
  // blank.
  forEachFuzzyPinyinItem(options.fuzzyPinyin,
                         [&](std::string_view item) { fuzzyKnown = fuzzyKnown && fuzzyPinyinRules(item) != nullptr; });
  if (!fuzzyKnown) return fail("invalid fuzzy Pinyin option");
  // Options are kept and compared in their written form, with every key: that form must stay
  // within the limit too, or it would no longer read back.
  if (compositionOptionsJSON(options).size() > maxOptionsText) return fail(std::string(invalid));
  return options;
}

std::optional<std::string> pinyinSchemeSchema(std::string_view scheme) {
  for (const auto& [name, schema] : pinyinSchemes) {
    if (name == scheme) return std::string(schema);
  }
  return std::nullopt;
}

// The result points into the static table; the caller does not own it.
const std::vector<std::string>* fuzzyPinyinRules(std::string_view item) {
  for (const fuzzyItem& entry : fuzzyTable()) {
    if (entry.name == item) return &entry.rules;
  }
  return nullptr;
}

// Every key is written in a fixed order, so equal options give equal text and can be compared as
// strings.
std::string compositionOptionsJSON(const compositionOptions& options) {
  std::string out;
  appendBool(out, "{\"flickOnly\":", options.flickOnly);
  appendBool(out, ",\"halfWidthSpace\":", options.halfWidthSpace);
  appendString(out, ",\"pinyinScheme\":", options.pinyinScheme);
  appendString(out, ",\"outputScript\":", options.outputScript);
  appendString(out, ",\"fuzzyPinyin\":", options.fuzzyPinyin);
  appendBool(out, ",\"correction\":", options.correction);
  out += '}';
  return out;
}

}  // namespace qiro
