/*
 * Carries the learned words, history and URLs from their stores into an encrypted backup and
 * merges them back. Export takes snapshots into a userBackup, turns it into JSON, seals that and
 * writes it under a free timestamped name. Import goes the other way: it reads, decrypts and
 * decodes the whole document before it touches a store, then merges store by store. A path picked
 * by the user is meant to go through selectedLearnedBackupPath first, as the import itself does
 * not look at the extension. The working copies in between hold the words in plain, so each step
 * overwrites its own when done.
 */
#include "helper/learned/learned_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/base/wipe_json.h"

namespace qiro {

namespace {

constexpr std::string_view noKeyMessage = "initialize learned-data encryption first";
// Used both to build export names and to check a picked file, so an exported name passes the
// check.
constexpr std::string_view backupExtension = ".qiro";

// Runs a function when the scope ends, however it ends.
template <class F>
class onScopeExit {
 public:
  explicit onScopeExit(F f) : f_(std::move(f)) {}
  // A copy would run the function a second time, at the end of its own life.
  onScopeExit(const onScopeExit&) = delete;
  onScopeExit& operator=(const onScopeExit&) = delete;
  ~onScopeExit() { f_(); }

 private:
  F f_;
};

// A key is const while it sits in the map, so each entry is taken out as a node, whose key can be
// overwritten in place. A plain clear() would free the strings with their bytes still in memory.
// The map is empty afterwards.
template <class Map, class WipeValue>
void wipeEntries(Map& map, WipeValue wipeValue) noexcept {
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    cleanse(node.key());
    wipeValue(node.mapped());
  }
}

void zeroCount(int64_t& count) noexcept { count = 0; }

// Adds the outer entries of from to into, an entry of from replacing one of the same key.
void takeEntries(nestedCountMap& into, nestedCountMap& from) {
  while (!from.empty()) {
    auto node = from.extract(from.begin());
    if (auto it = into.find(node.key()); it != into.end()) {
      // Assigning over the old inner map would free its words unwiped, so they go first. With into
      // holding "the" -> {"dog": 5} and from holding "the" -> {"cat": 2}, the result is "the" ->
      // {"cat": 2}: inner maps are replaced, not joined. The node's own key is then a spare copy
      // and is wiped too.
      wipeEntries(it->second, zeroCount);
      it->second = std::move(node.mapped());
      cleanse(node.key());
    } else {
      into.insert(std::move(node));
    }
  }
}

// Go's filepath.Ext compared with ".qiro" ignoring case.
bool backupExtensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "/a.qiro/notes" has no
  // extension, while "/a/b.old.QIRO" passes.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  return equalFold(path.substr(dot), backupExtension);
}

void raiseCounts(nestedCountMap& current, const nestedCountMap& imported) {
  for (const auto& [outer, inner] : imported) {
    for (const auto& [key, count] : inner) {
      // Skipped before current is indexed, because indexing would create an empty entry for the
      // word.
      if (count <= 0) continue;
      const int64_t capped = std::min(count, learnedCountCap);
      int64_t& slot = current[outer][key];
      // A new slot starts at 0 and takes the capped count. An existing one is only raised: 3
      // against an imported 7 becomes 7, and 7 against an imported 3 stays 7.
      if (slot < capped) slot = capped;
    }
  }
}

}  // namespace

result<secretBytes> encodeUserBackup(const userBackup& backup) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["version"] = backup.version;
  document["words"] = nestedCountsJSON(backup.words);
  document["history"] = historyDataJSON(backup.history);
  if (!backup.urls.empty()) document["urls"] = urlHistoryJSON(backup.urls);
  auto encoded = goJSONSecret(document, /*indent=*/true);
  // The tree holds the words in plain, so it is wiped before the result is looked at, whether
  // encoding worked or not.
  wipeJSON(document);
  return encoded;
}

