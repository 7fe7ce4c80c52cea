#pragma once

#include <string_view>

namespace qiro {

// How a decimal text read as a double.
enum class decimalRead {
  ok,          // value holds it (a subnormal result included)
  invalid,     // not a number written the way readDouble takes it, or text is left over
  outOfRange,  // a number whose magnitude rounds to infinity or to zero, whatever follows it;
               // value is unchanged
};

// Reads the whole of text as a double in the C locale: an optional '-', then decimal digits with
// an optional '.' and an optional exponent, or "inf", "infinity", "nan", "nan(...)" in any case.
// No leading '+', no white space, no hexadecimal form. Rounds to nearest.
decimalRead readDouble(std::string_view text, double& value);

// A finite double as the shortest decimal that reads back as it, the nearest one when several
// have that length: digits[0] is non-zero (or "0" for a zero) and there are no trailing zeros,
// value = (-)d.ddd x 10^exponent.
struct shortestDecimal {
  bool negative = false;
  char digits[17] = {};
  int count = 0;
  int exponent = 0;
};
shortestDecimal shortestDecimalOf(double value);

}  // namespace qiro
