/*
 * Carries a conversion worker's learned files between its private directory and one encrypted
 * file, and creates and clears away those directories. Saving walks the directory through open
 * descriptors, filters names with conversionProfileFile, charges each file against a shared byte
 * budget, encodes the result as JSON and hands it to the codec. Restoring goes the other way and
 * applies the same name rule and budget to the decrypted text. Both check for a key before they
 * touch a file. Creation and clean-up may run in different processes and agree through the flock
 * on each directory.
 */
#include "helper/composition/conversion_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "helper/base/base64.h"
#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"

namespace qiro {
namespace {

constexpr std::string_view lockedMessage = "conversion learning storage is locked";
constexpr std::string_view tooLargeMessage = "conversion history is too large";
constexpr std::string_view invalidHistoryMessage = "invalid conversion history";
constexpr std::string_view invalidEntryMessage = "invalid conversion profile entry";


std::string_view describe(const jsonDocument::value& value) { return recordReader::describe(value); }

// The decoded content of one profile entry: a Base64 string, or null for an empty file.
result<secretBytes> decodeContent(const jsonDocument::value& value) {
  if (value.type() == jsonDocument::kind::null) return secretBytes();
  if (value.type() != jsonDocument::kind::string) {
    return fail("json: cannot unmarshal " + std::string(describe(value)) + " into Go value of type []uint8");
  }
  const std::string_view text = value.text();
  // The buffer is allocated for the longest content a text of this length can decode to, filled in
  // place and then cut to the real size, so the decoded bytes do not pass through an ordinary
  // string.
  secretBytes content(base64DecodedMaxLength(text.size()));
  auto size = base64DecodeTo(text, content.span());
  if (!size) return fail(size.error());
  content.truncate(*size);
  return content;
}

struct profileEntry {
  std::string path;  // relative to the private directory
  secretBytes content;
};

// Collects the profile files below a directory of the private tree, in lexical order.
class profileCollector {
 public:
  std::vector<profileEntry> entries;

