#include "helper/vault/credential_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/csv.h"
#include "helper/base/files.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/base/utf8.h"
#include "helper/vault/password_archive.h"

namespace qiro {

const std::vector<std::string_view> firefoxPasswordFiles = {"logins.csv", "firefox-passwords.csv",
                                                            "Firefox Passwords.csv"};
const std::vector<std::string_view> chromePasswordFiles = {"Chrome Passwords.csv", "chrome-passwords.csv",
                                                           "passwords.csv", "Google Password Manager Passwords.csv"};

result<std::string> marshalCredentialImportResult(const credentialImportResult& result) {
  // An ordered_json object keeps insertion order, so the order of these statements is the key
  // order of the reply.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["imported"] = result.Imported;
  reply["skipped"] = result.Skipped;
  reply["path"] = result.Path;
  if (!result.Source.empty()) reply["source"] = result.Source;
  if (result.PasswordRequired) reply["passwordRequired"] = true;
  if (!result.Error.empty()) reply["error"] = result.Error;
  return goJSON(reply);
}

std::string normalizePasswordCSVHeader(std::string_view cell) {
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  // The mark comes off before trimming, so that white space behind it is at the edge of the cell
  // when the trim runs. " Name " after a mark thus becomes "name".
  if (cell.starts_with(byteOrderMark)) cell.remove_prefix(byteOrderMark.size());
  std::string lower = goToLower(trimSpace(cell));
  // Inner separators go too, so "Login URI" and "login_uri" both become "loginuri". Names in the
  // format table must be written in this reduced form or they can never match.
  std::erase_if(lower, [](char c) { return c == ' ' || c == '_' || c == '-' || c == '.'; });
  return lower;
}

namespace {

// One row of the format table: the headers that must all be there, and each field's columns in
// order of preference.
struct passwordCSVFormat {
  // The views point at string literals, which live as long as the program.
  std::string_view source;
  std::vector<std::string_view> required, label, origin, username, password;
};

const std::vector<passwordCSVFormat>& passwordCSVFormats() {
  // Order matters: the first format whose required headers are all present wins, and extra headers
  // do not count against it. "Chromium browser" needs only name, url, username and password, which
  // LastPass, NordPass and Proton Pass files also have, so it must stay behind them. A new format
  // that requires more than an existing one belongs before it.
  static const std::vector<passwordCSVFormat> formats = {
      {"Bitwarden", {"type", "loginuri", "loginusername", "loginpassword"}, {"name"}, {"loginuri"}, {"loginusername"},
       {"loginpassword"}},
      {"Apple Passwords / Safari", {"title", "url", "username", "password", "otpauth"}, {"title"}, {"url"}, {"username"},
       {"password"}},
      {"1Password", {"title", "website", "username", "password"}, {"title"}, {"website"}, {"username"}, {"password"}},
      {"Dropbox Passwords", {"title", "website", "login", "password", "otpsecret"}, {"title"}, {"website"}, {"login"},
       {"password"}},
      {"LastPass", {"url", "username", "password", "extra", "name", "grouping"}, {"name"}, {"url"}, {"username"},
       {"password"}},
      {"KeePass / KeePassXC", {"group", "title", "username", "password", "url", "notes"}, {"title"}, {"url"},
       {"username"}, {"password"}},
      {"Keeper", {"title", "login", "password", "websiteaddress"}, {"title"}, {"websiteaddress"}, {"login"},
       {"password"}},
      {"Dashlane", {"username", "username2", "title", "password", "url"}, {"title"}, {"url"},
       {"username", "username2", "username3"}, {"password"}},
      {"RoboForm", {"name", "url", "login", "pwd"}, {"name"}, {"url", "matchurl"}, {"login"}, {"pwd"}},
      {"NordPass", {"name", "url", "username", "password", "cardholdername", "cardnumber"}, {"name"}, {"url"},
       {"username", "email"}, {"password"}},
      {"Proton Pass", {"name", "url", "username", "password", "totp", "vault"}, {"name"}, {"url"},
       {"username", "email"}, {"password"}},
      {"Firefox", {"url", "username", "password", "httprealm"}, {"name", "title", "itemname"}, {"url"}, {"username"},
       {"password"}},
      {"Chromium browser", {"name", "url", "username", "password"}, {"name"}, {"url"}, {"username"}, {"password"}},
  };
  return formats;
}

// required is empty because recognizePasswordCSVHeader tests for this case itself. That test rules
// out name and title, so a label can come only from itemname.
const passwordCSVFormat browserFallback = {
    "Browser CSV", {}, {"name", "title", "itemname"}, {"url"}, {"username"}, {"password"}};
// The lists are in order of preference, not of appearance: with both website and hostname in the
// header, hostname feeds the origin, and login is preferred to email.
const passwordCSVFormat genericFallback = {
    "Generic password CSV",
    {},
    {"name", "title", "itemname"},
    {"url", "origin", "hostname", "website", "websiteaddress", "loginuri", "loginurl", "uri", "matchurl"},
    {"username", "login", "user", "loginusername", "email", "loginname"},
    {"password", "loginpassword", "pwd"}};

using headerColumns = std::map<std::string, size_t, std::less<>>;

std::vector<size_t> columnsOf(const headerColumns& columns, const std::vector<std::string_view>& names) {
  std::vector<size_t> found;
  for (const std::string_view name : names) {
    // Pushing in the order of names keeps the preference order, whatever order the header has.
    // Names the header lacks are left out, so an empty result means the field has no column.
    if (auto it = columns.find(name); it != columns.end()) found.push_back(it->second);
  }
  return found;
}

passwordCSVMapping mappingOf(const passwordCSVFormat& format, const headerColumns& columns) {
  passwordCSVMapping mapping;
  mapping.source = std::string(format.source);
  mapping.label = columnsOf(columns, format.label);
  mapping.origin = columnsOf(columns, format.origin);
  mapping.username = columnsOf(columns, format.username);
  mapping.password = columnsOf(columns, format.password);
  return mapping;
}

// The cell of the first candidate column this row reaches, else "".
std::string_view cellOf(const std::vector<std::string>& row, const std::vector<size_t>& candidates) {
  for (const size_t column : candidates) {
    // Only the row's length decides. If url is column 4 and matchurl column 1, a row of four cells
    // falls back to matchurl, but an empty cell that the row does reach is returned as it is. The
    // view points into row and is good only while row is unchanged.
    if (column < row.size()) return row[column];
  }
  return {};
}

}  // namespace

result<passwordCSVMapping> recognizePasswordCSVHeader(const std::vector<std::string>& header) {
  headerColumns columns;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = normalizePasswordCSVHeader(header[i]);
    // Blank header cells are not entered, so several unnamed columns do not count as duplicates.
    if (name.empty()) continue;
    // emplace refuses a name already present. This holds for every named column, including those
    // no format uses.
    if (!columns.emplace(std::move(name), i).second) return fail("ambiguous duplicate password CSV header");
  }
  const auto has = [&columns](std::string_view name) { return columns.contains(name); };
  for (const passwordCSVFormat& format : passwordCSVFormats()) {
    bool all = true;
    for (const std::string_view name : format.required) all = all && has(name);
    if (!all) continue;
    passwordCSVMapping mapping = mappingOf(format, columns);
    // The lookup cannot miss, because "type" is among the headers Bitwarden requires.
    if (format.source == "Bitwarden") mapping.bitwardenType = columns.find("type")->second;
    return mapping;
  }
  // A header that also has name was already taken by the Chromium entry, and one with title goes
  // on to the generic mapping below.
  if (has("url") && has("username") && has("password") && !has("name") && !has("title")) {
    return mappingOf(browserFallback, columns);
  }
  passwordCSVMapping generic = mappingOf(genericFallback, columns);
  // A label is optional here, but the other three fields each need a column:
  // "title,username,password" is refused for want of an origin.
  if (!generic.password.empty() && !generic.username.empty() && !generic.origin.empty()) return generic;
  return fail("unrecognized password CSV header");
}

