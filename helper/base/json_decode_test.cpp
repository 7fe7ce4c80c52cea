/*
 * Checks the JSON reading rules by feeding short texts to the parsers and comparing values and
 * whole error messages with fixed expectations. Some tests call the parse functions directly; the
 * others pass a parsed text to a record reader, whose declared fields write into local variables,
 * and then look at those variables. Tests declared with TEST_P run twice, from a jsonDocument and
 * from an ordered DOM, so their inputs must give the same result from both or branch on GetParam.
 * Inputs that depend on exactly repeated keys or on how a number was written belong in
 * RecordReaderDocumentTest, which decodes records from documents.
 */
#include "helper/base/json_decode.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace qiro {
namespace {

using ordered = nlohmann::ordered_json;

TEST(JsonDecodeTest, SyntaxErrorsReadAsGo) {
  struct syntaxCase {
    std::string input;
    std::string message;
  };
  // Text that stops too early is judged as if one space followed it. Where a space is allowed, as
  // after "[1,2" or inside an open string, the error is the unexpected end; where it is not, the
  // space itself is blamed, so "tru" complains about ' ' and not about the end. A leading zero is
  // a complete number, which is why "01" fails at the '1' as text after the top-level value.
  const syntaxCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xFF", "invalid character 'ÿ' looking for beginning of value"},
      {"\xA0", "invalid character '\\u00a0' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseJSON(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input.substr(0, 40);
    EXPECT_EQ(parsed.error().message(), c.message) << c.input.substr(0, 40);
    // For the ordered parser the loop checks the refusal alone; the text of the error is compared
    // for parseJSON.
    EXPECT_FALSE(parseOrderedJSON(c.input).has_value());
  }
  // The depth limit is inclusive: 10000 nested arrays parse, while the last case above opens
  // 10001. That case never closes its brackets, yet it reports the depth and not the unexpected
  // end, because the limit is hit while brackets are still being read.
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parseJSON(deepest).has_value());
  EXPECT_TRUE(parseJSON(" {\"a\":[1,-0.5e+3,true,false,null,\"\\u00e9\\/\"]} \n").has_value());
}

TEST(JsonDecodeTest, StringsAreRepairedAsGoReadsThem) {
  struct repairCase {
    std::string input;
    std::string value;
  };
  const repairCase cases[] = {
      {"\"a\xFF\xFE" "b\"", "a\uFFFD\uFFFDb"},
      {"\"c\xE2\x82" "d\"", "c\uFFFD\uFFFDd"},
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00\ud800x")", "\uFFFD\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    const auto parsed = parseJSON(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().message();
    EXPECT_EQ(parsed->get<std::string>(), c.value) << c.input;
    const auto document = parseJSONDocument(c.input);
    ASSERT_TRUE(document.has_value()) << c.input << ": " << document.error().message();
    EXPECT_EQ(document->root().text(), c.value) << c.input;
  }
  // Keys are repaired like values. C0 80 is an overlong form of NUL, which UTF-8 forbids, so it
  // becomes two U+FFFD and not a zero byte.
  const auto keyed = parseOrderedJSON("{\"k\xFF\":[\"\xC0\x80\"],\"z\":1,\"a\":2}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->begin().key(), "k\uFFFD");
  EXPECT_EQ(keyed->begin().value()[0].get<std::string>(), "\uFFFD\uFFFD");
  EXPECT_EQ(std::next(keyed->begin()).key(), "z");  // document order kept

  // A document's keys too; bad bytes make the decoded text longer than the input.
  const std::string bad(3000, '\xFF');
  // U+FFFD takes three bytes in UTF-8, so each run of 3000 bad bytes decodes to 9000. The second
  // member follows the first long value, so its key and text are right only if the offsets into
  // the decoded buffer count output bytes and not input bytes.
  const auto document = parseJSONDocument("{\"k\xFF\":\"" + bad + "\",\"\\ud800\":\"" + bad + "\\n\"}");
  ASSERT_TRUE(document.has_value());
  std::string replaced;
  for (size_t i = 0; i < bad.size(); ++i) replaced += "\uFFFD";
  std::vector<std::pair<std::string, std::string>> members;
  document->root().forEach(
      [&](const jsonDocument::value& v) { members.emplace_back(std::string(v.key()), std::string(v.text())); });
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"k\uFFFD", replaced},
                                                                      {"\uFFFD", replaced + "\n"}}));
}

