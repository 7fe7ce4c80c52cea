#pragma once

// The password export archive: every saved login in one ZIP in the Documents folder, three
// times over in CSV files that browsers import, with a manifest that lets this service restore
// its own exports and a README for the user; optionally every member encrypted with WinZip
// AES-256 as AE-2 (written by credentialZIPWriter). Restoring reads the archive with libarchive,
// which checks CRCs and AES authentication codes, after limits on members and sizes that refuse a
// ZIP bomb before anything is inflated.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/crypto.h"
#include "helper/base/error.h"
#include "helper/vault/credential_entry.h"
#include "helper/vault/credential_import.h"

namespace qiro {

inline constexpr std::string_view credentialManifestName = "qiro-password-export.json";
inline constexpr std::string_view chromiumPasswordsName = "web-passwords-chromium.csv";
inline constexpr std::string_view firefoxPasswordsName = "web-passwords-firefox.csv";
inline constexpr std::string_view appPasswordsName = "qiro-app-passwords.csv";
inline constexpr std::string_view credentialReadmeName = "README.txt";
inline constexpr std::string_view credentialZIPSource = "QIRO password ZIP";
inline constexpr size_t maxExportPassword = 1024;
// Limits on an archive to restore, checked from its directory before anything is inflated.
inline constexpr int64_t maxCredentialArchiveMembers = 64;
inline constexpr int64_t maxCredentialMemberSize = 20971520;  // 20 MB
// Declared contents may exceed the archive's own size by at most this factor (plus 1 MB).
inline constexpr int64_t maxCredentialArchiveRatio = 100;

// One member: its name and contents (wiped when dropped).
struct credentialArchiveFile {
  std::string name;
  secretBytes data;
};

struct credentialArchive {
  std::vector<credentialArchiveFile> members;
  int64_t websites = 0;  // logins with an http:// or https:// origin
  int64_t apps = 0;      // every other login
};

// The five members in order: manifest, Chromium CSV, Firefox CSV, application CSV, README.
// createdAt is now in local time.
result<credentialArchive> buildCredentialArchive(const std::vector<credentialEntry>& entries,
                                                 std::chrono::system_clock::time_point now);

// The CSV text of a header and rows, "\n" line ends, in a buffer wiped when dropped.
secretBytes encodeCredentialCSV(const std::vector<std::string_view>& header,
                                const std::vector<std::vector<std::string_view>>& rows);

// Creates path exclusively (mode 0600) and writes the members deflated, each encrypted with
// WinZip AES-256 (AE-2, CRC fields 0) when password is not empty, dated modified; then fsync and
// close. false: the file already existed (nothing was touched). On any failure the partly
// written file is removed.
result<bool> writeCredentialZIP(const std::string& path, std::string_view password,
                                const std::vector<credentialArchiveFile>& members,
                                std::chrono::system_clock::time_point modified);

// The reply of ExportPasswords.
struct credentialExportResult {
  std::string Path;
  int64_t Websites = 0;
  int64_t Apps = 0;
  bool Protected = false;
  std::string Error;
};

// {"path"?,"websites","apps","protected","error"?}.
result<std::string> marshalCredentialExportResult(const credentialExportResult& result);

// Exports snapshot()'s logins to "QIRO-Passwords-<local time>[-n].zip" in directory (created
// 0700), never over an existing file. Any failure gives Error "The password export could not be
// created" and leaves no file.
credentialExportResult exportCredentials(const std::function<result<std::vector<credentialEntry>>()>& snapshot,
                                         std::string_view password, std::chrono::system_clock::time_point now,
                                         const std::string& directory);

// Restores an archive written by exportCredentials: its manifest's restore files go through
// importCSVReader. A missing or wrong password fails with kind zipPassword.
credentialImportOutcome importCredentialZIP(const std::string& path, std::string_view password,
                                            const credentialUpsert& upsert);

}  // namespace qiro
