/*
 * Checks JSON text byte by byte, then turns it into a nlohmann DOM or a flat jsonDocument, and
 * copies objects into C++ fields, with error texts in the style of Go's encoding/json. The syntax
 * check must come first, because string repair and the document builder index ahead on the
 * strength of it. A document is a list of tokens in input order plus one text buffer they address
 * by offset. Record readers map key names to handlers and see DOM and document values through one
 * view. Field errors do not stop a walk: the first is kept in a slot nested readers share.
 */
#include "helper/base/json_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "helper/base/crypto.h"
#include "helper/base/decimal.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  // A double quote needs no backslash between single quotes, so it is settled here before the
  // general escapes.
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else if ((c >= 0x80 && c < 0xA1) || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        // The byte is taken as a code point, not as part of a UTF-8 sequence: 0xE9 is written as
        // the two-byte form of U+00E9, which keeps the message valid UTF-8.
        appendRune(out, c);
      }
    }
  }
  out += '\'';
  return out;
}

namespace {

// Bounds the checker's stack: 10000 containers may be open at once, and the bracket that would
// open one more is refused.
constexpr size_t maxNestingDepth = 10000;

// The four bytes JSON counts as white space. Locale-driven tests such as isspace would also accept
// vertical tab and form feed, which the grammar refuses.
constexpr bool jsonSpace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr bool hexDigit(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's strconv.Quote for the key of an "unknown field" error (the key is valid UTF-8 here).
std::string quoteKey(std::string_view key) {
  constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : key) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          // Bytes from 0x80 up are copied untouched, so multi-byte characters in the key come
          // through whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A port of the state machine Go's decoder checks its input with, so that errors name the
// same byte and context.
class syntaxChecker {
 public:
  // Runs the whole text through step() and stops at the first refused byte, whose message step()
  // left in message_. State is not reset between calls, so each check needs a fresh checker.
  result<void> check(std::string_view text) {
    for (const char c : text) {
      if (!step(static_cast<unsigned char>(c))) return fail(std::move(message_));
    }
    // At the end, a space completes a trailing number; anything still open is truncated.
    if (endTop_) return {};
    // A number has no closing byte, so "12" is still open here and the space ends it. For "tru"
    // the space is itself refused and gives the literal's own message, while for "[1" it is
    // accepted but the array stays open, which leads to the truncation error below.
    if (!step(' ')) return fail(std::move(message_));
    if (endTop_) return {};
    return fail("unexpected end of JSON input");
  }

  // Checks the first value of text as Go's json.Decoder reads one value from a stream and
  // returns the length of the text up to its end: an object or array ends at its closing
  // bracket, a string, number or literal before the byte after it. What follows is not looked at.
  result<size_t> checkFirst(std::string_view text) {
    // Tells apart the two ways of running out of input: nothing but white space reports "EOF", a
    // value cut short reports "unexpected EOF".
    bool begun = false;  // a byte other than white space was seen
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      begun = begun || !jsonSpace(c);
      // The result is held back until endTop_ has been looked at. In "12x" the x is refused, yet
      // it also ends the number, so the call must return length 2 and not an error.
      const bool ok = step(c);
      // The byte after a string, number or literal ends the value; it is not part of it, and
      // what it is (the "after top-level value" complaint) belongs to the next value.
      if (endTop_) return closedTop_ ? i + 1 : i;
      if (!ok) return fail(std::move(message_));
    }
    // The text ran out without a closing byte. A space ends a number, string or literal that is
    // complete, and then the whole text is the value; for anything else the value is truncated.
    if (step(' ') && endTop_) return text.size();
    return fail(begun ? "unexpected EOF" : "EOF");
  }

 private:
  // Where the machine stands, named after what was read or what may come next. The states from t
  // to nul each wait for one letter of true, false or null.
  enum class state {
    beginValueOrEmpty, beginValue, beginStringOrEmpty, beginString, endValue, endTop,
    inString, inStringEsc, inStringEscU, inStringEscU1, inStringEscU12, inStringEscU123,
    neg, one, zero, dot, dot0, exp, expSign, exp0,
    t, tr, tru, f, fa, fal, fals, n, nu, nul,
  };
  // What the innermost open container waits for. An object's entry flips between objectKey and
  // objectValue as ':' and ',' go by, so one stack entry is enough for each open object.
  enum class container : unsigned char { objectKey, objectValue, arrayValue };

  // Records the message and returns false, so that a state handler can refuse a byte with a single
  // return statement.
  bool error(unsigned char c, std::string_view context) {
    message_ = "invalid character " + quoteByte(c) + " " + std::string(context);
    return false;
  }

  // Opens a container. The caller has already set the state for its first byte, and the depth
  // limit keeps hostile-looking nesting such as a long run of '[' from growing the stack without
  // end.
  bool push(unsigned char c, container kind) {
    if (stack_.size() >= maxNestingDepth) return error(c, "exceeded max depth");
    stack_.push_back(kind);
    return true;
  }

  // Closes the innermost container. If it was the outermost, the value is complete at this very
  // byte, and closedTop_ records that the bracket belongs to the value; checkFirst needs that to
  // count it in the length.
  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = state::endTop;
      endTop_ = true;
      closedTop_ = true;
    } else {
      state_ = state::endValue;
    }
  }

  // One step through a literal: the byte must be the wanted letter. The last letter leads to
  // endValue, so "truex" is refused at the x as a byte after a value.
  bool expect(unsigned char c, char want, state next, std::string_view context) {
    if (c != static_cast<unsigned char>(want)) return error(c, context);
    state_ = next;
    return true;
  }

  // Picks the state from the first byte of a value. A leading zero and the digits 1 to 9 go to
  // different states because no digit may follow a leading zero.
  bool beginValue(unsigned char c) {
    if (jsonSpace(c)) return true;
    switch (c) {
      case '{': state_ = state::beginStringOrEmpty; return push(c, container::objectKey);
      case '[': state_ = state::beginValueOrEmpty; return push(c, container::arrayValue);
      case '"': state_ = state::inString; return true;
      case '-': state_ = state::neg; return true;
      case '0': state_ = state::zero; return true;
      case 't': state_ = state::t; return true;
      case 'f': state_ = state::f; return true;
      case 'n': state_ = state::n; return true;
      default:
        if (c >= '1' && c <= '9') {
          state_ = state::one;
          return true;
        }
        return error(c, "looking for beginning of value");
    }
  }

  // Accepts just a quote after white space. It is the state after a comma in an object, which is
  // why {"a":1,} is refused at the closing brace.
  bool beginString(unsigned char c) {
    if (jsonSpace(c)) return true;
    if (c == '"') {
      state_ = state::inString;
      return true;
    }
    return error(c, "looking for beginning of object key string");
  }

  // Handles the byte after a finished value or key, by what the innermost container waits for. It
  // is reached from the endValue state and also straight from the number states, since a number
  // ends only when a byte that cannot continue it turns up.
  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = state::endTop;
      endTop_ = true;
      // The byte that ended a top-level value is judged at once as trailing input: white space
      // passes, all else is an error, though endTop_ is already set by then.
      return endTop(c);
    }
    // A number state may have led here, so it has to be left even when the byte is a space.
    // Otherwise "[1 2]" would read the 2 as one more digit of the 1 instead of refusing it after
    // the array element.
    state_ = state::endValue;
    if (jsonSpace(c)) return true;
    switch (stack_.back()) {
      case container::objectKey:
        if (c == ':') {
          // The key is done and its value comes next, so the same stack entry now waits for ',' or
          // '}' once that value ends.
          stack_.back() = container::objectValue;
          state_ = state::beginValue;
          return true;
        }
        return error(c, "after object key");
      case container::objectValue:
        if (c == ',') {
          stack_.back() = container::objectKey;
          state_ = state::beginString;
          return true;
        }
        if (c == '}') {
          pop();
          return true;
        }
        return error(c, "after object key:value pair");
      case container::arrayValue:
        if (c == ',') {
          state_ = state::beginValue;
          return true;
        }
        if (c == ']') {
          pop();
          return true;
        }
        return error(c, "after array element");
    }
    return false;
  }

  bool endTop(unsigned char c) {
    if (!jsonSpace(c)) return error(c, "after top-level value");
    return true;
  }

  // Decides what may follow the integer part of a number: a fraction, an exponent or the end. A
  // digit after a leading 0 falls to endValue, so "01" is refused at the 1 as a byte after a
  // complete value.
  bool zero(unsigned char c) {
    if (c == '.') {
      state_ = state::dot;
      return true;
    }
    if (c == 'e' || c == 'E') {
      state_ = state::exp;
      return true;
    }
    return endValue(c);
  }

  // Requires the first digit of an exponent, after an optional sign, so "1e" and "1e+" are not
  // complete numbers.
  bool expSign(unsigned char c) {
    if (c >= '0' && c <= '9') {
      state_ = state::exp0;
      return true;
    }
    return error(c, "in exponent of numeric literal");
  }

  bool escU(unsigned char c, state next) {
    if (!hexDigit(c)) return error(c, "in \\u hexadecimal character escape");
    state_ = next;
    return true;
  }

  // Feeds one byte to the machine. It returns false when the byte is refused, with the reason in
  // message_; after that the checker must not be fed again.
  bool step(unsigned char c) {
    switch (state_) {
      case state::beginValueOrEmpty:
        if (jsonSpace(c)) return true;
        // An empty array: endValue sees arrayValue on the stack and closes it. This works right
        // after '[' and not after a comma, so "[1,]" is refused.
        if (c == ']') return endValue(c);
        return beginValue(c);
      case state::beginValue:
        return beginValue(c);
      case state::beginStringOrEmpty:
        if (jsonSpace(c)) return true;
        if (c == '}') {
          // An empty object closes as though a member had just ended, because endValue accepts '}'
          // only while the entry says objectValue.
          stack_.back() = container::objectValue;
          return endValue(c);
        }
        return beginString(c);
      case state::beginString:
        return beginString(c);
      case state::endValue:
        return endValue(c);
      case state::endTop:
        return endTop(c);
      case state::inString:
        if (c == '"') {
          // Keys and string values end in the same state; the stack entry tells them apart. Since
          // the quote itself does not set endTop_, a top-level string is seen as finished one byte
          // later.
          state_ = state::endValue;
        } else if (c == '\\') {
          state_ = state::inStringEsc;
        } else if (c < 0x20) {
          return error(c, "in string literal");
        }
        return true;
      case state::inStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = state::inString;
            return true;
          case 'u':
            state_ = state::inStringEscU;
            return true;
          default:
            return error(c, "in string escape code");
        }
      case state::inStringEscU: return escU(c, state::inStringEscU1);
      case state::inStringEscU1: return escU(c, state::inStringEscU12);
      case state::inStringEscU12: return escU(c, state::inStringEscU123);
      case state::inStringEscU123: return escU(c, state::inString);
      case state::neg:
        if (c == '0') {
          state_ = state::zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = state::one;
          return true;
        }
        return error(c, "in numeric literal");
      case state::one:
        if (c >= '0' && c <= '9') return true;
        // Anything but a further digit is treated as after a leading zero: a point, an exponent or
        // the end of the number.
        return zero(c);
      case state::zero:
        return zero(c);
      case state::dot:
        // At least one digit must follow the point, so "1." is refused; dot0 then takes the
        // remaining digits.
        if (c >= '0' && c <= '9') {
          state_ = state::dot0;
          return true;
        }
        return error(c, "after decimal point in numeric literal");
      case state::dot0:
        if (c >= '0' && c <= '9') return true;
        if (c == 'e' || c == 'E') {
          state_ = state::exp;
          return true;
        }
        return endValue(c);
      case state::exp:
        if (c == '+' || c == '-') {
          state_ = state::expSign;
          return true;
        }
        return expSign(c);
      case state::expSign:
        return expSign(c);
      case state::exp0:
        if (c >= '0' && c <= '9') return true;
        return endValue(c);
      case state::t: return expect(c, 'r', state::tr, "in literal true (expecting 'r')");
      case state::tr: return expect(c, 'u', state::tru, "in literal true (expecting 'u')");
      case state::tru: return expect(c, 'e', state::endValue, "in literal true (expecting 'e')");
      case state::f: return expect(c, 'a', state::fa, "in literal false (expecting 'a')");
      case state::fa: return expect(c, 'l', state::fal, "in literal false (expecting 'l')");
      case state::fal: return expect(c, 's', state::fals, "in literal false (expecting 's')");
      case state::fals: return expect(c, 'e', state::endValue, "in literal false (expecting 'e')");
      case state::n: return expect(c, 'u', state::nu, "in literal null (expecting 'u')");
      case state::nu: return expect(c, 'l', state::nul, "in literal null (expecting 'l')");
      case state::nul: return expect(c, 'l', state::endValue, "in literal null (expecting 'l')");
    }
    return false;
  }

  // A checker starts out waiting for a value, with no container open. endTop_ is never cleared
  // once set.
  state state_ = state::beginValue;
  bool endTop_ = false;
  bool closedTop_ = false;  // the top-level value was an object or array, now closed
  std::vector<container> stack_;
  std::string message_;
};

