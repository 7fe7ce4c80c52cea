// CSV text from a picked password export: any bytes are read record by record or refused with a
// parse error, and what the writer makes of the records reads back as the same records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/base/csv.h"

namespace {

using records = std::vector<std::vector<std::string>>;

// Every record up to the end of input, skipping bad ones as the import does.
records readAll(std::string_view text) {
  qiro::csvReader reader(text, -1);
  records all;
  std::vector<std::string> record;
  // Each read consumes at least one line, so this ends.
  for (;;) {
    auto more = reader.read(record);
    if (!more) {
      const std::string& message = more.error().message();
      FUZZ_CHECK(message.find("parse error on line ") != std::string::npos || message.ends_with(": too many fields") ||
                     message.ends_with(": record too long"),
                 message);
      continue;
    }
    FUZZ_CHECK(record.size() <= qiro::maxCSVRecordFields, "a record past the field bound");
    if (!*more) break;
    FUZZ_CHECK(!record.empty(), "a record without fields");
    all.push_back(record);
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  records first = readAll(input);

  // A record of one empty field is written as an empty line, which readers skip (as Go's do).
  std::erase_if(first, [](const std::vector<std::string>& r) { return r.size() == 1 && r[0].empty(); });

  std::string text;
  for (const auto& record : first) {
    const std::vector<std::string_view> fields(record.begin(), record.end());
    const size_t before = text.size();
    qiro::appendCSVRecord(text, fields);
    FUZZ_CHECK(text.size() - before == qiro::csvRecordLength(fields), "length disagrees with the writer");
  }
  // A CR written before a line break inside quotes reads back as part of a CR LF line end, which
  // reads as LF (Go's reader does the same).
  for (auto& record : first) {
    for (auto& field : record) {
      for (size_t at = field.find("\r\n"); at != std::string::npos; at = field.find("\r\n", at)) field.erase(at, 1);
    }
  }
  const records second = readAll(text);
  FUZZ_CHECK(second == first, text);
  return 0;
}
