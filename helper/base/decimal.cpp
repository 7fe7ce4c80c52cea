#include "helper/base/decimal.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace qiro {

namespace {

// The C locale, for conversions that must not follow LC_NUMERIC.
locale_t cLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// printf in the C locale on this thread for the life of the object.
class cNumericScope {
 public:
  cNumericScope() : previous_(::uselocale(cLocale())) {}
  ~cNumericScope() { ::uselocale(previous_); }
  cNumericScope(const cNumericScope&) = delete;
  cNumericScope& operator=(const cNumericScope&) = delete;

 private:
  locale_t previous_;
};

double readBack(const char* text) { return ::strtod_l(text, nullptr, cLocale()); }

}  // namespace

decimalRead readDouble(std::string_view text, double& value) {
  std::string_view body = text;
  if (body.starts_with('-')) body.remove_prefix(1);
  // strtod also skips white space, takes '+' and reads "0x..." as hexadecimal: none of that is
  // a number here.
  const char first = body.empty() ? '\0' : body[0];
  const bool numberStart = (first >= '0' && first <= '9') || first == '.' || first == 'i' || first == 'I' ||
                           first == 'n' || first == 'N';
  if (!numberStart) return decimalRead::invalid;
  if (body.size() >= 2 && first == '0' && (body[1] == 'x' || body[1] == 'X')) return decimalRead::invalid;

  // strtod needs a terminated string; number literals are nearly always short.
  char small[64];
  std::string large;
  const char* start = small;
  if (text.size() < sizeof small) {
    text.copy(small, text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    start = large.c_str();
  }
  char* end = nullptr;
  errno = 0;
  const double read = ::strtod_l(start, &end, cLocale());
  const int err = errno;
  // ERANGE also comes with a subnormal result, which is a value like any other.
  if (err == ERANGE && (read == 0 || std::isinf(read))) return decimalRead::outOfRange;
  if (end != start + text.size()) return decimalRead::invalid;  // also a NUL inside text
  value = read;
  return decimalRead::ok;
}

shortestDecimal shortestDecimalOf(double value) {
  shortestDecimal out;
  out.negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  cNumericScope c;
  char text[40];
  uint64_t mantissa = 0;  // the digits of the candidate as a number
  int exponent = 0;
  int precision = 1;
  for (; precision <= 17; ++precision) {
    // printf rounds correctly: the nearest decimal with this many significant digits.
    std::snprintf(text, sizeof text, "%.*e", precision - 1, magnitude);
    mantissa = 0;
    const char* p = text;
    for (; *p != 'e'; ++p) {
      if (*p != '.') mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
    exponent = std::atoi(p + 1);
    const double nearest = readBack(text);
    if (nearest == magnitude || precision == 17) break;
    // Just above a power of two the doubles are twice as far apart as just below it, so a
    // decimal one step above can read back where the nearest one, below, does not.
    if (nearest < magnitude) {
      uint64_t up = mantissa + 1;
      int upExponent = exponent;
      uint64_t limit = 1;
      for (int i = 0; i < precision; ++i) limit *= 10;
      if (up == limit) {
        up /= 10;
        ++upExponent;
      }
      char upText[48];
      std::snprintf(upText, sizeof upText, "%llue%d", static_cast<unsigned long long>(up),
                    upExponent - precision + 1);
      if (readBack(upText) == magnitude) {
        mantissa = up;
        exponent = upExponent;
        break;
      }
    }
  }
  // The shortest decimal has no trailing zeros, except a zero's single one.
  char digits[20];
  int count = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(mantissa));
  while (count > 1 && digits[count - 1] == '0') --count;
  for (int i = 0; i < count; ++i) out.digits[i] = digits[i];
  out.count = count;
  out.exponent = exponent;
  return out;
}

}  // namespace qiro