// The number sits inside an array in an object, yet the error names neither key nor index, just
// the literal with its sign. An integer too long for 64 bits is no error: the 30-digit one is read
// as the nearest double.
TEST(JsonDecodeTest, NumberBeyondDoubleIsRefused) {
  const auto parsed = parseJSON(R"({"a":[1,-1e400]})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "json: cannot unmarshal number -1e400 into Go value of type float64");
  EXPECT_EQ(parseJSON("123456789012345678901234567890").value().get<double>(), 1.2345678901234568e+29);
}

TEST(JsonDecodeTest, DocumentNumbersReadAsTheParserReadsThem) {
  // Integers that fit stay integers (unsigned when not negative), the rest are doubles, too
  // small ones round to zero, and each keeps its literal.
  const std::string list =
      "[0,-0,7,-9223372036854775808,-9223372036854775809,18446744073709551615,18446744073709551616,"
      "1E+2,0.5e-1,1e-400,-1e-400,4.9e-324,1.7976931348623157e308,123456789012345678901234567890]";
  const auto document = parseJSONDocument(list);
  const auto dom = parseOrderedJSON(list);
  ASSERT_TRUE(document.has_value());
  ASSERT_TRUE(dom.has_value());
  const ordered converted = document->root().toJSON<ordered>();
  ASSERT_EQ(converted.size(), dom->size());
  for (size_t i = 0; i < dom->size(); ++i) {
    // The types are compared as well as the values because nlohmann's equality converts between
    // number kinds: an integer 1 equals a floating 1.0, so the value check alone would let a wrong
    // kind pass.
    EXPECT_EQ(converted[i].type(), (*dom)[i].type()) << i;
    EXPECT_EQ(converted[i], (*dom)[i]) << i;
  }
  std::vector<std::string> literals;
  std::vector<std::optional<int64_t>> integers;
  document->root().forEach([&](const jsonDocument::value& v) {
    literals.push_back(numberText(v));
    integers.push_back(v.integer());
  });
  // The indexes below are positions in the list above, so a number added in the middle of it
  // shifts them. Index 5 is the largest uint64: it stays an unsigned integer in the DOM but lies
  // outside int64, hence nullopt. Index 7 is 1E+2, refused as an integer for its exponent although
  // its value is 100.
  EXPECT_EQ(literals[7], "number 1E+2");
  EXPECT_EQ(literals[9], "number 1e-400");
  EXPECT_EQ(integers[1], 0);
  EXPECT_EQ(integers[3], std::numeric_limits<int64_t>::min());
  EXPECT_EQ(integers[4], std::nullopt);
  EXPECT_EQ(integers[5], std::nullopt);
  EXPECT_EQ(integers[7], std::nullopt);

  // Whether a number fits depends on its whole value, not on its exponent alone: 0.001e312 and
  // 100000e304 are both 1e309, above the largest double of about 1.8e308.
  for (const char* beyond : {"1e309", "-1.5e400", "[0.001e312]", "100000e304"}) {
    const auto refused = parseJSONDocument(beyond);
    ASSERT_FALSE(refused) << beyond;
    EXPECT_EQ(refused.error().message(), parseJSON(beyond).error().message()) << beyond;
  }
  // The opposite cases: 1000e-330 is 1e-327, under half the smallest positive double, so it rounds
  // to zero without an error, and 0.01e310 is 1e308, which fits although an exponent of 310 by
  // itself would not.
  EXPECT_EQ(parseJSONDocument("1000e-330").value().root().number(), parseJSON("1000e-330").value().get<double>());
  EXPECT_EQ(parseJSONDocument("0.01e310").value().root().number(), 1e308);
}

TEST(JsonDecodeTest, WipedDocumentKeepsNothing) {
  auto document = parseJSONDocument(R"({"user":"someone@example.org","password":"correct horse battery"})");
  ASSERT_TRUE(document.has_value());
  // This must stay a view into the document and not become a copied string, because its data
  // pointer is how the test looks at the buffer after the wipe. The read further down also relies
  // on wipe overwriting the bytes in place and keeping the storage allocated.
  std::string_view password;
  document->root().forEach([&](const jsonDocument::value& v) {
    if (v.key() == "password") password = v.text();
  });
  ASSERT_EQ(password, "correct horse battery");
  // The bytes stay in the document's buffer, now zero.
  const char* bytes = password.data();
  document->wipe();
  EXPECT_EQ(std::string(bytes, password.size()), std::string(password.size(), '\0'));
  EXPECT_EQ(document->root().type(), jsonDocument::kind::null);
  document->wipe();  // twice is harmless
}

// Both DOM types merge repeated keys while parsing, so the earlier value is gone before any reader
// sees it. A document keeps both members, so the order in which a reader stores them matters
// there.
TEST(JsonDecodeTest, DuplicateKeysKeepLastValue) {
  EXPECT_EQ(parseJSON(R"({"a":1,"a":2})").value()["a"], 2);
  EXPECT_EQ(parseOrderedJSON(R"({"a":1,"a":2})").value()["a"], 2);
}

struct item {
  std::string text;
  int64_t n = 0;
};

// Holds one member for each kind of field that decodeSample declares, from plain scalars to a list
// of lists of records and a raw value. The zero defaults count: tests read them back to show that
// an absent key or a null list element stored nothing.
struct sample {
  std::string name;
  int64_t count = 0;
  int32_t small = 0;
  uint32_t flags = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> words;
  item in;
  std::vector<item> list;
  std::vector<std::vector<item>> grid;
  ordered extra;
};

// Shared by the nested record, the list and the list of lists, so a rule shown for one holds the
// same fields in the others. The reader keeps references to i, so i must stay in place until that
// record has been decoded.
void itemFields(orderedRecordReader& r, item& i) { r.field("text", i.text).field("n", i.n); }

// The same fields from a DOM or from a jsonDocument.
template <class Source>
result<void> decodeSample(const Source& value, sample& s, bool refuseUnknown = false) {
  // The names given here and to the nested records appear in error texts: a top-level field reads
  // as sample.count, while one inside the nested record reads as item.in.n, with the inner type's
  // name before the full path.
  orderedRecordReader r("sample", refuseUnknown);
  r.field("name", s.name)
      .field("count", s.count)
      .field("small", s.small)
      .field("flags", s.flags)
      .field("ratio", s.ratio)
      .field("on", s.on)
      .field("tags", s.tags)
      .field("words", s.words)
      .record("in", "item", [&](orderedRecordReader& n) { itemFields(n, s.in); })
      .template records<item>("list", "item", s.list, itemFields)
      .template recordLists<item>("grid", "item", s.grid, itemFields)
      .field("extra", s.extra);
  // Overload resolution on Source picks the path: a jsonDocument goes to the document decoder, an
  // ordered DOM to the one for Json.
  return r.decode(value);
}

// The reader decodes a parsed document (what callers reading text use) and a DOM (what stores
// holding a parsed file use); every case below holds for both.
enum class source { document, dom };

// Runs each test body once per source. decodeText hands back a parse error unchanged, so a test
// sees syntax errors and decoding errors through the same result.
class RecordReaderTest : public ::testing::TestWithParam<source> {
 protected:
  static result<void> decodeText(std::string_view text, sample& s, bool refuseUnknown = false) {
    if (GetParam() == source::document) {
      auto document = parseJSONDocument(text);
      if (!document) return fail(document.error());
      return decodeSample(*document, s, refuseUnknown);
    }
    auto value = parseOrderedJSON(text);
    if (!value) return fail(value.error());
    return decodeSample(*value, s, refuseUnknown);
  }
};

// The generator turns the parameter into the suffix of the test's name, so a failure shows whether
// the document or the DOM path broke.
INSTANTIATE_TEST_SUITE_P(Sources, RecordReaderTest, ::testing::Values(source::document, source::dom),
                         [](const auto& info) { return info.param == source::document ? "Document" : "Dom"; });

// The integer fields get the limits of their types, so a conversion through a narrower type or
// through double would show: 9223372036854775807 has no exact double. The null in the list still
// takes a place, which is why three elements are expected, with a default item in the middle.
TEST_P(RecordReaderTest, FillsEveryKindOfField) {
  sample s;
  ASSERT_TRUE(decodeText(R"({"name":"Ünï","count":-9223372036854775808,"small":-2147483648,
      "flags":4294967295,"ratio":0.25,"on":true,"tags":["a","b"],"words":{"x":1,"y":-2},
      "in":{"text":"t","n":9223372036854775807},"list":[{"n":1},null,{"text":"z"}],
      "extra":{"any":[1]}})",
                         s));
  EXPECT_EQ(s.name, "Ünï");
  EXPECT_EQ(s.count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.small, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(s.flags, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s.ratio, 0.25);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.words, (std::map<std::string, int64_t>{{"x", 1}, {"y", -2}}));
  EXPECT_EQ(s.in.text, "t");
  EXPECT_EQ(s.in.n, std::numeric_limits<int64_t>::max());
  ASSERT_EQ(s.list.size(), 3u);
  EXPECT_EQ(s.list[0].n, 1);
  EXPECT_EQ(s.list[1].n, 0);
  EXPECT_EQ(s.list[2].text, "z");
  EXPECT_EQ(s.extra, ordered::parse(R"({"any":[1]})"));
}

