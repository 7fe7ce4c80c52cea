// The install pipeline of the content manager: obtaining a pack's file (a local copy or a
// download), checking its size and checksum while writing it, unpacking it into a staging
// directory, swapping it into place with a rollback copy, and removal.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <fmt/core.h>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/unicode.h"
#include "helper/content/content_extract.h"
#include "helper/content/content_manager.h"

namespace qiro {
namespace {

constexpr size_t readPiece = 128 * 1024;
// A body that runs over by less than this is still written and then fails the exact size check in
// finish. For a declared 1,000,000 bytes, add accepts up to 1,065,536 and fails beyond that.
constexpr int64_t downloadSlack = 64 * 1024;  // a server may overrun by this much before it is cut off
constexpr uint64_t spareBytes = 16ull * 1024 * 1024;
constexpr uint64_t chineseSpareBytes = 80ull * 1024 * 1024;  // room for the prepared conversion data

// Go's *LinkError text for a failed rename.
result<void> renamePath(const std::string& from, const std::string& to) {
  // rename cannot cross filesystems, so the staging directory and a pack's final place must lie on
  // the same one.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail("rename " + from + " " + to + ": " + errnoText(errno));
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

// Removes a directory tree when the scope ends, whatever the outcome.
class treeRemover {
 public:
  // Declare it only once the tree may be deleted: every later return removes the path, success
  // included, so whatever should survive must have been moved out by then.
  explicit treeRemover(std::string path) : path_(std::move(path)) {}
  ~treeRemover() { (void)removeAll(path_); }
  treeRemover(const treeRemover&) = delete;
  treeRemover& operator=(const treeRemover&) = delete;

 private:
  std::string path_;
};

// Writes the pack's file to the part file while counting and hashing it, and decides at the end
// whether it is exactly the declared file. The part file is created with the first piece, or at
// the end for an empty body.
class verifiedWriter {
 public:
  // The item is held by reference and must outlive the writer. A writer serves one attempt and
  // must be dropped after its first failure, because its count, hash and file are never reset.
  verifiedWriter(const contentItem& item, const contentJob& job, std::string partFile,
                 std::function<void(int64_t)> progress)
      : item_(item), cancel_(job.cancel), partFile_(std::move(partFile)), progress_(std::move(progress)) {}
  ~verifiedWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  verifiedWriter(const verifiedWriter&) = delete;
  verifiedWriter& operator=(const verifiedWriter&) = delete;

  // Checked before each read of the source.
  result<void> checkCancel() {
    if (!cancel_.done()) return {};
    closeFile();
    return fail("download cancelled", errorKind::cancelled);
  }

  result<void> add(std::string_view piece) {
    // Opened before the empty check, so even an empty first piece creates the part file.
    if (auto opened = open(); !opened) return opened;
    if (piece.empty()) return {};
    count_ += static_cast<int64_t>(piece.size());
    if (count_ > item_.downloadBytes + downloadSlack) {
      closeFile();
      return fail("download is larger than declared");
    }
    while (!piece.empty()) {
      // write may take only part of the piece. Just the accepted bytes are hashed and cut off the
      // front, so each byte enters the hash once and in file order.
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        closeFile();
        return fail(pathError("write", partFile_, err));
      }
      hasher_.update(piece.substr(0, static_cast<size_t>(n)));
      piece.remove_prefix(static_cast<size_t>(n));
    }
    progress_(count_);
    return {};
  }

  // The end of the data: the file is closed and its size and checksum compared.
  result<void> finish() {
    if (auto opened = open(); !opened) return opened;
    const int fd = fd_;
    // The descriptor is given up before close is called, so the destructor cannot close the same
    // number again after another thread has been handed it.
    fd_ = -1;
    // Some filesystems report a failed write only at close, so an error here fails the download
    // too.
    if (::close(fd) != 0) return fail(pathError("close", partFile_, errno));
    if (count_ != item_.downloadBytes) {
      return fail(fmt::format("download size mismatch: got {}, expected {}", count_, item_.downloadBytes));
    }
    // The comparison ignores case because the declared checksum may be written with upper-case hex
    // digits.
    if (!equalFold(hexEncode(hasher_.finish()), item_.sha256)) return fail("download checksum verification failed");
    return {};
  }

 private:
  result<void> open() {
    if (fd_ >= 0 || opened_) return {};
    // With O_EXCL and O_NOFOLLOW an existing file or link at this path is an error and is never
    // written through. Leftovers must therefore be unlinked before each attempt, as installContent
    // and obtainArchive do.
    fd_ = ::open(partFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(pathError("open", partFile_, errno));
    opened_ = true;
    return {};
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const contentItem& item_;
  const context cancel_;
  const std::string partFile_;
  const std::function<void(int64_t)> progress_;
  int fd_ = -1;
  // Stays true after the file is closed, so open creates the file at most once per writer.
  bool opened_ = false;
  int64_t count_ = 0;
  sha256Hasher hasher_;
};

// Reads a local copy of the pack in pieces into the writer.
result<void> copyLocalArchive(const std::string& path, verifiedWriter& writer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string buffer(readPiece, '\0');
  result<void> outcome;
  for (;;) {
    // Asked before every read, so a cancel takes effect after at most one 128 KiB piece.
    if (outcome = writer.checkCancel(); !outcome) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = fail(pathError("read", path, errno));
      break;
    }
    if (n == 0) {
      outcome = writer.finish();
      break;
    }
    if (outcome = writer.add(std::string_view(buffer.data(), static_cast<size_t>(n))); !outcome) break;
  }
  ::close(fd);
  return outcome;
}

}  // namespace

// The directory may not exist yet, so the walk goes up to the first ancestor that statvfs accepts:
// for /a/b/c with only /a present, the answer is that of /a. It ends with an error once dirName
// returns its own argument.
result<uint64_t> availableBytes(const std::string& path) {
  std::string current = path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(current.c_str(), &st) == 0) {
      // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space
      // reserved for root is left out.
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
    const std::string parent = dirName(current);
    if (parent == current) return fail("cannot determine available storage");
    current = parent;
  }
}

// Further places, relative like the pack's own paths, where a pack's files may lie. They are
// deleted after a successful install and together with the pack in remove.
std::vector<std::string> legacyContentPaths(const std::string& id) {
  if (id == "swipe-universal") return {"swipe/patient_heron"};
  return {};
}

// The tasks use this object, and destroying a std::thread that is still joinable ends the process,
// so the destructor has to join them.
contentManager::~contentManager() { close(); }

// Returns false when the pack is already busy; a finished or failed job is replaced by a new one.
// True means only that the task was started: its outcome appears later in jobs and through
// onChanged.
result<bool> contentManager::startInstall(const std::string& id) {
  const contentItem* pack = item(id);
  if (pack == nullptr) return fail("unknown content pack");
  contentJob job;
  {
    // The busy check and the new entry share one lock, so two simultaneous calls cannot both start
    // the same pack.
    std::lock_guard lock(mu);
    if (closed_) return fail("content manager is unavailable");
    const auto it = jobs.find(id);
    if (it != jobs.end() && (it->second.state == "downloading" || it->second.state == "installing")) return false;
    job.state = "downloading";
    job.totalBytes = pack->downloadBytes;
    jobs.insert_or_assign(id, job);
  }
  // Reaps the threads of ended installs so they do not pile up. It must come before the lock
  // below, since joinTasks takes tasksMu_ itself.
  joinTasks(false);
  // Shared between the thread and its list entry, because the entry can be moved or erased while
  // the thread still has to set the flag.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  try {
    tasks_.push_back(installTask{std::thread([this, pack, job, ended] {
                                   install(*pack, job);
                                   ended->store(true);
                                 }),
                                 ended});
  } catch (const std::system_error& e) {
    // No task runs for the job: it fails now, so the pack is not left busy.
    const std::string message = std::string("start install: ") + e.what();
    // This takes mu while tasksMu_ is held. Code that holds mu must therefore not go on to take
    // tasksMu_, or the two could deadlock.
    std::lock_guard jobsLock(mu);
    contentJob& current = jobs[id];
    current.state = "failed";
    current.message = message;
    return fail(message);
  }
  return true;
}

