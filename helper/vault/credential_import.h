#pragma once

// Importing logins from the CSV exports of browsers and password managers: the program that
// wrote a file is recognised from its header row, its columns are mapped onto the vault's fields
// and every row goes through the vault's upsert, so importing a file twice updates its logins
// instead of duplicating them. The service's own ZIP exports are handed to the archive reader
// (password_archive.h), which feeds their CSV members back in here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/vault/vault_store.h"

namespace qiro {

inline constexpr int64_t passwordCSVLimit = 20971520;  // 20 MB of CSV text
inline constexpr int64_t passwordZIPLimit = 52428800;  // 50 MB per archive
inline constexpr int64_t maxImportedRows = 10000;      // rows of a picked CSV stored after the header
inline constexpr int64_t noRowLimit = INT64_MAX;        // the restore of the service's own archive

// The reply of every import method.
struct credentialImportResult {
  int64_t Imported = 0;  // rows that stored or updated a login
  int64_t Skipped = 0;   // rows read but not stored
  std::string Path;      // the file that was read
  std::string Source;    // the recognised format, or "QIRO password ZIP"
  bool PasswordRequired = false;
  std::string Error;  // user-facing failure text
};

// An import's counts together with the error that stopped it, if any: rows stored before the
// error stay stored.
struct credentialImportOutcome {
  credentialImportResult result;
  std::optional<error> failure;
};

// Stores one row: the vault's upsert.
using credentialUpsert = std::function<vaultChange(std::string_view label, std::string_view origin,
                                                   std::string_view username, std::string_view password)>;

// {"imported","skipped","path","source"?,"passwordRequired"?,"error"?}: source and error are left
// out when empty, passwordRequired when false.
result<std::string> marshalCredentialImportResult(const credentialImportResult& result);

// Which columns feed a login, as the header row decides. Each field lists the column numbers of
// its candidate columns that the header has, in order of preference.
struct passwordCSVMapping {
  std::string source;
  std::vector<size_t> label, origin, username, password;
  std::optional<size_t> bitwardenType;  // set for Bitwarden: only "login" rows are imported
};

// A header cell's name for recognition: byte-order mark at the start removed, white space
// trimmed, lower-cased, and every ' ', '_', '-' and '.' deleted.
std::string normalizePasswordCSVHeader(std::string_view cell);

// The format of a header row: "ambiguous duplicate password CSV header" when two cells normalise
// to the same name, "unrecognized password CSV header" when no format fits.
result<passwordCSVMapping> recognizePasswordCSVHeader(const std::vector<std::string>& header);

// Reads CSV text (at most 20 MB of it is looked at; a byte-order mark at its start is dropped)
// and stores its rows, at most rowLimit after the header; the rows past it are counted as
// skipped. A row that does not parse, is filtered out, holds text that is not UTF-8 or is
// rejected by upsert is skipped; an upsert error stops the import. path becomes the result's
// Path. The caller owns and wipes text.
credentialImportOutcome importCSVReader(std::string_view text, const std::string& path, const credentialUpsert& upsert,
                                        int64_t rowLimit = maxImportedRows);

// importCSVReader on a regular file of at most 20 MB ("password CSV was not found or is too
// large" otherwise). The text read is wiped.
credentialImportOutcome importCSV(const std::string& path, const credentialUpsert& upsert);

// The file a user picked (a path or a file: URL, percent escapes decoded once, no NUL), resolved
// and checked: absolute, .csv or .zip, a regular file of 1 byte to 20 MB (.csv) or 50 MB (.zip).
// Failures are user-facing sentences.
result<std::string> selectedPasswordImportPath(std::string_view text);

// The first name that, in directory, names an existing regular file (links followed); "" if none.
std::string firstRegularFile(const std::string& directory, const std::vector<std::string_view>& names);

// The user-facing text of an import failure ("" for none).
std::string friendlyPasswordImportError(const std::optional<error>& failure);

// The whole import of a picked file: the path is checked, a .zip goes to the archive reader with
// password, anything else to importCSV; a failure is reported in the result (Error and, for a
// missing or wrong ZIP password, PasswordRequired). succeeded tells whether the import finished
// without a failure.
credentialImportResult importPasswordsFromFile(std::string_view path, std::string_view password,
                                               const credentialUpsert& upsert, bool& succeeded);

// The Documents names the browser import methods look for, in order.
extern const std::vector<std::string_view> firefoxPasswordFiles;
extern const std::vector<std::string_view> chromePasswordFiles;

}  // namespace qiro