// Reads four hex digits at the given offset, or returns -1 when they are missing or not hex. The
// callers' surrogate range tests turn -1 away, so they need no separate error path. For a letter,
// setting bit 0x20 lowers its case: 'F' becomes 'f' and counts as 15.
int hex4(std::string_view s, size_t at) noexcept {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (!hexDigit(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Rewrites syntactically valid JSON so that the parser reads strings as Go does: each invalid
// UTF-8 byte and each \u escape of an unpaired surrogate becomes U+FFFD. Returns nullopt when
// nothing needs rewriting (the common case), without copying.
std::optional<std::string> repairStrings(std::string_view s) {
  std::optional<std::string> out;
  size_t copied = 0;  // bytes of s already moved to out
  // Copies the untouched bytes since the last replacement, then the new text, and steps over the
  // replaced bytes. The output string is created on the first call, which is what keeps a clean
  // input free of copying.
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(s.size() + 16);
    }
    out->append(s.data() + copied, at - copied);
    out->append(with);
    copied = at + length;
  };
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      // The byte after a backslash exists because the syntax was checked. Skipping both bytes
      // keeps an escaped quote from ending the string and an escaped backslash from starting a new
      // escape.
      if (s[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const int first = hex4(s, i + 2);
      if (first < 0xD800 || first > 0xDFFF) {
        i += 6;
        continue;
      }
      if (first <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
        const int second = hex4(s, i + 8);
        if (second >= 0xDC00 && second <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      replace(i, 6, "\\ufffd");
      i += 6;
    } else if (c < 0x80) {
      ++i;
    } else {
      const decodedRune d = decodeRune(s.substr(i));
      // A size of 1 for a byte of 0x80 or more marks it as not starting a valid sequence. The one
      // byte grows to the three bytes of U+FFFD, and reading resumes at the next byte.
      if (d.size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += d.size;
    }
  }
  // The tail after the last replacement still has to be copied; without any replacement out stays
  // empty.
  if (out) out->append(s.data() + copied, s.size() - copied);
  return out;
}

// The grammar was checked before parsing, so what the parser still refuses is a number beyond
// double's range (1e400), which Go reports as a value it cannot store. The parser's text quotes
// the literal: "... number overflow parsing '1e400'".
error overflowError(std::string_view what) {
  // Finds the two quotes around the literal. When either is missing, a general message is
  // returned, so a change in the library's wording loses detail but does not break the call.
  const size_t open = what.find('\'');
  const size_t close = open == std::string_view::npos ? open : what.find('\'', open + 1);
  if (close == std::string_view::npos) return error("json: number out of range");
  return error("json: cannot unmarshal number " + std::string(what.substr(open + 1, close - open - 1)) +
               " into Go value of type float64");
}

// The shared path of both DOM parsers: check, repair, parse. Exceptions stop here and come back as
// errors, so callers see none of those derived from std::exception.
template <class Json>
result<Json> parseAny(std::string_view text) {
  if (auto ok = syntaxChecker().check(text); !ok) return fail(ok.error());
  try {
    const std::optional<std::string> repaired = repairStrings(text);
    // The view points into repaired when there is one, so that string has to stay alive until
    // parsing is done.
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    try {
      return Json::parse(input.begin(), input.end());
    } catch (const nlohmann::json::out_of_range& e) {
      return fail(overflowError(e.what()));
    }
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// Names a DOM number for an error text. The DOM no longer has the literal, so a value written as
// 1e2 is named by its numeric form and not as it was typed.
template <class Json>
std::string domNumberText(const Json& value) {
  std::string out = "number ";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    char buf[24];
    // Unsigned values need their own branch, because those above the int64 maximum would turn
    // negative if read as int64. The longest result of either branch is 20 characters and fits
    // buf.
    const auto r = value.is_number_unsigned()
                       ? std::to_chars(buf, buf + sizeof buf, value.template get<uint64_t>())
                       : std::to_chars(buf, buf + sizeof buf, value.template get<int64_t>());
    out.append(buf, r.ptr);
  } else {
    const double f = value.template get<double>();
    if (!appendGoFloat(out, f)) out += f > 0 ? "+Inf" : f < 0 ? "-Inf" : "NaN";
  }
  return out;
}

// Reads an integer of type I from a DOM number, as Go's ParseInt/ParseUint of the literal:
// only integer literals within I's range are accepted.
template <class I>
std::optional<I> checkedInteger(const auto& value) {
  // The library's is_number_integer() is true for unsigned values too, hence the second test. This
  // branch handles the signed ones, and the unsigned ones go on below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto v = value.template get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max()) {
        return static_cast<I>(v);
      }
    } else {
      // The sign is tested before the cast, since -1 cast to uint64_t would be a huge number and
      // not a negative one.
      if (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<I>::max()) {
        return static_cast<I>(v);
      }
    }
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.template get<uint64_t>();
    // Both sides are compared as uint64_t, so 3000000000 is refused for int32_t and accepted for
    // uint32_t.
    if (v <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(v);
  }
  return std::nullopt;
}

// Go's ParseInt (or ParseUint for unsigned I) of a number literal, then the range of I: "1e2",
// "1.0" and, for unsigned types, "-0" are refused.
template <class I>
std::optional<I> literalInteger(std::string_view literal) {
  using wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
  wide v = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  // from_chars stops at the first byte it cannot use, so the end must be checked as well: "1e2"
  // reads as 1 with "e2" left over and is refused. A value beyond 64 bits is reported through ec.
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  if constexpr (std::is_signed_v<I>) {
    // The lower bound is tested for signed types alone; from_chars reads no minus sign into an
    // unsigned value, so nothing can fall below zero there.
    if (v < std::numeric_limits<I>::min()) return std::nullopt;
  }
  if (v > std::numeric_limits<I>::max()) return std::nullopt;
  return static_cast<I>(v);
}

std::string_view kindWord(jsonDocument::kind k) noexcept {
  switch (k) {
    case jsonDocument::kind::string: return "string";
    case jsonDocument::kind::boolean: return "bool";
    case jsonDocument::kind::number: return "number";
    case jsonDocument::kind::array: return "array";
    case jsonDocument::kind::object: return "object";
    case jsonDocument::kind::null: break;
  }
  return "null";
}

// Folds the library's three number types into one kind. Types JSON text cannot produce, such as
// binary, count as null.
template <class Json>
jsonDocument::kind domKind(const Json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return jsonDocument::kind::string;
    case nlohmann::json::value_t::boolean: return jsonDocument::kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return jsonDocument::kind::number;
    case nlohmann::json::value_t::array: return jsonDocument::kind::array;
    case nlohmann::json::value_t::object: return jsonDocument::kind::object;
    default: return jsonDocument::kind::null;
  }
}

}  // namespace

result<void> checkJSONSyntax(std::string_view text) { return syntaxChecker().check(text); }

result<nlohmann::json> parseJSON(std::string_view text) { return parseAny<nlohmann::json>(text); }

result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text) {
  return parseAny<nlohmann::ordered_json>(text);
}