// Only signals the task and does not wait for it: the job stays busy until the task notices and
// install records the outcome. The task runs on its own copy of the job, so this relies on copies
// of a context sharing their cancelled state.
result<bool> contentManager::cancelInstall(const std::string& id) {
  std::lock_guard lock(mu);
  const auto it = jobs.find(id);
  if (it == jobs.end() || (it->second.state != "downloading" && it->second.state != "installing")) return false;
  it->second.cancel.cancel();  // a second cancel does nothing
  return true;
}

void contentManager::close() {
  {
    std::lock_guard lock(mu);
    closed_ = true;
    for (auto& [id, job] : jobs) {
      if (job.state == "downloading" || job.state == "installing") job.cancel.cancel();
    }
  }
  stopping_.store(true);
  // Joined after mu is released, because ending tasks still have to record their outcome in jobs.
  joinTasks(true);
}

void contentManager::joinTasks(bool all) {
  std::vector<installTask> finished;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->ended->load()) {
        // Threads are moved out under the lock and joined after it, so a long wait does not block
        // other users of tasksMu_.
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (installTask& task : finished) task.thread.join();
}

void contentManager::install(const contentItem& item, contentJob job) {
  const auto outcome = installContent(item, job);
  updateJob(item.id, [&](contentJob& current) {
    // A removal cannot drop a busy job, so this is still the job this task runs.
    current.state = outcome ? "installed" : "failed";
    current.message = outcome ? "" : outcome.error().message();
  });
  // Runs on the install thread after the job's state is set. The callback must not call close,
  // which would make this thread join itself.
  if (onChanged) onChanged(item, outcome ? "installed" : "failed");
}

