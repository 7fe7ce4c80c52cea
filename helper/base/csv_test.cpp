/*
 * Tests the CSV reader and writer on fixed inputs and on one another. A table of inputs runs
 * through a helper that reads until the end or the first error, and both the records and the error
 * text are compared. Tests that need to carry on after an error drive a reader directly, since the
 * helper stops there. Writer tests go through a helper that also checks the predicted length
 * against the bytes produced, and a final round trip feeds written rows back to the reader.
 */
#include "helper/base/csv.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiro {
namespace {

using records = std::vector<std::vector<std::string>>;

// Every record of input, or the text of the first error (with the records before it).
struct readOutcome {
  records read;
  std::string firstError;
};

readOutcome readAll(std::string_view input, int fieldsPerRecord = -1) {
  csvReader reader(input, fieldsPerRecord);
  readOutcome outcome;
  std::vector<std::string> record;
  for (;;) {
    // The result has two layers: no value means a parse error, while a value of false means the
    // input ended.
    auto more = reader.read(record);
    if (!more) {
      outcome.firstError = more.error().message();
      break;
    }
    if (!*more) break;
    // Copied, because the next read wipes the strings in record before it refills them.
    outcome.read.push_back(record);
  }
  return outcome;
}

// Expected values are what Go's encoding/csv Reader (FieldsPerRecord -1 unless said) gives for
// the same input.
struct readCase {
  const char* name;
  std::string input;
  records want;
  // Empty when the whole input must read without an error, as firstError then stays empty.
  std::string wantError;
  int fieldsPerRecord = -1;
};

TEST(csvReaderTest, ReadsAsGoEncodingCSV) {
  const std::vector<readCase> cases = {
      {"simple", "a,b,c\n", {{"a", "b", "c"}}, ""},
      {"crlf line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"lone cr is data", "a,b\rc,d\r\n", {{"a", "b\rc", "d"}}, ""},
      {"cr before end of input dropped", "a,b\r", {{"a", "b"}}, ""},
      {"empty lines skipped", "a\n\n\r\nb\n\n", {{"a"}, {"b"}}, ""},
      {"leading spaces kept", " a,  b ,\t", {{" a", "  b ", "\t"}}, ""},
      {"trailing comma", "a,b,\n,\n", {{"a", "b", ""}, {"", ""}}, ""},
      {"doubled quotes", "\"a \"\"quoted\"\" field\",x\n", {{"a \"quoted\" field", "x"}}, ""},
      {"quoted comma and empty", "\"a,b\",\"\"\n", {{"a,b", ""}}, ""},
      {"quoted lines", "\"two\nline\",\"one\",\"three\r\nline\nfield\"\nz\n",
       {{"two\nline", "one", "three\nline\nfield"}, {"z"}}, ""},
      {"quoted empty line kept", "\"\n\"\n", {{"\n"}}, ""},
      {"byte-order mark is data", "\xEF\xBB\xBFname,url\n", {{"\xEF\xBB\xBFname", "url"}}, ""},
      {"varying field counts", "a,b,c\nd\n", {{"a", "b", "c"}, {"d"}}, ""},
      {"bare quote", "a \"word\",\"b\"\n", {}, "parse error on line 1, column 3: bare \" in non-quoted-field"},
      {"bare quote after quoted field", "\"a word\",b\"", {}, "parse error on line 1, column 11: bare \" in non-quoted-field"},
      {"quote after byte-order mark", "\xEF\xBB\xBF\"name\",url\n", {},
       "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"extraneous quote", "\"a \"word\",\"b\"\n", {},
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"unclosed quote", "x\n\"abc", {{"x"}}, "parse error on line 2, column 5: extraneous or missing \" in quoted-field"},
      {"error on a later line of the record", "a,\"b\nc\"d,e\n", {},
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
      {"field count set by first record", "a,b,c\nd,e\n", {{"a", "b", "c"}}, "record on line 2: wrong number of fields", 0},
      {"fixed field count", "a,b\n", {}, "record on line 1: wrong number of fields", 3},
  };
  for (const readCase& c : cases) {
    const readOutcome got = readAll(c.input, c.fieldsPerRecord);
    EXPECT_EQ(got.read, c.want) << c.name;
    EXPECT_EQ(got.firstError, c.wantError) << c.name;
  }
}

TEST(csvReaderTest, GoesOnAfterABadRecord) {
  // A bad record ends with its line (or its last quoted line); the next read starts after it.
  csvReader reader("a\"b,c\n\"x\ny\"z\nd,e\n", -1);
  std::vector<std::string> record;
  EXPECT_FALSE(reader.read(record).has_value());
  EXPECT_TRUE(record.empty());
  EXPECT_FALSE(reader.read(record).has_value());
  auto next = reader.read(record);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(*next);
  EXPECT_THAT(record, ::testing::ElementsAre("d", "e"));
  next = reader.read(record);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(*next);
  EXPECT_TRUE(record.empty());
}

TEST(csvReaderTest, ManyAndLongFieldsGrowTheirBuffers) {
  std::string input;
  std::vector<std::string> want;
  // Forty fields make the record vector grow in steps of 8, 16, 32 and 64. Field 1 is seven b's, a
  // quote and a line feed, written with the quote doubled; its text arrives in several pieces, so
  // the field's own buffer has to grow as well.
  for (int i = 0; i < 40; ++i) {
    want.push_back(std::string(static_cast<size_t>(i * 7), static_cast<char>('a' + i % 26)) + "\"\n");
    input += (i > 0 ? "," : "") + std::string("\"") + want.back().substr(0, want.back().size() - 2) + "\"\"\n\"";
  }
  const readOutcome got = readAll(input + "\n");
  ASSERT_EQ(got.firstError, "");
  ASSERT_EQ(got.read.size(), 1u);
  EXPECT_EQ(got.read[0], want);
}

// A record past a bound is refused and read to its end; the records around it read as usual.
TEST(csvReaderTest, RecordsAreBounded) {
  // 511 commas separate 512 empty fields.
  const std::string widest(maxCSVRecordFields - 1, ',');  // exactly the field bound
  const std::string longest(maxCSVRecordBytes - 2, 'x');   // with "ab": exactly the byte bound
  struct boundCase {
    const char* name;
    std::string record;  // between "first\n" and "\"last\nrow\"\n"
    std::string wantError;
  };
  // Only field text counts towards the byte bound, not separators or enclosing quotes. 1048577
  // line feeds, or 2097154 quotes read as 1048577 pairs, are each one byte over. The quoted line
  // break after too many fields shows that quotes are still followed while text is being
  // discarded; otherwise the next read would start in the middle of the record.
  const std::vector<boundCase> cases = {
      {"fields at the bound", widest, ""},
      {"one field too many", widest + ",", "record on line 2: too many fields"},
      {"a line of commas", std::string(1 << 20, ','), "record on line 2: too many fields"},
      {"too many fields, then a quoted line break", widest + ",\"x\ny\",z", "record on line 2: too many fields"},
      {"bytes at the bound", "a," + longest + ",b", ""},
      {"one byte too many", "ab," + longest + ",c", "record on line 2: record too long"},
      {"a quoted field of many lines", "\"" + std::string(maxCSVRecordBytes + 1, '\n') + "\"",
       "record on line 2: record too long"},
      {"a long field of doubled quotes", "\"" + std::string(2 * maxCSVRecordBytes + 2, '"') + "\"",
       "record on line 2: record too long"},
  };
  for (const boundCase& c : cases) {
    const std::string input = "first\n" + c.record + "\n\"last\nrow\"\n";
    csvReader reader(input, -1);
    std::vector<std::string> record;
    auto read = reader.read(record);
    ASSERT_TRUE(read.has_value() && *read) << c.name;
    read = reader.read(record);
    if (c.wantError.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      // Of the records that succeed, the one starting with 'a' has three fields and the one made
      // of commas has the maximum.
      EXPECT_EQ(record.size(), c.record.starts_with('a') ? 3u : maxCSVRecordFields) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), c.wantError) << c.name;
      EXPECT_TRUE(record.empty()) << c.name;
    }
    // The last row is itself quoted over two lines, so it reads correctly only if the reader
    // stopped exactly at the end of the record before it.
    read = reader.read(record);
    ASSERT_TRUE(read.has_value() && *read) << c.name;
    EXPECT_THAT(record, ::testing::ElementsAre("last\nrow")) << c.name;
  }
}

std::string written(const std::vector<std::string_view>& record, bool crlf = false) {
  std::string out;
  appendCSVRecord(out, record, crlf);
  // Both functions run the same writing code with different sinks, so the lengths must agree for
  // every record passed here.
  EXPECT_EQ(out.size(), csvRecordLength(record, crlf));
  return out;
}

TEST(csvWriterTest, WritesAsGoEncodingCSV) {
  EXPECT_EQ(written({"a", "b c", " lead", "x,y", "q\"q", "line\nbreak", "cr\rx", "", "tail "}),
            "a,b c,\" lead\",\"x,y\",\"q\"\"q\",\"line\nbreak\",\"cr\rx\",,tail \n");
  // Leading no-break and em spaces force quotes, but the invalid byte FF does not. The literals
  // are split because a hex escape would otherwise take in the letters e or b that follow.
  EXPECT_EQ(written({"\\.", "\t", "\xC2\xA0nbsp", "\xE2\x80\x83" "em", "\xFF" "bad"}),
            "\"\\.\",\"\t\",\"\xC2\xA0nbsp\",\"\xE2\x80\x83" "em\",\xFF" "bad\n");
  EXPECT_EQ(written({""}), "\n");
  // No fields and one empty field give the same bare line end, which the reader skips.
  EXPECT_EQ(written({}), "\n");
  // Quoting is decided on the original text, so "c\rd" keeps its quotes even though the CR is
  // dropped.
  EXPECT_EQ(written({"a\nb", "c\rd", "e"}, true), "\"a\r\nb\",\"cd\",e\r\n");
}

TEST(csvWriterTest, WrittenRecordsReadBack) {
  const std::vector<std::vector<std::string_view>> rows = {
      {"name", "url", "username", "password", "note"},
      {"Ex, Inc.", "https://example.com", " spaced", "p\"w\r\nx", ""},
      {"", "", "", "\n", "\xEF\xBB\xBF"},
  };
  std::string text;
  for (const auto& row : rows) appendCSVRecord(text, row);
  // With 0 the first row fixes the count at five, so a lost or extra field in a later row would be
  // an error.
  const readOutcome got = readAll(text, 0);
  ASSERT_EQ(got.firstError, "");
  ASSERT_EQ(got.read.size(), rows.size());
  // CR LF inside a quoted field reads back as LF: the one change a round trip makes.
  EXPECT_THAT(got.read[1], ::testing::ElementsAre("Ex, Inc.", "https://example.com", " spaced", "p\"w\nx", ""));
  EXPECT_THAT(got.read[2], ::testing::ElementsAre("", "", "", "\n", "\xEF\xBB\xBF"));
}

}  // namespace
}  // namespace qiro
