#include "helper/aids/emoji_search.h"

#include <fcntl.h>
#if defined(QIRO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/typing/languages.h"

namespace qiro {

namespace {

// ---------------------------------------------------------------------------------------------
// Folding and tokens

constexpr std::array<unsigned char, 128> asciiLowerTable = [] {
  std::array<unsigned char, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();

constexpr std::array<bool, 128> asciiWordTable = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return table;
}();

constexpr char32_t combiningDotAbove = 0x307;
constexpr char32_t capitalSigma = 0x3A3;

// The simple lower case of every code point below U+0800 (those written in two bytes).
const std::array<char32_t, 0x800>& twoByteLower() {
  static const std::array<char32_t, 0x800> table = [] {
    std::array<char32_t, 0x800> t{};
    for (char32_t r = 0; r < 0x800; ++r) t[r] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
    return t;
  }();
  return table;
}

bool caseIgnorable(char32_t r) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_CASE_IGNORABLE) != 0;
}
bool cased(char32_t r) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_CASED) != 0; }

// Whether the first cased-or-not rune met from the sigma at [at, end) outwards, skipping
// case-ignorable ones, is a cased letter: looking backwards from at, or forwards from end.
bool casedLetterBefore(std::string_view text, size_t at) noexcept {
  while (at > 0) {
    const decodedRune d = decodeLastRune(text.substr(0, at));
    at -= d.size;
    if (d.size == 1 && d.rune == replacementRune) return false;
    if (caseIgnorable(d.rune)) continue;
    return cased(d.rune);
  }
  return false;
}
bool casedLetterAfter(std::string_view text, size_t at) noexcept {
  while (at < text.size()) {
    const decodedRune d = decodeRune(text.substr(at));
    at += d.size;
    if (d.size == 1 && d.rune == replacementRune) return false;
    if (caseIgnorable(d.rune)) continue;
    return cased(d.rune);
  }
  return false;
}

// Appends text folded for the search. Full lower-casing differs from the per-code-point simple
// mapping in two places only (with the root locale): 'İ' becomes "i" plus U+0307, which is
// removed here anyway, and a capital sigma at the end of a word becomes the final 'ς'.
// Writes the UTF-8 encoding of a valid scalar value r at p; returns the end.
char* putRune(char* p, char32_t r) noexcept {
  if (r < 0x80) {
    *p++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *p++ = static_cast<char>(0xC0 | (r >> 6));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (r >> 12));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (r >> 18));
    *p++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return p;
}

void foldInto(std::string& out, std::string_view text, bool turkish) {
  const size_t n = text.size();
  const size_t base = out.size();
  // No rune grows by more than three times its length: 'I' becomes 'ı' (2 bytes), a two-byte
  // letter may lower-case to three bytes, an invalid byte becomes U+FFFD (3 bytes).
  out.resize(base + 3 * n);
  char* const begin = out.data() + base;
  char* p = begin;
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes lower-cased at once; the run of ASCII among them (not 'I' for Turkish) is
    // kept. Writing sixteen bytes stays in the room made above, as i + 16 <= n.
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      unsigned special = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (turkish) special |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('I'))));
      // 'A'..'Z' (signed compares: bytes from 0x80 are negative and not in the range).
      const __m128i upper =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
      const size_t plain = special == 0 ? 16 : static_cast<size_t>(std::countr_zero(special));
      p += plain;
      i += plain;
      if (plain == 16) continue;
    }
#endif
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (turkish && b == 'I') {
        *p++ = '\xC4';  // ı
        *p++ = '\xB1';
      } else {
        *p++ = static_cast<char>(asciiLowerTable[b]);
      }
      ++i;
      continue;
    }
    // Two-byte sequences (Latin, Greek, Cyrillic, ...) through a table; the sigma's context
    // rule and U+0307 (two bytes as well) are taken by the general path.
    if (b >= 0xC2 && b < 0xE0 && i + 1 < n) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if ((b1 & 0xC0) == 0x80) {
        const char32_t r = (static_cast<char32_t>(b & 0x1F) << 6) | (b1 & 0x3F);
        if (r != capitalSigma && r != combiningDotAbove) {
          p = putRune(p, twoByteLower()[r]);
          i += 2;
          continue;
        }
      }
    }
    const decodedRune d = decodeRune(text.substr(i));
    char32_t r = d.rune;
    if (d.size == 1) {
      r = replacementRune;
    } else if (r == combiningDotAbove) {
      i += d.size;
      continue;
    } else if (r == capitalSigma) {
      r = casedLetterBefore(text, i) && !casedLetterAfter(text, i + d.size) ? 0x3C2 : 0x3C3;
    } else {
      // u_tolower maps 'İ' to 'i' as well, the Turkish rule included.
      r = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
      if (r == combiningDotAbove) {
        i += d.size;
        continue;
      }
    }
    p = putRune(p, r);
    i += d.size;
  }
  out.resize(base + static_cast<size_t>(p - begin));
}

// Appends the tokens of folded text, as views into it.
void splitTokens(std::string_view folded, std::vector<std::string_view>& tokens) {
  const size_t n = folded.size();
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < n) {
    const auto b = static_cast<unsigned char>(folded[i]);
    bool word;
    size_t size = 1;
    if (b < 0x80) {
      word = asciiWordTable[b];
    } else {
      const decodedRune d = decodeRune(folded.substr(i));
      size = d.size;
      word = d.size > 1 && (isLetter(d.rune) || isNumber(d.rune));
    }
    if (word) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      tokens.push_back(folded.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += size;
  }
  if (start != std::string_view::npos) tokens.push_back(folded.substr(start));
}

bool englishLanguage(std::string_view language) noexcept { return language == "EN" || language == "EN_GB"; }

// A query prepared for scoring many entries: its tokens once per language, and scratch space
// reused for every field.
class emojiQuery {
 public:
  emojiQuery(std::string_view query, const std::vector<std::string>& languages) {
    languages_.reserve(languages.size());
    std::string folded;
    std::vector<std::string_view> tokens;
    for (const std::string& code : languages) {
      language& l = languages_.emplace_back();
      l.code = code;
      l.english = englishLanguage(code);
      l.turkish = code == "TR";
      folded.clear();
      tokens.clear();
      foldInto(folded, query, l.turkish);
      splitTokens(folded, tokens);
      l.tokens.assign(tokens.begin(), tokens.end());
    }
  }

