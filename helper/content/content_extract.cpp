#include "helper/content/content_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/base/archive_handle.h"
#include "helper/base/files.h"
#include "helper/content/content_paths.h"

namespace qiro {

namespace {

constexpr size_t copyBufferSize = 128 * 1024;
// How far a tar archive may write beyond the declared size before it is stopped; the exact total
// is checked at the end.
constexpr int64_t tarOverrunAllowance = 1024 * 1024;
constexpr int64_t maxZipEntries = 4096;

constexpr std::string_view cancelledMessage = "installation cancelled";
constexpr std::string_view unsafePathMessage = "content archive contains an unsafe path";
constexpr std::string_view unsupportedEntryMessage = "content archive contains an unsupported entry";
constexpr std::string_view oversizeMessage = "content archive exceeds its declared size";
constexpr std::string_view invalidEntryMessage = "invalid content archive entry";


constexpr std::string_view unreadableArchive = "unreadable archive";

// Everything unpacked is reached from the target directory's descriptor, one name at a time and
// without following links, so a link planted anywhere in the tree cannot redirect a write.
class targetTree {
 public:
  static result<targetTree> open(const std::string& directory) {
    fileDescriptor root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return fail(pathError("open", directory, errno));
    return targetTree(directory, std::move(root));
  }

  // The directory at relative (a clean relative path, or "" for the target itself), each missing
  // component created with mode 0700.
  result<fileDescriptor> makeDirectories(std::string_view relative) const {
    fileDescriptor current(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return fail(pathError("open", directory_, errno));
    size_t start = 0;
    while (start < relative.size()) {
      size_t end = relative.find('/', start);
      if (end == std::string_view::npos) end = relative.size();
      const std::string component(relative.substr(start, end - start));
      const std::string_view walked = relative.substr(0, end);
      constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int next = ::openat(current.get(), component.c_str(), flags);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST) {
          return fail(pathError("mkdir", displayPath(walked), errno));
        }
        next = ::openat(current.get(), component.c_str(), flags);
      }
      if (next < 0) {
        const int err = errno;
        return fail(pathError(err == ENOTDIR ? "mkdir" : "open", displayPath(walked), err));
      }
      current = fileDescriptor(next);
      start = end + 1;
    }
    return current;
  }

  // A new file at relative (mode 0600) after creating its parent directories; never replaces
  // anything that is already there.
  result<fileDescriptor> createFile(std::string_view relative) const {
    const size_t slash = relative.rfind('/');
    const std::string_view parentPath = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    auto parent = makeDirectories(parentPath);
    if (!parent) return fail(parent.error());
    fileDescriptor file(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail(pathError("open", displayPath(relative), errno));
    return file;
  }

  // The path an entry's messages name; never used to reach the file.
  std::string displayPath(std::string_view relative) const { return joinPath(directory_, relative); }

 private:
  targetTree(std::string directory, fileDescriptor root) : directory_(std::move(directory)), root_(std::move(root)) {}
  std::string directory_;
  fileDescriptor root_;
};

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The entry's name as stored, or nothing when the reader could not produce one.
std::optional<std::string> storedName(struct archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return std::string(name);
  if (const char* name = archive_entry_pathname_utf8(entry)) return std::string(name);
  return std::nullopt;
}

// The cleaned relative name of an entry: one trailing slash dropped, then the content path rule.
std::optional<std::string> cleanEntryName(std::string name) {
  if (name.ends_with('/')) name.pop_back();
  auto clean = safeContentRelativePath(name);
  if (!clean) return std::nullopt;
  return *clean;
}

bool isLinkOrSpecial(struct archive_entry* entry) {
  return archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
         archive_entry_sparse_count(entry) > 0;
}

// Opens archivePath for a reader; the descriptor stays the caller's.
result<fileDescriptor> openArchiveFile(const std::string& archivePath) {
  fileDescriptor fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", archivePath, errno));
  return fd;
}

// A reader over fd from its first byte; add registers the formats and filters it accepts.
template <class Add>
result<archiveReader> openReader(int fd, Add add) {
  archiveReader reader(archive_read_new());
  if (!reader) return fail("cannot allocate archive reader");
  add(reader.get());
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(error(errnoText(errno)));
  if (archive_read_open_fd(reader.get(), fd, copyBufferSize) != ARCHIVE_OK) {
    return fail(archiveError(reader.get(), unreadableArchive));
  }
  return reader;
}

// The next header; nullptr at the end of the archive.
result<struct archive_entry*> nextHeader(struct archive* a) {
  struct archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a, unreadableArchive));
  return entry;
}

// What the central directory of a ZIP archive declares, read straight from the file.
struct centralDirectory {
  int64_t entries = 0;
  bool backslashName = false;  // some entry's name as stored holds a backslash
};

resultError notZip() { return fail("zip: not a valid zip file"); }

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const unsigned char* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

