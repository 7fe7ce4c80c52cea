/*
 * Turns saved logins into a ZIP of CSV files and reads such a ZIP back into a vault. On export,
 * exportCredentials takes a snapshot, buildCredentialArchive sorts it into members held in memory,
 * and writeCredentialZIP puts them on disk under a name not yet taken. On import,
 * importCredentialZIP walks one descriptor twice: first over the headers to apply the limits, then
 * over the contents of the three names it knows. Rows reach the upsert callback only after the
 * second walk has ended and the manifest was accepted, so an archive refused before that point
 * changes nothing in the vault.
 */
#include "helper/vault/password_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/base/archive_handle.h"
#include "helper/base/csv.h"
#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/vault/credential_zip_writer.h"

namespace qiro {

namespace {

constexpr std::string_view readmeText =
    "QIRO Keyboard password export\n"
    "\n"
    "Restore the ZIP directly from QIRO Keyboard's Import passwords page.\n"
    "For Chrome, Chromium, Edge, Brave and similar browsers, extract and import web-passwords-chromium.csv.\n"
    "For Firefox, extract and import web-passwords-firefox.csv.\n"
    "qiro-app-passwords.csv contains native and Android app accounts for QIRO only.\n"
    "\n"
    "The CSV files contain plaintext passwords after extraction. Keep them private and remove extracted copies after "
    "importing.\n";
// An edit that changes the length stops the build here; MembersAndTheirContents expects the same
// 465 bytes in the README member.
static_assert(readmeText.size() == 465);

// Written into the manifest and compared byte for byte on restore, so changing it makes existing
// exports unrestorable.
constexpr std::string_view manifestFormat = "qiro-keyboard-password-export";
// The one text exportCredentials reports for its failures; the underlying error is dropped there.
constexpr std::string_view exportFailed = "The password export could not be created";
constexpr std::string_view tooLarge = "password CSV in ZIP is larger than 20 MB";

bool webOrigin(std::string_view origin) {
  return origin.starts_with("http://") || origin.starts_with("https://");
}

std::tm localTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// RFC 3339 with seconds and the zone offset, "Z" for UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point now) {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
  const std::tm local = localTime(now);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The offset is split as a positive number so that the sign is printed once: -12600 seconds
  // become 210 minutes and then "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

secretBytes encodeCredentialCSV(const std::vector<std::string_view>& header,
                                const std::vector<std::vector<std::string_view>>& rows) {
  // This first pass adds up the bytes of the records, so csvRecordLength has to agree with what
  // appendCSVRecord writes, quoting included. Too small a sum would let the string grow and move.
  size_t length = csvRecordLength(header);
  for (const auto& row : rows) length += csvRecordLength(row);
  // Sized once, so the text is never reallocated and no unwiped copy is left behind.
  std::string text;
  text.reserve(length);
  appendCSVRecord(text, header);
  for (const auto& row : rows) appendCSVRecord(text, row);
  return secretBytes::takeFrom(text);
}

result<credentialArchive> buildCredentialArchive(const std::vector<credentialEntry>& entries,
                                                 std::chrono::system_clock::time_point now) {
  credentialArchive archive;
  // The cells are views into entries, so no password is copied before the CSV text is encoded;
  // entries must stay unchanged until then.
  std::vector<std::vector<std::string_view>> chromium, firefox, apps;
  for (const credentialEntry& entry : entries) {
    if (webOrigin(entry.Origin)) {
      // The empty last cell fills the note column, giving the row as many cells as the header used
      // below.
      chromium.push_back({entry.Label, entry.Origin, entry.Username, entry.Password, ""});
      // A web login is written a second time here, without its label, for which this format has no
      // column.
      firefox.push_back({entry.Origin, entry.Username, entry.Password, ""});
      ++archive.websites;
    } else {
      apps.push_back({entry.Label, entry.Origin, entry.Username, entry.Password});
      ++archive.apps;
    }
  }

  // ordered_json keeps the keys in the order they are added, which is the order they have in the
  // file.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["format"] = manifestFormat;
  manifest["version"] = 1;
  manifest["createdAt"] = rfc3339Local(now);
  // The Firefox file is left out because it repeats the web logins of the Chromium file.
  // importCredentialZIP accepts just these two names, so another entry here would make our own
  // export fail to restore.
  manifest["restoreFiles"] = {chromiumPasswordsName, appPasswordsName};
  auto manifestText = goJSONIndent(manifest);
  if (!manifestText) return fail(manifestText.error());

  // The order of these pushes is the order of the members in the ZIP, and the tests pick members
  // by index.
  archive.members.push_back({std::string(credentialManifestName), secretBytes(*manifestText)});
  archive.members.push_back({std::string(chromiumPasswordsName),
                             encodeCredentialCSV({"name", "url", "username", "password", "note"}, chromium)});
  archive.members.push_back(
      {std::string(firefoxPasswordsName), encodeCredentialCSV({"url", "username", "password", "httpRealm"}, firefox)});
  archive.members.push_back(
      {std::string(appPasswordsName), encodeCredentialCSV({"name", "origin", "username", "password"}, apps)});
  archive.members.push_back({std::string(credentialReadmeName), secretBytes(readmeText)});
  return archive;
}

// --- Writing -------------------------------------------------------------------------------

result<bool> writeCredentialZIP(const std::string& path, std::string_view password,
                                const std::vector<credentialArchiveFile>& members,
                                std::chrono::system_clock::time_point modified) {
  // O_EXCL makes the check for an existing name and the creation one step, and a symbolic link at
  // path counts as existing. The mode is given at creation, so there is no moment at which other
  // users could open the file.
  fileDescriptor fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // A taken name is an ordinary answer, not an error: exportCredentials goes on to its next
    // number.
    if (errno == EEXIST) return false;
    return fail(pathError("open", path, errno));
  }
  // From here on the file is one this call created, so removing it on failure cannot hit somebody
  // else's.
  const auto failed = [&](error e) -> result<bool> {
    fd.close();
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  credentialZIPWriter zip(fd.get(), password, modified);
  for (const credentialArchiveFile& member : members) {
    if (auto added = zip.add(member.name, member.data.view()); !added) return failed(added.error());
  }
  if (auto finished = zip.finish(); !finished) return failed(finished.error());
  // The error is built from errno before failed runs, whose close and unlink could change it. The
  // sync needs the descriptor open, so it comes before the close.
  if (::fsync(fd.get()) != 0) return failed(pathError("sync", path, errno));
  // Closed by hand because a destructor could not report a late write error. The lambda is not
  // used here, as it would close the descriptor again.
  if (const int err = fd.close(); err != 0) {
    ::unlink(path.c_str());
    return fail(pathError("close", path, err));
  }
  // The fsync above covers the file's contents; its name is an entry in the parent directory,
  // which has to be flushed separately to survive a crash.
  flushParentDirectory(path, "creation");
  return true;
}

result<std::string> marshalCredentialExportResult(const credentialExportResult& result) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // path and error are left out when empty, whereas the counts and protected are present even when
  // they are 0 or false.
  if (!result.Path.empty()) reply["path"] = result.Path;
  reply["websites"] = result.Websites;
  reply["apps"] = result.Apps;
  reply["protected"] = result.Protected;
  if (!result.Error.empty()) reply["error"] = result.Error;
  return goJSON(reply);
}

credentialExportResult exportCredentials(const std::function<result<std::vector<credentialEntry>>()>& snapshot,
                                         std::string_view password, std::chrono::system_clock::time_point now,
                                         const std::string& directory) {
  credentialExportResult reply;
  reply.Protected = !password.empty();
  // Only the path is cleared: after a failure in the writing stage the reply still carries the
  // counts set before it.
  const auto failed = [&reply] {
    reply.Path.clear();
    reply.Error = std::string(exportFailed);
    return reply;
  };
  // The explicit length 3 is needed because the set begins with a NUL; taken as a C string it
  // would be empty and match nothing. A password of 1024 bytes passes, one of 1025 does not.
  if (password.size() > maxExportPassword || password.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return failed();
  }

  // Lives outside the block so that the finished members outlast the snapshot they were made from.
  std::optional<credentialArchive> archive;
  {
    auto entries = snapshot();
    if (!entries) return failed();
    auto built = buildCredentialArchive(*entries, now);
    if (!built) return failed();
    archive = std::move(*built);
    // The snapshot's passwords are wiped here; the members' buffers when archive goes.
  }
  reply.Websites = archive->websites;
  reply.Apps = archive->apps;

  // The chmod also narrows a directory that already existed with a wider mode.
  if (!makeDirectories(directory, 0700) || ::chmod(directory.c_str(), 0700) != 0) return failed();
  const std::tm local = localTime(now);
  const std::string base = fmt::format("QIRO-Passwords-{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900,
                                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The first try is the bare name, the second ends in "-2.zip", the last in "-1000.zip". Only a
  // taken name leads to another try; an error ends the export at once. No check for existence
  // comes first, since the exclusive creation is itself the check.
  for (int n = 1; n <= 1000; ++n) {
    const std::string path = joinPath(directory, n == 1 ? base + ".zip" : fmt::format("{}-{}.zip", base, n));
    auto written = writeCredentialZIP(path, password, archive->members, now);
    if (!written) return failed();
    if (*written) {
      reply.Path = path;
      return reply;
    }
  }
  // could not create a unique password-export filename
  return failed();
}

// --- Reading -------------------------------------------------------------------------------

namespace {

constexpr std::string_view unreadablePasswordZIP = "unreadable password ZIP";

// A ZIP reader over fd from its start: libarchive's seekable reader, which follows the central
// directory. passphrase, when not empty, is offered for encrypted members.
result<archiveReader> openZIP(int fd, std::string_view passphrase) {
  // importCredentialZIP opens two readers on one descriptor, and the first leaves the file offset
  // wherever it stopped.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errnoText(errno));
  archiveReader reader(archive_read_new());
  if (!reader) return fail("out of memory");
  archive_read_support_format_zip_seekable(reader.get());
  if (!passphrase.empty()) {
    // One byte longer than the password, for the NUL that ends the C string libarchive takes.
    // exportCredentials accepts no password with a NUL inside, which such a string would cut
    // short.
    secretBytes text(passphrase.size() + 1);
    std::copy(passphrase.begin(), passphrase.end(), text.data());
    if (archive_read_add_passphrase(reader.get(), reinterpret_cast<const char*>(text.data())) != ARCHIVE_OK) {
      return fail(archiveError(reader.get(), unreadablePasswordZIP));
    }
  }
  // libarchive does not close a descriptor opened this way, so it stays with the caller for the
  // next pass.
  if (archive_read_open_fd(reader.get(), fd, 65536) != ARCHIVE_OK) {
    return fail(archiveError(reader.get(), unreadablePasswordZIP));
  }
  return reader;
}

// The next member, nullptr at the end.
result<struct archive_entry*> nextMember(struct archive* a) {
  // The entry belongs to the reader and is reused by the next header read, so callers must take
  // what they need from it before calling again.
  struct archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  // With ARCHIVE_WARN the header is still usable, so it is treated like success.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a, unreadablePasswordZIP));
  return entry;
}

// The name is copied out, as the entry does not outlast the next header. A name that cannot be
// converted either way comes back empty and so matches no restorable name.
std::string memberName(struct archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return {};
}

// Whole names are compared, so "../qiro-password-export.json" does not match. The Firefox CSV and
// the README are not restorable and are passed over.
bool restorableName(std::string_view name) {
  return name == credentialManifestName || name == chromiumPasswordsName || name == appPasswordsName;
}

// The kind lets a caller tell a password problem from a damaged archive without reading the
// message.
error passwordError() { return error("password ZIP needs a password that was missing or wrong", errorKind::zipPassword); }

// One member's contents, read to its end so that libarchive checks the CRC or the AES
// authentication code. At most the declared size is inflated: a member that goes on is refused.
result<secretBytes> readCredentialArchiveFile(struct archive* a, struct archive_entry* entry, std::string_view password) {
  // The first pass has refused unknown and negative sizes, which the conversion to size_t below
  // relies on.
  const int64_t declared = archive_entry_size(entry);
  if (declared > maxCredentialMemberSize) return fail(std::string(tooLarge));
  const bool encrypted = archive_entry_is_data_encrypted(entry) != 0;
  if (encrypted && password.empty()) return fail(passwordError());
  // The spare byte reveals an overrun: a member declaring 10 bytes gets a buffer of 11, and
  // filling the eleventh is refused below. It also keeps the read length above zero for an empty
  // member.
  secretBytes data(static_cast<size_t>(declared) + 1);
  size_t done = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, data.data() + done, data.size() - done);
    if (n == 0) break;
    if (n < 0) {
      const error e = archiveError(a, unreadablePasswordZIP);
      const std::string& text = e.message();
      // "Incorrect passphrase", "Passphrase required for this entry"; a traditionally encrypted
      // member read with a wrong password can also pass the one-byte check and fail its CRC.
      if (text.find("assphrase") != std::string::npos || (encrypted && text.find("CRC") != std::string::npos)) {
        return fail(passwordError());
      }
      // A failed AES authentication code ends up here, as damage and not as a wrong password.
      return fail(e);
    }
    done += static_cast<size_t>(n);
    if (done == data.size()) return fail("password ZIP member is larger than it declares");
  }
  data.truncate(done);
  return data;
}

// The manifest's restore files, or its error.
result<std::vector<std::string>> manifestRestoreFiles(std::string_view text) {
  const auto unsupported = [] { return fail("password ZIP has an unsupported QIRO export format"); };
  auto document = parseJSONDocument(text);
  if (!document || document->root().type() != jsonDocument::kind::object) return unsupported();
  std::string format;
  int64_t version = 0;
  std::vector<std::string> restoreFiles;
  // Returning from the callback skips one member but does not stop the walk, so a wrong type is
  // remembered here and judged at the end.
  bool decoded = true;
  document->root().forEach([&](const jsonDocument::value& member) {
    const std::string_view key = member.key();
    // A null leaves the field as it was: with "version" null and nothing before it, version stays
    // 0 and is refused below.
    if (member.type() == jsonDocument::kind::null) return;
    // Keys match in any letter case, and of a repeated key the last value counts.
    if (equalFold(key, "format")) {
      if (member.type() != jsonDocument::kind::string) decoded = false;
      else format = member.text();
    } else if (equalFold(key, "version")) {
      const auto integer = member.type() == jsonDocument::kind::number ? member.integer() : std::nullopt;
      if (!integer) decoded = false;
      else version = *integer;
    } else if (equalFold(key, "restoreFiles")) {
      if (member.type() != jsonDocument::kind::array) {
        decoded = false;
        return;
      }
      // Without this a repeated key would join both lists.
      restoreFiles.clear();
      member.forEach([&](const jsonDocument::value& element) {
        // A null element becomes an empty name, which importCredentialZIP then refuses.
        if (element.type() == jsonDocument::kind::string) restoreFiles.emplace_back(element.text());
        else if (element.type() == jsonDocument::kind::null) restoreFiles.emplace_back();
        else decoded = false;
      });
    }
  });
  // A missing format or version keeps its initial value and fails here. A missing restoreFiles is
  // accepted as an empty list, and nothing is imported.
  if (!decoded || format != manifestFormat || version != 1) return unsupported();
  return restoreFiles;
}

}  // namespace