std::string numberText(const nlohmann::json& value) { return domNumberText(value); }
std::string numberText(const nlohmann::ordered_json& value) { return domNumberText(value); }

// jsonDocument

jsonDocument::jsonDocument() : tokens_(1) { tokens_[0].end = 1; }

// The text holds every decoded key, string and number literal, so it is wiped before its memory is
// freed. The tokens hold offsets into it, and the numeric values.
jsonDocument::~jsonDocument() { cleanse(text_); }

// The old text is wiped before the move lets go of its buffer. The self-assignment test matters,
// since wiping first would destroy the very text to be kept.
jsonDocument& jsonDocument::operator=(jsonDocument&& other) noexcept {
  if (this != &other) {
    cleanse(text_);
    tokens_ = std::move(other.tokens_);
    text_ = std::move(other.text_);
  }
  return *this;
}

// Clears the text and goes back to a single default token, like a new document. Values and views
// taken earlier refer to what is gone and must not be used afterwards.
void jsonDocument::wipe() noexcept {
  cleanse(text_);
  // A moved-from document may have no tokens. Growing the vector to one would allocate, which
  // could throw out of a noexcept function.
  if (tokens_.empty()) return;
  tokens_.resize(1);  // never reallocates: it only shrinks
  tokens_[0] = token{};
  tokens_[0].end = 1;
}

