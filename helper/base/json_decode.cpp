#include "helper/base/json_decode.h"

#include <charconv>
#include <limits>
#include <new>
#include <type_traits>

#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

constexpr size_t maxNestingDepth = 10000;

constexpr bool jsonSpace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr bool hexDigit(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// How Go's error texts show a byte: quoted as a rune of that value ('\x01', 'ÿ', '\u00a0').
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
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
        appendRune(out, c);
      }
    }
  }
  out += '\'';
  return out;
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
  result<void> check(std::string_view text) {
    for (char ch : text) {
      if (!step(static_cast<unsigned char>(ch))) return fail(std::move(message_));
    }
    // At the end, a space completes a trailing number; anything still open is truncated.
    if (endTop_) return {};
    if (!step(' ')) return fail(std::move(message_));
    if (endTop_) return {};
    return fail("unexpected end of JSON input");
  }

 private:
  enum class state {
    beginValueOrEmpty, beginValue, beginStringOrEmpty, beginString, endValue, endTop,
    inString, inStringEsc, inStringEscU, inStringEscU1, inStringEscU12, inStringEscU123,
    neg, one, zero, dot, dot0, exp, expSign, exp0,
    t, tr, tru, f, fa, fal, fals, n, nu, nul,
  };
  enum class container : unsigned char { objectKey, objectValue, arrayValue };

  bool error(unsigned char c, std::string_view context) {
    message_ = "invalid character " + quoteByte(c) + " " + std::string(context);
    return false;
  }

  bool push(unsigned char c, container kind) {
    if (stack_.size() >= maxNestingDepth) return error(c, "exceeded max depth");
    stack_.push_back(kind);
    return true;
  }

  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = state::endTop;
      endTop_ = true;
    } else {
      state_ = state::endValue;
    }
  }

  bool expect(unsigned char c, char want, state next, std::string_view context) {
    if (c != static_cast<unsigned char>(want)) return error(c, context);
    state_ = next;
    return true;
  }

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

  bool beginString(unsigned char c) {
    if (jsonSpace(c)) return true;
    if (c == '"') {
      state_ = state::inString;
      return true;
    }
    return error(c, "looking for beginning of object key string");
  }

  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = state::endTop;
      endTop_ = true;
      return endTop(c);
    }
    state_ = state::endValue;
    if (jsonSpace(c)) return true;
    switch (stack_.back()) {
      case container::objectKey:
        if (c == ':') {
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

  bool step(unsigned char c) {
    switch (state_) {
      case state::beginValueOrEmpty:
        if (jsonSpace(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case state::beginValue:
        return beginValue(c);
      case state::beginStringOrEmpty:
        if (jsonSpace(c)) return true;
        if (c == '}') {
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
        return zero(c);
      case state::zero:
        return zero(c);
      case state::dot:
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

  state state_ = state::beginValue;
  bool endTop_ = false;
  std::vector<container> stack_;
  std::string message_;
};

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
      if (d.size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += d.size;
    }
  }
  if (out) out->append(s.data() + copied, s.size() - copied);
  return out;
}

template <class Json>
result<Json> parseAny(std::string_view text) {
  if (auto ok = syntaxChecker().check(text); !ok) return fail(ok.error());
  try {
    const std::optional<std::string> repaired = repairStrings(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    try {
      return Json::parse(input.begin(), input.end());
    } catch (const nlohmann::json::out_of_range& e) {
      // The grammar was checked, so what the parser still refuses is a number beyond double's
      // range (1e400), which Go reports as a value it cannot store. The parser's text quotes
      // the literal: "... number overflow parsing '1e400'".
      const std::string_view what = e.what();
      const size_t open = what.find('\'');
      const size_t close = open == std::string_view::npos ? open : what.find('\'', open + 1);
      if (close == std::string_view::npos) return fail("json: number out of range");
      return fail("json: cannot unmarshal number " + std::string(what.substr(open + 1, close - open - 1)) +
                  " into Go value of type float64");
    }
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

std::string numberText(const auto& value) {
  std::string out = "number";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    out += ' ';
    char buf[24];
    const auto r = value.is_number_unsigned()
                       ? std::to_chars(buf, buf + sizeof buf, value.template get<uint64_t>())
                       : std::to_chars(buf, buf + sizeof buf, value.template get<int64_t>());
    out.append(buf, r.ptr);
  } else {
    const double f = value.template get<double>();
    out += ' ';
    if (!appendGoFloat(out, f)) out += f > 0 ? "+Inf" : f < 0 ? "-Inf" : "NaN";
  }
  return out;
}

// Reads an integer of type I from a JSON number, as Go's ParseInt/ParseUint of the literal:
// only integer literals within I's range are accepted.
template <class I>
std::optional<I> checkedInteger(const auto& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto v = value.template get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max()) {
        return static_cast<I>(v);
      }
    } else {
      if (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<I>::max()) {
        return static_cast<I>(v);
      }
    }
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.template get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(v);
  }
  return std::nullopt;
}

template <class I, class Json>
void readInteger(const Json& value, typename basicRecordReader<Json>::scope& s, I& out,
                 std::string_view goType) {
  if (value.is_null()) return;
  if (!value.is_number()) {
    s.typeError(basicRecordReader<Json>::describe(value), goType);
    return;
  }
  if (auto v = checkedInteger<I>(value)) {
    out = *v;
  } else {
    s.typeError(numberText(value), goType);
  }
}

}  // namespace

result<void> checkJSONSyntax(std::string_view text) { return syntaxChecker().check(text); }

result<nlohmann::json> parseJSON(std::string_view text) { return parseAny<nlohmann::json>(text); }

result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text) {
  return parseAny<nlohmann::ordered_json>(text);
}

template <class Json>
basicRecordReader<Json>::basicRecordReader(std::string_view typeName, bool refuseUnknown)
    : typeName_(typeName), refuseUnknown_(refuseUnknown), firstError_(&ownError_) {}

template <class Json>
std::string_view basicRecordReader<Json>::describe(const Json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "null";
  }
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::custom(
    std::string_view name, std::function<void(const Json&, scope&)> handler) {
  entries_.push_back(entry{name, std::move(handler)});
  return *this;
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, std::string& out) {
  return custom(name, [&out](const Json& v, scope& s) {
    if (v.is_string()) {
      out = v.template get_ref<const typename Json::string_t&>();
    } else if (!v.is_null()) {
      s.typeError(describe(v), "string");
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, bool& out) {
  return custom(name, [&out](const Json& v, scope& s) {
    if (v.is_boolean()) {
      out = v.template get<bool>();
    } else if (!v.is_null()) {
      s.typeError(describe(v), "bool");
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, int64_t& out) {
  return custom(name, [&out](const Json& v, scope& s) { readInteger(v, s, out, "int64"); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, int32_t& out) {
  return custom(name, [&out](const Json& v, scope& s) { readInteger(v, s, out, "int32"); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, uint32_t& out) {
  return custom(name, [&out](const Json& v, scope& s) { readInteger(v, s, out, "uint32"); });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, double& out) {
  return custom(name, [&out](const Json& v, scope& s) {
    if (v.is_number()) {
      const double f = v.template get<double>();
      if (std::isfinite(f)) {
        out = f;
      } else {
        s.typeError(numberText(v), "float64");
      }
    } else if (!v.is_null()) {
      s.typeError(describe(v), "float64");
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name,
                                                        std::vector<std::string>& out) {
  return custom(name, [&out](const Json& v, scope& s) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      s.typeError(describe(v), "[]string");
      return;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      std::string& element = out.emplace_back();
      if (item.is_string()) {
        element = item.template get_ref<const typename Json::string_t&>();
      } else if (!item.is_null()) {
        s.typeError(describe(item), "string");
      }
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name,
                                                        std::map<std::string, int64_t>& out) {
  return custom(name, [&out](const Json& v, scope& s) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      s.typeError(describe(v), "map[string]int64");
      return;
    }
    for (const auto& [key, item] : v.items()) {
      int64_t number = 0;
      readInteger(item, s, number, "int64");
      out.insert_or_assign(key, number);
    }
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, Json& out) {
  return custom(name, [&out](const Json& v, scope&) { out = v; });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::record(
    std::string_view name, std::string_view typeName, std::function<void(basicRecordReader&)> fields) {
  return custom(name, [typeName, fields = std::move(fields)](const Json& v, scope& s) {
    s.decodeRecord(v, typeName, fields);
  });
}

template <class Json>
void basicRecordReader<Json>::scope::typeError(std::string_view valueText, std::string_view goType) {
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
void basicRecordReader<Json>::scope::decodeRecord(
    const Json& value, std::string_view typeName,
    const std::function<void(basicRecordReader&)>& fields) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    typeError(describe(value), typeName);
    return;
  }
  basicRecordReader nested(typeName, owner_.refuseUnknown_);
  nested.firstError_ = owner_.firstError_;
  nested.path_.reserve(owner_.path_.size() + name_.size() + 1);
  nested.path_ = owner_.path_;
  nested.path_ += name_;
  nested.path_ += '.';
  fields(nested);
  nested.decodeObject(value);
}

template <class Json>
const typename basicRecordReader<Json>::entry* basicRecordReader<Json>::find(
    std::string_view key) const noexcept {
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
  if (!*firstError_) firstError_->emplace(std::move(message));
}

template <class Json>
void basicRecordReader<Json>::decodeObject(const Json& value) {
  for (const auto& [key, member] : value.template get_ref<const typename Json::object_t&>()) {
    const entry* e = find(key);
    if (e == nullptr) {
      if (refuseUnknown_) saveError("json: unknown field " + quoteKey(key));
      continue;
    }
    scope s(*this, e->name);
    e->handler(member, s);
  }
}

template <class Json>
result<void> basicRecordReader<Json>::decode(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return fail("json: cannot unmarshal " + std::string(describe(value)) + " into Go value of type " +
                std::string(typeName_));
  }
  decodeObject(value);
  if (*firstError_) return fail(std::move(**firstError_));
  return {};
}

template class basicRecordReader<nlohmann::json>;
template class basicRecordReader<nlohmann::ordered_json>;

}  // namespace qiro
