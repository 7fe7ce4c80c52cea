#include "helper/base/csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "helper/base/crypto.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

constexpr std::string_view bareQuote = "bare \" in non-quoted-field";
constexpr std::string_view badQuote = "extraneous or missing \" in quoted-field";
constexpr std::string_view fieldCount = "wrong number of fields";
constexpr std::string_view tooManyFields = "too many fields";
constexpr std::string_view tooLong = "record too long";

error parseError(int64_t startLine, int64_t line, int64_t column, std::string_view what) {
  if (startLine != line) {
    return error(fmt::format("record on line {}; parse error on line {}, column {}: {}", startLine, line, column, what));
  }
  return error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

// Appends piece; when s must grow, its contents move to a larger buffer and the old one is wiped.
void appendWiped(std::string& s, std::string_view piece) {
  if (s.size() + piece.size() > s.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(s.capacity() * 2, s.size() + piece.size()));
    bigger.append(s);
    cleanse(s);
    s = std::move(bigger);
  }
  s.append(piece);
}

// A new empty field at the end of record; when the vector must grow, the fields move to a larger
// one and what they leave behind is wiped.
std::string& newField(std::vector<std::string>& record) {
  if (record.size() == record.capacity()) {
    std::vector<std::string> bigger;
    bigger.reserve(std::max<size_t>(8, record.capacity() * 2));
    for (std::string& field : record) {
      bigger.push_back(std::move(field));
      cleanse(field);
    }
    record.swap(bigger);
  }
  return record.emplace_back();
}

// One line as Go's reader sees it: text without the line end, whether a line end followed, and
// whether anything was read at all.
struct lineView {
  std::string_view text;
  bool newline = false;
  bool eof = true;

  size_t length() const { return text.size() + (newline ? 1 : 0); }
};