TEST_P(RecordReaderTest, KeysMatchExactlyFirstThenByCaseFolding) {
  sample s;
  ASSERT_TRUE(decodeText(R"({"NAME":"x","Count":3,"ſmall":4})", s));  // U+017F folds to s
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.small, 4);

  // Two fields whose names fold together: an exact key picks its own field, any other
  // spelling the first declared one.
  std::string lower, upper;
  orderedRecordReader r("pair");
  r.field("name", lower).field("Name", upper);
  ASSERT_TRUE(r.decode(ordered::parse(R"({"Name":"exact","NAME":"folded"})")));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");

  // Keys are taken in document order: the last key for a field wins.
  sample a, b;
  // "count" and "COUNT" are different keys to the ordered DOM, so both survive the parse in their
  // written order and this case can run from either source. The first text stores 1 and then 2,
  // the second 2 and then 1.
  ASSERT_TRUE(decodeText(R"({"count":1,"COUNT":2})", a));
  ASSERT_TRUE(decodeText(R"({"COUNT":2,"count":1})", b));
  EXPECT_EQ(a.count, 2);
  EXPECT_EQ(b.count, 1);
}

TEST_P(RecordReaderTest, UnknownKeysIgnoredOrRefused) {
  sample s;
  ASSERT_TRUE(decodeText(R"({"other":1,"name":"kept"})", s));
  EXPECT_EQ(s.name, "kept");

  const auto refused = decodeText(R"({"name":"a","other":1})", s, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(json: unknown field "other")");
  // The nested reader inherits the refusal. Its error gives the bare key with no path, and quotes
  // it again: the escape in the input decodes to a real newline, which the message shows as \n.
  const auto nested = decodeText(R"({"in":{"text":"a","what\n":1}})", s, true);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), R"(json: unknown field "what\n")");
}

