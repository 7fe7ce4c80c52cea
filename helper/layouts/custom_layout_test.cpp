/*
 * Builds small JSON layout documents from string helpers and runs them through decoding,
 * validation and encoding. The helpers nest: key text goes into rows, rows into a page and pages
 * into a layout, and they take raw JSON text so that a case can break one rule and leave the rest
 * valid. A table drives most of the decoding checks, pairing a document with the exact error
 * message or with an empty one for acceptance. Separate tests cover the size limit, the changes
 * made to an accepted layout, the written bytes and the looser reading of a stored collection. The
 * tests share no state, so their order does not matter.
 */
#include "helper/layouts/custom_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiro {
namespace {

// Small layout documents: a key, a page of rows, a layout of pages. Defaults give a valid layout.
std::string key(std::string_view extra = "") {
  // The extra text lands after the default fields and must bring its own leading comma. It may
  // repeat a default name, and the cases rely on the later value winning: with ,"width":20.01 the
  // key has width 1 first and 20.01 second, and is refused for its width.
  return R"({"action":"text","label":"a","output":"a","width":1)" + std::string(extra) + "}";
}

// One row as a JSON array of n identical keys. The comma goes before each key but the first, so n
// of 0 gives [] and n of 2 gives [k,k].
std::string keys(size_t n, std::string_view extra = "") {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + key(extra);
  return out + "]";
}

// The rows array for page(), with its outer brackets: rows(2, 3) gives two rows of three keys
// each.
std::string rows(size_t n, size_t perRow) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + keys(perRow);
  return out + "]";
}

// The id, rows and extra text go in unescaped, so they must already be valid JSON unless the case
// wants broken input. The extra text needs a leading comma, as in key().
std::string page(std::string_view id = "main", std::string_view rowsJson = "", std::string_view extra = "") {
  // Empty rows text selects the default of two rows with one key each. A case for a page without
  // rows therefore has to pass "[]" and not an empty string.
  return R"({"id":")" + std::string(id) + R"(","name":"Main","kind":"text","rows":)" +
         (rowsJson.empty() ? "[" + keys(1) + "," + keys(1) + "]" : std::string(rowsJson)) + std::string(extra) +
         "}";
}

// A page whose first row holds k before one ordinary key; the bottom row is a plain key.
std::string pageWithKey(const std::string& k) { return page("main", "[[" + k + "," + key() + "]," + keys(1) + "]"); }

// Takes pages joined by commas without the surrounding brackets, unlike page(), whose rows text
// includes them. The head replaces the name field as a whole, so a case that adds an id has to
// give the name again.
std::string layout(std::string_view pagesJson = "", std::string_view head = R"("name":"Mine")") {
  return R"({"format":"qiro-layout","version":1,)" + std::string(head) + R"(,"pages":[)" +
         (pagesJson.empty() ? page() : std::string(pagesJson)) + "]}";
}

// Produces n pages of equal size, with an optional hand-written page at the end. The size cases
// multiply out: pages(4, 12, 48) holds 4 * 12 * 48 = 2,304 keys.
std::string pages(size_t n, size_t rowsEach, size_t keysEach, std::string_view last = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    // Numbered ids p0, p1 and so on keep the pages distinct. With one shared id, the duplicate
    // check would refuse the layout before the page or key count under test mattered.
    out += page("p" + std::to_string(i), rows(rowsEach, keysEach));
  }
  // The comma is added without looking at n, so a last page needs at least one generated page
  // before it.
  if (!last.empty()) out += "," + std::string(last);
  return out;
}

// The count is of copies, not bytes: repeat("é", 80) is 80 characters but 160 bytes in UTF-8. The
// length cases use this to show that limits are counted in characters.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the table. The first field is printed on failure to tell which case broke, since all
// cases run through the same loop.
struct layoutCase {
  std::string what;
  std::string json;
  std::string message;  // empty: accepted
};