// Everything up to the check for the declared path happens in .downloads and .staging, so a failed
// download or unpacking leaves an installed pack untouched. Only then is the old copy moved aside
// and the new one put in its place.
result<void> contentManager::installContent(const contentItem& item, const contentJob& job) {
  const std::string downloads = joinPath(root_, ".downloads");
  if (auto made = makeDirectories(downloads, 0700); !made) return made;

  const uint64_t spare = item.id == "composition-chinese" ? chineseSpareBytes : spareBytes;
  // The part file and the unpacked files exist side by side while unpacking, so both sizes count.
  // With 10,000,000 and 30,000,000 bytes plus the 16 MiB spare, 56,777,216 are needed, which the
  // message rounds up to 57 MB.
  const uint64_t needed = static_cast<uint64_t>(item.downloadBytes) + static_cast<uint64_t>(item.installedBytes) + spare;
  auto available = env_.freeSpace ? env_.freeSpace(root_) : availableBytes(root_);
  if (!available) return fail(available.error());
  if (*available < needed) {
    return fail(fmt::format("not enough free space: need {} MB", (needed + 999'999) / 1'000'000));
  }

  const std::string partFile = joinPath(downloads, item.id + ".part");
  removeQuietly(partFile);
  if (auto obtained = obtainArchive(item, job, partFile); !obtained) {
    removeQuietly(partFile);
    return obtained;
  }

  updateJob(item.id, [](contentJob& current) { current.state = "installing"; });

  const std::string staging = joinPath(root_, ".staging", item.id);
  (void)removeAll(staging);
  if (auto made = makeDirectories(staging, 0700); !made) return made;
  const treeRemover stagingGoes(staging);

  // Only the first declared path is staged and swapped into place, so paths must not be empty.
  const std::string staged = joinPath(staging, item.paths[0]);
  if (item.rawFile) {
    if (auto made = makeDirectories(dirName(staged), 0700); !made) return made;
    if (auto moved = renamePath(partFile, staged); !moved) return moved;
  } else if (item.archiveFormat == "zip") {
    // A ZIP is unpacked inside the declared path, while a tar is unpacked at the staging root and
    // must contain that path itself. For a path "a/b", the ZIP entry "x" and the tar entry "a/b/x"
    // end up in the same place.
    if (auto made = makeDirectories(staged, 0700); !made) return made;
    if (auto unpacked = extractContentZIP(partFile, staged, item.installedBytes, job.cancel); !unpacked) {
      return unpacked;
    }
    removeQuietly(partFile);
  } else {
    if (auto unpacked = extractContentArchive(partFile, staging, item.installedBytes, job.cancel); !unpacked) {
      return unpacked;
    }
    removeQuietly(partFile);
  }
  if (!pathAvailable(staged)) return fail("download does not contain its declared path");

  auto final = destination(item.paths[0]);
  if (!final) return fail(final.error());
  if (auto made = makeDirectories(dirName(*final), 0700); !made) return made;
  const std::string old = *final + ".old";
  (void)removeAll(old);
  if (pathAvailable(*final)) {
    // A rename cannot replace a directory that has content, so the present copy moves aside first;
    // it also serves as the rollback copy until afterInstall has succeeded.
    if (auto kept = renamePath(*final, old); !kept) return kept;
  }
  if (auto placed = renamePath(staged, *final); !placed) {
    if (pathAvailable(old)) (void)renamePath(old, *final);
    return placed;
  }
  if (afterInstall) {
    // Runs with the new files already in their final place. On failure or cancel they are deleted
    // and the previous copy, if there was one, returns.
    if (auto prepared = afterInstall(item, job.cancel); !prepared) {
      (void)removeAll(*final);
      if (pathAvailable(old)) (void)renamePath(old, *final);
      return prepared;
    }
  }
  (void)removeAll(old);
  for (const std::string& legacy : legacyContentPaths(item.id)) {
    auto path = destination(legacy);
    if (path && pathAvailable(*path)) (void)removeAll(*path);
  }
  // Comes last, once the files are placed and prepared; a failure here becomes the job's failure.
  return writeInstalledMarker(item);
}

result<void> contentManager::obtainArchive(const contentItem& item, const contentJob& job,
                                           const std::string& partFile) {
  const auto progress = [this, &item](int64_t done) {
    updateJob(item.id, [done](contentJob& current) { current.doneBytes = done; });
  };
  // A local copy takes precedence, and if it fails no URL is tried.
  if (const std::string local = localArchive(item); !local.empty()) {
    verifiedWriter writer(item, job, partFile, progress);
    return copyLocalArchive(local, writer);
  }

  auto urls = remoteURLs(item);
  if (!urls) return fail(urls.error());
  std::optional<error> last;
  for (const std::string& url : *urls) {
    // Each URL gets a fresh writer, so count and hash start from zero.
    verifiedWriter writer(item, job, partFile, progress);
    long refused = 0;  // a status other than 200, seen with the first piece of the body
    auto fetched = http_.get(
        url,
        [&](long status, std::string_view piece) -> result<void> {
          // Keeps an error page out of the part file. The text "status" is a placeholder that
          // never reaches the caller, since refused is examined before the error of get.
          if (status != 200) {
            refused = status;
            return fail("status");
          }
          return writer.add(piece);
        },
        // Also asked while the server sends nothing, so a cancel never waits for the next piece.
        [&]() -> result<void> {
          if (stopping_.load()) return fail("download stopped");
          return writer.checkCancel();
        });
    result<void> outcome;
    if (refused != 0) {
      outcome = fail(fmt::format("download failed: HTTP {}", refused));
    } else if (!fetched) {
      // A response with an empty body never calls the sink, so a bare 404 leaves refused at 0 and
      // is caught by the status check that follows.
      outcome = fail(fetched.error());
    } else if (*fetched != 200) {
      outcome = fail(fmt::format("download failed: HTTP {}", *fetched));
    } else {
      outcome = writer.checkCancel();
      if (outcome) outcome = writer.finish();
    }
    if (outcome) return {};
    removeQuietly(partFile);
    // A cancel ends the whole attempt; other failures move on to the next URL, and the last one is
    // reported.
    if (outcome.error().is(errorKind::cancelled)) return outcome;
    last = outcome.error();
  }
  if (!last) return fail("no content download source is configured");
  return fail(*last);
}

// Returns whether anything was deleted. If a deletion fails, the marker and the job are kept, and
// a repeated call skips the paths already gone.
result<bool> contentManager::remove(const std::string& id) {
  const contentItem* pack = item(id);
  if (pack == nullptr) return fail("unknown content pack");
  {
    std::lock_guard lock(mu);
    const auto it = jobs.find(id);
    if (it != jobs.end() && (it->second.state == "downloading" || it->second.state == "installing")) {
      return fail("content pack is busy");
    }
  }
  bool removed = false;
  std::vector<std::string> paths = pack->paths;
  for (const std::string& legacy : legacyContentPaths(id)) paths.push_back(legacy);
  for (const std::string& p : paths) {
    auto path = destination(p);
    if (!path) return fail(path.error());
    if (!pathAvailable(*path)) continue;
    if (auto gone = removeAll(*path); !gone) return fail(gone.error());
    removed = true;
  }
  removeQuietly(joinPath(root_, ".installed", id + ".json"));
  dropJob(id);
  if (removed && onChanged) onChanged(*pack, "removed");
  return removed;
}

}  // namespace qiro
