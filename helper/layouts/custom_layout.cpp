/*
 * Reads, checks and writes keyboard layouts as JSON. decodeCustomLayout takes a layout file
 * through a size and UTF-8 check, parsing, field decoding and validateCustomLayout, while the
 * encoders go the other way through layoutJSON without validating. layoutFields, pageFields and
 * keyFields name the fields for reading, both for a single layout and for a collection; layoutJSON
 * and keyJSON name them again for writing. A new field therefore has to be added on both sides.
 */
#include "helper/layouts/custom_layout.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

// Every key action the keyboard knows, each between bars, so that a lookup of "|" + action + "|"
// finds only whole names.
constexpr std::string_view customActions =
    "|text|space|backspace|enter|shift|page|emoji|symbols|language|clipboard|voice|esc|tab|delete|insert|home|"
    "end|pageup|pagedown|left|right|up|down|ctrl|alt|altgr|super|menu|print|pause|numlock|scrolllock|f1|f2|f3|"
    "f4|f5|f6|f7|f8|f9|f10|f11|f12|spacer|";

// Several of these limits are repeated as numbers in the error messages below and have to be
// changed together with them. Pages, rows and keys at their limits would allow 16 x 12 x 48 = 9216
// keys, so maxKeys is a tighter bound on the whole layout.
constexpr size_t maxPages = 16;
constexpr size_t maxRows = 12;
constexpr size_t maxKeysPerRow = 48;
constexpr size_t maxKeys = 2048;
constexpr size_t maxMore = 32;
// Name, label and output limits count characters, not bytes. For a page id the two agree, since
// only ASCII is allowed there.
constexpr size_t maxLayoutName = 80;
constexpr size_t maxPageName = 48;
constexpr size_t maxPageId = 48;
constexpr size_t maxLabel = 40;
constexpr size_t maxOutput = 64;
constexpr double minWidth = 0.25;
constexpr double maxWidth = 20;

// Given both for a parse failure and for a field that does not decode, in place of the decoder's
// own message.
constexpr std::string_view notLayoutFile = "This is not a valid QIRO layout file";