credentialImportOutcome importCSVReader(std::string_view text, const std::string& path, const credentialUpsert& upsert,
                                        int64_t rowLimit) {
  credentialImportOutcome outcome;
  outcome.result.Path = path;
  if (text.size() > static_cast<size_t>(passwordCSVLimit)) text = text.substr(0, static_cast<size_t>(passwordCSVLimit));
  // Windows tools write a byte-order mark before the first cell, quoted or not.
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());

  csvReader reader(text, -1);
  std::vector<std::string> row;
  // The cells hold passwords: wiped on every way out.
  struct rowWipe {
    std::vector<std::string>& row;
    ~rowWipe() { cleanseRecord(row); }
  } wipe{row};

  auto header = reader.read(row);
  if (!header || !*header) {
    outcome.failure = error("invalid password CSV header");
    return outcome;
  }
  auto mapping = recognizePasswordCSVHeader(row);
  if (!mapping) {
    outcome.failure = mapping.error();
    return outcome;
  }
  outcome.result.Source = mapping->source;

  for (int64_t n = 0;; ++n) {
    auto more = reader.read(row);
    if (more && !*more) break;
    if (n >= rowLimit || !more) {
      // Rows past the limit are read only to be counted.
      ++outcome.result.Skipped;
      continue;
    }
    if (mapping->bitwardenType) {
      const std::string_view type = *mapping->bitwardenType < row.size() ? std::string_view(row[*mapping->bitwardenType])
                                                                          : std::string_view();
      if (goToLower(trimSpace(type)) != "login") {
        ++outcome.result.Skipped;
        continue;
      }
    }
    const std::string_view label = cellOf(row, mapping->label), origin = cellOf(row, mapping->origin),
                           username = cellOf(row, mapping->username), password = cellOf(row, mapping->password);
    // Text in another encoding (a spreadsheet's Windows-1252 save) would not be stored as read:
    // the vault keeps UTF-8 only, so such a row is skipped rather than stored altered.
    if (!validUTF8(label) || !validUTF8(origin) || !validUTF8(username) || !validUTF8(password)) {
      ++outcome.result.Skipped;
      continue;
    }
    const vaultChange change = upsert(label, origin, username, password);
    if (change.failure) {
      outcome.failure = *change.failure;
      return outcome;
    }
    if (change.changed) {
      ++outcome.result.Imported;
    } else {
      ++outcome.result.Skipped;
    }
  }
  return outcome;
}