jsonDocument::kind jsonDocument::value::type() const noexcept { return document_->tokens_[index_].type; }

bool jsonDocument::value::boolean() const noexcept { return document_->tokens_[index_].boolean; }

// The view points into the document's text, so it lasts as long as the document is neither
// changed, wiped nor destroyed. For a number it is the literal as written.
std::string_view jsonDocument::value::text() const noexcept {
  const token& t = document_->tokens_[index_];
  return std::string_view(document_->text_).substr(t.textOffset, t.textSize);
}

std::string_view jsonDocument::value::key() const noexcept {
  const token& t = document_->tokens_[index_];
  return std::string_view(document_->text_).substr(t.keyOffset, t.keySize);
}

// The token's number tag says which member of numeric was stored, and that member alone is read.
// Integers beyond 2^53 may be rounded by the conversion to double.
double jsonDocument::value::number() const noexcept {
  const token& t = document_->tokens_[index_];
  switch (t.number) {
    case numberKind::integer: return static_cast<double>(t.numeric.integer);
    case numberKind::unsignedInteger: return static_cast<double>(t.numeric.unsignedInteger);
    case numberKind::floating: break;
  }
  return t.numeric.floating;
}

size_t jsonDocument::value::size() const noexcept { return document_->tokens_[index_].count; }

// Works from the literal and not from the stored number, so 1.0 and 1e2 give nullopt although
// their values are whole, and so does an integer beyond int64's range.
std::optional<int64_t> jsonDocument::value::integer() const noexcept {
  if (type() != kind::number) return std::nullopt;
  return literalInteger<int64_t>(text());
}

std::string numberText(const jsonDocument::value& value) {
  std::string out = "number ";
  out += value.text();
  return out;
}

// Walks the tokens from this value to the end of its subtree. Tokens come parents first, and end
// is the index just past a token's last descendant. For [1,[2],3] the outer array has end 5 and
// the inner one, at index 2, has end 4, so the inner one is popped when index 4, the 3, comes up.
template <class Json>
Json jsonDocument::value::toJSON() const {
  // Built without recursion: documents may nest 10000 deep.
  const std::vector<token>& tokens = document_->tokens_;
  const std::string_view text = document_->text_;
  Json root;
  // A container being filled and the token index at which it is complete. The pointers hold
  // because a container gets no new member while a child of it is still on the stack, so its
  // storage does not move under that child.
  struct open {
    Json* container;
    size_t end;
  };
  std::vector<open> stack;
  const size_t last = tokens[index_].end;
  for (size_t i = index_; i < last; ++i) {
    while (!stack.empty() && stack.back().end <= i) stack.pop_back();
    const token& t = tokens[i];
    Json* slot = &root;
    if (!stack.empty()) {
      Json& parent = *stack.back().container;
      if (parent.is_object()) {
        // operator[] finds an existing member as well, so with a repeated key the later value
        // replaces the earlier one.
        slot = &parent[typename Json::string_t(text.substr(t.keyOffset, t.keySize))];
      } else {
        // A placeholder is appended first to obtain a stable place to write to; the switch below
        // then gives it its real value.
        parent.push_back(nullptr);
        slot = &parent.back();
      }
    }
    switch (t.type) {
      case kind::null: *slot = nullptr; break;
      case kind::boolean: *slot = t.boolean; break;
      case kind::string: *slot = std::string(text.substr(t.textOffset, t.textSize)); break;
      case kind::number:
        switch (t.number) {
          case numberKind::integer: *slot = t.numeric.integer; break;
          case numberKind::unsignedInteger: *slot = t.numeric.unsignedInteger; break;
          case numberKind::floating: *slot = t.numeric.floating; break;
        }
        break;
      case kind::array:
        *slot = Json::array();
        stack.push_back(open{slot, t.end});
        break;
      case kind::object:
        *slot = Json::object();
        stack.push_back(open{slot, t.end});
        break;
    }
  }
  return root;
}

// The template's body is in this source file, so the two DOM types it is used with are
// instantiated here for other translation units to link against.
template nlohmann::json jsonDocument::value::toJSON<nlohmann::json>() const;
template nlohmann::ordered_json jsonDocument::value::toJSON<nlohmann::ordered_json>() const;

// Builds a document from a text the syntax checker has accepted, so every byte stands where the
// grammar allows it. Keys and strings are decoded as Go decodes them (each invalid UTF-8 byte and
// each unpaired surrogate escape becomes U+FFFD) straight into the document's text, and that
// text only ever grows through a copy whose old buffer is wiped: reading a decrypted file leaves
// no stray copy of its keys or strings in freed memory.
class jsonDocument::builder {
 public:
  builder(jsonDocument& document, std::string_view input) : document_(document), in_(input) {}