  // The entry's score; languageText(i) gives the keywords of the i-th language, or nullptr.
  template <class LanguageText>
  emojiScore score(std::string_view names, LanguageText languageText) {
    int best = 0;
    // The names are folded the same way for both English languages (neither is Turkish), and
    // the query's tokens are equal for them too, so the names score once.
    std::optional<int> namesScore;
    for (size_t i = 0; i < languages_.size(); ++i) {
      const language& l = languages_[i];
      if (l.tokens.empty()) continue;
      int languageScore = 0;
      if (l.english) {
        if (!namesScore) {
          const int sum = fieldSum(l.tokens, names, l.turkish);
          namesScore = sum > 0 ? 2 * sum + 1 : 0;
        }
        languageScore = *namesScore;
      }
      if (const std::string* text = languageText(i); text != nullptr) {
        const int sum = fieldSum(l.tokens, *text, l.turkish);
        languageScore = std::max(languageScore, 2 * sum);
      }
      best = std::max(best, languageScore);
    }
    return {best, best > 0};
  }

  size_t size() const noexcept { return languages_.size(); }
  // Whether the i-th language's keywords take part (the query has tokens in it).
  bool searched(size_t i) const noexcept { return !languages_[i].tokens.empty(); }
  // Whether the English keywords take part ("EN" or "EN_GB" asked, with tokens).
  bool english() const noexcept {
    return std::any_of(languages_.begin(), languages_.end(),
                       [](const language& l) { return l.english && !l.tokens.empty(); });
  }
  const std::string& code(size_t i) const noexcept { return languages_[i].code; }

 private:
  struct language {
    std::string code;
    bool english = false;
    bool turkish = false;
    std::vector<std::string> tokens;
  };

  // The sum of the query tokens' scores against the field, or 0 when one of them scores 0.
  int fieldSum(const std::vector<std::string>& query, std::string_view text, bool turkish) {
    if (text.empty()) return 0;
    folded_.clear();
    foldInto(folded_, text, turkish);
    // A token that matches is a substring of the folded field: most fields fail here.
    for (const std::string& token : query) {
      if (folded_.find(token) == std::string::npos) return 0;
    }
    fieldTokens_.clear();
    splitTokens(folded_, fieldTokens_);
    int sum = 0;
    for (const std::string& token : query) {
      int tokenScore = 0;
      for (std::string_view candidate : fieldTokens_) {
        if (candidate == token) {
          tokenScore = 4;
          break;
        }
        if (candidate.starts_with(token)) tokenScore = 2;
      }
      if (tokenScore == 0) return 0;
      sum += tokenScore;
    }
    return sum;
  }

  std::vector<language> languages_;
  std::string folded_;
  std::vector<std::string_view> fieldTokens_;
};

// ---------------------------------------------------------------------------------------------
// Compressed input

class byteSource {
 public:
  virtual ~byteSource() = default;
  // Up to size bytes; 0 at the end.
  virtual result<size_t> read(unsigned char* out, size_t size) = 0;
  // The whole length, when the bytes can also be read at any offset; nullopt otherwise.
  virtual std::optional<uint64_t> length() = 0;
  // Exactly size bytes from offset (any thread, any order); false when they cannot be read.
  virtual bool readAt(uint64_t offset, unsigned char* out, size_t size) = 0;
};

class fileSource final : public byteSource {
 public:
  static result<fileSource> open(const std::string& path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(pathError("open", path, errno));
    return fileSource(path, fd);
  }
  fileSource(fileSource&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  fileSource& operator=(fileSource&&) = delete;
  ~fileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  result<size_t> read(unsigned char* out, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, out, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(pathError("read", path_, errno));
    }
  }