TEST_P(RecordReaderTest, TypeAndRangeErrorsNameTheField) {
  struct errorCase {
    std::string input;
    std::string message;
  };
  const std::string prefix = "json: cannot unmarshal ";
  // Two forms of error meet here. A number that is fractional or out of range for a numeric field
  // is quoted with its value, while a value of the wrong kind is named by its kind alone, as in
  // "number into" for the string field. Errors inside a list name the element's type and no index.
  // The numbers are written in their shortest form because a DOM has lost the literal and both
  // sources must give the same text.
  const errorCase cases[] = {
      {R"({"count":9223372036854775808})",
       "number 9223372036854775808 into Go struct field sample.count of type int64"},
      {R"({"count":1.5})", "number 1.5 into Go struct field sample.count of type int64"},
      {R"({"count":-1e-7})", "number -1e-7 into Go struct field sample.count of type int64"},
      {R"({"count":"5"})", "string into Go struct field sample.count of type int64"},
      {R"({"small":2147483648})", "number 2147483648 into Go struct field sample.small of type int32"},
      {R"({"small":-2147483649})",
       "number -2147483649 into Go struct field sample.small of type int32"},
      {R"({"flags":-1})", "number -1 into Go struct field sample.flags of type uint32"},
      {R"({"flags":4294967296})", "number 4294967296 into Go struct field sample.flags of type uint32"},
      {R"({"ratio":"0.5"})", "string into Go struct field sample.ratio of type float64"},
      {R"({"name":5})", "number into Go struct field sample.name of type string"},
      {R"({"name":{}})", "object into Go struct field sample.name of type string"},
      {R"({"on":"true"})", "string into Go struct field sample.on of type bool"},
      {R"({"tags":"a"})", "string into Go struct field sample.tags of type []string"},
      {R"({"tags":["a",1]})", "number into Go struct field sample.tags of type string"},
      {R"({"words":[]})", "array into Go struct field sample.words of type map[string]int64"},
      {R"({"words":{"a":1.5}})", "number 1.5 into Go struct field sample.words of type int64"},
      {R"({"in":[]})", "array into Go struct field sample.in of type item"},
      {R"({"in":{"n":"x"}})", "string into Go struct field item.in.n of type int64"},
      {R"({"list":{}})", "object into Go struct field sample.list of type []item"},
      {R"({"list":[{"n":1},{"n":true}]})", "bool into Go struct field item.list.n of type int64"},
      // The first error in document order is the one returned.
      {R"({"name":false,"count":0.5})", "bool into Go struct field sample.name of type string"},
  };
  for (const auto& c : cases) {
    sample s;
    const auto r = decodeText(c.input, s);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), prefix + c.message) << c.input;
  }
  // An exponent literal is refused for an integer even when its value is integral.
  sample s;
  // nlohmann also holds 1e3 and 2.0 as floating numbers, so a DOM can still tell them from the
  // integers 1000 and 2.
  EXPECT_FALSE(decodeText(R"({"count":1e3})", s));
  EXPECT_FALSE(decodeText(R"({"count":2.0})", s));
}