  // One pass over the input that appends a token for each value and decoded text for each key,
  // string and number. Structure needs no checking here, and the lengths of literals are skipped
  // without comparing their letters, because the syntax checker has accepted the text.
  result<void> build() {
    document_.tokens_.clear();
    // An estimate of one token per eight bytes, to save regrowth. Unlike the text, the token
    // vector may grow beyond it in the usual way.
    document_.tokens_.reserve(in_.size() / 8 + 1);
    // Decoded strings are never longer than they are written, except where a bad byte becomes
    // three, so this is nearly always the final size.
    document_.text_.reserve(in_.size());
    bool expectKey = false;  // the next string is an object key
    while (skipSpace()) {
      switch (in_[pos_]) {
        case '{':
          open(kind::object);
          expectKey = true;
          ++pos_;
          break;
        case '[':
          open(kind::array);
          ++pos_;
          break;
        case '}':
        case ']':
          close();
          // Clears the flag that '{' set when the object is empty. Left standing, it would make
          // the next string in an enclosing array pass for a key.
          expectKey = false;
          ++pos_;
          break;
        case ',':
          // A comma stands inside a container, so open_ is not empty here. In an object the next
          // string is a key; in an array it is an element.
          expectKey = document_.tokens_[open_.back()].type == kind::object;
          ++pos_;
          break;
        case ':':
          ++pos_;
          break;
        case '"':
          if (expectKey) {
            // The key is decoded right away and its place remembered; the next add() puts it on
            // the member's token. A value's token is added before any key nested in it is read, so
            // one remembered key is enough at any depth.
            keyOffset_ = document_.text_.size();
            readString();
            keySize_ = document_.text_.size() - keyOffset_;
            expectKey = false;
          } else {
            const size_t offset = document_.text_.size();
            readString();
            // The token is added after the string is decoded, and its size comes from the growth
            // of the text, since escapes make the written and decoded lengths differ.
            token& t = add(kind::string);
            t.textOffset = offset;
            t.textSize = document_.text_.size() - offset;
          }
          break;
        case 't':
          add(kind::boolean).boolean = true;
          pos_ += 4;
          break;
        case 'f':
          add(kind::boolean);
          pos_ += 5;
          break;
        case 'n':
          add(kind::null);
          pos_ += 4;
          break;
        default:
          // Whatever is left can only be a minus sign or a digit. This is the one step that can
          // fail on checked input, when the number is beyond double's range.
          if (auto ok = readNumber(); !ok) return ok;
      }
    }
    return {};
  }

 private:
  bool skipSpace() noexcept {
    while (pos_ < in_.size() && jsonSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    return pos_ < in_.size();
  }

  // Room for n more bytes of text; a larger buffer takes the text over and the old one is wiped.
  void reserveText(size_t n) {
    std::string& text = document_.text_;
    if (text.capacity() - text.size() >= n) return;
    std::string larger;
    // Doubling keeps the number of copies low, while size + n covers a single large addition. With
    // 32 bytes of room, 30 used and 5 needed, the new buffer gets max(64, 35) = 64.
    larger.reserve(std::max(text.capacity() * 2, text.size() + n));
    larger.append(text);
    // The wipe comes after the copy and before the swap, so the old buffer is already blank when
    // larger goes out of scope and frees it.
    cleanse(text);
    text.swap(larger);
  }

  void put(std::string_view bytes) {
    reserveText(bytes.size());
    document_.text_.append(bytes);
  }

  void putRune(char32_t r) {
    // Four bytes is the longest UTF-8 form of a code point. Reserving them first keeps appendRune
    // from reallocating the string itself, which would free the old buffer unwiped.
    reserveText(4);
    appendRune(document_.text_, r);
  }

  // Decodes the string starting at the opening quote at pos_ onto the text.
  void readString() {
    // Steps over the opening quote; on return pos_ is just past the closing one. The loop has no
    // exit for running out of input, since the checked text is known to hold that quote.
    ++pos_;
    for (;;) {
      // A run of bytes that stay as they are: anything but a quote, a backslash or bad UTF-8.
      size_t end = pos_;
      size_t badSize = 0;
      while (end < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[end]);
        if (c == '"' || c == '\\') break;
        if (c < 0x80) {
          ++end;
          continue;
        }
        const decodedRune d = decodeRune(in_.substr(end));
        if (d.size == 1) {
          badSize = 1;
          break;
        }
        end += d.size;
      }
      // Copies the whole run in one go. It may be empty, as with two escapes in a row.
      put(in_.substr(pos_, end - pos_));
      pos_ = end;
      if (badSize > 0) {
        // One U+FFFD stands for one bad byte, and the scan restarts at the byte after it, so two
        // bad bytes in a row give two replacements.
        putRune(0xFFFD);
        pos_ += badSize;
        continue;
      }
      if (in_[pos_] == '"') {
        ++pos_;
        return;
      }
      readEscape();
    }
  }

  // The escape at pos_ (a backslash), as Go's decoder reads it.
  void readEscape() {
    const char e = in_[pos_ + 1];
    pos_ += 2;
    char plain = e;
    switch (e) {
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t r = static_cast<char32_t>(hex4(in_, pos_));
        pos_ += 4;
        if (r >= 0xD800 && r <= 0xDFFF) {
          // A high surrogate followed by a low one is one rune; any other surrogate is bad and
          // what follows is read on its own.
          const int low = r <= 0xDBFF && pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u'
                              ? hex4(in_, pos_ + 2)
                              : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
            // Steps over the second escape, which the pair has used up. In the other branch pos_
            // stays put, so the following escape is read as a character of its own.
            pos_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        putRune(r);
        return;
      }
      default: break;  // '"', '\\' and '/' stand for themselves
    }
    put(std::string_view(&plain, 1));
  }