credentialImportOutcome importCredentialZIP(const std::string& path, std::string_view password,
                                            const credentialUpsert& upsert) {
  credentialImportOutcome outcome;
  outcome.result.Path = path;
  outcome.result.Source = std::string(credentialZIPSource);
  // Returns the outcome with the counts reached so far, so a caller can see both a failure and
  // logins that were already imported.
  const auto failed = [&outcome](error e) {
    outcome.failure = std::move(e);
    return outcome;
  };

  fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(pathError("stat", path, errno));

  // First pass, directory only: how many members, what they declare, no duplicates.
  {
    auto reader = openZIP(fd.get(), {});
    if (!reader) return failed(reader.error());
    int64_t members = 0;
    int64_t declaredTotal = 0;
    std::map<std::string, bool, std::less<>> seen;
    for (;;) {
      auto entry = nextMember(reader->get());
      if (!entry) return failed(entry.error());
      if (*entry == nullptr) break;
      // Counts members of any name, so padding with unknown files does not get around the limit;
      // the 65th is refused.
      if (++members > maxCredentialArchiveMembers) return failed(error("password ZIP has too many files"));
      if (!archive_entry_size_is_set(*entry) || archive_entry_size(*entry) < 0) {
        return failed(error("password ZIP has a file of unknown size"));
      }
      const int64_t declared = archive_entry_size(*entry);
      // Capping each size at one byte over the member limit keeps the sum from overflowing: 64
      // members give at most 1342177344. The cap still leaves an oversized member counted as
      // oversized.
      declaredTotal += std::min<int64_t>(declared, maxCredentialMemberSize + 1);
      const std::string name = memberName(*entry);
      if (!restorableName(name)) continue;
      if (!seen.emplace(name, true).second) return failed(error("password ZIP contains duplicate files"));
      if (declared > maxCredentialMemberSize) return failed(error(std::string(tooLarge)));
    }
    // An archive of 300 bytes may declare up to 300 * 100 + 1048576 = 1078576 bytes. The fixed
    // part lets tiny archives with very repetitive contents through.
    if (declaredTotal > maxCredentialArchiveRatio * st.st_size + (1 << 20)) {
      return failed(error("password ZIP is compressed too highly to be a password export"));
    }
  }

  // Second pass: the restorable members' contents.
  std::map<std::string, secretBytes, std::less<>> files;
  {
    auto reader = openZIP(fd.get(), password);
    if (!reader) return failed(reader.error());
    for (;;) {
      auto entry = nextMember(reader->get());
      if (!entry) return failed(entry.error());
      if (*entry == nullptr) break;
      const std::string name = memberName(*entry);
      if (!restorableName(name)) continue;
      if (files.contains(name)) return failed(error("password ZIP contains duplicate files"));
      auto data = readCredentialArchiveFile(reader->get(), *entry, password);
      if (!data) return failed(data.error());
      // Contents are collected before the first upsert, so a damaged member late in the archive is
      // found while the vault is still untouched. At most three members of 20971520 bytes each are
      // held.
      files.emplace(name, std::move(*data));
    }
  }

  const auto manifest = files.find(credentialManifestName);
  if (manifest == files.end()) return failed(error("password ZIP is not a QIRO password export"));
  auto restoreFiles = manifestRestoreFiles(manifest->second.view());
  if (!restoreFiles) return failed(restoreFiles.error());
  // Files are checked and imported one after another with no rollback: if the second fails, the
  // logins of the first stay stored and counted.
  for (const std::string& name : *restoreFiles) {
    if (name != chromiumPasswordsName && name != appPasswordsName) {
      return failed(error("password ZIP requests an unsafe restore file"));
    }
    const auto member = files.find(name);
    if (member == files.end()) return failed(error("password ZIP is missing a restore file"));
    // Every row of our own export is restored: each member is already bounded in size.
    credentialImportOutcome part = importCSVReader(member->second.view(), path + "/" + name, upsert, noRowLimit);
    if (part.failure) return failed(*part.failure);
    outcome.result.Imported += part.result.Imported;
    outcome.result.Skipped += part.result.Skipped;
  }
  return outcome;
}

}  // namespace qiro