TEST(CustomLayoutTest, DecodingAndValidationTable) {
  // Forty characters that take 160 bytes in UTF-8. As a label this is accepted, and one more x is
  // refused, which a limit counted in bytes could not satisfy.
  const std::string emoji40 = repeat("😀", 40);
  // Thirty-two entries with a trailing comma plus one without give 33 entries, which the
  // long-press list refuses.
  const std::string more33 = "[" + repeat(R"("x",)", 32) + R"("x"])";
  // Most cases break a single rule, with limits tried on both sides where it matters. A few break
  // two rules to fix the order of the checks: four full pages plus a page without rows must report
  // the rows, while four full pages plus a bad page target must report the key count. Cutting
  // layout() at 40 bytes ends it inside the word "name", after the 36 bytes of format and version.
  const layoutCase cases[] = {
      {"minimal", layout(), ""},
      {"keys matched without regard to case", R"({"FORMAT":"qiro-layout","Version":1,"NAME":"M","pages":[)" +
                                                  page() + "]}", ""},
      {"white space after the value", layout() + " \n\t\r\n", ""},
      // Decoding.
      {"empty", "", "This is not a valid QIRO layout file"},
      {"truncated", layout().substr(0, 40), "This is not a valid QIRO layout file"},
      {"syntax error", "{\"format\":}", "This is not a valid QIRO layout file"},
      {"array", "[]", "This is not a valid QIRO layout file"},
      {"unknown key on a key", layout(pageWithKey(key(R"(,"colour":"red")"))), "This is not a valid QIRO layout file"},
      {"unknown key on the layout", R"({"extra":1,)" + layout().substr(1), "This is not a valid QIRO layout file"},
      {"unknown key on a page", layout(page("main", "", R"(,"hidden":true)")), "This is not a valid QIRO layout file"},
      {"width as a string", layout(pageWithKey(R"({"action":"text","output":"a","width":"1"})")),
       "This is not a valid QIRO layout file"},
      {"version with a fraction", R"({"format":"qiro-layout","version":1.0,"name":"M","pages":[)" + page() + "]}",
       "This is not a valid QIRO layout file"},
      {"defaultMore beyond int64", layout(pageWithKey(key(R"(,"defaultMore":9223372036854775808)"))),
       "This is not a valid QIRO layout file"},
      {"row not an array", layout(page("main", R"(["x"])")), "This is not a valid QIRO layout file"},
      {"second object", layout() + layout(), "Unexpected data after layout"},
      {"second object after space", layout() + " {}", "Unexpected data after layout"},
      {"text after", layout() + "x", "Unexpected data after layout"},
      {"broken text after", layout() + " {\"a\":", "Unexpected data after layout"},
      {"invalid UTF-8", layout(pageWithKey(key(",\"label\":\"\xFF\""))), "Layout file is too large or is not UTF-8 text"},
      // Format and name.
      {"format", R"({"format":"qiro","version":1,"name":"M","pages":[)" + page() + "]}",
       "This layout format or version is not supported"},
      {"version 2", R"({"format":"qiro-layout","version":2,"name":"M","pages":[)" + page() + "]}",
       "This layout format or version is not supported"},
      {"name of spaces", layout("", R"("name":" \t ")"), "The layout needs a valid name and identifier"},
      {"name of 80", layout("", R"("name":")" + repeat("é", 80) + "\""), ""},
      {"name of 81", layout("", R"("name":")" + repeat("é", 81) + "\""), "The layout needs a valid name and identifier"},
      {"name with NUL", layout("", R"("name":"a\u0000")"), "The layout needs a valid name and identifier"},
      {"id well formed", layout("", R"("name":"M","id":"custom-0123456789abcdef0123456789abcdef")"), ""},
      {"id upper case", layout("", R"("name":"M","id":"custom-0123456789ABCDEF0123456789abcdef")"),
       "The layout needs a valid name and identifier"},
      {"id short", layout("", R"("name":"M","id":"custom-0123")"), "The layout needs a valid name and identifier"},
      // Pages.
      {"no pages", R"({"format":"qiro-layout","version":1,"name":"M","pages":[]})",
       "A layout needs between 1 and 16 pages"},
      {"null pages", R"({"format":"qiro-layout","version":1,"name":"M","pages":null})",
       "A layout needs between 1 and 16 pages"},
      {"16 pages", layout(pages(16, 1, 1)), ""},
      {"17 pages", layout(pages(17, 1, 1)), "A layout needs between 1 and 16 pages"},
      {"page id with space", layout(page("a b")), "Each page needs a unique identifier and a name"},
      {"page id of 48", layout(page(repeat("a", 48))), ""},
      {"page id of 49", layout(page(repeat("a", 49))), "Each page needs a unique identifier and a name"},
      {"page id repeated", layout(page("x") + "," + page("x")), "Each page needs a unique identifier and a name"},
      {"page name blank", layout(R"({"id":"p","name":" ","kind":"text","rows":[)" + keys(1) + "]}"),
       "Each page needs a unique identifier and a name"},
      {"page name untrimmed 48", layout(R"({"id":"p","name":" )" + repeat("b", 47) + R"(","kind":"text","rows":[)" +
                                        keys(1) + "]}"), ""},
      {"page name of 49", layout(R"({"id":"p","name":")" + repeat("b", 49) + R"(","kind":"text","rows":[)" +
                                 keys(1) + "]}"), "Each page needs a unique identifier and a name"},
      {"page kind", layout(R"({"id":"p","name":"P","kind":"grid","rows":[)" + keys(1) + "]}"), "Unknown page type"},
      {"no rows", layout(page("main", "[]")), "A page needs between 1 and 12 rows"},
      {"13 rows", layout(page("main", rows(13, 1))), "A page needs between 1 and 12 rows"},
      {"empty row", layout(page("main", "[[]]")), "A row needs between 1 and 48 keys"},
      {"null row", layout(page("main", "[null]")), "A row needs between 1 and 48 keys"},
      {"49 keys", layout(page("main", rows(1, 49))), "A row needs between 1 and 48 keys"},
      // Keys.
      {"unknown action", layout(pageWithKey(R"({"action":"Text","output":"a","width":1})")), "Invalid key action or text"},
      {"empty action", layout(pageWithKey(R"({"output":"a","width":1})")), "Invalid key action or text"},
      {"two actions", layout(pageWithKey(R"({"action":"text|space","output":"a","width":1})")),
       "Invalid key action or text"},
      {"label of 40 emoji", layout(pageWithKey(key(R"(,"label":")" + emoji40 + "\""))), ""},
      {"label of 41 emoji", layout(pageWithKey(key(R"(,"label":")" + emoji40 + "x\""))), "Invalid key action or text"},
      {"output of 65", layout(pageWithKey(key(R"(,"output":")" + repeat("o", 65) + "\""))), "Invalid key action or text"},
      {"shifted of 65", layout(pageWithKey(key(R"(,"shifted":")" + repeat("o", 65) + "\""))), "Invalid key action or text"},
      {"style", layout(pageWithKey(key(R"(,"style":"fancy")"))), "Unknown key appearance"},
      {"style plain", layout(pageWithKey(key(R"(,"style":"plain")"))), ""},
      {"width 0.25", layout(pageWithKey(key(R"(,"width":0.25)"))), ""},
      {"width 20", layout(pageWithKey(key(R"(,"width":20)"))), ""},
      {"width 0.2499", layout(pageWithKey(key(R"(,"width":0.2499)"))), "Key width must be between 0.25 and 20"},
      {"width 20.01", layout(pageWithKey(key(R"(,"width":20.01)"))), "Key width must be between 0.25 and 20"},
      {"width missing", layout(pageWithKey(R"({"action":"space"})")), "Key width must be between 0.25 and 20"},
      {"text without output", layout(pageWithKey(key(R"(,"output":"")"))), "A character key needs text to insert"},
      {"space without output", layout(pageWithKey(R"({"action":"space","width":2})")), ""},
      {"dead one character", layout(pageWithKey(key(R"(,"output":"é","dead":true)"))), ""},
      {"dead two characters", layout(pageWithKey(key(R"(,"output":"ab","dead":true)"))),
       "A dead key must insert one character"},
      {"dead on another action", layout(pageWithKey(R"({"action":"space","output":"a","width":1,"dead":true})")),
       "A dead key must insert one character"},
      {"defaultMore 0 without more", layout(pageWithKey(key(R"(,"defaultMore":0)"))), ""},
      {"defaultMore at the last entry", layout(pageWithKey(key(R"(,"more":["b","c"],"defaultMore":1)"))), ""},
      {"defaultMore 1 of one entry", layout(pageWithKey(key(R"(,"more":["b"],"defaultMore":1)"))),
       "Invalid long-press selection"},
      {"defaultMore negative", layout(pageWithKey(key(R"(,"more":["b"],"defaultMore":-1)"))),
       "Invalid long-press selection"},
      {"33 long-press entries", layout(pageWithKey(key(R"(,"more":)" + more33))), "Invalid long-press selection"},
      {"empty long-press entry", layout(pageWithKey(key(R"(,"more":["b",""])"))), "Invalid long-press character"},
      {"long-press entry of 65", layout(pageWithKey(key(R"(,"more":[")" + repeat("m", 65) + "\"]"))),
       "Invalid long-press character"},
      {"bottom-row first key still checked", layout(page("main", "[" + keys(1, R"(,"more":[""])") + "]")),
       "Invalid long-press character"},
      // The whole layout.
      {"1,152 keys", layout(pages(2, 12, 48)), ""},
      {"2,304 keys", layout(pages(4, 12, 48)), "The layout has too many keys"},
      {"page rules come before the key count", layout(pages(4, 12, 48, page("main", "[]"))),
       "A page needs between 1 and 12 rows"},
      {"key count comes before page targets",
       layout(pages(4, 12, 48, pageWithKey(R"({"action":"page","target":"nowhere","width":1})"))),
       "The layout has too many keys"},
      {"page target", layout(page("main") + "," + page("sym", "[[" + std::string(R"({"action":"page","target":"main","width":1})") + "]]")), ""},
      {"page target differing in case", layout(pageWithKey(R"({"action":"page","target":"Main","width":1})")),
       "A page-switch key refers to a missing page"},
      {"page key without target", layout(pageWithKey(R"({"action":"page","width":1})")),
       "A page-switch key refers to a missing page"},
      {"target on another action", layout(pageWithKey(key(R"(,"target":"nowhere")"))), ""},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeCustomLayout(c.json);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().message();
    } else {
      // Stops the whole test when a bad document is accepted, because the next line reads the
      // error, which a successful result does not have. Later cases then do not run.
      ASSERT_FALSE(decoded.has_value()) << c.what;
      // Compares the full text, so changing the wording of a message means changing this table
      // too.
      EXPECT_EQ(decoded.error().message(), c.message) << c.what;
    }
  }
}

