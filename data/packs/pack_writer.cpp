// qiro-content-pack: writes a content pack archive (gzip-compressed tar or ZIP) from files below
// a directory. The output is the same byte for byte on every run: entries in sorted name order,
// one fixed modification time, owner 0, modes 0755 and 0644, and no time stamp in the gzip header.
//
//   qiro-content-pack --format tar.gz|zip --directory DIR --output FILE NAME...
//
// Each NAME is a file or directory relative to DIR; a directory is written with everything below
// it, itself first (named with a trailing slash). Entry names are the NAMEs as given, relative to
// DIR. Anything other than regular files and directories is refused.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 2024-01-01T00:00:00Z.
constexpr time_t fixedTime = 1704067200;

struct plannedEntry {
  std::string name;
  fs::path source;
  bool directory = false;
  std::uintmax_t size = 0;
};

void collect(const fs::path& base, const std::string& name, std::vector<plannedEntry>& out) {
  const fs::path source = base / name;
  const fs::file_status status = fs::symlink_status(source);
  if (fs::is_regular_file(status)) {
    out.push_back({name, source, false, fs::file_size(source)});
    return;
  }
  if (!fs::is_directory(status)) {
    throw std::runtime_error(source.string() + " is neither a regular file nor a directory");
  }
  out.push_back({name + "/", source, true, 0});
  std::vector<std::string> children;
  for (const auto& child : fs::directory_iterator(source)) children.push_back(child.path().filename().string());
  std::sort(children.begin(), children.end());
  for (const auto& child : children) collect(base, name + "/" + child, out);
}

void check(archive* writer, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    const char* text = archive_error_string(writer);
    throw std::runtime_error(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
  }
}

void writeArchive(const std::string& format, const fs::path& output, const std::vector<plannedEntry>& entries) {
  archive* writer = archive_write_new();
  if (writer == nullptr) throw std::runtime_error("cannot create the archive writer");
  try {
    if (format == "tar.gz") {
      check(writer, archive_write_set_format_pax_restricted(writer), "tar format");
      check(writer, archive_write_add_filter_gzip(writer), "gzip filter");
      check(writer, archive_write_set_options(writer, "gzip:!timestamp"), "gzip options");
    } else {
      check(writer, archive_write_set_format_zip(writer), "zip format");
    }
    check(writer, archive_write_open_filename(writer, output.c_str()), "open");
    std::vector<char> buffer(64 * 1024);
    for (const auto& planned : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, planned.name.c_str());
      archive_entry_set_filetype(entry, planned.directory ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(entry, planned.directory ? 0755 : 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(planned.size));
      archive_entry_set_mtime(entry, fixedTime, 0);
      archive_entry_set_uid(entry, 0);
      archive_entry_set_gid(entry, 0);
      const int rc = archive_write_header(writer, entry);
      archive_entry_free(entry);
      check(writer, rc, planned.name.c_str());
      if (planned.directory) continue;
      std::ifstream in(planned.source, std::ios::binary);
      std::uintmax_t copied = 0;
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        if (archive_write_data(writer, buffer.data(), got) != static_cast<la_ssize_t>(got)) {
          check(writer, ARCHIVE_FATAL, planned.name.c_str());
        }
        copied += got;
      }
      if (in.bad() || copied != planned.size) {
        throw std::runtime_error(planned.source.string() + " changed or could not be read while packing");
      }
    }
    check(writer, archive_write_close(writer), "close");
  } catch (...) {
    archive_write_free(writer);
    throw;
  }
  archive_write_free(writer);
}

int usage() {
  std::fputs("Usage: qiro-content-pack --format tar.gz|zip --directory DIR --output FILE NAME...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string format, directory, output;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* option = arg == "--format" ? &format : arg == "--directory" ? &directory : arg == "--output" ? &output
                                                                                                           : nullptr;
    if (option != nullptr) {
      if (i + 1 >= argc) return usage();
      *option = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      names.push_back(arg);
    } else {
      return usage();
    }
  }
  if ((format != "tar.gz" && format != "zip") || directory.empty() || output.empty() || names.empty()) return usage();

  // Written next to the output and renamed over it, so that a failed run leaves no partial pack.
  const fs::path partial = output + ".partial";
  try {
    std::vector<plannedEntry> entries;
    for (const auto& name : names) collect(directory, name, entries);
    writeArchive(format, partial, entries);
    fs::rename(partial, output);
  } catch (const std::exception& failure) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    std::fprintf(stderr, "qiro-content-pack: %s\n", failure.what());
    return 1;
  }
  return 0;
}