TEST_P(RecordReaderTest, ErrorLeavesFieldAndDecodingGoesOn) {
  sample s;
  // Starting from 7 lets the test tell an untouched field from one that was cut to 1 or reset to
  // 0.
  s.count = 7;
  const auto r = decodeText(R"({"count":1.5,"small":3,"tags":["a"]})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.small, 3);
  EXPECT_EQ(s.tags, std::vector<std::string>{"a"});
}

TEST_P(RecordReaderTest, NullAndAbsentKeys) {
  sample s;
  s.name = "keep";
  s.count = 5;
  s.on = true;
  s.in.n = 9;
  s.tags = {"old"};
  s.words = {{"old", 1}};
  // Each field starts with a value that differs from its default, so a null that wrongly reset a
  // scalar or the nested record would be seen.
  ASSERT_TRUE(decodeText(R"({"name":null,"count":null,"on":null,"in":null,"tags":null,"words":null})", s));
  EXPECT_EQ(s.name, "keep");
  EXPECT_EQ(s.count, 5);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.in.n, 9);
  EXPECT_TRUE(s.tags.empty());   // null empties a list, as Go sets a nil slice
  EXPECT_TRUE(s.words.empty());  // and a nil map

  s.words = {{"old", 1}};
  s.tags = {"x", "y"};
  ASSERT_TRUE(decodeText(R"({"words":{"new":2},"tags":["z"]})", s));
  EXPECT_EQ(s.words, (std::map<std::string, int64_t>{{"new", 2}, {"old", 1}}));  // map merged
  EXPECT_EQ(s.tags, std::vector<std::string>{"z"});                            // list replaced

  ASSERT_TRUE(decodeText("null", s));
  EXPECT_EQ(s.name, "keep");
  // A wrong type at the top belongs to no field, so the message says "Go value of type" and names
  // the reader's own type.
  const auto top = decodeText("[1]", s);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "json: cannot unmarshal array into Go value of type sample");
}