bool readAt(int fd, unsigned char* into, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Finds the end-of-central-directory record (the last one whose comment fits in the file), follows
// the ZIP64 locator when there is one, and walks the directory's records for their names. The
// directory is located from the end record, as the reader does, so data put before the archive
// does not shift it.
result<centralDirectory> scanCentralDirectory(int fd, int64_t entryLimit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(error(errnoText(errno)));
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  constexpr size_t endRecordSize = 22;
  if (fileSize < endRecordSize) return notZip();
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(fileSize, endRecordSize + 0xffff));
  std::vector<unsigned char> tail(tailSize);
  if (!readAt(fd, tail.data(), tailSize, fileSize - tailSize)) return notZip();
  std::optional<size_t> found;
  for (size_t i = tailSize - endRecordSize + 1; i-- > 0;) {
    const unsigned char* p = tail.data() + i;
    if (le32(p) == 0x06054b50 && i + endRecordSize + le16(p + 20) <= tailSize) {
      found = i;
      break;
    }
  }
  if (!found) return notZip();
  const unsigned char* end = tail.data() + *found;
  const uint64_t endOffset = fileSize - tailSize + *found;
  uint64_t entries = le16(end + 10);
  uint64_t directorySize = le32(end + 12);
  uint64_t directoryEnd = endOffset;

  constexpr size_t locatorSize = 20;
  unsigned char locator[locatorSize];
  if (endOffset >= locatorSize && readAt(fd, locator, locatorSize, endOffset - locatorSize) &&
      le32(locator) == 0x07064b50) {
    constexpr size_t zip64EndSize = 56;
    unsigned char zip64End[zip64EndSize];
    const uint64_t zip64Offset = le64(locator + 8);
    if (zip64Offset > endOffset - locatorSize || !readAt(fd, zip64End, zip64EndSize, zip64Offset) ||
        le32(zip64End) != 0x06064b50) {
      return notZip();
    }
    entries = le64(zip64End + 32);
    directorySize = le64(zip64End + 40);
    directoryEnd = zip64Offset;
  }
  if (directorySize > directoryEnd) return notZip();

  centralDirectory directory;
  directory.entries = entries > static_cast<uint64_t>(entryLimit) ? entryLimit + 1 : static_cast<int64_t>(entries);
  if (directory.entries > entryLimit) return directory;
  uint64_t offset = directoryEnd - directorySize;
  std::string name;
  for (int64_t i = 0; i < directory.entries; ++i) {
    constexpr size_t headerSize = 46;
    unsigned char header[headerSize];
    if (offset + headerSize > directoryEnd || !readAt(fd, header, headerSize, offset) || le32(header) != 0x02014b50) {
      return notZip();
    }
    const size_t nameSize = le16(header + 28);
    name.resize(nameSize);
    if (!readAt(fd, reinterpret_cast<unsigned char*>(name.data()), nameSize, offset + headerSize)) return notZip();
    if (name.find('\\') != std::string::npos) directory.backslashName = true;
    offset += headerSize + nameSize + le16(header + 30) + le16(header + 32);
  }
  return directory;
}

resultError sizeMismatch(int64_t got, int64_t expected) {
  return fail(fmt::format("installed size mismatch: got {}, expected {}", got, expected));
}

}  // namespace

result<void> extractContentArchive(const std::string& archivePath, const std::string& targetDirectory,
                                   int64_t installedBytes, const context& cancel) {
  auto fd = openArchiveFile(archivePath);
  if (!fd) return fail(fd.error());
  // Only a gzip stream is accepted: without one the reader would take the bytes as they are, and
  // would even recognise other formats while choosing how to read them.
  unsigned char magic[2];
  if (!readAt(fd->get(), magic, sizeof magic, 0) || magic[0] != 0x1f || magic[1] != 0x8b) {
    return fail("gzip: invalid header");
  }
  auto opened = openReader(fd->get(), [](struct archive* a) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  });
  if (!opened) return fail(opened.error());
  struct archive* a = opened->get();
  if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return fail("gzip: invalid header");
  }
  auto tree = targetTree::open(targetDirectory);
  if (!tree) return fail(tree.error());

  const int64_t limit = installedBytes > std::numeric_limits<int64_t>::max() - tarOverrunAllowance
                            ? std::numeric_limits<int64_t>::max()
                            : installedBytes + tarOverrunAllowance;
  std::vector<char> buffer(copyBufferSize);
  int64_t written = 0;
  for (;;) {
    auto entry = nextHeader(a);
    if (!entry) return fail(entry.error());
    if (*entry == nullptr) break;
    if (cancel.done()) return fail(std::string(cancelledMessage));
    auto name = storedName(*entry);
    std::optional<std::string> clean = name ? cleanEntryName(*name) : std::nullopt;
    if (!clean) return fail(std::string(unsafePathMessage));

    const mode_t type = archive_entry_filetype(*entry);
    if (isLinkOrSpecial(*entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(std::string(unsupportedEntryMessage));
    }
    if (type == AE_IFDIR) {
      auto made = tree->makeDirectories(*clean);
      if (!made) return fail(made.error());
      continue;
    }

    const int64_t size = archive_entry_size(*entry);
    if (size < 0 || size > limit - written) return fail(std::string(oversizeMessage));
    auto file = tree->createFile(*clean);
    if (!file) return fail(file.error());
    int64_t remaining = size;
    while (remaining > 0) {
      const size_t want = remaining < static_cast<int64_t>(buffer.size()) ? static_cast<size_t>(remaining) : buffer.size();
      const la_ssize_t n = archive_read_data(a, buffer.data(), want);
      if (n < 0) return fail(archiveError(a, unreadableArchive));
      if (n == 0) return fail("unexpected EOF");
      if (const int err = writeAll(file->get(), buffer.data(), static_cast<size_t>(n)); err != 0) {
        return fail(pathError("write", tree->displayPath(*clean), err));
      }
      remaining -= n;
    }
    if (const int err = file->close(); err != 0) return fail(pathError("close", tree->displayPath(*clean), err));
    written += size;
  }
  if (written != installedBytes) return sizeMismatch(written, installedBytes);
  return {};
}