namespace {

// Reads the open file fd of size bytes (at most limit) into a buffer that is wiped when dropped.
result<secretBytes> readSecretFile(int fd, const std::string& path, size_t size) {
  secretBytes data(size);
  size_t done = 0;
  // read may deliver fewer bytes than asked for, so it is repeated from where the last one ended.
  // EINTR means that a signal came before any data, and the call is simply made again.
  while (done < size) {
    const ssize_t n = ::read(fd, data.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    // The file ended before size bytes, so truncate below cuts the buffer to what was really read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.truncate(done);
  return data;
}

}  // namespace

credentialImportOutcome importCSV(const std::string& path, const credentialUpsert& upsert) {
  credentialImportOutcome outcome;
  outcome.result.Path = path;
  struct stat st {};
  // This comes before the open because opening a FIFO that has no writer would block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > passwordCSVLimit) {
    outcome.failure = error("password CSV was not found or is too large");
    return outcome;
  }
  fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    outcome.failure = pathError("open", path, errno);
    return outcome;
  }
  // The file may have grown since stat: what lies past the limit is not read.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    outcome.failure = pathError("stat", path, errno);
    return outcome;
  }
  // The size now comes from the open descriptor. A file that grew to 30 MB after the first check
  // is read up to 20971520 bytes.
  const auto size = static_cast<size_t>(std::clamp<int64_t>(opened.st_size, 0, passwordCSVLimit));
  auto text = readSecretFile(fd.get(), path, size);
  if (!text) {
    outcome.failure = text.error();
    return outcome;
  }
  // text owns the bytes behind the view and lives until the import has returned.
  return importCSVReader(text->view(), path, upsert);
}

namespace {

// filepath.Ext: from the last '.' of the last element, or "".
std::string_view extensionOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    // Stopping at '/' keeps a dot in a directory name from counting: "/a.b/c" has no extension.
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

result<std::string> selectedPasswordImportPath(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return fail("No password export was selected");
  std::string path(trimmed);
  if (auto parsed = parseURL(trimmed); parsed && !parsed->scheme.empty()) {
    if (parsed->scheme != "file") return fail("Only local password exports can be imported");
    // The URL's path is already decoded: decoding it again would turn "%2541" into "A".
    path = parsed->path;
  } else if (auto decoded = pathUnescape(path)) {
    path = std::move(*decoded);
  }
  path = cleanPath(path);
  const std::string extension = goToLower(extensionOf(path));
  // A decoded NUL would end the name the system opens before the extension that was checked.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos || (extension != ".csv" && extension != ".zip")) {
    return fail("Select a local .csv or .zip password export");
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail("The selected password export could not be found");
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("The selected password export could not be read");
  }
  const int64_t limit = extension == ".csv" ? passwordCSVLimit : passwordZIPLimit;
  if (st.st_size <= 0 || st.st_size > limit) return fail("The selected password export is empty or too large");
  return std::string(resolved.get());
}

std::string firstRegularFile(const std::string& directory, const std::vector<std::string_view>& names) {
  for (const std::string_view name : names) {
    const std::string candidate = joinPath(directory, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return {};
}

std::string friendlyPasswordImportError(const std::optional<error>& failure) {
  if (!failure) return {};
  // The kind is tested before the text, so the wording of a ZIP password error does not matter.
  if (failure->is(errorKind::zipPassword)) return "The ZIP password is missing or incorrect";
  const std::string& text = failure->message();
  if (text.find("header") != std::string::npos) return "This CSV does not have a recognized password-export header";
  // A message that mentions ZIP is shown to the user unchanged, so such messages must be written
  // as readable text. Others, such as "open /x: permission denied", are replaced by the general
  // sentence.
  if (text.find("ZIP") == std::string::npos && text.find("zip") == std::string::npos) {
    return "The selected password export could not be imported";
  }
  return text;
}

credentialImportResult importPasswordsFromFile(std::string_view path, std::string_view password,
                                               const credentialUpsert& upsert, bool& succeeded) {
  succeeded = false;
  auto selected = selectedPasswordImportPath(path);
  if (!selected) {
    credentialImportResult failed;
    // Path stays empty here, since no file was accepted.
    failed.Error = selected.error().message();
    return failed;
  }
  // The extension is that of the resolved path, so a link named link.zip that leads to a .csv file
  // is read as CSV.
  credentialImportOutcome outcome = goToLower(extensionOf(*selected)) == ".zip"
                                        ? importCredentialZIP(*selected, password, upsert)
                                        : importCSV(*selected, upsert);
  if (outcome.failure && outcome.failure->is(errorKind::zipPassword)) outcome.result.PasswordRequired = true;
  outcome.result.Error = friendlyPasswordImportError(outcome.failure);
  // Skipped rows are not a failure: an import that stored nothing can still succeed.
  succeeded = !outcome.failure;
  return outcome.result;
}

}  // namespace qiro