  std::optional<uint64_t> length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  // pread leaves the offset that read() goes on from alone.
  bool readAt(uint64_t offset, unsigned char* out, size_t size) override {
    while (size > 0) {
      const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  fileSource(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

class memorySource final : public byteSource {
 public:
  explicit memorySource(std::string_view data) : whole_(data), data_(data) {}
  result<size_t> read(unsigned char* out, size_t size) override {
    const size_t n = std::min(size, data_.size());
    std::memcpy(out, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  std::optional<uint64_t> length() override { return whole_.size(); }
  bool readAt(uint64_t offset, unsigned char* out, size_t size) override {
    if (offset > whole_.size() || size > whole_.size() - offset) return false;
    std::memcpy(out, whole_.data() + offset, size);
    return true;
  }

 private:
  std::string_view whole_;
  std::string_view data_;
};

// Decompresses a gzip stream (members one after another, as gzip writes them) in chunks.
class gzipReader {
 public:
  explicit gzipReader(byteSource& source) : source_(source) {
    initialised_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;
  ~gzipReader() {
    if (initialised_) inflateEnd(&stream_);
  }

  // Up to size decompressed bytes; 0 after the last member.
  result<size_t> read(unsigned char* out, size_t size) {
    if (!initialised_) return fail("gzip: out of memory");
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out == size) {
      if (stream_.avail_in == 0 && !inputEnded_) {
        auto n = source_.read(input_.data(), input_.size());
        if (!n) return fail(n.error());
        if (*n == 0) {
          inputEnded_ = true;
        } else {
          sawInput_ = true;
          stream_.next_in = input_.data();
          stream_.avail_in = static_cast<uInt>(*n);
        }
      }
      if (memberEnded_) {
        // Another member follows only when there are bytes left.
        if (stream_.avail_in == 0) return size_t{0};
        if (inflateReset(&stream_) != Z_OK) return fail("gzip: invalid header");
        memberEnded_ = false;
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) {
        if (inputEnded_ && stream_.avail_in == 0) return fail(sawInput_ ? "unexpected EOF" : "EOF");
        continue;
      }
      if (rc == Z_MEM_ERROR) return fail("gzip: out of memory");
      return fail(dataError());
    }
    return size - stream_.avail_out;
  }

 private:
  std::string dataError() const {
    const std::string_view message = stream_.msg != nullptr ? stream_.msg : "";
    if (message == "incorrect header check" || message == "unknown compression method" ||
        message == "unknown header flags set" || message == "header crc mismatch") {
      return "gzip: invalid header";
    }
    if (message == "incorrect data check" || message == "incorrect length check") return "gzip: invalid checksum";
    return "flate: corrupt input before offset " + std::to_string(stream_.total_in);
  }

  byteSource& source_;
  z_stream stream_{};
  bool initialised_ = false;
  bool inputEnded_ = false;
  bool sawInput_ = false;
  bool memberEnded_ = false;
  std::vector<unsigned char> input_ = std::vector<unsigned char>(32768);  // kept off the caller's stack
};

// ---------------------------------------------------------------------------------------------
// Streaming JSON

constexpr size_t maxNestingDepth = 10000;

constexpr bool jsonSpace(int c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr bool hexDigit(int c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(int c) noexcept {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The bytes of a string that end a plain run: the quote, a backslash and control characters.
constexpr std::array<bool, 256> stringStopTable = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// A key of up to 7 bytes followed by its length plus one, as one integer (little-endian byte
// order, whatever the machine's); 0 for longer keys.
uint64_t packKey(std::string_view key) noexcept {
  if (key.size() > 7) return 0;
  uint64_t packed = static_cast<uint64_t>(key.size() + 1) << 56;
  for (size_t i = 0; i < key.size(); ++i) {
    packed |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
  }
  return packed;
}

// The key a packed integer holds (its bytes written into storage).
std::string_view unpackKey(uint64_t packed, char (&storage)[8]) noexcept {
  const size_t size = static_cast<size_t>(packed >> 56) - 1;
  for (size_t i = 0; i < size; ++i) storage[i] = static_cast<char>((packed >> (8 * i)) & 0xFF);
  return {storage, size};
}

#if defined(__x86_64__)
// plainRunEnd's loop 32 bytes at a time; from at up to the last whole block before end.
__attribute__((target("avx2"))) size_t plainRunEndAVX2(const unsigned char* data, size_t at, size_t end) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  while (at + 32 <= end) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                        _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (mask != 0) return at + static_cast<size_t>(std::countr_zero(mask));
    at += 32;
  }
  return at;
}
// Set while static objects are built, so the CPU's features are read first here.
const bool haveAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Decompressed JSON text, with Go's syntax error texts: read through a buffer from a gzip
// stream, or a whole text already in memory.
class jsonInput {
 public:
  explicit jsonInput(gzipReader& source) : source_(&source), buffer_(65536), data_(buffer_.data()) {}
  explicit jsonInput(std::string_view text)
      : data_(reinterpret_cast<const unsigned char*>(text.data())), end_(text.size()) {}

  // The next byte, or -1 at the end of the input or after a read error (kept for endError).
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return data_[pos_];
  }
  void advance() noexcept { ++pos_; }
  // The next byte that is not white space, not consumed.
  [[gnu::always_inline]] int peekValue() {
    if (pos_ < end_ && !jsonSpace(data_[pos_])) return data_[pos_];
    for (;;) {
      int c = peek();
      if (!jsonSpace(c)) return c;
      ++pos_;
    }
  }

  // What running out of input means here: the read error, else "unexpected EOF".
  error endError() const { return failure_ ? *failure_ : error("unexpected EOF"); }
  bool failed() const noexcept { return failure_.has_value(); }

  error syntaxError(int c, std::string_view context) const {
    if (c < 0) return endError();
    return error("invalid character " + quoteByte(static_cast<unsigned char>(c)) + " " + std::string(context));
  }

  // Reads a string whose opening quote is next; its contents go to out (when not null) with
  // escapes decoded and, with repair, invalid UTF-8 replaced by U+FFFD per byte (keywords are
  // only folded, which reads a bad byte as U+FFFD all the same).
  result<void> readString(std::string* out, bool repair = true) {
    ++pos_;  // the opening quote
    if (out != nullptr) out->clear();
    for (;;) {
      if (pos_ == end_ && !fill()) return fail(endError());
      const size_t start = pos_;
      pos_ = plainRunEnd(pos_);
      if (out != nullptr) out->append(reinterpret_cast<const char*>(data_) + start, pos_ - start);
      if (pos_ == end_) continue;
      const unsigned char c = data_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c != '\\') return fail(syntaxError(c, "in string literal"));
      ++pos_;
      auto escaped = readEscape(out);
      if (!escaped) return escaped;
    }
    if (repair && out != nullptr && !validUTF8(*out)) *out = replaceInvalidPerByte(*out);
    return {};
  }

  // The end of the run of plain string bytes from at: sixteen bytes at a time (SSE2 on x86-64,
  // the compiler's vector compares elsewhere) while none of them is a quote, a backslash or a
  // control character.
  size_t plainRunEnd(size_t at) const noexcept {
#if defined(__x86_64__)
    if (haveAVX2) {
      at = plainRunEndAVX2(data_, at, end_);
      if (at < end_ && stringStopTable[data_[at]]) return at;
    }
#endif
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (at + 16 <= end_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + at));
      // A byte is below 0x20 when the unsigned minimum with 0x1F is itself.
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return at + static_cast<size_t>(std::countr_zero(mask));
      at += 16;
    }
#else
    using bytes16 = unsigned char __attribute__((vector_size(16)));
    while (at + 16 <= end_) {
      bytes16 v;
      std::memcpy(&v, data_ + at, 16);
      const auto hit = (v == '"') | (v == '\\') | (v < 0x20);
      uint64_t halves[2];
      std::memcpy(halves, &hit, 16);
      if ((halves[0] | halves[1]) != 0) break;  // the byte-wise loop finds which one
      at += 16;
    }
#endif
    while (at < end_ && !stringStopTable[data_[at]]) ++at;
    return at;
  }

  // Reads a string whose opening quote is next when it is at most 7 bytes long, has no escape
  // or control byte and lies in the buffer already: returns it packed as packKey does. Returns
  // 0, reading nothing, for any other string.
  [[gnu::always_inline]] uint64_t readShortPlainString() noexcept {
    if constexpr (std::endian::native != std::endian::little) return 0;
    if (end_ - pos_ < 9) return 0;  // the quote and eight bytes
    uint64_t w;
    std::memcpy(&w, data_ + pos_ + 1, sizeof w);
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t high = 0x8080808080808080;
    // The lowest flagged byte of each test is exact (higher ones may be false hits).
    const auto zeroBytes = [](uint64_t x) { return (x - ones) & ~x & high; };
    const uint64_t stops = zeroBytes(w ^ (ones * '"')) | zeroBytes(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & high);
    if (stops == 0) return 0;
    const int size = std::countr_zero(stops) / 8;
    if (((w >> (8 * size)) & 0xFF) != '"') return 0;
    pos_ += static_cast<size_t>(size) + 2;
    const uint64_t bytes = size == 0 ? 0 : w & (~uint64_t{0} >> (64 - 8 * size));
    return bytes | static_cast<uint64_t>(size + 1) << 56;
  }

  // Reads any value whose first byte is next (white space skipped), checking its syntax.
  result<void> skipValue(size_t depth) {
    // Open containers, innermost last: '[' or '{'.
    std::string stack;
    bool expectKey = false;  // inside an object, before a key
    for (;;) {
      int c = peekValue();
      if (expectKey) {
        if (c != '"') return fail(syntaxError(c, "looking for beginning of object key string"));
        if (auto s = readString(nullptr); !s) return s;
        c = peekValue();
        if (c != ':') return fail(syntaxError(c, "after object key"));
        ++pos_;
        c = peekValue();
        expectKey = false;
      }
      // One value.
      if (c == '{' || c == '[') {
        if (depth + stack.size() + 1 > maxNestingDepth) return fail(syntaxError(c, "exceeded max depth"));
        stack.push_back(static_cast<char>(c));
        ++pos_;
        const int next = peekValue();
        if ((c == '{' && next == '}') || (c == '[' && next == ']')) {
          ++pos_;
          stack.pop_back();
        } else {
          expectKey = c == '{';
          continue;
        }
      } else {
        if (auto s = readScalar(c); !s) return s;
      }
      // After a value: close containers or go on to the next element or member.
      for (;;) {
        if (stack.empty()) return {};
        const bool object = stack.back() == '{';
        c = peekValue();
        if (c == ',') {
          ++pos_;
          expectKey = object;
          break;
        }
        if (c == (object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        return fail(syntaxError(c, object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // Reads a string, number or literal whose first byte c is next.
  result<void> readScalar(int c) {
    if (c == '"') return readString(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
    if (c == 't') return readLiteral("true");
    if (c == 'f') return readLiteral("false");
    if (c == 'n') return readLiteral("null");
    return fail(syntaxError(c, "looking for beginning of value"));
  }

  result<void> readLiteral(std::string_view literal) {
    ++pos_;
    for (size_t i = 1; i < literal.size(); ++i) {
      const int c = peek();
      if (c != literal[i]) {
        return fail(syntaxError(c, "in literal " + std::string(literal) + " (expecting " +
                                       quoteByte(static_cast<unsigned char>(literal[i])) + ")"));
      }
      ++pos_;
    }
    return {};
  }

  // The number grammar -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; the byte after it is
  // judged by whoever reads on.
  result<void> readNumber() {
    int c = peek();
    if (c == '-') {
      ++pos_;
      c = peek();
      if (!(c >= '0' && c <= '9')) return fail(syntaxError(c, "in numeric literal"));
    }
    if (c == '0') {
      ++pos_;
    } else {
      while (c >= '0' && c <= '9') {
        ++pos_;
        c = peek();
      }
    }
    c = peek();
    if (c == '.') {
      ++pos_;
      c = peek();
      if (!(c >= '0' && c <= '9')) return fail(syntaxError(c, "after decimal point in numeric literal"));
      while (c >= '0' && c <= '9') {
        ++pos_;
        c = peek();
      }
    }
    if (c == 'e' || c == 'E') {
      ++pos_;
      c = peek();
      if (c == '+' || c == '-') {
        ++pos_;
        c = peek();
      }
      if (!(c >= '0' && c <= '9')) return fail(syntaxError(c, "in exponent of numeric literal"));
      while (c >= '0' && c <= '9') {
        ++pos_;
        c = peek();
      }
    }
    if (failed()) return fail(endError());
    return {};
  }

 private:
  bool fill() {
    if (failure_ || ended_) return false;
    if (source_ == nullptr) {
      ended_ = true;
      return false;
    }
    auto n = source_->read(buffer_.data(), buffer_.size());
    if (!n) {
      failure_ = n.error();
      return false;
    }
    if (*n == 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *n;
    return true;
  }

  // After a backslash.
  result<void> readEscape(std::string* out) {
    const int c = peek();
    char plainEscape = 0;
    switch (c) {
      case '"': plainEscape = '"'; break;
      case '\\': plainEscape = '\\'; break;
      case '/': plainEscape = '/'; break;
      case 'b': plainEscape = '\b'; break;
      case 'f': plainEscape = '\f'; break;
      case 'n': plainEscape = '\n'; break;
      case 'r': plainEscape = '\r'; break;
      case 't': plainEscape = '\t'; break;
      case 'u': break;
      default: return fail(syntaxError(c, "in string escape code"));
    }
    ++pos_;
    if (plainEscape != 0) {
      if (out != nullptr) out->push_back(plainEscape);
      return {};
    }
    auto unit = readHex4();
    if (!unit) return fail(unit.error());
    char32_t r = *unit;
    // A high surrogate pairs with an immediately following \u low surrogate; any other
    // surrogate is U+FFFD, and a unit that failed to pair is read again on its own.
    for (;;) {
      if (r < 0xD800 || r >= 0xE000) break;
      if (r >= 0xDC00 || peek() != '\\') {
        r = replacementRune;
        break;
      }
      ++pos_;
      if (peek() != 'u') {
        if (out != nullptr) appendRune(*out, replacementRune);
        return readEscape(out);
      }
      ++pos_;
      auto low = readHex4();
      if (!low) return fail(low.error());
      if (*low >= 0xDC00 && *low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
        break;
      }
      if (out != nullptr) appendRune(*out, replacementRune);
      r = *low;
    }
    if (out != nullptr) appendRune(*out, r);
    return {};
  }

  result<char32_t> readHex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      if (!hexDigit(c)) return fail(syntaxError(c, "in \\u hexadecimal character escape"));
      value = value * 16 + static_cast<char32_t>(hexValue(c));
      ++pos_;
    }
    return value;
  }

  gzipReader* source_ = nullptr;
  std::vector<unsigned char> buffer_;
  const unsigned char* data_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  std::optional<error> failure_;
};

bool valueStart(int c) noexcept {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// Go's word for a value in type errors, from its first byte.
std::string_view kindWord(int c) noexcept {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Where a decoded entry goes: the code and names always, the keywords of the query's languages
// only, in slots by language position.
class searchSink {
 public:
  // With keepKeywords false (a blank query) no keywords are kept.
  searchSink(const emojiQuery& query, bool keepKeywords)
      : query_(query), keepKeywords_(keepKeywords), texts_(query.size()), present_(query.size()) {
    // Most keys are languages not asked for: a small open-addressed table of the searched
    // languages' packed codes answers each with one or two integer compares.
    size_t size = 16;
    while (size < 2 * query.size()) size *= 2;
    shift_ = 64 - std::countr_zero(size);
    table_.assign(size, {0, 0});
    for (size_t i = 0; i < query.size(); ++i) {
      const uint64_t packed = query.searched(i) ? packKey(query.code(i)) : 0;
      if (packed == 0) continue;
      size_t at = bucket(packed);
      while (table_[at].packed != 0 && table_[at].packed != packed) at = (at + 1) & (size - 1);
      if (table_[at].packed == 0) table_[at] = {packed, i};  // the first of repeated codes
    }
  }
  void reset() {
    code_.clear();
    names_.clear();
    clearLanguages();
  }
  std::string& code() { return code_; }
  // The place for the English keywords, or nullptr to skip them.
  std::string* names() { return keepKeywords_ && query_.english() ? &names_ : nullptr; }
  void clearLanguages() { std::fill(present_.begin(), present_.end(), false); }

  // The slot of the keywords of the language whose code is key (packed: packKey(key)), or
  // nothing to skip them.
  [[gnu::always_inline]] std::optional<size_t> languageSlot(uint64_t packed, std::string_view key) const noexcept {
    if (!keepKeywords_) return std::nullopt;
    if (packed != 0) {
      for (size_t at = bucket(packed);; at = (at + 1) & (table_.size() - 1)) {
        if (table_[at].packed == packed) return table_[at].slot;
        if (table_[at].packed == 0) return std::nullopt;
      }
    }
    for (size_t i = 0; i < query_.size(); ++i) {
      if (query_.searched(i) && query_.code(i) == key) return i;
    }
    return std::nullopt;
  }
  // The place for the keywords of a slot, which are then present.
  std::string& language(size_t slot) {
    present_[slot] = true;
    return texts_[slot];
  }
  const std::string* text(size_t i) const { return present_[i] ? &texts_[i] : nullptr; }
  std::string code_, names_;

 private:
  struct entry {
    uint64_t packed;
    size_t slot;
  };
  size_t bucket(uint64_t packed) const noexcept {
    return static_cast<size_t>((packed * 0x9E3779B97F4A7C15u) >> shift_);
  }

  const emojiQuery& query_;
  bool keepKeywords_;
  std::vector<std::string> texts_;
  std::vector<bool> present_;
  std::vector<entry> table_;
  int shift_ = 0;
};

constexpr std::string_view entryTypeName = "emojiSearchEntry";

const uint64_t packedCode = packKey("c");
const uint64_t packedNames = packKey("n");
const uint64_t packedLanguages = packKey("l");

// Go's struct key matching: exactly the field's name, else equal under case folding.
enum class entryField { none, code, names, languages };
entryField fieldOf(std::string_view key) {
  if (key == "c") return entryField::code;
  if (key == "n") return entryField::names;
  if (key == "l") return entryField::languages;
  if (equalFold(key, "c")) return entryField::code;
  if (equalFold(key, "n")) return entryField::names;
  if (equalFold(key, "l")) return entryField::languages;
  return entryField::none;
}

// Decodes one array element (its first byte, not white space, is next) as an emojiSearchEntry.
// As Go does, a value of the wrong type is reported only when the element's syntax is sound.
class entryDecoder {
 public:
  result<void> decode(jsonInput& in, searchSink& sink) {
    sink.reset();
    typeError_.reset();
    int c = in.peek();
    if (c != '{') {
      if (!valueStart(c)) return fail(in.syntaxError(c, "looking for beginning of value"));
      if (c != 'n') typeError("json: cannot unmarshal " + std::string(kindWord(c)) + " into Go value of type " +
                              std::string(entryTypeName));
      if (auto s = in.skipValue(0); !s) return s;
      return finish();
    }
    in.advance();
    c = in.peekValue();
    if (c == '}') {
      in.advance();
      return finish();
    }
    for (;;) {
      if (c != '"') return fail(in.syntaxError(c, "looking for beginning of object key string"));
      entryField field;
      if (const uint64_t packed = in.readShortPlainString(); packed != 0) {
        if (packed == packedCode) {
          field = entryField::code;
        } else if (packed == packedNames) {
          field = entryField::names;
        } else if (packed == packedLanguages) {
          field = entryField::languages;
        } else {
          char storage[8];
          field = fieldOf(unpackKey(packed, storage));
        }
      } else {
        if (auto s = in.readString(&key_); !s) return s;
        field = fieldOf(key_);
      }
      c = in.peekValue();
      if (c != ':') return fail(in.syntaxError(c, "after object key"));
      in.advance();
      c = in.peekValue();
      result<void> member;
      switch (field) {
        case entryField::code: member = readStringField(in, c, "c", &sink.code(), true); break;
        case entryField::names: member = readStringField(in, c, "n", sink.names(), false); break;
        case entryField::languages: member = readLanguages(in, c, sink); break;
        case entryField::none: member = in.skipValue(1); break;
      }
      if (!member) return member;
      c = in.peekValue();
      if (c == ',') {
        in.advance();
        c = in.peekValue();
        continue;
      }
      if (c == '}') {
        in.advance();
        return finish();
      }
      return fail(in.syntaxError(c, "after object key:value pair"));
    }
  }

 private:
  result<void> finish() {
    if (typeError_) return fail(*typeError_);
    return {};
  }

  void typeError(std::string message) {
    if (!typeError_) typeError_ = error(std::move(message));
  }
  void fieldTypeError(int c, std::string_view field, std::string_view goType) {
    typeError("json: cannot unmarshal " + std::string(kindWord(c)) + " into Go struct field " +
              std::string(entryTypeName) + "." + std::string(field) + " of type " + std::string(goType));
  }

  result<void> readStringField(jsonInput& in, int c, std::string_view field, std::string* out, bool repair) {
    if (c == '"') return in.readString(out, repair);
    if (valueStart(c) && c != 'n') fieldTypeError(c, field, "string");
    return in.skipValue(1);
  }

  result<void> readLanguages(jsonInput& in, int c, searchSink& sink) {
    if (c != '{') {
      if (c == 'n') {
        auto s = in.skipValue(1);
        if (s) sink.clearLanguages();
        return s;
      }
      if (valueStart(c)) fieldTypeError(c, "l", "map[string]string");
      return in.skipValue(1);
    }
    in.advance();
    c = in.peekValue();
    if (c == '}') {
      in.advance();
      return {};
    }
    for (;;) {
      if (c != '"') return fail(in.syntaxError(c, "looking for beginning of object key string"));
      // Looked up before reading on, while a key read in place is still in the buffer.
      std::optional<size_t> slot;
      if (const uint64_t packed = in.readShortPlainString(); packed != 0) {
        slot = sink.languageSlot(packed, {});
      } else {
        // Only compared with language codes, which are ASCII: invalid bytes need no repair.
        if (auto s = in.readString(&languageKey_, false); !s) return s;
        slot = sink.languageSlot(packKey(languageKey_), languageKey_);
      }
      c = in.peekValue();
      if (c != ':') return fail(in.syntaxError(c, "after object key"));
      in.advance();
      c = in.peekValue();
      if (c == '"') {
        if (auto s = in.readString(slot ? &sink.language(*slot) : nullptr, false); !s) return s;
      } else {
        if (valueStart(c) && c != 'n') {
          fieldTypeError(c, "l", "string");
        } else if (c == 'n' && slot) {
          sink.language(*slot).clear();
        }
        if (auto s = in.skipValue(2); !s) return s;
      }
      c = in.peekValue();
      if (c == ',') {
        in.advance();
        c = in.peekValue();
        continue;
      }
      if (c == '}') {
        in.advance();
        return {};
      }
      return fail(in.syntaxError(c, "after object key:value pair"));
    }
  }

  std::string key_, languageKey_;
  std::optional<error> typeError_;
};

struct emojiSearchMatch {
  std::string code;
  int score = 0;
  size_t order = 0;
};

// Decodes array elements and keeps the hits: one per reader (scoring uses scratch space).
class entryScorer {
 public:
  entryScorer(const emojiQuery& query, bool listAll) : query_(query), listAll_(listAll), sink_(query_, !listAll) {}
  entryScorer(const entryScorer&) = delete;
  entryScorer& operator=(const entryScorer&) = delete;

  // Decodes the element that is next (its first byte, not white space) and adds it to hits
  // when it matches; order is its position in the whole array.
  result<void> take(jsonInput& in, size_t order, std::vector<emojiSearchMatch>& hits) {
    if (auto decoded = decoder_.decode(in, sink_); !decoded) return decoded;
    if (sink_.code_.empty()) return {};
    if (listAll_) {
      hits.push_back({std::move(sink_.code_), 0, order});
      return {};
    }
    const emojiScore s = query_.score(sink_.names_, [this](size_t i) { return sink_.text(i); });
    if (s.matched) hits.push_back({std::move(sink_.code_), s.score, order});
    return {};
  }

 private:
  emojiQuery query_;
  bool listAll_;
  searchSink sink_;
  entryDecoder decoder_;
};

// The codes of the hits (in index order): best first for a query, as they are for a blank one.
std::vector<std::string> rankedCodes(std::vector<emojiSearchMatch>& hits, bool listAll) {
  if (!listAll) {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const emojiSearchMatch& a, const emojiSearchMatch& b) { return a.score > b.score; });
  }
  std::vector<std::string> codes;
  codes.reserve(hits.size());
  for (emojiSearchMatch& hit : hits) codes.push_back(std::move(hit.code));
  return codes;
}

// The streaming reader, which takes any gzip file: decompresses and decodes one element at a
// time.
result<std::vector<std::string>> searchStream(byteSource& source, std::string_view trimmed,
                                              std::string_view languages) {
  gzipReader gzip(source);
  jsonInput in(gzip);
  int c = in.peekValue();
  if (c < 0) {
    if (in.failed()) return fail(in.endError());
    return fail("EOF");
  }
  if (c != '[') {
    if (valueStart(c)) return fail("emoji search index is not an array");
    return fail(in.syntaxError(c, "looking for beginning of value"));
  }
  in.advance();

  const emojiQuery query(trimmed, normalizeLanguages(languages));
  const bool listAll = trimmed.empty();
  entryScorer scorer(query, listAll);
  std::vector<emojiSearchMatch> hits;
  hits.reserve(64);
  size_t order = 0;
  for (;; ++order) {
    c = in.peekValue();
    if (c == ']') {
      in.advance();
      break;
    }
    if (order > 0) {
      if (c != ',') {
        if (c < 0) return fail(in.endError());
        if (c == '}') return fail(in.syntaxError(c, "after array element"));
        return fail("expected comma after array element");
      }
      in.advance();
      c = in.peekValue();
    }
    if (c < 0) return fail(in.endError());
    if (auto taken = scorer.take(in, order, hits); !taken) return fail(taken.error());
  }
  return rankedCodes(hits, listAll);
}

// ---------------------------------------------------------------------------------------------
// The member reader
//
// The index as written by the package's generator is a series of gzip members, each holding whole
// array elements: the first begins with '[', every later element is preceded by its comma, and
// the last member ends with ']'. Every member's header carries one extra subfield, "QK", with
// the member's whole length in bytes (little-endian, 4 bytes), so the members can be found by
// their headers alone and decompressed whole, several at a time. Any other gzip file, and any
// member that does not decompress or decode exactly, leaves the search to the streaming reader,
// which then gives the result or the error every reader of the file would.

constexpr size_t memberHeaderSize = 20;  // the fixed 10 bytes, XLEN, the subfield's 4 and its 4
constexpr size_t memberTrailerSize = 8;  // CRC-32, length of the text
// Bounds on one member, so a reader thread never holds more than this twice.
constexpr uint64_t maxMemberBytes = 4u << 20;
constexpr uint32_t maxMemberText = 4u << 20;
// At most this many threads decompress at once (the caller's included).
constexpr unsigned maxMemberThreads = 4;

uint32_t littleEndian32(const unsigned char* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct memberSpan {
  uint64_t offset = 0;
  size_t size = 0;
};

// The members of the file when every header, from the first byte to the last, is one of ours
// and their lengths add up to the file's; nullopt otherwise.
std::optional<std::vector<memberSpan>> memberLayout(byteSource& source) {
  const std::optional<uint64_t> length = source.length();
  if (!length || *length == 0) return std::nullopt;
  std::vector<memberSpan> spans;
  for (uint64_t offset = 0; offset < *length;) {
    unsigned char h[memberHeaderSize];
    if (*length - offset < sizeof h || !source.readAt(offset, h, sizeof h)) return std::nullopt;
    // Deflate, no flag but FEXTRA, 8 bytes of extra field holding our one subfield.
    if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || h[3] != 0x04 || h[10] != 8 || h[11] != 0 || h[12] != 'Q' ||
        h[13] != 'K' || h[14] != 4 || h[15] != 0) {
      return std::nullopt;
    }
    const uint64_t size = littleEndian32(h + 16);
    if (size < memberHeaderSize + 2 + memberTrailerSize || size > maxMemberBytes || size > *length - offset) {
      return std::nullopt;
    }
    spans.push_back({offset, static_cast<size_t>(size)});
    offset += size;
  }
  return spans;
}

struct memberHits {
  std::vector<emojiSearchMatch> hits;  // order counts from the member's first element
  size_t elements = 0;
};

// One gzip member decompressed whole into a buffer of exactly the length its trailer gives; the
// CRC and the length are checked. libdeflate where the build has it (about twice as fast), zlib
// otherwise.
class memberInflater {
 public:
#if defined(QIRO_HAVE_LIBDEFLATE)
  memberInflater() : decompressor_(libdeflate_alloc_decompressor()) {}
  ~memberInflater() {
    if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
  }
  bool inflate(const unsigned char* member, size_t size, unsigned char* text, size_t textSize) {
    if (decompressor_ == nullptr) return false;
    size_t consumed = 0;
    size_t produced = 0;
    const libdeflate_result rc =
        libdeflate_gzip_decompress_ex(decompressor_, member, size, text, textSize, &consumed, &produced);
    return rc == LIBDEFLATE_SUCCESS && consumed == size && produced == textSize;
  }

 private:
  libdeflate_decompressor* decompressor_;
#else
  memberInflater() = default;
  bool inflate(const unsigned char* member, size_t size, unsigned char* text, size_t textSize) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<unsigned char*>(member);
    stream.avail_in = static_cast<uInt>(size);
    // One byte of room more than the trailer gives, so a longer text shows as not ending.
    unsigned char spare = 0;
    stream.next_out = textSize > 0 ? text : &spare;
    stream.avail_out = static_cast<uInt>(textSize > 0 ? textSize : 1);
    int rc = ::inflate(&stream, Z_FINISH);
    if (rc == Z_BUF_ERROR && stream.avail_out == 0 && textSize > 0) {
      stream.next_out = &spare;
      stream.avail_out = 1;
      rc = ::inflate(&stream, Z_FINISH);
    }
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == textSize;
    inflateEnd(&stream);
    return whole;
  }
#endif
  memberInflater(const memberInflater&) = delete;
  memberInflater& operator=(const memberInflater&) = delete;
};

// Decompresses and searches members, one at a time, with buffers of its own.
class memberReader {
 public:
  memberReader(const emojiQuery& query, bool listAll) : scorer_(query, listAll) {}
  memberReader(const memberReader&) = delete;
  memberReader& operator=(const memberReader&) = delete;

  // false when the member cannot be read, does not decompress to exactly the length its trailer
  // gives (or fails its CRC), or its text does not hold whole elements as laid out.
  bool read(byteSource& source, const memberSpan& span, bool first, bool last, memberHits& out) {
    // One buffer: the member, then its text from the next cache line on.
    unsigned char* compressed = buffer_.room(span.size, 0);
    if (compressed == nullptr || !source.readAt(span.offset, compressed, span.size)) return false;
    const uint32_t textSize = littleEndian32(compressed + span.size - 4);
    if (textSize > maxMemberText) return false;
    const size_t textOffset = (span.size + 63) / 64 * 64;
    compressed = buffer_.room(textOffset + std::max<size_t>(textSize, 1), span.size);
    if (compressed == nullptr) return false;
    unsigned char* const text = compressed + textOffset;
    if (!inflater_.inflate(compressed, span.size, text, textSize)) return false;
    jsonInput in(std::string_view(reinterpret_cast<const char*>(text), textSize));
    return readElements(in, first, last, out);
  }

 private:
  bool readElements(jsonInput& in, bool first, bool last, memberHits& out) {
    int c;
    if (first) {
      if (in.peekValue() != '[') return false;
      in.advance();
    }
    for (;;) {
      c = in.peekValue();
      if (c < 0) {
        // The member's end: elements go on in the next member (never an empty first one, so
        // that whether an element has a comma before it is known from its own member).
        return !last && !(first && out.elements == 0);
      }
      if (c == ']') {
        if (!last) return false;
        in.advance();
        return in.peekValue() < 0;  // white space only after the array
      }
      if (!first || out.elements > 0) {
        if (c != ',') return false;
        in.advance();
        if (in.peekValue() < 0) return false;
      }
      if (!scorer_.take(in, out.elements, out.hits)) return false;
      ++out.elements;
    }
  }

  // Bytes that are overwritten before they are read: grown, never cleared, given back when
  // the reader ends. Mapped on their own in whole 2 MiB blocks that the kernel may back with
  // huge pages: a fresh buffer then costs a fault or two instead of one per 4 KiB page.
  class scratch {
   public:
    scratch() = default;
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    ~scratch() { release(); }

    // At least size bytes, the first keep of them as they were; nullptr when the memory cannot
    // be had.
    unsigned char* room(size_t size, size_t keep) {
      if (size <= capacity_) return bytes_;
      unsigned char* const old = bytes_;
      const size_t oldCapacity = capacity_;
      const size_t length = (size + hugePage - 1) / hugePage * hugePage;
      // One block more than needed, so an aligned run of length can be kept.
      void* mapped = ::mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) {
        release();
        return nullptr;
      }
      auto* start = static_cast<unsigned char*>(mapped);
      const size_t head = (hugePage - reinterpret_cast<uintptr_t>(start) % hugePage) % hugePage;
      if (head > 0) ::munmap(start, head);
      ::munmap(start + head + length, hugePage - head);
      bytes_ = start + head;
      capacity_ = length;
      ::madvise(bytes_, capacity_, MADV_HUGEPAGE);  // a hint: small pages where refused
      if (old != nullptr) {
        std::memcpy(bytes_, old, keep);
        ::munmap(old, oldCapacity);
      }
      return bytes_;
    }

   private:
    static constexpr size_t hugePage = size_t{2} << 20;
    void release() noexcept {
      if (bytes_ != nullptr) ::munmap(bytes_, capacity_);
      bytes_ = nullptr;
      capacity_ = 0;
    }
    unsigned char* bytes_ = nullptr;
    size_t capacity_ = 0;
  };

  memberInflater inflater_;
  entryScorer scorer_;
  scratch buffer_;
};

unsigned memberThreads(size_t members) {
  const unsigned available = std::clamp(std::thread::hardware_concurrency(), 1u, maxMemberThreads);
  return static_cast<unsigned>(std::min<size_t>(available, members));
}

// The search by members, or nullopt when the file does not carry the layout or anything in it
// fails (the streaming reader then decides).
std::optional<std::vector<std::string>> searchMembers(byteSource& source, std::string_view trimmed,
                                                      std::string_view languages) {
  const std::optional<std::vector<memberSpan>> spans = memberLayout(source);
  if (!spans) return std::nullopt;
  const emojiQuery query(trimmed, normalizeLanguages(languages));
  const bool listAll = trimmed.empty();
  std::vector<memberHits> results(spans->size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&]() noexcept {
    try {
      memberReader reader(query, listAll);
      for (;;) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= spans->size() || failed.load(std::memory_order_relaxed)) return;
        if (!reader.read(source, (*spans)[i], i == 0, i + 1 == spans->size(), results[i])) {
          failed = true;
          return;
        }
      }
    } catch (...) {
      failed = true;  // out of memory: the streaming reader decides
    }
  };
  {
    std::vector<std::jthread> helpers;
    const unsigned threads = memberThreads(spans->size());
    try {
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads: the members are shared among those that started.
    }
    work();
  }
  if (failed) return std::nullopt;

  std::vector<emojiSearchMatch> hits;
  size_t total = 0;
  for (const memberHits& member : results) total += member.hits.size();
  hits.reserve(std::max<size_t>(total, 64));
  size_t offset = 0;
  for (memberHits& member : results) {
    for (emojiSearchMatch& hit : member.hits) {
      hit.order += offset;
      hits.push_back(std::move(hit));
    }
    offset += member.elements;
  }
  return rankedCodes(hits, listAll);
}

result<std::vector<std::string>> searchSource(byteSource& source, std::string_view trimmed,
                                              std::string_view languages, emojiIndexReader reader) {
  if (reader != emojiIndexReader::streaming) {
    if (auto codes = searchMembers(source, trimmed, languages)) return std::move(*codes);
    if (reader == emojiIndexReader::members) return fail("emoji search index: not read by members");
  }
  return searchStream(source, trimmed, languages);
}

// The query trimmed, or the too-long error.
result<std::string_view> checkedQuery(std::string_view query) {
  const std::string_view trimmed = trimSpace(query);
  if (runeCount(trimmed) > maxEmojiQueryRunes) return fail("emoji search query is too long");
  return trimmed;
}

}  // namespace

std::string foldEmojiSearch(std::string_view text, std::string_view language) {
  std::string out;
  out.reserve(text.size());
  foldInto(out, text, language == "TR");
  return out;
}

std::vector<std::string> emojiSearchTokens(std::string_view text, std::string_view language) {
  const std::string folded = foldEmojiSearch(text, language);
  std::vector<std::string_view> tokens;
  splitTokens(folded, tokens);
  return {tokens.begin(), tokens.end()};
}

emojiScore emojiEntryScore(const emojiSearchEntry& entry, std::string_view query,
                           const std::vector<std::string>& languages) {
  emojiQuery prepared(query, languages);
  return prepared.score(entry.names, [&](size_t i) -> const std::string* {
    const auto it = entry.languages.find(languages[i]);
    return it == entry.languages.end() ? nullptr : &it->second;
  });
}

result<std::vector<std::string>> searchEmojiIndex(const std::string& indexPath, std::string_view query,
                                                  std::string_view languages, emojiIndexReader reader) {
  auto trimmed = checkedQuery(query);
  if (!trimmed) return fail(trimmed.error());
  auto file = fileSource::open(indexPath);
  if (!file) return fail(file.error());
  return searchSource(*file, *trimmed, languages, reader);
}

result<std::vector<std::string>> searchEmojiIndexData(std::string_view compressed, std::string_view query,
                                                      std::string_view languages, emojiIndexReader reader) {
  auto trimmed = checkedQuery(query);
  if (!trimmed) return fail(trimmed.error());
  memorySource source(compressed);
  return searchSource(source, *trimmed, languages, reader);
}

}  // namespace qiro