result<void> extractContentZIP(const std::string& archivePath, const std::string& targetDirectory,
                               int64_t installedBytes, const context& cancel) {
  auto fd = openArchiveFile(archivePath);
  if (!fd) return fail(fd.error());
  const auto zipReader = [](struct archive* a) { archive_read_support_format_zip_seekable(a); };

  // The central directory is read once before anything is unpacked: it gives the number of
  // entries, so an archive with too many is refused before anything is written, and the names as
  // stored (the reader below turns backslashes into slashes before anyone sees them).
  auto directory = scanCentralDirectory(fd->get(), maxZipEntries);
  if (!directory) return fail(directory.error());
  if (directory->backslashName) return fail(std::string(unsafePathMessage));
  if (installedBytes <= 0 || directory->entries > maxZipEntries) return fail(std::string(oversizeMessage));

  auto opened = openReader(fd->get(), zipReader);
  if (!opened) return fail(opened.error());
  struct archive* a = opened->get();
  auto tree = targetTree::open(targetDirectory);
  if (!tree) return fail(tree.error());

  std::vector<char> buffer(copyBufferSize);
  int64_t written = 0;
  int64_t entries = 0;
  for (;;) {
    auto entry = nextHeader(a);
    if (!entry) return fail(entry.error());
    if (*entry == nullptr) break;
    // The reader's own view of the directory cannot hold more entries than the one read above.
    if (++entries > maxZipEntries) return fail(std::string(oversizeMessage));
    if (cancel.done()) return fail(std::string(cancelledMessage));
    auto name = storedName(*entry);
    if (!name || name->find('\\') != std::string::npos) return fail(std::string(unsafePathMessage));
    auto clean = cleanEntryName(*name);
    if (!clean) return fail(std::string(unsafePathMessage));

    const mode_t type = archive_entry_filetype(*entry);
    if (type == AE_IFDIR && !isLinkOrSpecial(*entry)) {
      auto made = tree->makeDirectories(*clean);
      if (!made) return fail(made.error());
      continue;
    }
    if (type != AE_IFREG || isLinkOrSpecial(*entry)) return fail(std::string(unsupportedEntryMessage));

    if (!archive_entry_size_is_set(*entry)) return fail(std::string(invalidEntryMessage));
    const int64_t size = archive_entry_size(*entry);
    if (size < 0 || size > installedBytes - written) return fail(std::string(oversizeMessage));
    // Nobody is there to give a password: an encrypted entry is refused before anything is read.
    if (archive_entry_is_encrypted(*entry)) return fail(std::string(invalidEntryMessage));

    auto file = tree->createFile(*clean);
    if (!file) return fail(file.error());
    // One byte more than declared is asked for, so that an entry longer than its header says is
    // seen; reading on to the end of the entry is also what lets the reader check its CRC-32.
    int64_t copied = 0;
    bool failed = false;
    while (copied <= size) {
      const int64_t room = size + 1 - copied;
      const size_t want = room < static_cast<int64_t>(buffer.size()) ? static_cast<size_t>(room) : buffer.size();
      const la_ssize_t n = archive_read_data(a, buffer.data(), want);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      if (writeAll(file->get(), buffer.data(), static_cast<size_t>(n)) != 0) {
        failed = true;
        break;
      }
      copied += n;
    }
    if (file->close() != 0) failed = true;
    if (failed || copied != size) return fail(std::string(invalidEntryMessage));
    written += copied;
  }
  if (written != installedBytes) return sizeMismatch(written, installedBytes);
  return {};
}

}  // namespace qiro
