#include "helper/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "helper/base/crypto.h"
#include "helper/base/decimal.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes below 0x80 that need an escape.
constexpr bool needsEscape(unsigned char b) noexcept {
  // DEL (0x7f) is not in the set, so it is copied unchanged.
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

// Where the writer puts its bytes. stringSink appends to a string; countingSink only counts, so
// that a buffer can be sized exactly before anything is written; bufferSink fills a buffer of
// that size and never grows it.
class stringSink {
 public:
  explicit stringSink(std::string& out) : out_(out) {}
  void push_back(char c) { out_.push_back(c); }
  void append(std::string_view s) { out_.append(s); }
  void append(const char* s, size_t n) { out_.append(s, n); }
  void append(size_t n, char c) { out_.append(n, c); }

 private:
  std::string& out_;
};

// Offers the same calls as the other sinks, so writer compiles against it unchanged and the count
// covers escapes, indentation and punctuation too.
class countingSink {
 public:
  void push_back(char) { ++size_; }
  void append(std::string_view s) { size_ += s.size(); }
  void append(const char*, size_t n) { size_ += n; }
  void append(size_t n, char) { size_ += n; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

class bufferSink {
 public:
  bufferSink(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  void push_back(char c) { append(&c, 1); }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* s, size_t n) {
    // size_ never exceeds capacity_, so this subtraction cannot wrap, whereas size_ + n could. A
    // write that doesn't fit is dropped whole and the flag stays set. A later, shorter write may
    // still land, so the contents mean nothing once overflowed() is true.
    if (n > capacity_ - size_) {
      overflow_ = true;
      return;
    }
    std::memcpy(data_ + size_, s, n);
    size_ += n;
  }
  void append(size_t n, char c) {
    if (n > capacity_ - size_) {
      overflow_ = true;
      return;
    }
    std::memset(data_ + size_, c, n);
    size_ += n;
  }
  size_t size() const { return size_; }
  bool overflowed() const { return overflow_; }

 private:
  char* data_;
  size_t capacity_;
  size_t size_ = 0;
  bool overflow_ = false;
};

template <class Out>
void appendIndent(Out& out, size_t depth) {
  out.push_back('\n');
  // Two spaces per level: depth 2 gives a newline and four spaces.
  out.append(depth * 2, ' ');
}

template <class Out>
void appendString(Out& out, std::string_view s);
template <class Out>
bool appendFloat(Out& out, double value);

// Walks one value and its children depth first, with one level of recursion per level of nesting.
// Two kinds of value fail: a float that is not finite, and binary data. What was written before
// the failure stays in the sink, so the callers decide what becomes of it.
template <class Json, class Out>
class writer {
 public:
  writer(Out& out, bool indent) : out_(out), indent_(indent) {}

  result<void> write(const Json& value, size_t depth) {
    using t = nlohmann::json::value_t;
    switch (value.type()) {
      case t::null:
      // A discarded value is written as null rather than reported as an error.
      case t::discarded:
        out_.append("null");
        return {};
      case t::boolean:
        out_.append(value.template get_ref<const typename Json::boolean_t&>() ? "true" : "false");
        return {};
      case t::number_integer:
        appendInteger(value.template get_ref<const typename Json::number_integer_t&>());
        return {};
      case t::number_unsigned:
        appendInteger(value.template get_ref<const typename Json::number_unsigned_t&>());
        return {};
      case t::number_float: {
        const double f = value.template get_ref<const typename Json::number_float_t&>();
        if (!appendFloat(out_, f)) {
          return fail(std::string("json: unsupported value: ") +
                      (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
        }
        return {};
      }
      case t::string:
        appendString(out_, value.template get_ref<const typename Json::string_t&>());
        return {};
      case t::array: {
        const auto& items = value.template get_ref<const typename Json::array_t&>();
        // Returns before any indentation is added, so an empty array stays "[]" in the indented
        // form too; objects do the same with "{}".
        if (items.empty()) {
          out_.append("[]");
          return {};
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : items) {
          if (!first) out_.push_back(',');
          first = false;
          if (indent_) appendIndent(out_, depth + 1);
          if (auto ok = write(item, depth + 1); !ok) return ok;
        }
        // The closing bracket lines up with the line that opened the array, hence depth and not
        // depth + 1.
        if (indent_) appendIndent(out_, depth);
        out_.push_back(']');
        return {};
      }
      case t::object: {
        const auto& members = value.template get_ref<const typename Json::object_t&>();
        if (members.empty()) {
          out_.append("{}");
          return {};
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out_.push_back(',');
          first = false;
          if (indent_) appendIndent(out_, depth + 1);
          // Keys get the same escaping as string values.
          appendString(out_, key);
          out_.append(indent_ ? ": " : ":");
          if (auto ok = write(member, depth + 1); !ok) return ok;
        }
        if (indent_) appendIndent(out_, depth);
        out_.push_back('}');
        return {};
      }
      case t::binary:
        // The one case that leaves the switch and reaches the failure below it.
        break;
    }
    return fail("json: unsupported type: binary");
  }

 private:
  template <class I>
  void appendInteger(I v) {
    // A 64-bit integer takes at most 20 characters with its sign, as in -9223372036854775808, so
    // to_chars cannot run out of room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
  }

  Out& out_;
  bool indent_;
};

template <class Json>
result<void> appendAny(std::string& out, const Json& value, bool indent) {
  stringSink sink(out);
  return writer<Json, stringSink>(sink, indent).write(value, 0);
}

// Builds the text in a local string, so on failure the partial encoding is dropped and the caller
// gets just the error.
template <class Json>
result<std::string> encode(const Json& value, bool indent) {
  std::string out;
  out.reserve(64);
  if (auto ok = appendAny(out, value, indent); !ok) return fail(ok.error());
  return out;
}

template <class Json>
result<size_t> encodedLength(const Json& value, bool indent) {
  countingSink sink;
  if (auto ok = writer<Json, countingSink>(sink, indent).write(value, 0); !ok) return fail(ok.error());
  return sink.size();
}

// Walks the value twice. An unsupported value is already reported by the counting pass, before the
// buffer is allocated.
template <class Json>
result<secretBytes> encodeSecret(const Json& value, bool indent) {
  auto length = encodedLength(value, indent);
  if (!length) return fail(length.error());
  secretBytes out(*length);
  bufferSink sink(reinterpret_cast<char*>(out.data()), out.size());
  if (auto ok = writer<Json, bufferSink>(sink, indent).write(value, 0); !ok) return fail(ok.error());
  // Both tests are needed: the flag catches a second pass that wrote more than was counted, the
  // size comparison one that wrote less and left the tail of the buffer unfilled.
  if (sink.overflowed() || sink.size() != out.size()) return fail("json: encoded length changed while writing");
  return out;
}

// Copies unescaped bytes in runs rather than one by one. Bytes from start up to i are pending;
// each escape first flushes that run, then moves start past the bytes it replaced.
template <class Out>
void appendString(Out& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (!needsEscape(b)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', hexDigits[b >> 4], hexDigits[b & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    const decodedRune d = decodeRune(s.substr(i));
    // A valid sequence that starts at or above 0x80 has at least two bytes, so size 1 here means
    // invalid input. Advancing by a single byte gives each bad byte its own replacement, while a
    // correctly encoded U+FFFD has size 3 and is copied as it is.
    if (d.size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == U'\u2028' || d.rune == U'\u2029') {
      out.append(s.data() + start, i - start);
      out.append(d.rune == U'\u2028' ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  // Flushes the last run, which is the whole string when nothing was escaped.
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

template <class Out>
bool appendFloat(Out& out, double value) {
  if (!std::isfinite(value)) return false;
  const shortestDecimal d = shortestDecimalOf(value);
  const std::string_view digits(d.digits, static_cast<size_t>(d.count));
  if (d.negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Exponent form, d.ddde+XX, with no leading zero in the exponent (1e-7, not 1e-07), as
    // encoding/json writes it.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.append(d.exponent < 0 ? "e-" : "e+");
    char exponent[8];
    const int length = std::snprintf(exponent, sizeof exponent, "%d", d.exponent < 0 ? -d.exponent : d.exponent);
    out.append(exponent, static_cast<size_t>(length));
    return true;
  }
  // Plain form: value = d1.d2d3... * 10^exponent
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out.append(digits);
    return true;
  }
  const auto whole = static_cast<size_t>(d.exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits.substr(0, whole));
    out.push_back('.');
    out.append(digits.substr(whole));
  }
  return true;
}

}  // namespace

void appendGoJSONString(std::string& out, std::string_view s) {
  stringSink sink(out);
  appendString(sink, s);
}

bool appendGoFloat(std::string& out, double value) {
  stringSink sink(out);
  return appendFloat(sink, value);
}

// Measuring costs a full walk of the value and fails on the same values that writing does.
result<size_t> goJSONLength(const nlohmann::ordered_json& value, bool indent) { return encodedLength(value, indent); }
result<size_t> goJSONLength(const nlohmann::json& value, bool indent) { return encodedLength(value, indent); }
result<secretBytes> goJSONSecret(const nlohmann::ordered_json& value, bool indent) {
  return encodeSecret(value, indent);
}
result<secretBytes> goJSONSecret(const nlohmann::json& value, bool indent) { return encodeSecret(value, indent); }

// Adds to whatever out already holds, and indentation starts from depth 0 regardless of that text.
result<void> appendGoJSON(std::string& out, const nlohmann::ordered_json& value, bool indent) {
  return appendAny(out, value, indent);
}
result<void> appendGoJSON(std::string& out, const nlohmann::json& value, bool indent) {
  return appendAny(out, value, indent);
}
result<std::string> goJSON(const nlohmann::ordered_json& value) { return encode(value, false); }
result<std::string> goJSON(const nlohmann::json& value) { return encode(value, false); }
result<std::string> goJSONIndent(const nlohmann::ordered_json& value) { return encode(value, true); }
result<std::string> goJSONIndent(const nlohmann::json& value) { return encode(value, true); }

}  // namespace qiro
