#pragma once

// Archives for tests, written with libarchive's writer: tar (PAX or GNU, optionally gzip) and
// ZIP (stored, deflated or with traditional encryption), holding files, directories, links and
// special entries as given.

#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qiro::testing {

// One member of a test archive.
struct member {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  std::string symlink;   // for AE_IFLNK
  std::string hardlink;  // a tar hard link to this earlier name
};

member file(std::string name, std::string data);
// An entry of another type (AE_IFDIR, AE_IFIFO, ...) without data.
member special(std::string name, mode_t type);
member directory(std::string name);
member symlinkTo(std::string name, std::string target);
member hardlinkTo(std::string name, std::string target);

enum class archiveKind { tarGz, gnuTarGz, plainTar, zipDeflate, zipStored, zipEncrypted };

// Writes members with libarchive's writer; a failure fails the current test.
void writeArchive(const std::string& path, archiveKind kind, const std::vector<member>& members);

// Every member of a ZIP read with libarchive's seekable reader, which checks CRCs and AES
// authentication codes: names and contents in archive order, or the first error.
struct zipContents {
  std::vector<std::pair<std::string, std::string>> members;
  std::string error;
};
zipContents readZIP(const std::string& path, const std::string& password = "");

}  // namespace qiro::testing