TEST(CustomLayoutTest, FileSizeLimit) {
  const std::string base = layout();
  // Pads with trailing spaces, which decoding accepts after the value, so size is all that
  // changes. The base must be shorter than the limit, or the unsigned subtraction would wrap.
  const std::string fits = base + std::string(customLayoutFileLimit - base.size(), ' ');
  // Fixes the limit as a number, 256 * 1024, so that changing the constant alone makes the test
  // fail.
  ASSERT_EQ(fits.size(), 262144u);
  EXPECT_TRUE(decodeCustomLayout(fits).has_value());
  // One space more makes 262,145 bytes, the smallest input over the limit.
  const auto tooLarge = decodeCustomLayout(fits + " ");
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().message(), "Layout file is too large or is not UTF-8 text");
}

TEST(CustomLayoutTest, NormalisedOnValidation) {
  // Index 1 selects "c", the last entry, so a reset to 0 can be told apart from an index that was
  // kept.
  const std::string withMore = R"(,"more":["b","c"],"defaultMore":1)";
  // Two pages of two rows: the first key of each bottom row loses its long-press entries.
  const std::string twoRows = "[" + keys(2, withMore) + "," + keys(2, withMore) + "]";
  auto decoded = decodeCustomLayout(layout(page("a", twoRows) + "," + page("b", twoRows), R"("name":"  Work \u00a0")"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->name, "Work");
  const std::vector<std::string> kept = {"b", "c"};
  // Checks both pages, since the bottom row is worked out for each page and not once for the
  // layout.
  for (const auto& p : decoded->pages) {
    EXPECT_EQ(p.rows[0][0].more, kept);
    EXPECT_EQ(p.rows[0][1].more, kept);
    EXPECT_TRUE(p.rows[1][0].more.empty());
    // The index has to go back to 0 together with the list, as 1 would point past the end of an
    // empty one.
    EXPECT_EQ(p.rows[1][0].defaultMore, 0);
    // The second key of the bottom row keeps its entries: the rule concerns the first position,
    // not the whole row.
    EXPECT_EQ(p.rows[1][1].more, kept);
    EXPECT_EQ(p.rows[1][1].defaultMore, 1);
  }
  // A page's name is stored as given.
  auto spaced = decodeCustomLayout(layout(R"({"id":"p","name":" P ","kind":"text","rows":[)" + keys(1) + "]}"));
  ASSERT_TRUE(spaced.has_value());
  // In contrast to the layout's name, which was trimmed above, the outer spaces survive here.
  EXPECT_EQ(spaced->pages[0].name, " P ");

  // A stored layout needs its id.
  customLayout stored = *decoded;
  // Decoding accepted this layout without an id. Passing true makes the id required, and the error
  // is the same one a bad name gives.
  EXPECT_EQ(validateCustomLayout(stored, true).error().message(), "The layout needs a valid name and identifier");
  stored.id = "custom-0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(validateCustomLayout(stored, true).has_value());
}

TEST(CustomLayoutTest, EncodesInFieldOrderWithGoBytes) {
  // Already in the order and form of the output apart from the angle brackets in the name. The
  // keys differ in which optional fields they set, so the result shows what is left out when
  // empty.
  const std::string text =
      R"({"format":"qiro-layout","version":1,"id":"","name":"<Mine>","pages":[{"id":"main","name":"Main","kind":"text",)"
      R"("rows":[[{"action":"text","label":"a","output":"a","shifted":"A","width":0.25,"more":["á","à"],"defaultMore":1,)"
      R"("dead":false,"style":"button"},{"action":"page","label":"","output":"","width":20,"more":[],"defaultMore":0,)"
      R"("dead":false,"target":"main"}],[{"action":"space","label":"","output":"","width":1.5,"more":[],)"
      R"("defaultMore":0,"dead":false}]]}]})";
  const std::string expected =
      R"({"format":"qiro-layout","version":1,"id":"","name":"\u003cMine\u003e","pages":[{"id":"main","name":"Main",)"
      R"("kind":"text","rows":[[{"action":"text","label":"a","output":"a","shifted":"A","width":0.25,"more":["á","à"],)"
      R"("defaultMore":1,"dead":false,"style":"button"},{"action":"page","label":"","output":"","width":20,"more":[],)"
      R"("defaultMore":0,"dead":false,"target":"main"}],[{"action":"space","label":"","output":"","width":1.5,)"
      R"("more":[],"defaultMore":0,"dead":false}]]}]})";
  auto decoded = decodeCustomLayout(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(encodeCustomLayout(*decoded).value(), expected);
  // A null long-press list is written as an empty one.
  auto nullMore = decodeCustomLayout(layout(page("main", "[" + keys(1, R"(,"more":null)") + "]")));
  ASSERT_TRUE(nullMore.has_value());
  EXPECT_NE(encodeCustomLayout(*nullMore).value().find(R"("more":[])"), std::string::npos);

  // Passing true asks for line breaks and two spaces per level. The checks look at the start and
  // at one nested stretch rather than the whole text.
  const std::string indented = encodeCustomLayout(*decoded, true).value();
  EXPECT_TRUE(indented.starts_with("{\n  \"format\": \"qiro-layout\",\n  \"version\": 1,\n")) << indented;
  EXPECT_NE(indented.find("\n      \"rows\": [\n        [\n          {\n            \"action\": \"text\",\n"),
            std::string::npos)
      << indented;
  auto again = decodeCustomLayout(indented);
  ASSERT_TRUE(again.has_value());
  // Decoding the indented text must give an equal layout, so the added white space carries no
  // meaning.
  EXPECT_EQ(*again, *decoded);

  customLayoutCollection collection;
  collection.layouts.push_back(*decoded);
  const std::string stored = encodeCustomLayoutCollection(collection).value();
  // A layout inside a collection has the same bytes as one encoded alone, including the escaped
  // name.
  EXPECT_EQ(stored, R"({"version":1,"layouts":[)" + expected + "]}");
  // A default collection is written with version 1 and an empty array, not null.
  EXPECT_EQ(encodeCustomLayoutCollection({}).value(), R"({"version":1,"layouts":[]})");
}

TEST(CustomLayoutTest, StoredCollectionDecodesLeniently) {
  // Unknown names are accepted on the collection and on the layout inside it, and the layout has
  // no format or pages. Reading a collection therefore does not apply the rules that
  // decodeCustomLayout enforces.
  auto collection = decodeCustomLayoutCollection(R"({"version":1,"future":true,"layouts":[{"name":"x","more":1}]})");
  ASSERT_TRUE(collection.has_value()) << collection.error().message();
  EXPECT_EQ(collection->version, 1);
  ASSERT_EQ(collection->layouts.size(), 1u);
  EXPECT_EQ(collection->layouts[0].name, "x");
  // Without a version the collection is not version 1; a wrong type or trailing data fails.
  EXPECT_EQ(decodeCustomLayoutCollection(R"({"layouts":[]})").value().version, 0);
  // Lenient about names but not about types: a version given as a string still fails.
  EXPECT_FALSE(decodeCustomLayoutCollection(R"({"version":"1"})").has_value());
  EXPECT_FALSE(decodeCustomLayoutCollection(R"({"version":1} {})").has_value());
}

TEST(CustomLayoutTest, ActionsAndText) {
  // Both ends of the function keys are tried, f1 and f12, along with ordinary names.
  for (const char* allowed : {"text", "spacer", "f1", "f12", "scrolllock", "altgr"}) {
    EXPECT_TRUE(customActionAllowed(allowed)) << allowed;
  }
  // An action must match a whole name, with case respected. Parts such as "ext" and "spac", and
  // names joined or edged by a bar, would slip through a plain substring search of a bar-separated
  // list.
  for (const char* refused : {"", "|", "f13", "F1", "text|", "|text", "ext", "f", "space|enter", "spac"}) {
    EXPECT_FALSE(customActionAllowed(refused)) << refused;
  }
  EXPECT_TRUE(layoutTextValid("", 0));
  // Two characters in eight bytes fit a limit of 2, so the limit counts code points.
  EXPECT_TRUE(layoutTextValid("😀😀", 2));
  EXPECT_FALSE(layoutTextValid("😀😀😀", 2));
  // The explicit length of 3 keeps the NUL inside the string; without it the text would end after
  // "a" and the case would test nothing.
  EXPECT_FALSE(layoutTextValid(std::string("a\0b", 3), 10));
  // The last byte opens a two-byte UTF-8 sequence that does not continue, so the text is refused
  // although it is well within the limit.
  EXPECT_FALSE(layoutTextValid("a\xC3", 10));
}

}  // namespace
}  // namespace qiro