TEST_P(RecordReaderTest, ListOfListsOfRecords) {
  sample s;
  s.grid = {{item{"old", 1}}};
  // Null means something different at each level: as an element it gives a default item, as an
  // inner list an empty list that still counts toward the three, and as the whole field, further
  // down, it empties the outer list.
  ASSERT_TRUE(decodeText(R"({"grid":[[{"text":"a"},null,{"N":2}],null,[]]})", s));
  ASSERT_EQ(s.grid.size(), 3u);
  ASSERT_EQ(s.grid[0].size(), 3u);
  EXPECT_EQ(s.grid[0][0].text, "a");
  EXPECT_EQ(s.grid[0][1].text, "");
  EXPECT_EQ(s.grid[0][2].n, 2);
  EXPECT_TRUE(s.grid[1].empty());
  EXPECT_TRUE(s.grid[2].empty());
  ASSERT_TRUE(decodeText(R"({"grid":null})", s));
  EXPECT_TRUE(s.grid.empty());

  const std::string prefix = "json: cannot unmarshal ";
  // The expected type loses one pair of brackets per level: [][]item for the field, []item for an
  // inner list, item for an element. The path stays sample.grid throughout, because list positions
  // are not part of it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"grid":{}})", "object into Go struct field sample.grid of type [][]item"},
      {R"({"grid":[[],"x"]})", "string into Go struct field sample.grid of type []item"},
      {R"({"grid":[[1]]})", "number into Go struct field sample.grid of type item"},
      {R"({"grid":[[{"n":1.5}]]})", "number 1.5 into Go struct field item.grid.n of type int64"},
  };
  for (const auto& [input, message] : cases) {
    const auto r = decodeText(input, s);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message(), prefix + message) << input;
  }
  // Refusing unknown keys reaches the records inside the inner lists.
  ASSERT_TRUE(decodeText(R"({"grid":[[{"text":"a","colour":1}]]})", s));
  const auto refused = decodeText(R"({"grid":[[{"text":"a","colour":1}]]})", s, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(json: unknown field "colour")");
}

TEST_P(RecordReaderTest, InvalidUtf8InsideStringIsReplaced) {
  sample s;
  ASSERT_TRUE(decodeText("{\"name\":\"a\xFF" "b\",\"tags\":[\"\xE2\x82\"]}", s));
  EXPECT_EQ(s.name, "a\uFFFDb");
  EXPECT_EQ(s.tags, std::vector<std::string>{"\uFFFD\uFFFD"});
  // The text ends inside the string, so parsing fails and no field is decoded.
  const auto truncated = decodeText(R"({"name":"a)", s);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "unexpected end of JSON input");
}

TEST(RecordReaderDomTest, WorksOnSortedObjectsToo) {
  int64_t count = 0;
  std::string name;
  // Unknown keys are refused here, so success also shows that "Name" counts as known through case
  // folding. nlohmann::json sorts its keys, which puts "Name" before "count" whatever the text's
  // order.
  recordReader r("plain", true);
  r.field("count", count).field("name", name);
  ASSERT_TRUE(r.decode(parseJSON(R"({"Name":"n","count":4})").value()));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(name, "n");
}

// A handler of its own sees the member as a document value, from either source.
TEST_P(RecordReaderTest, CustomDocumentHandlerAndNamedIntegerType) {
  auto decode = [](std::string_view text, std::vector<std::string>& seen, int64_t& count) -> result<void> {
    orderedRecordReader r("sample");
    r.custom("pairs",
             [&seen](const jsonDocument::value& v, orderedRecordReader::scope& s) {
               // typeError returns void, so this one statement records the error and leaves the
               // handler. The word "map" goes into the message exactly as given.
               if (v.type() != jsonDocument::kind::object) return s.typeError(recordReader::describe(v), "map");
               v.forEach([&seen](const jsonDocument::value& member) {
                 // The key is copied into a string because its view lasts no longer than the
                 // document. From a DOM that document is a temporary one made for the handler.
                 seen.push_back(std::string(member.key()) + "=" + numberText(member));
               });
             })
        .field("count", count, "int");
    // The temporary document lives until the end of this full expression, so it outlasts the
    // decoding that reads from it.
    if (GetParam() == source::document) return r.decode(parseJSONDocument(text).value());
    return r.decode(parseOrderedJSON(text).value());
  };
  std::vector<std::string> seen;
  int64_t count = 0;
  ASSERT_TRUE(decode(R"({"pairs":{"b":2,"a":1.5},"count":7})", seen, count));
  EXPECT_EQ(seen, (std::vector<std::string>{"b=number 2", "a=number 1.5"}));
  EXPECT_EQ(count, 7);
  // Both members are wrong, and the expected text is about "pairs" because it comes first; the
  // later error on "count" is dropped.
  const auto wrong = decode(R"({"pairs":"x","count":"y"})", seen, count);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal string into Go struct field sample.pairs of type map");
  const auto fraction = decode(R"({"count":2.50})", seen, count);
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message(),
            std::string("json: cannot unmarshal number ") + (GetParam() == source::document ? "2.50" : "2.5") +
                " into Go struct field sample.count of type int");
}