// The next line from input at offset, CR LF read as LF and one CR before the end of input dropped.
lineView nextLine(std::string_view input, size_t& offset, int64_t& lineNumber) {
  lineView line;
  ++lineNumber;
  if (offset >= input.size()) return line;
  line.eof = false;
  const size_t end = input.find('\n', offset);
  if (end == std::string_view::npos) {
    line.text = input.substr(offset);
    offset = input.size();
  } else {
    line.text = input.substr(offset, end - offset);
    line.newline = true;
    offset = end + 1;
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

}  // namespace

result<bool> csvReader::read(std::vector<std::string>& record) {
  cleanseRecord(record);
  // Skip empty lines.
  lineView line;
  for (;;) {
    line = nextLine(input_, offset_, line_);
    if (line.eof) return false;
    if (!line.text.empty()) break;
  }

  const int64_t recordLine = line_;
  size_t recordBytes = 0;
  // A record past its bounds is read to its end, so that the next read starts after it, but
  // nothing more of it is kept.
  std::optional<error> overflow;
  std::string discard;
  const auto startField = [&]() -> std::string& {
    if (!overflow && record.size() >= maxCSVRecordFields) {
      overflow = error(fmt::format("record on line {}: {}", recordLine, tooManyFields));
    }
    return overflow ? discard : newField(record);
  };
  const auto keep = [&](size_t bytes) {
    if (!overflow && recordBytes + bytes > maxCSVRecordBytes) {
      overflow = error(fmt::format("record on line {}: {}", recordLine, tooLong));
    }
    if (overflow) return false;
    recordBytes += bytes;
    return true;
  };

  int64_t posLine = line_;
  int64_t posColumn = 1;
  std::optional<error> failure;
  std::string_view text = line.text;
  bool newline = line.newline;

  for (;;) {
    if (text.empty() || text.front() != '"') {
      // Unquoted field: up to the next comma or the end of the line.
      const size_t comma = text.find(',');
      const std::string_view field = comma == std::string_view::npos ? text : text.substr(0, comma);
      if (const size_t quote = field.find('"'); quote != std::string_view::npos) {
        failure = parseError(recordLine, line_, posColumn + static_cast<int64_t>(quote), bareQuote);
        break;
      }
      std::string& out = startField();
      if (keep(field.size())) {
        out.reserve(field.size());
        out.append(field);
      }
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
      posColumn += static_cast<int64_t>(comma) + 1;
      continue;
    }

    // Quoted field, possibly over several lines.
    std::string& out = startField();
    text.remove_prefix(1);
    posColumn += 1;
    bool fieldDone = false;
    bool recordDone = false;
    while (!fieldDone) {
      const size_t quote = text.find('"');
      if (quote != std::string_view::npos) {
        if (keep(quote)) appendWiped(out, text.substr(0, quote));
        text.remove_prefix(quote + 1);
        posColumn += static_cast<int64_t>(quote) + 1;
        if (!text.empty() && text.front() == '"') {
          if (keep(1)) appendWiped(out, "\"");
          text.remove_prefix(1);
          posColumn += 1;
        } else if (!text.empty() && text.front() == ',') {
          text.remove_prefix(1);
          posColumn += 1;
          fieldDone = true;
        } else if (text.empty()) {
          fieldDone = recordDone = true;
        } else {
          failure = parseError(recordLine, line_, posColumn - 1, badQuote);
          fieldDone = recordDone = true;
        }
      } else if (!text.empty() || newline) {
        // The field goes on past the end of this line.
        if (keep(text.size() + (newline ? 1 : 0))) {
          appendWiped(out, text);
          if (newline) appendWiped(out, "\n");
        }
        posColumn += static_cast<int64_t>(text.size() + (newline ? 1 : 0));
        const lineView next = nextLine(input_, offset_, line_);
        if (next.length() > 0) {
          ++posLine;
          posColumn = 1;
        }
        text = next.text;
        newline = next.newline;
      } else {
        // The input ended inside the quotes.
        failure = parseError(recordLine, posLine, posColumn, badQuote);
        fieldDone = recordDone = true;
      }
    }
    if (recordDone) break;
  }

  if (overflow) failure = std::move(overflow);
  const auto count = static_cast<int64_t>(record.size());
  if (fieldsPerRecord_ > 0) {
    if (count != fieldsPerRecord_ && !failure) {
      failure = error(fmt::format("record on line {}: {}", recordLine, fieldCount));
    }
  } else if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = static_cast<int>(count);
  }
  if (failure) {
    cleanseRecord(record);
    return fail(std::move(*failure));
  }
  return true;
}

void cleanseRecord(std::vector<std::string>& record) {
  for (std::string& field : record) cleanse(field);
  record.clear();
}

namespace {

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return isSpace(decodeRune(field).rune);
}

template <class Sink>
void writeRecord(const std::vector<std::string_view>& record, bool crlf, Sink&& sink) {
  for (size_t n = 0; n < record.size(); ++n) {
    if (n > 0) sink(",");
    std::string_view field = record[n];
    if (!fieldNeedsQuotes(field)) {
      sink(field);
      continue;
    }
    sink("\"");
    while (!field.empty()) {
      const size_t special = std::min(field.find_first_of("\"\r\n"), field.size());
      sink(field.substr(0, special));
      field.remove_prefix(special);
      if (field.empty()) break;
      switch (field.front()) {
        case '"': sink("\"\""); break;
        case '\r': if (!crlf) sink("\r"); break;
        case '\n': sink(crlf ? "\r\n" : "\n"); break;
        default: break;
      }
      field.remove_prefix(1);
    }
    sink("\"");
  }
  sink(crlf ? "\r\n" : "\n");
}

}  // namespace

void appendCSVRecord(std::string& out, const std::vector<std::string_view>& record, bool crlf) {
  writeRecord(record, crlf, [&out](std::string_view piece) { out.append(piece); });
}

size_t csvRecordLength(const std::vector<std::string_view>& record, bool crlf) {
  size_t length = 0;
  writeRecord(record, crlf, [&length](std::string_view piece) { length += piece.size(); });
  return length;
}

}  // namespace qiro