std::optional<userBackup> decodeUserBackup(std::string_view plain) {
  auto document = parseJSONDocument(plain);
  if (!document) return std::nullopt;
  userBackup backup;
  // The field callbacks return nothing, so they report a bad value here. Reading carries on, and
  // the flag is judged once at the end, where everything decoded so far is wiped.
  bool failed = false;
  recordReader reader("userBackup");
  reader.field("version", backup.version, "int")
      .custom("words",
              [&](const jsonDocument::value& v, recordReader::scope&) {
                // null leaves no map at all; an object adds to what an earlier key gave.
                if (v.type() == jsonDocument::kind::null) {
                  wipeCounts(backup.words);
                  return;
                }
                readNestedCounts(v, backup.words, [&](std::string_view, std::string_view) { failed = true; });
              })
      .custom("history",
              [&](const jsonDocument::value& v, recordReader::scope&) {
                // Unlike null words or urls, which empty what an earlier key gave, a null history
                // leaves it as it is.
                if (v.type() == jsonDocument::kind::null) return;
                auto decoded = decodeHistoryData(v);
                if (!decoded) {
                  failed = true;
                  return;
                }
                takeEntries(backup.history.bigrams, decoded->bigrams);
                takeEntries(backup.history.languageWords, decoded->languageWords);
                takeEntries(backup.history.swipeCorrections, decoded->swipeCorrections);
                for (auto& [word, on] : decoded->suppressed) backup.history.suppressed.insert_or_assign(word, on);
                // The count maps were emptied by takeEntries, but the suppressed words were
                // copied, so their originals are still here to wipe.
                wipeHistory(*decoded);
              })
      .custom("urls", [&](const jsonDocument::value& v, recordReader::scope&) {
        if (v.type() == jsonDocument::kind::null) {
          wipeURLs(backup.urls);
          return;
        }
        auto decoded = decodeURLHistory(v);
        if (!decoded) {
          failed = true;
          return;
        }
        while (!decoded->empty()) {
          auto node = decoded->extract(decoded->begin());
          if (auto it = backup.urls.find(node.key()); it != backup.urls.end()) {
            // A repeated host is replaced as a whole, count and last use included, so the old text
            // is wiped before it is overwritten.
            cleanse(it->second.text);
            it->second = std::move(node.mapped());
            cleanse(node.key());
          } else {
            backup.urls.insert(std::move(node));
          }
        }
      });
  const bool decoded = reader.decode(*document).has_value();
  document->wipe();
  // version starts at 0, so a document without one is refused here as well.
  if (!decoded || failed || backup.version != 1) {
    wipeUserBackup(backup);
    return std::nullopt;
  }
  return backup;
}

void wipeCounts(nestedCountMap& counts) noexcept {
  wipeEntries(counts, [](wordCountMap& inner) noexcept { wipeEntries(inner, zeroCount); });
}

void wipeHistory(historyData& data) noexcept {
  wipeCounts(data.bigrams);
  wipeCounts(data.languageWords);
  wipeCounts(data.swipeCorrections);
  wipeEntries(data.suppressed, [](bool& on) noexcept { on = false; });
}

void wipeURLs(urlHistoryMap& entries) noexcept {
  wipeEntries(entries, [](urlHistoryEntry& entry) noexcept {
    cleanse(entry.text);
    entry.count = 0;
    entry.lastUsed = 0;
  });
}

void wipeUserBackup(userBackup& backup) noexcept {
  wipeCounts(backup.words);
  wipeHistory(backup.history);
  wipeURLs(backup.urls);
}

nestedCountMap mergeWords(nestedCountMap current, const nestedCountMap& imported) {
  for (const auto& [language, words] : imported) {
    wordCountMap& target = current[language];
    for (const auto& [word, count] : words) {
      // A word new to the language takes the imported count unchanged. For a known word the larger
      // count stays: 4 against 9 gives 9, 4 against 2 gives 4.
      const auto [it, inserted] = target.try_emplace(word, count);
      if (!inserted && count > it->second) it->second = count;
    }
  }
  return current;
}

historyData mergeHistory(historyData current, const historyData& imported) {
  raiseCounts(current.bigrams, imported.bigrams);
  raiseCounts(current.languageWords, imported.languageWords);
  raiseCounts(current.swipeCorrections, imported.swipeCorrections);
  for (const auto& [word, on] : imported.suppressed) {
    // A false entry is passed over, since storing it would lift a suppression that current holds.
    if (on) current.suppressed[word] = true;
  }
  return current;
}