// The ranges are compared directly, so the result does not depend on the locale.
bool pageIdValid(std::string_view id) noexcept {
  if (id.empty() || id.size() > maxPageId) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// These four are the white space characters of JSON. Empty text passes as well, because the search
// then finds nothing.
bool onlyJSONSpace(std::string_view text) noexcept {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Ties each JSON name to the member it fills. The names must match the ones keyJSON writes, or a
// saved value would not come back on the next load.
void keyFields(recordReader& r, customLayoutKey& key) {
  r.field("action", key.action)
      .field("label", key.label)
      .field("output", key.output)
      .field("shifted", key.shifted)
      .field("width", key.width)
      .field("more", key.more)
      .field("defaultMore", key.defaultMore, "int")
      .field("dead", key.dead)
      .field("target", key.target)
      .field("style", key.style);
}

// rows is an array of arrays, so it goes through recordLists, and keyFields describes the
// innermost records.
void pageFields(recordReader& r, customLayoutPage& page) {
  r.field("id", page.id)
      .field("name", page.name)
      .field("kind", page.kind)
      .recordLists<customLayoutKey>("rows", "customLayoutKey", page.rows, keyFields);
}

void layoutFields(recordReader& r, customLayout& layout) {
  r.field("format", layout.format)
      .field("version", layout.version, "int")
      .field("id", layout.id)
      .field("name", layout.name)
      .records<customLayoutPage>("pages", "customLayoutPage", layout.pages, pageFields);
}

// The rules of one key, in the order their messages take precedence.
result<void> validateKey(const customLayoutKey& key) {
  // Empty label, output and shifted texts pass here; only a text key is later required to have
  // output.
  if (!customActionAllowed(key.action) || !layoutTextValid(key.label, maxLabel) ||
      !layoutTextValid(key.output, maxOutput) || !layoutTextValid(key.shifted, maxOutput)) {
    return fail("Invalid key action or text");
  }
  if (!key.style.empty() && key.style != "auto" && key.style != "button" && key.style != "plain") {
    return fail("Unknown key appearance");
  }
  // The isfinite test is needed because NaN compares false with both bounds and would slip past
  // them. The bounds themselves are allowed.
  if (!std::isfinite(key.width) || key.width < minWidth || key.width > maxWidth) {
    return fail("Key width must be between 0.25 and 20");
  }
  if (key.action == "text" && key.output.empty()) return fail("A character key needs text to insert");
  // Characters are counted, not bytes: a single precomposed é passes although it takes two bytes
  // in UTF-8, while e followed by a combining accent counts as two and is refused.
  if (key.dead && (key.action != "text" || runeCount(key.output) != 1)) {
    return fail("A dead key must insert one character");
  }
  // defaultMore is an index into more, except that 0 is also accepted when the list is empty. With
  // three entries, 0 to 2 pass and 3 fails. Negative values are ruled out before the cast to
  // unsigned.
  if (key.more.size() > maxMore || key.defaultMore < 0 ||
      (key.defaultMore != 0 && static_cast<uint64_t>(key.defaultMore) >= key.more.size())) {
    return fail("Invalid long-press selection");
  }
  for (const std::string& entry : key.more) {
    if (entry.empty() || !layoutTextValid(entry, maxOutput)) return fail("Invalid long-press character");
  }
  return {};
}

// shifted, target and style are left out when empty. The other fields are written in every case,
// even when they are empty, zero or false.
nlohmann::ordered_json keyJSON(const customLayoutKey& key) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = key.action;
  out["label"] = key.label;
  out["output"] = key.output;
  if (!key.shifted.empty()) out["shifted"] = key.shifted;
  out["width"] = key.width;
  out["more"] = key.more;
  out["defaultMore"] = key.defaultMore;
  out["dead"] = key.dead;
  if (!key.target.empty()) out["target"] = key.target;
  if (!key.style.empty()) out["style"] = key.style;
  return out;
}

// Builds from the outside in and moves each finished level into its parent. ordered_json keeps
// insertion order, so the order of the assignments is the order of the fields in the output.
nlohmann::ordered_json layoutJSON(const customLayout& layout) {
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  for (const customLayoutPage& page : layout.pages) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : page.rows) {
      nlohmann::ordered_json keys = nlohmann::ordered_json::array();
      for (const customLayoutKey& key : row) keys.push_back(keyJSON(key));
      rows.push_back(std::move(keys));
    }
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["id"] = page.id;
    p["name"] = page.name;
    p["kind"] = page.kind;
    p["rows"] = std::move(rows);
    pages.push_back(std::move(p));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["format"] = layout.format;
  out["version"] = layout.version;
  out["id"] = layout.id;
  out["name"] = layout.name;
  out["pages"] = std::move(pages);
  return out;
}

}  // namespace

bool customActionAllowed(std::string_view action) {
  // Without this test "text|space" would be accepted, because with bars around it that text is
  // part of the list.
  if (action.find('|') != std::string_view::npos) return false;
  std::string needle;
  needle.reserve(action.size() + 2);
  // An empty action turns into "||", which the list does not contain, so it is refused.
  needle += '|';
  needle += action;
  needle += '|';
  return customActions.find(needle) != std::string_view::npos;
}

bool layoutTextValid(std::string_view text, size_t maxCharacters) {
  // A NUL character is valid UTF-8 and has to be refused by a test of its own.
  return validUTF8(text) && text.find('\0') == std::string_view::npos && runeCount(text) <= maxCharacters;
}