  // Whether a literal too large or too small for a double is too large: the power of ten of its
  // first significant digit, which is far from 0 for such a literal, is positive.
  static bool beyondDouble(std::string_view literal) noexcept {
    // Works on the written digits alone: 1e400 gives 0 + 400 > 0, too large, while 0.001e-400
    // gives -3 - 400, too small. The sign of the number plays no part and is dropped.
    if (literal.starts_with('-')) literal.remove_prefix(1);
    const size_t expAt = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, expAt);
    int64_t exponent = 0;
    if (expAt != std::string_view::npos) {
      std::string_view digits = literal.substr(expAt + 1);
      const bool negative = digits.starts_with('-');
      if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
      for (const char c : digits) {
        // The exponent is capped at 2^40, so a literal with a very long exponent cannot overflow
        // the sum; the cap is still far larger than needed to settle the sign.
        exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
      }
      if (negative) exponent = -exponent;
    }
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    // JSON allows no leading zeros, so a whole part other than "0" starts with a significant
    // digit, and its length less one is that digit's power of ten: 2 for "123".
    if (whole != "0") return static_cast<int64_t>(whole.size()) - 1 + exponent > 0;
    if (point == std::string_view::npos) return false;
    const size_t first = mantissa.find_first_not_of('0', point + 1);
    if (first == std::string_view::npos) return false;
    // For a whole part of 0 the first nonzero decimal decides. In "0.001" the point is at index 1
    // and the digit at 4, which gives a power of -3.
    return -static_cast<int64_t>(first - point) + exponent > 0;
  }

  // The number literal at pos_: an integer when it is written as one and fits, else a double.
  result<void> readNumber() {
    const size_t start = pos_;
    // Takes every byte a number can contain. In checked text such a run is exactly one literal,
    // since a comma, bracket or space must follow it.
    while (pos_ < in_.size() && std::string_view("+-0123456789.eE").find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    const std::string_view literal = in_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (literal.find_first_of(".eE") == std::string_view::npos) {
      if (literal.starts_with('-')) {
        int64_t v = 0;
        if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          addNumber(numberKind::integer, literal).numeric.integer = v;
          return {};
        }
      } else {
        uint64_t v = 0;
        if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          addNumber(numberKind::unsignedInteger, literal).numeric.unsignedInteger = v;
          return {};
        }
      }
    }
    double v = 0;
    const decimalRead r = readDouble(literal, v);
    if (r == decimalRead::outOfRange) {
      // The reader reports both ends of the range alike, but they are treated differently: 1e400
      // is an error, while 1e-400 becomes zero and keeps its sign.
      if (beyondDouble(literal)) {
        return fail("json: cannot unmarshal number " + std::string(literal) + " into Go value of type float64");
      }
      v = literal.starts_with('-') ? -0.0 : 0.0;  // too small: Go rounds it to zero
    } else if (r != decimalRead::ok) {
      return fail("json: invalid number " + std::string(literal));
    }
    addNumber(numberKind::floating, literal).numeric.floating = v;
    return {};
  }

  // Appends a token that spans just itself; close() later widens it for a container. It also
  // counts the token in its parent and, in an object, attaches the key read last. The reference
  // returned holds until the next token is added.
  token& add(kind type) {
    const size_t index = document_.tokens_.size();
    token& t = document_.tokens_.emplace_back();
    t.type = type;
    t.end = index + 1;
    if (!open_.empty()) {
      // Fetched after emplace_back, because growing the vector would leave an earlier reference
      // dangling.
      token& parent = document_.tokens_[open_.back()];
      ++parent.count;
      if (parent.type == kind::object) {
        t.keyOffset = keyOffset_;
        t.keySize = keySize_;
      }
    }
    return t;
  }

  token& addNumber(numberKind number, std::string_view literal) {
    const size_t offset = document_.text_.size();
    // The literal is kept next to the numeric value, so that integer reads and error texts can go
    // by what was written.
    put(literal);
    token& t = add(kind::number);
    t.number = number;
    t.textOffset = offset;
    t.textSize = literal.size();
    return t;
  }

  void open(kind type) {
    // The container is added before it goes on open_, so it is counted as a member of the
    // enclosing container and not of itself.
    add(type);
    open_.push_back(document_.tokens_.size() - 1);
  }

  void close() {
    // By now all descendants have been appended, so the token count is the index just past the
    // subtree.
    document_.tokens_[open_.back()].end = document_.tokens_.size();
    open_.pop_back();
  }

  jsonDocument& document_;
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<size_t> open_;  // the arrays and objects not yet closed
  size_t keyOffset_ = 0, keySize_ = 0;
};

