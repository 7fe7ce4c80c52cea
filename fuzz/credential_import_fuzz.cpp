// A picked password CSV: any bytes are recognised by their header row or refused with one of the
// header errors before any row is stored; otherwise every row is counted once, what is stored
// keeps the vault's rules, and importing the same text again only updates what the first import
// stored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_vault.h"
#include "helper/base/csv.h"
#include "helper/vault/credential_import.h"

namespace {

constexpr std::string_view path = "/fuzz/passwords.csv";

// The text an import parses: a byte-order mark at the start is dropped.
std::string_view withoutByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The rows an import counts after the header: records and unparsable rows alike, those past
// maxImportedRows too.
int64_t rowsAfterHeader(std::string_view text) {
  qiro::csvReader reader(withoutByteOrderMark(text), -1);
  std::vector<std::string> record;
  (void)reader.read(record);
  int64_t rows = 0;
  for (;;) {
    auto more = reader.read(record);
    if (more && !*more) break;
    ++rows;
  }
  return rows;
}

bool inHeader(const std::vector<size_t>& columns, size_t width) {
  for (const size_t column : columns) {
    if (column >= width) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qiro::fuzz::memoryVault vault;
  const qiro::credentialImportOutcome first = qiro::importCSVReader(input, std::string(path), vault.upserter());
  FUZZ_CHECK(first.result.Path == path, first.result.Path);

  qiro::csvReader reader(withoutByteOrderMark(input), -1);
  std::vector<std::string> header;
  const auto read = reader.read(header);
  if (!read || !*read) {
    FUZZ_CHECK(first.failure && first.failure->message() == "invalid password CSV header", "no header row accepted");
  }
  const auto mapping = read && *read ? qiro::recognizePasswordCSVHeader(header)
                                     : qiro::result<qiro::passwordCSVMapping>(qiro::fail("no header"));
  if (!mapping) {
    FUZZ_CHECK(first.failure.has_value(), "an import went on after its header was refused");
    const std::string& message = first.failure->message();
    FUZZ_CHECK(message == "invalid password CSV header" || message == "ambiguous duplicate password CSV header" ||
                   message == "unrecognized password CSV header",
               message);
    FUZZ_CHECK(qiro::friendlyPasswordImportError(first.failure) ==
                   "This CSV does not have a recognized password-export header",
               message);
    FUZZ_CHECK(vault.calls == 0 && first.result.Imported == 0 && first.result.Skipped == 0,
               "rows stored under a refused header");
    return 0;
  }

  // The memory vault never fails, so nothing stops the import.
  FUZZ_CHECK(!first.failure, first.failure->message());
  FUZZ_CHECK(first.result.Source == mapping->source, first.result.Source);
  FUZZ_CHECK(inHeader(mapping->label, header.size()) && inHeader(mapping->origin, header.size()) &&
                 inHeader(mapping->username, header.size()) && inHeader(mapping->password, header.size()),
             "a mapped column outside the header");
  FUZZ_CHECK(!mapping->password.empty(), "a format without a password column");
  FUZZ_CHECK(mapping->bitwardenType.has_value() == (mapping->source == "Bitwarden"), mapping->source);
  FUZZ_CHECK(first.result.Imported == vault.changes, "imported disagrees with the rows stored");
  FUZZ_CHECK(first.result.Imported <= qiro::maxImportedRows, "more rows stored than a picked CSV may give");
  FUZZ_CHECK(first.result.Imported + first.result.Skipped == rowsAfterHeader(input), "a row counted wrongly");
  vault.checkStored();

  const std::vector<qiro::fuzz::storedLogin> stored = vault.logins;
  const qiro::credentialImportOutcome second = qiro::importCSVReader(input, std::string(path), vault.upserter());
  FUZZ_CHECK(!second.failure, second.failure->message());
  FUZZ_CHECK(second.result.Imported == first.result.Imported && second.result.Skipped == first.result.Skipped,
             "a second import counted differently");
  FUZZ_CHECK(vault.logins == stored, "a second import changed what the first stored");
  return 0;
}