// A valid identifier has 39 characters: 7 for the prefix and 32 lower-case hex digits.
bool customLayoutIdValid(std::string_view id) {
  constexpr std::string_view prefix = "custom-";
  if (id.size() != prefix.size() + 32 || !id.starts_with(prefix)) return false;
  for (const char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Changes the layout while checking it: the name is trimmed and one key on each page loses its
// long-press characters. After a failure the layout may be left partly changed.
result<void> validateCustomLayout(customLayout& layout, bool idRequired) {
  if (layout.format != "qiro-layout" || layout.version != 1) {
    return fail("This layout format or version is not supported");
  }
  layout.name = std::string(trimSpace(layout.name));
  const bool idOk = customLayoutIdValid(layout.id);
  // An empty id passes when idRequired is false, but an id that is present must be well formed
  // either way.
  if (layout.name.empty() || !layoutTextValid(layout.name, maxLayoutName) || (idRequired && !idOk) ||
      (!layout.id.empty() && !idOk)) {
    return fail("The layout needs a valid name and identifier");
  }
  if (layout.pages.empty() || layout.pages.size() > maxPages) return fail("A layout needs between 1 and 16 pages");

  // Holds views of the page ids, so pages must not be added, removed or renamed while the set is
  // in use. The loop below changes only keys.
  std::set<std::string_view> pageIds;
  size_t keyCount = 0;
  for (customLayoutPage& page : layout.pages) {
    // A name of white space alone is refused, but unlike the layout name, a page name is not
    // stored trimmed.
    if (!pageIdValid(page.id) || pageIds.contains(page.id) || trimSpace(page.name).empty() ||
        !layoutTextValid(page.name, maxPageName)) {
      return fail("Each page needs a unique identifier and a name");
    }
    pageIds.insert(page.id);
    if (page.kind != "text" && page.kind != "symbols" && page.kind != "function") return fail("Unknown page type");
    if (page.rows.empty() || page.rows.size() > maxRows) return fail("A page needs between 1 and 12 rows");
    for (size_t r = 0; r < page.rows.size(); ++r) {
      std::vector<customLayoutKey>& row = page.rows[r];
      if (row.empty() || row.size() > maxKeysPerRow) return fail("A row needs between 1 and 48 keys");
      for (size_t k = 0; k < row.size(); ++k) {
        customLayoutKey& key = row[k];
        if (auto ok = validateKey(key); !ok) return ok;
        // The first key of the bottom row never keeps long-press characters (they were still
        // checked above).
        if (r + 1 == page.rows.size() && k == 0) {
          key.more.clear();
          // Reset along with the list, since any other index would fail validateKey when the
          // layout is checked again.
          key.defaultMore = 0;
        }
      }
      keyCount += row.size();
    }
  }
  if (keyCount > maxKeys) return fail("The layout has too many keys");
  // Targets need a second pass because a key may point to a page further down, whose id is not yet
  // in the set during the first. An empty target is refused too, as no page id is empty.
  for (const customLayoutPage& page : layout.pages) {
    for (const auto& row : page.rows) {
      for (const customLayoutKey& key : row) {
        if (key.action == "page" && !pageIds.contains(key.target)) {
          return fail("A page-switch key refers to a missing page");
        }
      }
    }
  }
  return {};
}

result<customLayout> decodeCustomLayout(std::string_view content) {
  // The size is tested in bytes, and before the text is scanned for UTF-8.
  if (content.size() > customLayoutFileLimit || !validUTF8(content)) {
    return fail("Layout file is too large or is not UTF-8 text");
  }
  // Receives the position where the first document ends, so that the text after it can be checked
  // separately.
  size_t end = 0;
  auto document = parseFirstJSONDocument(content, end);
  if (!document) return fail(std::string(notLayoutFile));
  customLayout layout;
  recordReader reader("customLayout", true);
  layoutFields(reader, layout);
  if (auto ok = reader.decode(*document); !ok) return fail(std::string(notLayoutFile));
  // Waits until decoding has succeeded, so a document with wrong fields is reported as invalid
  // even when extra data follows it.
  if (!onlyJSONSpace(content.substr(end))) return fail("Unexpected data after layout");
  // A file may come without an id, hence false.
  if (auto ok = validateCustomLayout(layout, false); !ok) return fail(ok.error());
  return layout;
}

result<std::string> encodeCustomLayout(const customLayout& layout, bool indent) {
  const nlohmann::ordered_json value = layoutJSON(layout);
  return indent ? goJSONIndent(value) : goJSON(value);
}

result<std::string> encodeCustomLayoutCollection(const customLayoutCollection& collection) {
  nlohmann::ordered_json layouts = nlohmann::ordered_json::array();
  for (const customLayout& layout : collection.layouts) layouts.push_back(layoutJSON(layout));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = collection.version;
  out["layouts"] = std::move(layouts);
  return goJSON(out);
}

result<customLayoutCollection> decodeCustomLayoutCollection(std::string_view content) {
  auto document = parseJSONDocument(content);
  if (!document) return fail(document.error());
  customLayoutCollection collection;
  collection.version = 0;  // a document without a version is not version 1
  recordReader reader("customLayoutCollection");
  // layoutFields serves here as well, so a layout inside a collection uses the same field names as
  // one in a file of its own.
  reader.field("version", collection.version, "int")
      .records<customLayout>("layouts", "customLayout", collection.layouts, layoutFields);
  if (auto ok = reader.decode(*document); !ok) return fail(ok.error());
  // Handed back as read: the version is not compared with anything here, and the layouts have not
  // been through validateCustomLayout.
  return collection;
}

}  // namespace qiro