// What only a document keeps: every key in document order, repeated ones included, and the
// literal of every number. These are the results Go's decoder gives.
TEST(RecordReaderDocumentTest, RepeatedAndFoldedKeysTakeTurnsInDocumentOrder) {
  struct keyCase {
    std::string input;
    std::string name;
    int64_t count;
    std::vector<std::string> tags;
  };
  // Each key is stored in turn, which explains the results: count goes 1, 2, 3 and ends at 3, and
  // a later null leaves the 1 in place. The second tags list replaces the first instead of adding
  // to it, while a null empties it. In the last case name goes z, w, v, and the keys inside "in"
  // do not touch it.
  const keyCase cases[] = {
      {R"({"name":"a","Name":"b"})", "b", 0, {}},
      {R"({"Name":"b","name":"a"})", "a", 0, {}},
      {R"({"count":1,"Count":2,"count":3})", "", 3, {}},
      {R"({"count":1,"count":null})", "", 1, {}},
      {R"({"tags":["a"],"TAGS":["b","c"]})", "", 0, {"b", "c"}},
      {R"({"tags":["a"],"tags":null})", "", 0, {}},
      {R"({"in":{"text":"x","TEXT":"y"},"name":"z","NAME":"w","name":"v"})", "v", 0, {}},
  };
  for (const auto& c : cases) {
    sample s;
    ASSERT_TRUE(decodeSample(parseJSONDocument(c.input).value(), s)) << c.input;
    EXPECT_EQ(s.name, c.name) << c.input;
    EXPECT_EQ(s.count, c.count) << c.input;
    EXPECT_EQ(s.tags, c.tags) << c.input;
  }
  sample nested;
  ASSERT_TRUE(decodeSample(parseJSONDocument(R"({"in":{"text":"x","TEXT":"y"},"list":[{"n":1,"N":2}]})").value(),
                           nested));
  EXPECT_EQ(nested.in.text, "y");
  ASSERT_EQ(nested.list.size(), 1u);
  EXPECT_EQ(nested.list[0].n, 2);

  // The first error is the first in document order, repeated keys included.
  sample refused;
  // "zeta" stands before "alpha" in the text but after it when sorted, so this fails if the keys
  // are ever visited in sorted order.
  const auto unknown = decodeSample(parseJSONDocument(R"({"name":"a","zeta":1,"alpha":2})").value(), refused, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(json: unknown field "zeta")");
  const auto second = decodeSample(parseJSONDocument(R"({"count":1,"count":"x","count":1.5})").value(), refused);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "json: cannot unmarshal string into Go struct field sample.count of type int64");
}

