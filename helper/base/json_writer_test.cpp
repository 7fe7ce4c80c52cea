/*
 * Checks the JSON encoder byte for byte against a file of stored vectors and against tables
 * written in the code. For the vectors, fromHex and build turn a typed description into a live
 * JSON value, which then goes through the plain, indented, measured and secret encoders, whose
 * results must agree with the stored text. The remaining tests build their values directly and
 * cover refused floats, number formats, key order and appending. The tests share no state, so they
 * can run in any order.
 */
#include "helper/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <gtest/gtest.h>

namespace qiro {
namespace {

using ordered = nlohmann::ordered_json;

// Takes two hex digits per byte, so "c3a9" gives the two bytes of é, and bytes that are not valid
// UTF-8 can be described too. A trailing odd digit is dropped, and a pair that does not start with
// a hex digit yields a zero byte because value keeps its initial 0.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// Builds the value a vector describes. Records keep their member order; maps are sorted as
// a Go map is. hasRecord tells whether the value holds a record anywhere.
template <class Json>
Json build(const nlohmann::json& d, bool& hasRecord) {
  const std::string t = d.at("t");
  if (t == "string") return Json(fromHex(d.value("hex", "")));
  if (t == "int") return Json(std::stoll(d.at("int").get<std::string>()));
  // Values above 9223372036854775807 fit only the unsigned type; std::stoll would throw on them.
  if (t == "uint") return Json(std::stoull(d.at("int").get<std::string>()));
  if (t == "float") {
    // The float arrives as its bit pattern in hex, so no decimal parsing can round it:
    // 3ff8000000000000 becomes 1.5, and the sign of -0 survives.
    const uint64_t bits = std::stoull(d.at("bits").get<std::string>(), nullptr, 16);
    double value;
    static_assert(sizeof value == sizeof bits);
    std::memcpy(&value, &bits, sizeof value);
    return Json(value);
  }
  if (t == "bool") return Json(d.value("bool", false));
  if (t == "null") return Json(nullptr);
  if (t == "array") {
    Json out = Json::array();
    for (const auto& item : d.value("items", nlohmann::json::array())) {
      out.push_back(build<Json>(item, hasRecord));
    }
    return out;
  }
  // Whatever is left must be a record or a map. An unknown type fails the check below but is still
  // built as a map, so the run goes on.
  auto members = d.value("members", nlohmann::json::array());
  if (t == "record") {
    hasRecord = true;
  } else {
    EXPECT_EQ(t, "map");
    // std::string compares bytes as unsigned, so é (first byte 0xC3) sorts after z. The ordered
    // type relies on this sort, since it keeps insertion order.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return a[0].template get<std::string>() < b[0].template get<std::string>();
    });
  }
  Json out = Json::object();
  for (const auto& member : members) {
    out[member[0].get<std::string>()] = build<Json>(member[1], hasRecord);
  }
  return out;
}

TEST(JsonWriterTest, ReproducesGoEncodingVectors) {
  std::ifstream file(QIRO_VECTORS_DIR "/json/go-encoding.json");
  ASSERT_TRUE(file) << "vectors missing";
  const auto vectors = nlohmann::json::parse(file);
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(vectors.at("cases").empty());
  for (const auto& c : vectors.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // build only ever sets this to true, at any depth, so it must start as false for each case.
    bool hasRecord = false;
    const ordered value = build<ordered>(c.at("value"), hasRecord);
    const std::string compact = c.at("compact");
    const std::string indented = c.at("indented");
    // A failed encoding turns into a text that differs from the expected one, so it is reported as
    // a mismatch instead of being dereferenced.
    EXPECT_EQ(goJSON(value).value_or("<error>"), compact);
    EXPECT_EQ(goJSONIndent(value).value_or("<error>"), indented);
    // The secret form measures first and must land on exactly the same bytes.
    EXPECT_EQ(goJSONLength(value).value_or(0), compact.size());
    auto secret = goJSONSecret(value);
    ASSERT_TRUE(secret.has_value()) << secret.error().message();
    EXPECT_EQ(secret->view(), compact);
    auto secretIndented = goJSONSecret(value, /*indent=*/true);
    ASSERT_TRUE(secretIndented.has_value());
    EXPECT_EQ(secretIndented->view(), indented);
    // A record with b before a would come out as a, b from nlohmann::json, so only values free of
    // records can be compared in this form.
    if (!hasRecord) {
      // nlohmann::json keeps keys in byte order, which is Go's map order.
      bool unused = false;
      const auto unordered = build<nlohmann::json>(c.at("value"), unused);
      EXPECT_EQ(goJSON(unordered).value_or("<error>"), compact);
      EXPECT_EQ(goJSONIndent(unordered).value_or("<error>"), indented);
    }
  }
}