urlHistoryMap mergeURLHistory(urlHistoryMap current, const urlHistoryMap& imported) {
  urlHistoryMap normalized = normalizeURLHistoryEntries(imported);
  for (const auto& [key, entry] : normalized) {
    // Indexing creates a blank entry for a host current lacks, so the same three steps serve both
    // new and known hosts.
    urlHistoryEntry& merged = current[key];
    if (merged.text.empty()) merged.text = entry.text;
    merged.count = std::max(merged.count, entry.count);
    merged.lastUsed = std::max(merged.lastUsed, entry.lastUsed);
  }
  // This copy was made here, so it is wiped here; imported remains the caller's to wipe.
  wipeURLs(normalized);
  return current;
}

std::string learnedBackupFileName(const std::tm& local, int attempt) {
  char stamp[64];
  // tm counts years from 1900 and months from 0: a tm_year of 100 and a tm_mon of 0 print as
  // "2000-01".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string name = "QIRO-Keyboard-backup-";
  name += stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  name += backupExtension;
  return name;
}

std::string learnedBackupDirectory(const std::string& backupDirectory, const std::string& backupPath) {
  if (!backupDirectory.empty()) return backupDirectory;
  return joinPath(dirName(backupPath), "QIRO-Keyboard");
}

result<std::string> writeTimestampedLearnedBackup(const secureFileCodec& codec, const std::string& directory,
                                                  std::string_view document,
                                                  std::chrono::system_clock::time_point now) {
  if (auto made = makeDirectories(directory, 0700); !made) return fail(made.error());
  // The mode passed at creation does not change a directory that already exists, so it is set
  // again here.
  if (::chmod(directory.c_str(), 0700) != 0) return fail(pathError("chmod", directory, errno));
  // Sealed before any file is created, so a failure here leaves nothing on disk, and every attempt
  // below writes the same bytes.
  auto sealed = codec.encode(learnedBackupName, document);
  if (!sealed) return fail(sealed.error());
  if (!encryptedData(*sealed)) {
    // The key went between the caller's check and here: the document came back in the clear.
    cleanse(*sealed);
    return fail(std::string(noKeyMessage));
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return fail("learned-data backup time out of range");
  for (int attempt = 1; attempt <= learnedBackupNameAttempts; ++attempt) {
    const std::string path = joinPath(directory, learnedBackupFileName(local, attempt));
    // O_EXCL makes the check for a free name and the creation one step, so two exports in the same
    // second cannot share a file: the later one gets EEXIST and goes on to "-2". Any other error
    // ends the search, as another name would not help.
    fileDescriptor fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      return fail(pathError("open", path, err));
    }
    // Deletes the incomplete file, so that it cannot be picked as a backup later. The error number
    // comes in as an argument because unlink may change errno.
    const auto removed = [&](std::string_view op, int err) {
      ::unlink(path.c_str());
      return fail(pathError(op, path, err));
    };
    if (int err = writeAllTo(fd.get(), *sealed); err != 0) return removed("write", err);
    if (::fsync(fd.get()) != 0) return removed("sync", errno);
    // Closed by hand because some file systems report a failed write only at this point.
    if (int err = fd.close(); err != 0) return removed("close", err);
    // fsync on the file need not make its new directory entry durable. The backup is already
    // complete, so the export succeeds whatever happens here.
    flushParentDirectory(path, "creation");
    return path;
  }
  return fail("could not create a unique learned-data backup filename");
}

result<std::string> selectedLearnedBackupPath(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return fail("no learned-data backup was selected");
  std::string path(trimmed);
  if (auto url = parseURL(trimmed); url && !url->scheme.empty()) {
    if (url->scheme != "file") return fail("only local learned-data backups can be imported");
    // The URL's path is already decoded: decoding it again would turn "%2541" into "A".
    path = url->path;
  } else if (auto decoded = pathUnescape(path)) {
    // Text without a scheme is taken as a path that may still carry escapes: "/a/my%20words.qiro"
    // becomes "/a/my words.qiro". If the escapes are malformed, the path stays as typed.
    path = std::move(*decoded);
  }
  path = cleanPath(path);
  // A decoded NUL would end the name the system opens before the extension that was checked.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos || !backupExtensionOf(path)) {
    return fail("select a .qiro learned-data backup");
  }

  // A link named "x.qiro" can point to a file of another kind, so the extension is checked again
  // on the target. realpath gives null for a missing file, and otherwise a malloc'd buffer that
  // must go back through free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved || !backupExtensionOf(resolved.get())) {
    return fail("the selected learned-data backup could not be found");
  }
  struct stat st{};
  if (::stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("the selected learned-data backup could not be read");
  }
  if (st.st_size <= 0 || st.st_size > learnedBackupMaxSize) {
    return fail("the selected learned-data backup is empty or larger than 10 MB");
  }
  return std::string(resolved.get());
}