// Checks first and builds after, since the builder relies on checked text. If building fails, the
// half-filled document is destroyed on return, and its destructor wipes what was decoded so far.
result<jsonDocument> parseJSONDocument(std::string_view text) {
  if (auto ok = syntaxChecker().check(text); !ok) return fail(ok.error());
  try {
    jsonDocument document;
    if (auto built = jsonDocument::builder(document, text).build(); !built) return fail(built.error());
    return document;
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// Reads one value from the front of a longer text. For {"a":1} followed by more, end becomes 7 and
// the caller can go on from there; leading white space is included in the count. On failure end is
// left as it was.
result<jsonDocument> parseFirstJSONDocument(std::string_view text, size_t& end) {
  auto length = syntaxChecker().checkFirst(text);
  if (!length) return fail(length.error());
  // The cut-off piece is a complete text of its own, so the ordinary parser takes it without
  // seeing what follows.
  auto document = parseJSONDocument(text.substr(0, *length));
  if (document) end = *length;
  return document;
}

// The record reader's view of a value, from a document or a DOM.

template <class Json>
class basicRecordReader<Json>::valueRef {
 public:
  // Keeps a pointer, so the DOM must outlive this view. A non-null json_ is what tells all the
  // other methods that the value comes from a DOM.
  explicit valueRef(const Json& json) : json_(&json) {}
  explicit valueRef(const jsonDocument::value& value) : document_(value) {}

  jsonDocument::kind type() const noexcept { return json_ ? domKind(*json_) : document_.type(); }
  bool isNull() const noexcept { return type() == jsonDocument::kind::null; }
  std::string_view describe() const noexcept { return kindWord(type()); }
  // Returns a view into the DOM's string or the document's text, without a copy. For a DOM the
  // value must be a string, or get_ref throws, so callers test type() first.
  std::string_view string() const {
    if (json_) return json_->template get_ref<const typename Json::string_t&>();
    return document_.text();
  }
  bool boolean() const { return json_ ? json_->template get<bool>() : document_.boolean(); }
  size_t size() const { return json_ ? json_->size() : document_.size(); }

  // "number 1e2": the literal from a document, the shortest form from a DOM.
  std::string numberText() const {
    if (json_) return domNumberText(*json_);
    std::string out = "number ";
    out += document_.text();
    return out;
  }

  template <class I>
  std::optional<I> integer() const {
    // A document is judged by its literal and a DOM by its number type, so in both cases a value
    // held as floating point, such as 1.0, is refused for an integer field.
    return json_ ? checkedInteger<I>(*json_) : literalInteger<I>(document_.text());
  }

  double number() const { return json_ ? json_->template get<double>() : document_.number(); }

  // Stores an integer field of Go type goType; null leaves it.
  template <class I>
  void readInteger(scope& s, I& out, std::string_view goType) const {
    // Null is accepted without a change for each integer type, so the field keeps what it held
    // before decoding.
    if (isNull()) return;
    if (type() != jsonDocument::kind::number) {
      s.typeError(describe(), goType);
      return;
    }
    if (auto v = integer<I>()) {
      out = *v;
    } else {
      s.typeError(numberText(), goType);
    }
  }

  // Calls f(key, value) for each member of an object, or f("", value) for each element of an
  // array, in order.
  template <class F>
  void forEach(F&& f) const {
    if (!json_) {
      document_.forEach([&f](const jsonDocument::value& v) { f(v.key(), valueRef(v)); });
    } else if (json_->is_object()) {
      // Members come in the DOM's own order, and repeated keys were merged when it was parsed. A
      // document instead yields its members as written, repeats included.
      for (const auto& [key, member] : json_->template get_ref<const typename Json::object_t&>()) {
        f(std::string_view(key), valueRef(member));
      }
    } else {
      for (const Json& element : *json_) f(std::string_view(), valueRef(element));
    }
  }

  // The document value itself, or nullptr for a DOM.
  const jsonDocument::value* documentValue() const noexcept { return json_ ? nullptr : &document_; }

  // A DOM written out and read back as a document.
  result<jsonDocument> documentCopy() const {
    // Must be called on a DOM value, since json_ is dereferenced unchecked; the caller makes sure
    // by testing documentValue() first.
    auto written = goJSONSecret(*json_);
    if (!written) return fail(written.error());
    return parseJSONDocument(written->view());
  }

  // The value as a DOM: the DOM itself, or one built in storage.
  const Json& dom(std::optional<Json>& storage) const {
    // Storage is filled just for a document value, so the caller can tell from it whether the DOM
    // is its own to move from or borrowed. The reference is good while storage and the source
    // live.
    if (json_) return *json_;
    return storage.emplace(document_.template toJSON<Json>());
  }

 private:
  const Json* json_ = nullptr;
  jsonDocument::value document_;
};

template <class Json>
basicRecordReader<Json>::basicRecordReader(std::string_view typeName, bool refuseUnknown)
    : typeName_(typeName), refuseUnknown_(refuseUnknown), firstError_(&ownError_) {}

template <class Json>
std::string_view basicRecordReader<Json>::describe(const Json& value) noexcept {
  return kindWord(domKind(value));
}

template <class Json>
std::string_view basicRecordReader<Json>::describe(const jsonDocument::value& value) noexcept {
  return kindWord(value.type());
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::add(std::string_view name, handler h) {
  // Handlers keep references to their target fields, so the targets must still exist when decoding
  // runs. Returning the reader lets registrations be chained.
  entries_.push_back(entry{name, std::move(h)});
  return *this;
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::custom(
    std::string_view name, std::function<void(const Json&, scope&)> handler) {
  return add(name, [handler = std::move(handler)](const valueRef& v, scope& s) {
    std::optional<Json> storage;
    // No kind is filtered out here: the handler is called for null and for mismatched types as
    // well, and reports problems through the scope it gets.
    handler(v.dom(storage), s);
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::custom(
    std::string_view name, std::function<void(const jsonDocument::value&, scope&)> handler) {
  return add(name, [handler = std::move(handler)](const valueRef& v, scope& s) {
    if (const jsonDocument::value* member = v.documentValue()) {
      handler(*member, s);
      return;
    }
    auto copy = v.documentCopy();
    if (!copy) {
      s.owner_.saveError(copy.error().message());
      return;
    }
    // The document made from a DOM value lives until this lambda returns, so the handler must copy
    // whatever it wants to keep.
    handler(copy->root(), s);
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, std::string& out) {
  // A value of the wrong type leaves the string as it was and records an error; null leaves it as
  // it was without one.
  return add(name, [&out](const valueRef& v, scope& s) {
    if (v.type() == jsonDocument::kind::string) {
      const std::string_view text = v.string();
      // A longer value would move out to a new buffer and free the old one as it is.
      if (text.size() > out.capacity()) cleanse(out);
      out.assign(text);
    } else if (!v.isNull()) {
      s.typeError(v.describe(), "string");
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, bool& out) {
  return add(name, [&out](const valueRef& v, scope& s) {
    if (v.type() == jsonDocument::kind::boolean) {
      out = v.boolean();
    } else if (!v.isNull()) {
      s.typeError(v.describe(), "bool");
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, int64_t& out) {
  return add(name, [&out](const valueRef& v, scope& s) { v.readInteger(s, out, "int64"); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, int64_t& out,
                                                        std::string_view goType) {
  return add(name, [&out, goType](const valueRef& v, scope& s) { v.readInteger(s, out, goType); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, int32_t& out) {
  return add(name, [&out](const valueRef& v, scope& s) { v.readInteger(s, out, "int32"); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, uint32_t& out) {
  return add(name,
             [&out](const valueRef& v, scope& s) { v.readInteger(s, out, "uint32"); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, double& out) {
  return add(name, [&out](const valueRef& v, scope& s) {
    if (v.type() == jsonDocument::kind::number) {
      const double f = v.number();
      // A document refuses numbers beyond double's range while it is built, but a DOM put together
      // in code can hold an infinity or NaN, which has no JSON form.
      if (std::isfinite(f)) {
        out = f;
      } else {
        s.typeError(v.numberText(), "float64");
      }
    } else if (!v.isNull()) {
      s.typeError(v.describe(), "float64");
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name,
                                                        std::vector<std::string>& out) {
  return add(name, [&out](const valueRef& v, scope& s) {
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (v.type() != jsonDocument::kind::array) {
      s.typeError(v.describe(), "[]string");
      return;
    }
    out.clear();
    out.reserve(v.size());
    v.forEach([&out, &s](std::string_view, const valueRef& item) {
      // The element is added before its type is looked at, so positions match the input:
      // ["a",null,3] gives "a", "" and "", with an error saved for the 3.
      std::string& element = out.emplace_back();
      if (item.type() == jsonDocument::kind::string) {
        element = item.string();
      } else if (!item.isNull()) {
        s.typeError(item.describe(), "string");
      }
    });
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name,
                                                        std::map<std::string, int64_t>& out) {
  return add(name, [&out](const valueRef& v, scope& s) {
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (v.type() != jsonDocument::kind::object) {
      s.typeError(v.describe(), "map[string]int64");
      return;
    }
    // The map is not cleared first, so entries already there stay unless the input names them;
    // null is what empties it.
    v.forEach([&out, &s](std::string_view key, const valueRef& item) {
      int64_t number = 0;
      item.readInteger(s, number, "int64");
      // Stored even when the value was null or refused, in which case the entry is 0; a repeated
      // key overwrites the earlier entry.
      out.insert_or_assign(std::string(key), number);
    });
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, Json& out) {
  return add(name, [&out](const valueRef& v, scope&) {
    std::optional<Json> storage;
    const Json& dom = v.dom(storage);
    // A DOM built for this call is moved out, while a borrowed one belongs to the caller and is
    // copied. Null is stored as a null value here, unlike in the other single-value fields.
    out = storage ? std::move(*storage) : dom;
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::record(
    std::string_view name, std::string_view typeName, std::function<void(basicRecordReader&)> fields) {
  // The handler keeps this reader's address, so the reader must not be moved or copied between
  // registration and decoding.
  return add(name, [this, typeName, fields = std::move(fields)](const valueRef& v, scope& s) {
    decodeRecord(v, s, typeName, fields);
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::recordList(std::string_view name, std::string_view typeName,
                                                             std::function<void(size_t)> reset,
                                                             std::function<void(basicRecordReader&)> addElement) {
  return add(name, [this, typeName, reset = std::move(reset), addElement = std::move(addElement)](const valueRef& v,
                                                                                                  scope& s) {
    if (v.isNull()) {
      // Null empties the list, whereas a value of the wrong type leaves it alone and records an
      // error.
      reset(0);
      return;
    }
    if (v.type() != jsonDocument::kind::array) {
      s.typeError(v.describe(), "[]" + std::string(typeName));
      return;
    }
    // Called with the element count before the first addElement, so the callback can clear the
    // list and reserve room.
    reset(v.size());
    // Every element is appended, a null one as a default record.
    v.forEach([&](std::string_view, const valueRef& item) { decodeRecord(item, s, typeName, addElement); });
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::recordListOfLists(
    std::string_view name, std::string_view typeName, std::function<void(size_t)> reset,
    std::function<void(size_t)> startList, std::function<void(basicRecordReader&)> addElement) {
  return add(name, [this, typeName, reset = std::move(reset), startList = std::move(startList),
                    addElement = std::move(addElement)](const valueRef& v, scope& s) {
    if (v.isNull()) {
      reset(0);
      return;
    }
    if (v.type() != jsonDocument::kind::array) {
      s.typeError(v.describe(), "[][]" + std::string(typeName));
      return;
    }
    reset(v.size());
    // Every inner list is appended: a null one, or one of the wrong type, as an empty list.
    v.forEach([&](std::string_view, const valueRef& list) {
      if (list.isNull()) {
        // The empty list is started before the error is recorded, so the outer list has one entry
        // for each input element and later ones keep their index.
        startList(0);
        return;
      }
      if (list.type() != jsonDocument::kind::array) {
        startList(0);
        s.typeError(list.describe(), "[]" + std::string(typeName));
        return;
      }
      startList(list.size());
      list.forEach([&](std::string_view, const valueRef& item) { decodeRecord(item, s, typeName, addElement); });
    });
  });
}

template <class Json>
void basicRecordReader<Json>::scope::typeError(std::string_view valueText, std::string_view goType) {
  // For type T, path "a.b.", field "c" and goal int64, a string gives: json: cannot unmarshal
  // string into Go struct field T.a.b.c of type int64. The name is the registered one, not the
  // spelling used in the input.
  std::string message = "json: cannot unmarshal ";
  message += valueText;
  message += " into Go struct field ";
  message += owner_.typeName_;
  message += '.';
  message += owner_.path_;
  message += name_;
  message += " of type ";
  message += goType;
  owner_.saveError(std::move(message));
}

template <class Json>
void basicRecordReader<Json>::decodeRecord(const valueRef& value, scope& s, std::string_view typeName,
                                           const std::function<void(basicRecordReader&)>& fields) {
  // A new reader is set up for each record, so its references to the record's fields need to hold
  // just until this call returns, even if the list that contains the record grows later.
  basicRecordReader nested(typeName, refuseUnknown_);
  // Shares the outermost reader's slot, so an error at any depth is seen there and the first one
  // across all levels is the one reported.
  nested.firstError_ = firstError_;
  // Runs before the value is examined. For lists this callback also appends the element, which is
  // why null and mismatched elements still take up a place.
  fields(nested);
  if (value.isNull()) return;
  if (value.type() != jsonDocument::kind::object) {
    s.typeError(value.describe(), typeName);
    return;
  }
  nested.path_.reserve(path_.size() + s.name_.size() + 1);
  nested.path_ = path_;
  // The path names the fields passed through, each with a point after it. List positions are not
  // part of it, so an error in any element of "items" reads "items.id".
  nested.path_ += s.name_;
  nested.path_ += '.';
  nested.decodeObject(value);
}

template <class Json>
const typename basicRecordReader<Json>::entry* basicRecordReader<Json>::find(
    std::string_view key) const noexcept {
  // Exact matches are tried across all entries before any case-insensitive one. With "ID" and "id"
  // both registered, the key "id" thus finds its own field, even though "ID" comes first and would
  // fold to the same name.
  for (const entry& e : entries_) {
    if (e.name == key) return &e;
  }
  for (const entry& e : entries_) {
    if (equalFold(e.name, key)) return &e;
  }
  return nullptr;
}

template <class Json>
void basicRecordReader<Json>::saveError(std::string message) {
  // Later errors are dropped, but decoding goes on, so the remaining fields are still filled.
  if (!*firstError_) firstError_->emplace(std::move(message));
}

template <class Json>
void basicRecordReader<Json>::decodeObject(const valueRef& value) {
  // Every key in document order, each stored in turn: with several keys for one field the
  // last one wins, as in Go.
  value.forEach([this](std::string_view key, const valueRef& member) {
    const entry* e = find(key);
    if (e == nullptr) {
      // An unknown key is skipped with its whole value. When unknown keys are refused, it also
      // counts as an error, though members after it are still read.
      if (refuseUnknown_) saveError("json: unknown field " + quoteKey(key));
      return;
    }
    scope s(*this, e->name);
    e->handle(member, s);
  });
}

template <class Json>
result<void> basicRecordReader<Json>::decodeValue(const valueRef& value) {
  // A null at the top succeeds and changes no field.
  if (value.isNull()) return {};
  if (value.type() != jsonDocument::kind::object) {
    return fail("json: cannot unmarshal " + std::string(value.describe()) + " into Go value of type " +
                std::string(typeName_));
  }
  decodeObject(value);
  // Checked after the whole object has been walked. On failure the fields that could be read have
  // already been stored, so the caller must not take its targets for unchanged.
  if (*firstError_) return fail(std::move(**firstError_));
  return {};
}

template <class Json>
result<void> basicRecordReader<Json>::decode(const jsonDocument& document) {
  return decodeValue(valueRef(document.root()));
}

template <class Json>
result<void> basicRecordReader<Json>::decode(const jsonDocument::value& value) {
  return decodeValue(valueRef(value));
}

template <class Json>
result<void> basicRecordReader<Json>::decode(const Json& value) {
  return decodeValue(valueRef(value));
}

// The reader's template bodies are defined in this source file, so both DOM flavours are
// instantiated here; a reader over another type would not link.
template class basicRecordReader<nlohmann::json>;
template class basicRecordReader<nlohmann::ordered_json>;

}  // namespace qiro