TEST(RecordReaderDocumentTest, NumbersInErrorsReadAsWritten) {
  // The literals differ on purpose from their shortest forms: 1.50, 2.0 and 1E+10 must come back
  // character for character. A minus sign is refused for an unsigned field even on zero, so -0 is
  // an error for flags, although the signed count accepts it below.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"count":1e2})", "number 1e2 into Go struct field sample.count of type int64"},
      {R"({"count":1.50})", "number 1.50 into Go struct field sample.count of type int64"},
      {R"({"count":2.0})", "number 2.0 into Go struct field sample.count of type int64"},
      {R"({"count":99999999999999999999})",
       "number 99999999999999999999 into Go struct field sample.count of type int64"},
      {R"({"small":1E+10})", "number 1E+10 into Go struct field sample.small of type int32"},
      {R"({"flags":-0})", "number -0 into Go struct field sample.flags of type uint32"},
      {R"({"words":{"a":3e0}})", "number 3e0 into Go struct field sample.words of type int64"},
      {R"({"list":[{"n":0.0}]})", "number 0.0 into Go struct field item.list.n of type int64"},
  };
  for (const auto& [input, message] : cases) {
    sample s;
    const auto r = decodeSample(parseJSONDocument(input).value(), s);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message(), "json: cannot unmarshal " + message) << input;
  }
  // Literals that Go's integer parsing accepts.
  sample s;
  ASSERT_TRUE(decodeSample(parseJSONDocument(R"({"count":-0,"small":-7,"flags":0,"ratio":1E-2})").value(), s));
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.small, -7);
  EXPECT_EQ(s.ratio, 0.01);
}

TEST(JsonDecodeTest, FirstValueEndsAsInAStream) {
  struct endCase {
    std::string input;
    size_t end;
  };
  // Objects and arrays end at their closing bracket, other values before the byte after them;
  // what follows is left to the caller, even when it is not JSON.
  const endCase ended[] = {
      {R"({"a":1})", 7},      {R"( {"a":[1]} {"b":2})", 10}, {"[1,2]]", 5}, {"{}x", 2},
      {"\n[]\n", 3},          {"12 34", 2},                  {"12x", 2},    {"\"s\"\"t\"", 3},
      {"true false", 4},     {"nullx", 4},                  {"-0.5", 4},   {"7", 1},
  };
  for (const auto& c : ended) {
    // No case ends at 999, so a call that succeeds without setting end is caught.
    size_t end = 999;
    const auto document = parseFirstJSONDocument(c.input, end);
    ASSERT_TRUE(document.has_value()) << c.input << ": " << document.error().message();
    EXPECT_EQ(end, c.end) << c.input;
  }
  size_t end = 0;
  const auto document = parseFirstJSONDocument(R"({"a":[1,"x"]} trailing)", end);
  ASSERT_TRUE(document.has_value());
  // size counts direct members, so the two elements of the inner array are left out.
  EXPECT_EQ(document->root().size(), 1u);

  // Short input reads differently here than in parseJSON: "tru" gives "unexpected EOF" instead of
  // a complaint about a space, and blank text gives "EOF", which lets a caller tell a finished
  // stream from a value cut short.
  const std::pair<std::string, std::string> refused[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {R"({"a":1)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1e400})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"x{}", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& [input, message] : refused) {
    // A failed call must leave end as it was, also for 1e400, where the syntax is complete and the
    // number is what fails.
    size_t unchanged = 42;
    const auto r = parseFirstJSONDocument(input, unchanged);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().message(), message) << input;
    EXPECT_EQ(unchanged, 42u) << input;
  }
}

TEST(RecordReaderDocumentTest, DocumentParsesAsParseJSONDoes) {
  // The same errors as parseJSON.
  for (const char* bad : {"", "{\"a\":}", "[1,]", "01", "{\"a\":1e400}"}) {
    const auto document = parseJSONDocument(bad);
    const auto dom = parseJSON(bad);
    ASSERT_FALSE(document) << bad;
    ASSERT_FALSE(dom) << bad;
    EXPECT_EQ(document.error().message(), dom.error().message()) << bad;
  }
  // A member kept as a DOM (a raw or custom field) matches what parseOrderedJSON gives,
  // however deep it nests; of repeated keys the last value is kept.
  std::string deep(9000, '[');
  // The nesting stays under the limit of 10000: the outer object, 9000 arrays, this object and the
  // array in "n" make 9003. The second "k" also changes type and needs repair, so the merge must
  // keep the later string and not the 1.
  deep += "{\"k\":1,\"k\":\"\xFF\",\"n\":[-5,18446744073709551615,0.5,true,null]}";
  deep += std::string(9000, ']');
  const std::string text = "{\"extra\":" + deep + "}";
  sample s;
  ASSERT_TRUE(decodeSample(parseJSONDocument(text).value(), s));
  EXPECT_EQ(s.extra, parseOrderedJSON(deep).value());
}

}  // namespace
}  // namespace qiro
