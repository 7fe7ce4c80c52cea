#include "helper/base/json_decode.h"

#include <charconv>
#include <cmath>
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
  // Where each number literal of a valid text is, in document order.
  struct span {
    size_t offset;
    size_t size;
  };

  // numbers, when given, receives the span of every number literal.
  explicit syntaxChecker(std::vector<span>* numbers = nullptr) : numbers_(numbers) {}

  result<void> check(std::string_view text) {
    for (pos_ = 0; pos_ < text.size(); ++pos_) {
      if (!step(static_cast<unsigned char>(text[pos_]))) return fail(std::move(message_));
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
    numberStart_ = pos_;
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
    return endNumber(c);
  }

  // c is the first byte after a complete number literal.
  bool endNumber(unsigned char c) {
    if (numbers_ != nullptr) numbers_->push_back(span{numberStart_, pos_ - numberStart_});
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
        return endNumber(c);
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
        return endNumber(c);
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
  std::vector<span>* numbers_;
  size_t pos_ = 0;  // of the byte being checked
  size_t numberStart_ = 0;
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

// The grammar was checked before parsing, so what the parser still refuses is a number beyond
// double's range (1e400), which Go reports as a value it cannot store. The parser's text quotes
// the literal: "... number overflow parsing '1e400'".
error overflowError(std::string_view what) {
  const size_t open = what.find('\'');
  const size_t close = open == std::string_view::npos ? open : what.find('\'', open + 1);
  if (close == std::string_view::npos) return error("json: number out of range");
  return error("json: cannot unmarshal number " + std::string(what.substr(open + 1, close - open - 1)) +
               " into Go value of type float64");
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
      return fail(overflowError(e.what()));
    }
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

template <class Json>
std::string domNumberText(const Json& value) {
  std::string out = "number ";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    char buf[24];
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

// Go's ParseInt (or ParseUint for unsigned I) of a number literal, then the range of I: "1e2",
// "1.0" and, for unsigned types, "-0" are refused.
template <class I>
std::optional<I> literalInteger(std::string_view literal) {
  using wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
  wide v = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  if constexpr (std::is_signed_v<I>) {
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

jsonDocument::kind jsonDocument::value::type() const noexcept { return document_->tokens_[index_].type; }

bool jsonDocument::value::boolean() const noexcept { return document_->tokens_[index_].boolean; }

std::string_view jsonDocument::value::text() const noexcept {
  const token& t = document_->tokens_[index_];
  return std::string_view(document_->text_).substr(t.textOffset, t.textSize);
}

std::string_view jsonDocument::value::key() const noexcept {
  const token& t = document_->tokens_[index_];
  return std::string_view(document_->text_).substr(t.keyOffset, t.keySize);
}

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

template <class Json>
Json jsonDocument::value::toJSON() const {
  // Built without recursion: documents may nest 10000 deep.
  const std::vector<token>& tokens = document_->tokens_;
  const std::string_view text = document_->text_;
  Json root;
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
        slot = &parent[typename Json::string_t(text.substr(t.keyOffset, t.keySize))];
      } else {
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

template nlohmann::json jsonDocument::value::toJSON<nlohmann::json>() const;
template nlohmann::ordered_json jsonDocument::value::toJSON<nlohmann::ordered_json>() const;

// Builds a document's tokens from the parser's events. Number literals come from the checked
// text, the k-th literal for the k-th number.
class jsonDocument::builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  builder(jsonDocument& document, std::string_view original, const std::vector<syntaxChecker::span>& numbers)
      : document_(document), original_(original), numbers_(numbers) {}

  bool null() override {
    add(kind::null);
    return true;
  }
  bool boolean(bool v) override {
    add(kind::boolean).boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    token& t = addNumber(numberKind::integer);
    t.numeric.integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    token& t = addNumber(numberKind::unsignedInteger);
    t.numeric.unsignedInteger = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    token& t = addNumber(numberKind::floating);
    t.numeric.floating = v;
    return true;
  }
  bool string(string_t& v) override {
    const size_t offset = append(v);
    token& t = add(kind::string);
    t.textOffset = offset;
    t.textSize = v.size();
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    open(kind::object);
    return true;
  }
  bool key(string_t& v) override {
    keyOffset_ = append(v);
    keySize_ = v.size();
    return true;
  }
  bool end_object() override {
    close();
    return true;
  }
  bool start_array(std::size_t) override {
    open(kind::array);
    return true;
  }
  bool end_array() override {
    close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // 406: a number beyond double's range, the one thing the checked grammar lets through.
    error_ = e.id == 406 ? overflowError(e.what()) : error(std::string("json: ") + e.what());
    return false;
  }

  std::optional<error> error_;

 private:
  size_t append(std::string_view s) {
    const size_t offset = document_.text_.size();
    document_.text_.append(s);
    return offset;
  }

  token& add(kind type) {
    const size_t index = document_.tokens_.size();
    token& t = document_.tokens_.emplace_back();
    t.type = type;
    t.end = index + 1;
    if (!open_.empty()) {
      token& parent = document_.tokens_[open_.back()];
      ++parent.count;
      if (parent.type == kind::object) {
        t.keyOffset = keyOffset_;
        t.keySize = keySize_;
      }
    }
    return t;
  }

  token& addNumber(numberKind number) {
    std::string_view literal;
    if (nextNumber_ < numbers_.size()) {
      const syntaxChecker::span& at = numbers_[nextNumber_++];
      literal = original_.substr(at.offset, at.size);
    }
    const size_t offset = append(literal);
    token& t = add(kind::number);
    t.number = number;
    t.textOffset = offset;
    t.textSize = literal.size();
    return t;
  }

  void open(kind type) {
    add(type);
    open_.push_back(document_.tokens_.size() - 1);
  }

  void close() {
    document_.tokens_[open_.back()].end = document_.tokens_.size();
    open_.pop_back();
  }

  jsonDocument& document_;
  std::string_view original_;
  const std::vector<syntaxChecker::span>& numbers_;
  size_t nextNumber_ = 0;
  std::vector<size_t> open_;  // the arrays and objects not yet closed
  size_t keyOffset_ = 0, keySize_ = 0;
};

result<jsonDocument> parseJSONDocument(std::string_view text) {
  std::vector<syntaxChecker::span> numbers;
  if (auto ok = syntaxChecker(&numbers).check(text); !ok) return fail(ok.error());
  try {
    const std::optional<std::string> repaired = repairStrings(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    jsonDocument document;
    document.tokens_.clear();
    document.tokens_.reserve(input.size() / 8 + 1);
    document.text_.reserve(input.size());
    jsonDocument::builder events(document, text, numbers);
    if (!nlohmann::json::sax_parse(input.begin(), input.end(), &events)) {
      return fail(events.error_ ? std::move(*events.error_) : error("json: invalid document"));
    }
    return document;
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// The record reader's view of a value, from a document or a DOM.

template <class Json>
class basicRecordReader<Json>::valueRef {
 public:
  explicit valueRef(const Json& json) : json_(&json) {}
  explicit valueRef(const jsonDocument::value& value) : document_(value) {}

  jsonDocument::kind type() const noexcept { return json_ ? domKind(*json_) : document_.type(); }
  bool isNull() const noexcept { return type() == jsonDocument::kind::null; }
  std::string_view describe() const noexcept { return kindWord(type()); }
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
    return json_ ? checkedInteger<I>(*json_) : literalInteger<I>(document_.text());
  }

  double number() const { return json_ ? json_->template get<double>() : document_.number(); }

  // Stores an integer field of Go type goType; null leaves it.
  template <class I>
  void readInteger(scope& s, I& out, std::string_view goType) const {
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
      for (const auto& [key, member] : json_->template get_ref<const typename Json::object_t&>()) {
        f(std::string_view(key), valueRef(member));
      }
    } else {
      for (const Json& element : *json_) f(std::string_view(), valueRef(element));
    }
  }

  // The value as a DOM: the DOM itself, or one built in storage.
  const Json& dom(std::optional<Json>& storage) const {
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
  entries_.push_back(entry{name, std::move(h)});
  return *this;
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::custom(
    std::string_view name, std::function<void(const Json&, scope&)> handler) {
  return add(name, [handler = std::move(handler)](const valueRef& v, scope& s) {
    std::optional<Json> storage;
    handler(v.dom(storage), s);
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, std::string& out) {
  return add(name, [&out](const valueRef& v, scope& s) {
    if (v.type() == jsonDocument::kind::string) {
      out = v.string();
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
    v.forEach([&out, &s](std::string_view key, const valueRef& item) {
      int64_t number = 0;
      item.readInteger(s, number, "int64");
      out.insert_or_assign(std::string(key), number);
    });
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::field(std::string_view name, Json& out) {
  return add(name, [&out](const valueRef& v, scope&) {
    std::optional<Json> storage;
    const Json& dom = v.dom(storage);
    out = storage ? std::move(*storage) : dom;
  });
}

template <class Json>
basicRecordReader<Json>& basicRecordReader<Json>::record(
    std::string_view name, std::string_view typeName, std::function<void(basicRecordReader&)> fields) {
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
      reset(0);
      return;
    }
    if (v.type() != jsonDocument::kind::array) {
      s.typeError(v.describe(), "[]" + std::string(typeName));
      return;
    }
    reset(v.size());
    // Every element is appended, a null one as a default record.
    v.forEach([&](std::string_view, const valueRef& item) { decodeRecord(item, s, typeName, addElement); });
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
void basicRecordReader<Json>::decodeRecord(const valueRef& value, scope& s, std::string_view typeName,
                                           const std::function<void(basicRecordReader&)>& fields) {
  basicRecordReader nested(typeName, refuseUnknown_);
  nested.firstError_ = firstError_;
  fields(nested);
  if (value.isNull()) return;
  if (value.type() != jsonDocument::kind::object) {
    s.typeError(value.describe(), typeName);
    return;
  }
  nested.path_.reserve(path_.size() + s.name_.size() + 1);
  nested.path_ = path_;
  nested.path_ += s.name_;
  nested.path_ += '.';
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
void basicRecordReader<Json>::decodeObject(const valueRef& value) {
  // Every key in document order, each stored in turn: with several keys for one field the
  // last one wins, as in Go.
  value.forEach([this](std::string_view key, const valueRef& member) {
    const entry* e = find(key);
    if (e == nullptr) {
      if (refuseUnknown_) saveError("json: unknown field " + quoteKey(key));
      return;
    }
    scope s(*this, e->name);
    e->handle(member, s);
  });
}

template <class Json>
result<void> basicRecordReader<Json>::decodeValue(const valueRef& value) {
  if (value.isNull()) return {};
  if (value.type() != jsonDocument::kind::object) {
    return fail("json: cannot unmarshal " + std::string(value.describe()) + " into Go value of type " +
                std::string(typeName_));
  }
  decodeObject(value);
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

template class basicRecordReader<nlohmann::json>;
template class basicRecordReader<nlohmann::ordered_json>;

}  // namespace qiro
