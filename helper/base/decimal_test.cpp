/*
 * Runs readDouble and shortestDecimalOf over tables of inputs with their exact expected results.
 * The reading test covers accepted spellings, range errors and rejected texts, and checks that a
 * failed read leaves the output alone. The other test compares digits, exponent and sign for
 * values at the ends of the double range and for ones where rounding decides the digits. Negative
 * zero and NaN get checks of their own, since == cannot tell them apart from zero or match them.
 */
#include "helper/base/decimal.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(DecimalTest, ReadsWholeDecimalTextsOnly) {
  struct readCase {
    std::string text;
    decimalRead result;
    double value;  // when result is ok
  };
  const double smallest = std::numeric_limits<double>::denorm_min();
  // The text with 100 zeros is 103 characters long, too many for readDouble's 64-byte buffer, so
  // it takes the heap copy. 2e-324 is less than half the smallest subnormal, about 4.94e-324, and
  // so rounds to zero, while 5e-324 rounds to that subnormal.
  const readCase cases[] = {
      {"1.5", decimalRead::ok, 1.5},
      {"-2.5e-3", decimalRead::ok, -2.5e-3},
      {".5", decimalRead::ok, 0.5},
      {"7.", decimalRead::ok, 7},
      {"1E2", decimalRead::ok, 100},
      {"5e-324", decimalRead::ok, smallest},
      {"1e-310", decimalRead::ok, 1e-310},  // subnormal: strtod says ERANGE, still a value
      {"1.7976931348623157e308", decimalRead::ok, std::numeric_limits<double>::max()},
      {"0." + std::string(100, '0') + "1", decimalRead::ok, 1e-101},
      {"infinity", decimalRead::ok, std::numeric_limits<double>::infinity()},
      {"-INF", decimalRead::ok, -std::numeric_limits<double>::infinity()},
      {"1e400", decimalRead::outOfRange, 0},
      {"-1e400", decimalRead::outOfRange, 0},
      {"1.7976931348623159e308", decimalRead::outOfRange, 0},
      {"2e-324", decimalRead::outOfRange, 0},  // rounds to zero
      {"-1e-400", decimalRead::outOfRange, 0},
      {"1e400x", decimalRead::outOfRange, 0},
      {"", decimalRead::invalid, 0},
      {"-", decimalRead::invalid, 0},
      {"+1", decimalRead::invalid, 0},
      {" 1", decimalRead::invalid, 0},
      {"1 ", decimalRead::invalid, 0},
      {"--1", decimalRead::invalid, 0},
      {"0x10", decimalRead::invalid, 0},
      {"-0X1p3", decimalRead::invalid, 0},
      {"1,5", decimalRead::invalid, 0},
      {"1e", decimalRead::invalid, 0},
      {"1e+", decimalRead::invalid, 0},
      {".", decimalRead::invalid, 0},
      {"in", decimalRead::invalid, 0},
      {std::string("1\0" "5", 3), decimalRead::invalid, 0},
  };
  for (const auto& c : cases) {
    // No case expects -7, so finding it afterwards proves that a failed read stored nothing.
    double value = -7;
    EXPECT_EQ(readDouble(c.text, value), c.result) << c.text;
    EXPECT_EQ(value, c.result == decimalRead::ok ? c.value : -7) << c.text;
  }
  double value = 1;
  ASSERT_EQ(readDouble("-0", value), decimalRead::ok);
  EXPECT_TRUE(std::signbit(value) && value == 0);
  ASSERT_EQ(readDouble("nan(12)", value), decimalRead::ok);
  EXPECT_TRUE(std::isnan(value));
}

// digits has no terminator, and a 17-digit result fills the whole array, so the length must come
// from count.
std::string digitsOf(const shortestDecimal& d) { return std::string(d.digits, static_cast<size_t>(d.count)); }

TEST(DecimalTest, ShortestDigitsReadBack) {
  struct shortestCase {
    double value;
    const char* digits;
    int exponent;
  };
  // The exponent belongs to the first digit: 123.456 is 1.23456 x 10^2, hence "123456" and 2.
  const shortestCase cases[] = {
      {0, "0", 0},
      {1, "1", 0},
      {0.1, "1", -1},
      {123.456, "123456", 2},
      {0.1 + 0.2, "30000000000000004", -1},
      {std::numeric_limits<double>::denorm_min(), "5", -324},
      {std::numeric_limits<double>::max(), "17976931348623157", 308},
      {9007199254740993.0, "9007199254740992", 15},  // 2^53 + 1 is 2^53 as a double
      // Powers of two whose nearest 16-digit decimal lies below them and does not read back,
      // while the one above does.
      {0x1p-1017, "7120236347223045", -307},
      {0x1p-957, "8209073602596753", -289},
      {9999999999999999.0, "1", 16},  // the step above carries into a new digit
  };
  for (const auto& c : cases) {
    const shortestDecimal d = shortestDecimalOf(c.value);
    EXPECT_EQ(digitsOf(d), c.digits) << c.value;
    EXPECT_EQ(d.exponent, c.exponent) << c.value;
    EXPECT_FALSE(d.negative);
    // Negating 0 gives -0.0, which must also come back negative.
    EXPECT_TRUE(shortestDecimalOf(-c.value).negative);
  }
  EXPECT_TRUE(shortestDecimalOf(-0.0).negative);
}

}  // namespace
}  // namespace qiro
