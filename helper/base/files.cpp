#include "helper/base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "helper/base/log.h"

namespace qiro {

namespace {
std::atomic<directorySyncFunction> directorySync{&::fsync};
}  // namespace

directorySyncFunction replaceDirectorySync(directorySyncFunction sync) {
  return directorySync.exchange(sync != nullptr ? sync : &::fsync);
}

int fileDescriptor::close() noexcept {
  // The member becomes -1 before the close, so a later close or reset cannot hit a number the
  // kernel has since given to another file. A failed close is not retried, because Linux has
  // released the descriptor by then.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

// The result of the close is dropped. Writers that must learn of a late write error call close()
// instead.
void fileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One write may accept only part of the data, so the loop drops what was taken and sends the rest.
// Returns 0 or an errno value; after an error some of the data may already be written.
int writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int openRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Stops at limit or at the end of the file, whichever comes first, and reports no error when more
// data remains. With a limit of 100000 and full reads, the first asks for 65536 bytes and the
// second for 34464. A caller that must notice a longer file has to ask for one byte more than it
// accepts.
result<std::string> readUpTo(int fd, size_t limit, const std::string& path) {
  std::string data;
  char chunk[65536];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

std::string errnoText(int err) {
  // Go's table is glibc's wording with the first letter lowered ("No such" -> "no such", but
  // an all-capitals word such as "STREAMS" is kept).
  // strerror_l in the C locale gives that wording untranslated, and "Unknown error N" for a
  // number with no entry.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const char* text = c == nullptr ? nullptr : ::strerror_l(err, c);
  constexpr std::string_view unknown = "Unknown error ";
  if (text == nullptr || std::string_view(text).starts_with(unknown)) return "errno " + std::to_string(err);
  std::string s(text);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] += 'a' - 'A';
  return s;
}

// err is passed by value, so callers capture errno before the allocations here can change it. The
// result reads like \"open /a/b: no such file or directory\".
error pathError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return error(std::move(message), err == ENOENT ? errorKind::notExist : errorKind::none);
}

result<std::string> readFile(const std::string& path) {
  fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string data;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint that saves reallocations; the loop below reads until the end
    // whatever fstat said. Files under /proc, for example, can report size 0 and still have
    // content.
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

result<void> makeDirectories(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // Make sure the parent exists, then create path itself.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto parent = makeDirectories(path.substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, err));
  }
  flushParentDirectory(path, "creation");
  return {};
}

result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string directory = dirName(path);
  if (auto made = makeDirectories(directory, 0700); !made) return made;
  const std::string temporary = path + ".new";
  // A temporary left by a crash (or planted as a symlink) goes first; unlink never follows it.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return fail(pathError("remove", temporary, errno));
  }
  fileDescriptor fd(openRetry(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", temporary, errno));
  auto failed = [&](const error& e) {
    ::unlink(temporary.c_str());
    return fail(e);
  };
  // The creation mode passed the umask; the file gets exactly mode.
  if (::fchmod(fd.get(), mode) != 0) return failed(pathError("chmod", temporary, errno));
  if (int err = writeAllTo(fd.get(), data); err != 0) return failed(pathError("write", temporary, err));
  if (::fsync(fd.get()) != 0) return failed(pathError("sync", temporary, errno));
  if (int err = fd.close(); err != 0) return failed(pathError("close", temporary, err));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return failed(error("rename " + temporary + " " + path + ": " + errnoText(err),
                        err == ENOENT ? errorKind::notExist : errorKind::none));
  }
  // The rename reaches the disk only with its directory.
  flushParentDirectory(path, "rename");
  return {};
}

