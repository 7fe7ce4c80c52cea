#include "helper/base/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "helper/base/json_writer.h"

namespace qiro {
namespace {

double fromBits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The writer's float form as it was produced from std::to_chars (kept here to compare the two
// over many values; goes once the comparison has run).
std::string previousGoFloat(double value) {
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  std::string out;
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const size_t len = text.size();
    if (len >= 4 && text[len - 4] == 'e' && text[len - 3] == '-' && text[len - 2] == '0') {
      out.append(text.substr(0, len - 2));
      out.push_back(text[len - 1]);
    } else {
      out.append(text);
    }
    return out;
  }
  size_t pos = 0;
  if (text[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const size_t e = text.find('e');
  std::string digits;
  for (size_t k = pos; k < e; ++k) {
    if (text[k] != '.') digits.push_back(text[k]);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
    return out;
  }
  const auto whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
  }
  return out;
}

std::string goFloat(double value) {
  std::string out;
  EXPECT_TRUE(appendGoFloat(out, value));
  return out;
}

TEST(DecimalComparisonTest, WriterMatchesPreviousOutput) {
  size_t compared = 0;
  size_t differing = 0;
  const auto compare = [&](double v) {
    if (!std::isfinite(v)) return;
    ++compared;
    const std::string now = goFloat(v);
    const std::string before = previousGoFloat(v);
    if (now != before && ++differing <= 20) ADD_FAILURE() << std::hexfloat << v << ": " << now << " vs " << before;
  };
  // Every exponent with the smallest, next and largest mantissas, both signs.
  for (uint64_t e = 0; e < 2047; ++e) {
    for (const uint64_t m : {uint64_t{0}, uint64_t{1}, uint64_t{2}, (uint64_t{1} << 52) - 1}) {
      compare(fromBits(e << 52 | m));
      compare(fromBits(uint64_t{1} << 63 | e << 52 | m));
    }
  }
  std::mt19937_64 random(31);
  for (int i = 0; i < 3'000'000; ++i) compare(fromBits(random()));
  // Short decimals, where the shortest form is far below 17 digits.
  for (int i = 0; i < 1'000'000; ++i) {
    compare(static_cast<double>(random() % 100'000) * std::pow(10.0, static_cast<int>(random() % 60) - 30));
  }
  EXPECT_EQ(differing, 0u) << "of " << compared;
}

TEST(DecimalComparisonTest, ReaderMatchesFromChars) {
  const std::string alphabet = "0123456789.eE-+xXinfaty() \t";
  std::mt19937_64 random(7);
  size_t differing = 0;
  for (int i = 0; i < 2'000'000; ++i) {
    std::string text(1 + random() % 10, ' ');
    for (char& c : text) c = alphabet[random() % (i % 2 ? 14 : alphabet.size())];
    double expected = -7;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
    const decimalRead want = r.ec == std::errc::result_out_of_range           ? decimalRead::outOfRange
                             : r.ec == std::errc() && r.ptr == text.data() + text.size() ? decimalRead::ok
                                                                                          : decimalRead::invalid;
    double got = -7;
    const decimalRead read = readDouble(text, got);
    const bool same = read == want && (want == decimalRead::invalid ||
                                       std::memcmp(&got, &expected, sizeof got) == 0 || (std::isnan(got) && std::isnan(expected)));
    if (!same && ++differing <= 20) ADD_FAILURE() << "'" << text << "'";
  }
  // Long and exact texts of random doubles, subnormals and neighbours of the range ends.
  for (int i = 0; i < 1'000'000; ++i) {
    char text[64];
    const double v = fromBits(random());
    std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.25e", v);
    double expected = -7;
    std::from_chars(text, text + std::strlen(text), expected);
    double got = -7;
    readDouble(text, got);
    if (std::memcmp(&got, &expected, sizeof got) != 0 && !std::isnan(v) && ++differing <= 20) {
      ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace qiro
