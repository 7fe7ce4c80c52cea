#pragma once

// The backup of what the keyboard learned: the personal dictionary, the prediction history and
// the URL history in one JSON document, encrypted with the learned-data key, saved under a new
// timestamped name in the user's Documents folder and merged back in on request. Merging never
// lowers a count. Clearing wipes the same three stores and the conversion learning.
//
// The document (two-space indentation, keys in this order):
//   {"version": 1, "words": {language: {word: count}}, "history": historyData,
//    "urls": {host: urlHistoryEntry}}            ("urls" left out when empty)
// The file is sealed under the fixed name learnedBackupName whatever it is called on disk, so a
// renamed backup still opens, and only with the key of the device that wrote it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/crypto.h"
#include "helper/base/error.h"
#include "helper/learned/history_store.h"
#include "helper/learned/learned_store.h"
#include "helper/learned/url_history_store.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// The name every backup is sealed under.
inline constexpr std::string_view learnedBackupName = "QIRO-Keyboard-backup.qiro";
// The largest backup file read, in bytes.
inline constexpr int64_t learnedBackupMaxSize = 10 * 1024 * 1024;
// How many names an export tries: the plain one, then "-2" up to "-1000".
inline constexpr int learnedBackupNameAttempts = 1000;

// The backup document.
struct userBackup {
  int64_t version = 0;
  nestedCountMap words;
  historyData history;
  urlHistoryMap urls;
};

// The indented JSON of a backup, in a buffer that wipes itself.
result<secretBytes> encodeUserBackup(const userBackup& backup);
// The backup in plain, or nothing when it is not a backup document of version 1 (bad JSON,
// a value of the wrong type, another version). Whatever was decoded on the way is wiped.
std::optional<userBackup> decodeUserBackup(std::string_view plain);

// Overwrites every word, host and key the data holds, and empties it.
void wipeCounts(nestedCountMap& counts) noexcept;
void wipeHistory(historyData& data) noexcept;
void wipeURLs(urlHistoryMap& entries) noexcept;
void wipeUserBackup(userBackup& backup) noexcept;

// For every language and word of imported, the larger of both counts; a language of imported
// is kept even when none of its words is.
nestedCountMap mergeWords(nestedCountMap current, const nestedCountMap& imported);
// The three count maps of imported raise current's counts (a count above 0, capped at the
// highest count); words imported as suppressed become suppressed, none is un-suppressed.
historyData mergeHistory(historyData current, const historyData& imported);
// The normalised entries of imported merged into current: the current text unless empty, the
// larger count and the later last use.
urlHistoryMap mergeURLHistory(urlHistoryMap current, const urlHistoryMap& imported);

// "QIRO-Keyboard-backup-YYYY-MM-DD_hh-mm-ss.qiro" for the local time, with "-<attempt>" before
// ".qiro" from the second attempt on.
std::string learnedBackupFileName(const std::tm& local, int attempt);
// Where exports go: backupDirectory, or "QIRO-Keyboard" next to backupPath when it is empty.
std::string learnedBackupDirectory(const std::string& backupDirectory, const std::string& backupPath);

// Creates directory (0700, parents included, its mode forced to 0700), seals document with the
// codec under learnedBackupName and creates the first free name of learnedBackupFileName for
// now (mode 0600, exclusively: an existing file is never touched); the data is fsynced, and a
// file whose write fails is removed. The full path.
result<std::string> writeTimestampedLearnedBackup(const secureFileCodec& codec, const std::string& directory,
                                                  std::string_view document, std::chrono::system_clock::time_point now);

// The backup file a user picked: a path or a file:// URL (percent escapes decoded once, no NUL),
// absolute, ending in ".qiro" (any case) also after links are resolved, a regular file of 1 byte
// to 10 MB. The resolved path; otherwise the error that tells the user what is wrong.
result<std::string> selectedLearnedBackupPath(std::string_view text);

// The learned stores a backup covers, and the codec whose key seals it.
struct learnedData {
  secureFileCodec& codec;
  learnedStore& words;
  historyStore& history;
  urlHistoryStore& urls;
};

// Writes a new backup of the three stores into directory; its path. Refused without the key.
result<std::string> exportUserData(const learnedData& data, const std::string& directory,
                                   std::chrono::system_clock::time_point now);

// Merges the backup at path into the stores (dictionary, history, URL history, in that order,
// each merged and written under one hold of its lock so that what is learned meanwhile stays;
// the first failing write is returned and the stores after it keep their data). false without
// an error when the file is missing, not a regular file, too large, or not a backup document;
// an error when it is not encrypted or does not open with the key. The decrypted bytes are
// wiped on every way out.
result<bool> importUserDataFromPath(const learnedData& data, const std::string& path);

// Clears the dictionary, the history, the URL history and then the conversion learning, stopping
// at the first failure.
result<void> clearLearnedData(const learnedData& data, const std::function<result<void>()>& clearConversionLearning);

}  // namespace qiro
