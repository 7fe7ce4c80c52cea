#pragma once

// Comma-separated values with the behaviour of Go's encoding/csv (comma separator, no comment
// character, quotes enforced, leading spaces kept).
//
// Reading: fields are separated by ','; a field that starts with '"' is quoted, ends at the next
// lone '"' and may hold commas, line breaks and doubled quotes. CR LF line ends read as LF, also
// inside quoted fields; a lone CR inside a line is data, and one CR before the end of input is
// dropped. Empty lines are skipped. A '"' inside an unquoted field, or a quoted field that is not
// closed or is followed by anything but ',' or the end of the line, is a parse error; the rest of
// that record's lines are consumed and the next read starts after them. A byte-order mark is not
// special: it is part of the first field.
//
// Unlike Go's reader, a record is bounded: more than maxCSVRecordFields fields ("record on line
// 2: too many fields") or more than maxCSVRecordBytes bytes of field text ("record on line 2:
// record too long") is an error; the record is still read to its end, keeping nothing more of it.
//
// Records hold passwords, so every buffer that held a field is wiped before it is freed or
// reused: the reader grows its own strings and the record vector by copying into a larger buffer
// and wiping the old one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

inline constexpr size_t maxCSVRecordFields = 512;
inline constexpr size_t maxCSVRecordBytes = 1 << 20;

class csvReader {
 public:
  // fieldsPerRecord as Go's Reader.FieldsPerRecord: > 0 every record must have that many fields;
  // 0 the first record sets the count; < 0 any count. input must outlive the reader.
  explicit csvReader(std::string_view input, int fieldsPerRecord = 0) : input_(input), fieldsPerRecord_(fieldsPerRecord) {}

  // Reads the next record into record (whose previous fields are wiped first). true: a record was
  // read; false: end of input. A parse error has Go's ParseError text ("parse error on line 2,
  // column 5: bare \" in non-quoted-field", "record on line 3: wrong number of fields").
  result<bool> read(std::vector<std::string>& record);

 private:
  std::string_view input_;
  size_t offset_ = 0;
  int fieldsPerRecord_;
  int64_t line_ = 0;
};

// Wipes every field's buffer and empties the record.
void cleanseRecord(std::vector<std::string>& record);

// Appends one record as Go's csv.Writer writes it with a ',' separator: a field is quoted when it
// holds ',', '"', CR or LF or begins with a white-space character (or is exactly "\."), quotes
// inside are doubled; the record ends with "\n" (or "\r\n" with crlf, which also turns LF inside
// quoted fields into CR LF and drops CR). An empty single-field record is an empty line, which a
// reader skips.
void appendCSVRecord(std::string& out, const std::vector<std::string_view>& record, bool crlf = false);
// The exact number of bytes appendCSVRecord appends.
size_t csvRecordLength(const std::vector<std::string_view>& record, bool crlf = false);

}  // namespace qiro
