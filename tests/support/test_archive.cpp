/*
 * Turns lists of members into archive files through libarchive and reads ZIP files back into names
 * and contents. The small builders only fill in a member's fields; writeArchive picks format and
 * filter from the kind, then writes the members in the given order. The two sides report trouble
 * differently: writing fails the running test, while reading returns the error as text beside the
 * members read before it.
 */
#include "tests/support/test_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace qiro::testing {

member file(std::string name, std::string data) {
  member m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}
member special(std::string name, mode_t type) {
  member m;
  m.name = std::move(name);
  m.type = type;
  return m;
}
member directory(std::string name) { return special(std::move(name), AE_IFDIR); }
member symlinkTo(std::string name, std::string target) {
  member m = special(std::move(name), AE_IFLNK);
  m.symlink = std::move(target);
  return m;
}
// The type stays AE_IFREG; the non-empty hardlink is what makes writeArchive write a link of size
// 0.
member hardlinkTo(std::string name, std::string target) {
  member m;
  m.name = std::move(name);
  m.hardlink = std::move(target);
  return m;
}

// Writes members with libarchive's writer.
void writeArchive(const std::string& path, archiveKind kind, const std::vector<member>& members) {
  struct archive* a = archive_write_new();
  // A failed ASSERT_ returns from this function but not from its caller, which runs on with a
  // missing or partial archive.
  ASSERT_NE(a, nullptr);
  switch (kind) {
    case archiveKind::gnuTarGz:
      ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
      ASSERT_EQ(archive_write_set_format_gnutar(a), ARCHIVE_OK);
      break;
    case archiveKind::tarGz:
      ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
      [[fallthrough]];
    case archiveKind::plainTar:
      ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
      break;
    case archiveKind::zipDeflate:
    case archiveKind::zipStored:
    case archiveKind::zipEncrypted:
      ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
      // Options go to the format, so it has to be set first. zipDeflate sets none and takes the
      // writer's default compression.
      if (kind == archiveKind::zipStored) {
        ASSERT_EQ(archive_write_set_option(a, "zip", "compression", "store"), ARCHIVE_OK);
      }
      if (kind == archiveKind::zipEncrypted) {
        ASSERT_EQ(archive_write_set_option(a, "zip", "encryption", "traditional"), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_passphrase(a, "secret"), ARCHIVE_OK);
      }
      break;
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(e, 1700000000, 0);
    if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    // The size has to be known before the header is written: 5 for a file with 5 bytes, 0 for
    // links, directories and special entries.
    archive_entry_set_size(e, m.type == AE_IFREG && m.hardlink.empty() ? static_cast<int64_t>(m.data.size()) : 0);
    // libarchive's codes fall from ARCHIVE_OK (0) through ARCHIVE_WARN to the failures, so
    // warnings pass here.
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << m.name << ": " << archive_error_string(a);
    if (m.type == AE_IFREG && !m.data.empty()) {
      ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the archive's end, such as a ZIP's central directory, so errors can still
  // appear here.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

zipContents readZIP(const std::string& path, const std::string& password) {
  zipContents out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (!password.empty()) archive_read_add_passphrase(a, password.c_str());
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    // Copied before the free, as the text belongs to the archive object.
    out.error = archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  struct archive_entry* entry = nullptr;
  int r;
  // A warning (a name libarchive cannot convert to the locale) still gives the member.
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    std::string data;
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    // The member whose data failed is left out, and reading stops there.
    if (n < 0) {
      out.error = archive_error_string(a);
      break;
    }
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    out.members.emplace_back(name != nullptr ? name : "", data);
  }
  // A data error above has already set the text and is kept; this catches a header that could not
  // be read.
  if (r != ARCHIVE_OK && r != ARCHIVE_EOF && out.error.empty()) out.error = archive_error_string(a);
  archive_read_free(a);
  return out;
}

}  // namespace qiro::testing