  // Recurses depth first. Lookups go through directoryFd, not through the path, so renaming a
  // parent during the walk cannot lead it elsewhere; directoryPath serves error messages and
  // prefix builds the name stored in the profile. The first failure ends the whole walk, so a
  // partial collection is never saved.
  result<void> walk(int directoryFd, const std::string& directoryPath, const std::string& prefix) {
    auto names = listNames(directoryFd, directoryPath);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      const std::string path = directoryPath + "/" + name;
      struct stat st{};
      // A link is reported as a link here, not as its target, so one with a profile name fails the
      // regular-file check below.
      if (::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(pathError("lstat", path, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        // Compiled dictionaries are rebuilt, not learned.
        if (relative == "build") continue;
        // O_DIRECTORY and O_NOFOLLOW make the open fail if the directory was replaced by a file or
        // a link after the check above.
        fileDescriptor sub(::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return fail(pathError("open", path, errno));
        if (auto ok = walk(sub.get(), path, relative); !ok) return ok;
        continue;
      }
      // The name rule comes before the type check: a link called x.yaml is skipped, while a link
      // called learned.bin fails the save.
      if (!conversionProfileFile(relative)) continue;
      if (!S_ISREG(st.st_mode)) return fail(std::string(invalidEntryMessage));
      if (auto ok = collect(directoryFd, name, path, relative, st); !ok) return ok;
    }
    return {};
  }

 private:
  // Bytes collected so far in the whole walk, subdirectories included. It never exceeds
  // maxConversionProfileBytes, so the subtractions from that limit in collect cannot wrap.
  size_t total_ = 0;

  static result<std::vector<std::string>> listNames(int directoryFd, const std::string& directoryPath) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate; walk still needs directoryFd. The duplicate shares its read position with the
    // original, hence the rewind.
    const int listFd = ::dup(directoryFd);
    if (listFd < 0) return fail(pathError("open", directoryPath, errno));
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      // Kept before close, which may change errno.
      const int err = errno;
      ::close(listFd);
      return fail(pathError("open", directoryPath, err));
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (true) {
      // readdir returns null both at the end and on an error. Only errno tells them apart, so it
      // is cleared before each call and read before closedir can change it.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(pathError("readdirent", directoryPath, err));
    std::sort(names.begin(), names.end());
    return names;
  }

  result<void> collect(int directoryFd, const std::string& name, const std::string& path,
                       const std::string& relative, const struct stat& listed) {
    // The listed size lets an oversized file be refused before it is opened. It is only a first
    // estimate: the bytes really read are counted again below.
    const size_t listedSize = static_cast<size_t>(std::max<off_t>(listed.st_size, 0));
    if (listedSize > maxConversionProfileBytes || listedSize > maxConversionProfileBytes - total_) {
      return fail(std::string(tooLargeMessage));
    }
    // O_NONBLOCK: something swapped in for the file since it was listed (a pipe) must not block
    // the open; it is refused below.
    fileDescriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      // With O_NOFOLLOW, ELOOP means the name became a link after it was listed; it gets the same
      // error as a link found by the listing.
      if (errno == ELOOP) return fail(std::string(invalidEntryMessage));
      return fail(pathError("open", path, errno));
    }
    // Looks at the file that was really opened, which may differ from the one listed.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(invalidEntryMessage));

    // Read at most the remaining budget and one byte more, so a file that grew is noticed.
    const size_t limit = maxConversionProfileBytes - total_ + 1;
    // One byte more than listed lets an unchanged file end without growing the buffer: 5 bytes
    // listed give a buffer of 6, the first read typically fills 5 and the next returns 0. It also
    // keeps the size above zero, so doubling makes progress.
    secretBytes content(std::min(limit, listedSize + 1));
    size_t used = 0;
    while (true) {
      if (used == content.size()) {
        // A buffer full at the limit already holds one byte too many. With 10 bytes of budget left
        // the limit is 11, so a file that grew to 12 stops at 11 and is refused after the loop.
        if (content.size() == limit) break;
        secretBytes larger(std::min(limit, content.size() * 2));
        std::memcpy(larger.data(), content.data(), used);
        content = std::move(larger);
      }
      const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("read", path, errno));
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    if (used > maxConversionProfileBytes - total_) return fail(std::string(tooLargeMessage));
    content.truncate(used);
    total_ += used;
    entries.push_back(profileEntry{relative, std::move(content)});
    return {};
  }
};

// The profile's plaintext, {"path":"base64",...} with the paths sorted, written into one buffer
// of exactly its size.
secretBytes encodeProfile(std::vector<profileEntry>& entries) {
  // The walk sorts names within one directory, which differs from sorting whole paths: it yields
  // a/b before a-b, but '-' sorts before '/', so a-b must come first in the text.
  std::sort(entries.begin(), entries.end(),
            [](const profileEntry& a, const profileEntry& b) { return a.path < b.path; });
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  // Computes the exact length that the second pass fills without further checks, so both must
  // change together. For {"a-b":"ZGFzaA=="} it is 2 braces, 6 for the key and colon, 2 quotes and
  // 8 Base64 characters: 18.
  size_t size = 2;  // braces
  for (const profileEntry& entry : entries) {
    std::string key;
    appendGoJSONString(key, entry.path);
    key += ':';
    size += key.size() + 2 + base64EncodedLength(entry.content.size());
    keys.push_back(std::move(key));
  }
  // Without the guard an empty profile would subtract 1 from zero; it encodes as {}.
  if (entries.size() > 1) size += entries.size() - 1;  // commas

  secretBytes text(size);
  char* out = reinterpret_cast<char*>(text.data());
  *out++ = '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) *out++ = ',';
    std::memcpy(out, keys[i].data(), keys[i].size());
    out += keys[i].size();
    *out++ = '"';
    base64EncodeTo(entries[i].content.view(), out);
    out += base64EncodedLength(entries[i].content.size());
    *out++ = '"';
  }
  *out = '}';
  return text;
}

}  // namespace

result<conversionRuntime> conversionRuntimeDirectory(const std::string& memoryRoot) {
  struct stat st{};
  if (::stat(memoryRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("private conversion memory storage is unavailable");
  }
  for (int attempt = 0;; ++attempt) {
    // mkdtemp overwrites the X's in this string, so each attempt builds it afresh and the error
    // message names the pattern instead.
    std::string path = joinPath(memoryRoot, "qiro-conversion-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) {
      return fail(pathError("mkdirtemp", joinPath(memoryRoot, "qiro-conversion-*"), errno));
    }
    // The mode mkdtemp gives is subject to the umask; this sets it exactly.
    if (::chmod(path.c_str(), 0700) != 0) {
      const int err = errno;
      ::rmdir(path.c_str());
      return fail(pathError("chmod", path, err));
    }
    fileDescriptor lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = lock.get() < 0 ? errno : 0;
    // Blocks while a clean-up holds the directory. By the time the lock is granted the directory
    // may have been removed, which the link count below shows.
    if (err == 0 && ::flock(lock.get(), LOCK_EX) != 0) err = errno;
    if (err != 0) {
      ::rmdir(path.c_str());
      return fail(pathError("lock", path, err));
    }
    // A clean-up of another process may have taken it for stale before the lock: then it is
    // gone (no links left) and a new one is made.
    if (::fstat(lock.get(), &st) == 0 && st.st_nlink > 0) return conversionRuntime{std::move(path), std::move(lock)};
    // Gives up after eleven directories in a row (attempts 0 to 10) were lost to clean-ups.
    if (attempt >= 10) return fail(pathError("lock", path, ENOENT));
  }
}

void removeStaleConversionDirectories(const std::string& memoryRoot) {
  const fileDescriptor root(::open(memoryRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return;  // no memory storage: no session ever ran here
  auto names = directoryNames(root.get(), memoryRoot);
  if (!names) {
    logf("could not look for stale conversion directories: {}", names.error().message());
    return;
  }
  for (const std::string& name : *names) {
    if (!name.starts_with("qiro-conversion-")) continue;
    const std::string display = joinPath(memoryRoot, name);
    struct stat entry{};
    // Only real directories of ours: never a link, never another user's.
    if (::fstatat(root.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
        entry.st_uid != ::geteuid()) {
      continue;
    }
    const fileDescriptor dir(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened{};
    // Device and inode must match, so the directory that gets locked is the one whose owner was
    // checked, not another put under its name since.
    if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
        opened.st_ino != entry.st_ino) {
      continue;
    }
    // A running session holds its lock; a killed one's lock went with its process.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The lock is held through the removal. A process waiting for it in conversionRuntimeDirectory
    // therefore wakes up only afterwards, finds no links left and makes a new directory.
    if (auto removed = removeAllAt(root.get(), name, display); !removed) {
      logf("could not remove stale conversion directory: {}", removed.error().message());
    }
  }
}

bool conversionProfileFile(std::string_view relativePath) {
  if (relativePath.empty() || relativePath == "." || relativePath == ".." || relativePath.starts_with('/') ||
      relativePath.find('\\') != std::string_view::npos || relativePath.find('\0') != std::string_view::npos) {
    return false;
  }
  // A path that cleaning would change is refused, such as a//b, a/./b or a trailing slash. ../x is
  // already clean, so it needs its own test.
  if (cleanPath(relativePath) != relativePath || relativePath.starts_with("../")) return false;
  if (relativePath.starts_with("build/")) return false;
  if (relativePath.ends_with(".yaml") || relativePath.ends_with(".lock")) return false;
  return baseName(relativePath) != "LOCK";
}

// Entries are checked and written one by one in path order, so after a failure the files of
// earlier entries may already be in privateDirectory.
result<void> restoreConversionProfile(const secureFileCodec& codec, const std::string& profilePath,
                                      const std::string& privateDirectory) {
  if (!codec.hasKey()) return fail(std::string(lockedMessage));
  auto plain = codec.readFile(profilePath);
  if (!plain) {
    if (plain.error().is(errorKind::notExist)) return {};
    return fail(plain.error());
  }
  // Base64 turns 32 MiB of content into about 44.7 million characters, so a full profile leaves
  // some 22 million of this limit for paths and punctuation.
  if (plain->size() > maxConversionProfileText) return fail(std::string(tooLargeMessage));
  auto document = parseJSONDocument(plain->view());
  // Comes before the parse result is checked, so the text is cleared after a failed parse too.
  plain->clear();
  if (!document) return fail(document.error());

  const jsonDocument::value root = document->root();
  if (root.type() == jsonDocument::kind::null) return {};
  if (root.type() != jsonDocument::kind::object) {
    return fail("json: cannot unmarshal " + std::string(describe(root)) +
                " into Go value of type map[string][]uint8");
  }
  // A repeated key keeps its last value, as when decoding into a map.
  std::map<std::string, secretBytes> contents;
  // The callback cannot stop the iteration, so the first error is kept and reported once the
  // document has been wiped.
  std::optional<error> decodeError;
  root.forEach([&](const jsonDocument::value& member) {
    auto content = decodeContent(member);
    if (!content) {
      if (!decodeError) decodeError = content.error();
      return;
    }
    contents[std::string(member.key())] = std::move(*content);
  });
  document->wipe();
  if (decodeError) return fail(*decodeError);

  size_t total = 0;
  for (const auto& [relative, content] : contents) {
    // Total stays within the limit, so the subtraction cannot wrap. This bounds the decoded
    // content, while the check on the plaintext above bounds the encoded form.
    if (!conversionProfileFile(relative) || content.size() > maxConversionProfileBytes - total) {
      return fail(std::string(invalidHistoryMessage));
    }
    total += content.size();
    const std::string path = privateDirectory + "/" + relative;
    if (auto ok = makeDirectories(dirName(path), 0700); !ok) return ok;
    if (auto ok = writeFileAtomic(path, content.view(), 0600); !ok) return ok;
  }
  return {};
}

result<void> saveConversionProfile(const secureFileCodec& codec, const std::string& profilePath,
                                   const std::string& privateDirectory) {
  if (!codec.hasKey()) return fail(std::string(lockedMessage));
  fileDescriptor root(::open(privateDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(pathError("open", privateDirectory, errno));
  profileCollector collector;
  if (auto ok = collector.walk(root.get(), privateDirectory, ""); !ok) return ok;
  const secretBytes text = encodeProfile(collector.entries);
  // Releases the collected contents before encryption, so up to 32 MiB is not kept alongside its
  // encoded copy.
  collector.entries.clear();
  return codec.writeFile(profilePath, text.view());
}

}  // namespace qiro