result<std::string> exportUserData(const learnedData& data, const std::string& directory,
                                   std::chrono::system_clock::time_point now) {
  if (!data.codec.hasKey()) return fail(std::string(noKeyMessage));
  userBackup backup{.version = 1,
                    .words = data.words.snapshot(),
                    .history = data.history.snapshot(),
                    .urls = data.urls.snapshot()};
  auto document = encodeUserBackup(backup);
  // Wiped before the result is checked, so the error return leaves no copy of the snapshots
  // either.
  wipeUserBackup(backup);
  if (!document) return fail(document.error());
  return writeTimestampedLearnedBackup(data.codec, directory, document->view(), now);
}

result<bool> importUserDataFromPath(const learnedData& data, const std::string& path) {
  if (!data.codec.hasKey()) return fail(std::string(noKeyMessage));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > learnedBackupMaxSize) return false;
  // Not blocking: should the path have become a FIFO since, the open must not wait for a writer.
  fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  // The path may lead to another file than it did at the first check, so type and size are checked
  // again on the file that is actually open.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > learnedBackupMaxSize) return false;
  // Reads one byte past the limit to notice a file that grew after the size check: 10485760 bytes
  // pass, 10485761 are refused.
  auto raw = readUpTo(fd.get(), static_cast<size_t>(learnedBackupMaxSize) + 1, path);
  if (!raw) return fail(raw.error());
  if (raw->size() > static_cast<size_t>(learnedBackupMaxSize)) return false;
  if (!encryptedData(*raw)) return fail("the selected backup is not an encrypted QIRO backup");

  std::optional<userBackup> backup;
  {
    auto plain = data.codec.decode(learnedBackupName, *raw);
    if (!plain) return fail(plain.error());
    backup = decodeUserBackup(plain->view());
  }  // the decrypted bytes are wiped here
  if (!backup) return false;

  // Set up only once backup is known to hold a value, since it dereferences it. It also covers the
  // failing merges below and exceptions.
  const onScopeExit wipeBackup([&]() noexcept { wipeUserBackup(*backup); });
  // Each store merges under one hold of its lock, so what is learned while the import runs stays.
  // The history and the URLs are merged from a copy, so that an exception half-way leaves the
  // store's data whole.
  if (auto merged = data.words.merge(
          [&](nestedCountMap& current) { current = mergeWords(std::move(current), backup->words); });
      !merged) {
    return fail(merged.error());
  }
  if (auto merged = data.history.merge(
          [&](historyData& current) { current = mergeHistory(current, backup->history); });
      !merged) {
    // The dictionary merged before this stays merged. Importing the same backup again is harmless,
    // because merging takes the larger count and does not add the two.
    return fail(merged.error());
  }
  if (auto merged =
          data.urls.merge([&](urlHistoryMap& current) { current = mergeURLHistory(current, backup->urls); });
      !merged) {
    return fail(merged.error());
  }
  return true;
}

// Stores cleared before a failure stay cleared, and the later ones keep their data. The conversion
// learning is reached only when all three stores succeeded, and its result becomes the result of
// the whole.
result<void> clearLearnedData(const learnedData& data, const std::function<result<void>()>& clearConversionLearning) {
  if (auto cleared = data.words.clear(); !cleared) return cleared;
  if (auto cleared = data.history.clear(); !cleared) return cleared;
  if (auto cleared = data.urls.clear(); !cleared) return cleared;
  return clearConversionLearning();
}

}  // namespace qiro