result<void> syncDirectory(const std::string& directory) {
  fileDescriptor dir(openRetry(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(pathError("open", directory, errno));
  // EINVAL: the file system has nothing to flush for directories.
  if (directorySync.load()(dir.get()) != 0 && errno != EINVAL) return fail(pathError("sync", directory, errno));
  return {};
}

void flushParentDirectory(const std::string& path, std::string_view what) {
  if (auto synced = syncDirectory(dirName(path)); !synced) {
    logf("could not flush the {} of {}: {}", what, path, synced.error().message());
  }
}

namespace {

// Renames from to to unless to exists; EEXIST when it does.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Other errors, EEXIST among them, are final. Only these two say that the flag itself is
  // unsupported.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system (or kernel) without RENAME_NOREPLACE: a hard link is exclusive too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // If the old name cannot be removed, the new link is taken away again, so the file does not stay
  // under two names.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

result<std::string> moveAsideUnreadable(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  char stamp[32];
  if (::gmtime_r(&seconds, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    return fail("format time of " + path + ": out of range");
  }
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    const int err = renameNoReplace(path, aside);
    if (err == EEXIST) continue;
    if (err != 0) {
      return fail(error("rename " + path + " " + aside + ": " + errnoText(err),
                        err == ENOENT ? errorKind::notExist : errorKind::none));
    }
    flushParentDirectory(aside, "rename");
    return aside;
  }
  return fail(error("rename " + path + " " + base + ": " + errnoText(EEXIST)));
}

// Creates a file that must not exist yet; an existing one, even a dangling symlink, gives an error
// and is left alone. The parent directory must already be there, and the mode passes through the
// umask, unlike in writeFileAtomic. A failure after the open removes the partial file.
result<void> createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  fileDescriptor fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  auto failed = [&](std::string_view op, int err) {
    ::unlink(path.c_str());
    return fail(pathError(op, path, err));
  };
  if (int err = writeAllTo(fd.get(), data); err != 0) return failed("write", err);
  if (::fsync(fd.get()) != 0) return failed("sync", errno);
  if (int err = fd.close(); err != 0) return failed("close", err);
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st{};
  // Follows symlinks, so a dangling link counts as absent. So does a path whose directories may
  // not be searched, since every stat failure gives false.
  return ::stat(path.c_str(), &st) == 0;
}

bool regularFileAvailable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

namespace {

int openDirectoryNoFollow(int parentFd, const char* name) {
  int fd;
  do {
    fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Directories of the tree being removed whose descriptors stay open at once; deeper levels are
// closed as the walk goes down and opened again through ".." on its way back up.
constexpr size_t openLevelBudget = 16;

// One directory on the way from the removed entry down to where the walk is.
struct removalLevel {
  std::string name;  // its name in the level above
  fileDescriptor fd;  // closed while the walk is deeper than the budget
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> pending;  // entries not yet removed, taken from the back
  bool failed = false;               // something below could not be removed: the level stays
};

}  // namespace

// Removes name below the directory parentFd; display is its full path for messages. The walk
// holds a few descriptors whatever the depth: a level that is not among the deepest few is
// closed, and reopened through ".." of the level below it, checked to be the same directory, so a
// tree moved away meanwhile is never followed out of.
result<void> removeAllAt(int parentFd, const std::string& name, const std::string& display) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM && errno != EACCES) return fail(pathError("unlinkat", display, errno));
  const int unlinkErr = errno;
  std::vector<removalLevel> levels;
  // display of the entry name below the deepest level (or of the deepest level itself).
  const auto pathOf = [&](size_t depth, const std::string* entry) {
    std::string out = display;
    for (size_t i = 1; i < depth; ++i) out.append("/").append(levels[i].name);
    if (entry != nullptr) out.append("/").append(*entry);
    return out;
  };
  std::optional<error> first;
  const auto note = [&](error e) {
    if (!first) first = std::move(e);
  };

  // Opens the directory entry of the deepest level (or the removed entry itself) as a new level.
  // The unlink error is the one that counts when it turns out not to be a directory after all.
  const auto descend = [&](int containerFd, const std::string& entry, int unlinkErr,
                           const std::string& shown) -> result<bool> {
    const int raw = openDirectoryNoFollow(containerFd, entry.c_str());
    if (raw < 0) {
      if (errno == ENOENT) return false;
      if (errno == ENOTDIR || errno == ELOOP) return fail(pathError("unlinkat", shown, unlinkErr));
      return fail(pathError("openfdat", shown, errno));
    }
    removalLevel level;
    level.name = entry;
    level.fd = fileDescriptor(raw);
    struct stat st{};
    if (::fstat(raw, &st) != 0) return fail(pathError("stat", shown, errno));
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    // Every name first, then remove: removing while reading may skip entries.
    auto entries = directoryNames(raw, shown);
    if (!entries) return fail(entries.error());
    level.pending = std::move(*entries);
    std::reverse(level.pending.begin(), level.pending.end());
    levels.push_back(std::move(level));
    // Only the deepest few stay open.
    if (levels.size() > openLevelBudget) levels[levels.size() - 1 - openLevelBudget].fd.close();
    return true;
  };

  if (auto opened = descend(parentFd, name, unlinkErr, display); !opened) {
    return fail(opened.error());
  } else if (!*opened) {
    return {};
  }
  while (!levels.empty()) {
    removalLevel& current = levels.back();
    if (!current.pending.empty()) {
      const std::string entry = std::move(current.pending.back());
      current.pending.pop_back();
      if (::unlinkat(current.fd.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      const int unlinkErr = errno;
      if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
        note(pathError("unlinkat", pathOf(levels.size(), &entry), unlinkErr));
        current.failed = true;
        continue;
      }
      if (auto opened = descend(current.fd.get(), entry, unlinkErr, pathOf(levels.size(), &entry)); !opened) {
        note(opened.error());
        levels.back().failed = true;  // descend adds no level when it fails
      }
      continue;
    }

    // Everything below is gone (or could not be): back to the level above, open again if needed.
    const bool failed = current.failed;
    const std::string shown = pathOf(levels.size(), nullptr);
    if (levels.size() >= 2 && levels[levels.size() - 2].fd.get() < 0) {
      removalLevel& above = levels[levels.size() - 2];
      const int raw = openDirectoryNoFollow(current.fd.get(), "..");
      struct stat st{};
      if (raw < 0 || ::fstat(raw, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
        const int err = raw < 0 ? errno : 0;
        if (raw >= 0) ::close(raw);
        // The tree was moved while it was being removed: stop rather than follow it elsewhere.
        note(err != 0 ? pathError("openfdat", shown + "/..", err)
                      : error("RemoveAll " + display + ": directory moved while it was being removed"));
        return fail(*first);
      }
      above.fd = fileDescriptor(raw);
    }
    const std::string levelName = std::move(current.name);
    levels.pop_back();
    const int containerFd = levels.empty() ? parentFd : levels.back().fd.get();
    if (failed) {
      if (!levels.empty()) levels.back().failed = true;
      continue;
    }
    if (::unlinkat(containerFd, levelName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(pathError("unlinkat", shown, errno));
      if (!levels.empty()) levels.back().failed = true;
    }
  }
  if (first) return fail(*first);
  return {};
}

result<std::vector<std::string>> directoryNames(int directoryFd, const std::string& display) {
  // closedir closes the descriptor it was given, so a duplicate goes to it and directoryFd stays
  // open for the caller's unlinkat calls.
  const int listFd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return fail(pathError("dup", display, errno));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listFd);
    return fail(pathError("fdopendir", display, err));
  }
  // The duplicate shares its position with directoryFd, which an earlier listing may have moved.
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno that was zero beforehand
  // tells the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return fail(pathError("readdirent", display, readErr));
  return names;
}

// An empty path and a path that does not exist both count as success, so the call can be repeated.
result<void> removeAll(const std::string& path) {
  if (path.empty()) return {};
  // "x/." and "x/.." cannot be removed by name (Go refuses them too).
  if (path == "." || path == ".." || path.ends_with("/.") || path.ends_with("/..")) {
    return fail(pathError("RemoveAll", path, EINVAL));
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  std::string parent = dirName(path);
  std::string base = baseName(path);
  fileDescriptor parentFd(openRetry(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(pathError("open", parent, errno));
  }
  return removeAllAt(parentFd.get(), base, path);
}

// Shortens a path by its text alone, without asking the file system about symlinks. Repeated
// slashes, \".\" and a trailing slash vanish, and \"..\" takes away the element before it.
// \"a/../../b\" first empties out, then keeps \"..\" because nothing is left to remove, and ends
// as \"../b\".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be removed by ".."
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // Each turn consumes a slash, a \".\", a \"..\" or one whole name. Reading path[r + 1] in the
  // \"..\" test stays in range because a final lone \".\" is taken by the test before it.
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // With out at \"/a/b\", w goes from 3 to the slash at 2, and the resize leaves \"/a\".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // The kept \"..\" is now protected, so a following \"..\" is added after it instead of
        // cancelling it. In a rooted path neither branch applies and the \"..\" is dropped:
        // \"/../a\" gives \"/a\".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

// Empty elements at the front are skipped so that they cannot add a leading slash and make the
// path absolute. Later ones only double a slash, which cleanPath removes: \"\", \"a\", \"\", \"b\"
// gives \"a/b\". With nothing but empty elements the result is \"\", not \".\".
std::string joinPathList(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    if (!started) {
      if (e.empty()) continue;
      started = true;
    } else {
      joined.push_back('/');
    }
    joined.append(e);
  }
  if (!started) return "";
  return cleanPath(joined);
}

// Keeps the text up to the last slash and cleans it: \"/a/b.txt\" gives \"/a\", and \"b.txt\"
// gives \".\", which can be opened as a directory.
std::string dirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return cleanPath(path.substr(0, i));
}

// Trailing slashes are dropped before the last element is taken, so \"/a/b/\" gives \"b\". A path
// of slashes only gives \"/\", and an empty one gives \".\".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace qiro