TEST(JsonWriterTest, RefusesNaNAndInfinities) {
  struct refusal {
    double value;
    const char* message;
  };
  const refusal cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // Nested deep inside a record, so the error must travel up.
    ordered record = ordered::object();
    record["ok"] = 1;
    record["list"] = ordered::array({1.5, ordered::object({{"p", c.value}})});
    for (const auto& r : {goJSON(record), goJSONIndent(record)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
    // The bare value goes through the other overload, with no container around it.
    EXPECT_FALSE(goJSON(nlohmann::json(c.value)).has_value());
    auto secret = goJSONSecret(record);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().message(), c.message);
  }
}

TEST(JsonWriterTest, FloatForms) {
  struct floatCase {
    double value;
    const char* text;
  };
  // Plain digits are expected for magnitudes from 1e-6 up to but not including 1e21, and an
  // exponent outside that range: 0.000001 but 1e-7, and 999999999999999900000 but 1e+21. Zero
  // stays plain and keeps its sign. The digits are the shortest that read back to the same double,
  // hence 17 of them for 0.1 + 0.2.
  const floatCase cases[] = {
      {123.456, "123.456"},
      {-1e21, "-1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-10, "1e-10"},
      {-9.99e-7, "-9.99e-7"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e6, "1000000"},
      {2.5e-5, "0.000025"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {5e-324, "5e-324"},
      {-2.225073858507201e-308, "-2.225073858507201e-308"},  // the largest subnormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 rounds to 2^53
      {9007199254740994.0, "9007199254740994"},
      {0x1p-1017, "7.120236347223045e-307"},
      {-0.0, "-0"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendGoFloat(out, c.value));
    EXPECT_EQ(out, c.text);
  }
  // Starting from a non-empty string reveals both a stray append and a cleared buffer.
  std::string out = "x";
  EXPECT_FALSE(appendGoFloat(out, std::nan("")));
  EXPECT_EQ(out, "x");
}

TEST(JsonWriterTest, SortedObjectOrdersKeysBytewise) {
  // An unordered_map iterates in no specified order, so the expected order can only come from the
  // sort: B (0x42), a (0x61), b (0x62), é (0xC3).
  const std::unordered_map<std::string, int> counts{{"b", 2}, {"é", 5}, {"B", 1}, {"a", 3}};
  ordered record = ordered::object();
  // Inserted before counts although it sorts after it, which shows that only the inner object is
  // sorted.
  record["version"] = 1;
  record["counts"] = sortedObject(counts);
  EXPECT_EQ(goJSON(record).value(), R"({"version":1,"counts":{"B":1,"a":3,"b":2,"é":5}})");
}

TEST(JsonWriterTest, AppendsToExistingBuffer) {
  std::string out = "prefix ";
  ASSERT_TRUE(appendGoJSON(out, ordered::array({"<a>", nullptr}), false));
  EXPECT_EQ(out, R"(prefix ["\u003ca\u003e",null])");
}

}  // namespace
}  // namespace qiro
