#pragma once

// The URL history: the hosts (with port, when given) of the web addresses the keyboard
// reported, how often and when each was last used. Only hosts are kept: paths, queries, user
// names and schemes never reach memory or the file.
//
// The bus methods call, with no logic of their own beyond encoding:
//   RecordURL(s) -> b       accept(address); the error (a codec write error) is the bus error.
//   SuggestURLs(s, i) -> s  suggestedURLsJSON(suggest(prefix, limit)).
//   ListURLs() -> s         urlHistoryListJSON(list()).
//   RemoveURL(s) -> b       unlockLearnedDataForExplicitWrite() first (its error is the bus
//                           error), then remove(address).
//   ClearURLs() -> b        n = snapshot().size(); clear(); reply n > 0.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/error.h"
#include "helper/base/json_decode.h"
#include "helper/learned/learned_file_state.h"
#include "helper/learned/learned_file_store.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// The longest address accepted, in bytes, after trimming.
inline constexpr size_t urlHistoryMaxAddressSize = 2048;
// The highest count a host reaches.
inline constexpr int64_t urlHistoryCountCap = 1000000;
// The bounds suggest clamps its limit to.
inline constexpr int urlHistoryMinSuggestions = 1;
inline constexpr int urlHistoryMaxSuggestions = 20;

// One host of the history, also the record of the file and of ListURLs.
struct urlHistoryEntry {
  std::string text;  // the normalised host, ":port" included
  int64_t count = 0;
  int64_t lastUsed = 0;  // Unix seconds

  bool operator==(const urlHistoryEntry&) const = default;
};

// Normalised host -> entry, in ascending byte order of the keys (the file's order).
using urlHistoryMap = std::map<std::string, urlHistoryEntry, std::less<>>;

// The normalised form of an address: key and text are the same lower-case host[:port].
struct normalizedURL {
  std::string key;
  std::string text;
};

// The host of address, or nothing when it is refused: empty after trimming, longer than 2,048
// bytes, holding white space or a control character, not an absolute request URI once
// "https://" is put in front of a value without "://", without a host name, carrying user
// information, or with a host name that is neither "localhost" nor dotted.
std::optional<normalizedURL> normalizeURLHistoryValue(std::string_view address);

// The valid entries of entries (text normalises, count above 0) merged by normalised host:
// counts added up to the cap, the later lastUsed kept.
urlHistoryMap normalizeURLHistoryEntries(const urlHistoryMap& entries);

// s trimmed and lower-cased, without anything up to the first "://" and without a leading
// "www.".
std::string urlHistorySearchValue(std::string_view s);

// The file's document with Go's rules for a map of records: null is an empty map; members are
// taken in document order (of repeated keys the last stays, and within an entry the last key
// matching a field wins); the first type mismatch is the error, as "json: cannot unmarshal
// string into Go struct field urlHistoryEntry.count of type int", numbers reading as written.
result<urlHistoryMap> decodeURLHistory(const jsonDocument::value& value);
// The file's document: keys ascending, each record as {"text","count","lastUsed"}.
nlohmann::ordered_json urlHistoryJSON(const urlHistoryMap& entries);

// The compact replies: ["host",...] and [{"text":...,"count":N,"lastUsed":N},...]; "[]" when
// empty.
result<std::string> suggestedURLsJSON(const std::vector<std::string>& hosts);
result<std::string> urlHistoryListJSON(const std::vector<urlHistoryEntry>& entries);

// The current time in Unix seconds.
using unixClock = std::function<int64_t()>;
int64_t unixSecondsNow();

class urlHistoryStore final : public learnedFileStore {
 public:
  // Loads the file; a missing file is an empty history, any other failure is logged and the
  // store starts empty (an unreadable file is moved aside; a locked one stays, and the store
  // refuses to write until it has read it). now gives lastUsed for recordings.
  urlHistoryStore(std::string path, secureFileCodec& codec, unixClock now = unixSecondsNow);
  urlHistoryStore(const urlHistoryStore&) = delete;
  urlHistoryStore& operator=(const urlHistoryStore&) = delete;

  const std::string& filePath() const override { return path; }
  // Replaces the entries with the file's, normalised; on failure they stay as they were.
  result<void> reload() override;
  result<void> persist() override;
  bool fileLoaded() const override;

  // Records one use of the address's host and rewrites the file. false when the address is
  // refused (nothing changes); a write error is returned and memory keeps the recording.
  result<bool> accept(std::string_view address);

  // At most limit (clamped to 1..20) hosts matching prefix, most used first, then most
  // recently used, then by text.
  std::vector<std::string> suggest(std::string_view prefix, int limit) const;

  // Every entry, most recently used first, then most used, then by lower-case text.
  std::vector<urlHistoryEntry> list() const;

  // Deletes the address's host and rewrites the file; false, writing nothing, when the address
  // is refused or its host is not in the history.
  result<bool> remove(std::string_view address);

  urlHistoryMap snapshot() const;
  // Empties the memory and leaves the file alone, for a file being deleted by someone else
  // (the uninstall): the next change writes a new file without what was there before.
  void forget();
  // Installs the normalised form of entries and writes it.
  result<void> replace(const urlHistoryMap& entries);
  // Changes the entries with mergeInto, normalises them as replace does and writes them, all
  // under one hold of the lock, so that no address recorded meanwhile is lost; the file is read
  // first when it was not read yet.
  result<void> merge(const std::function<void(urlHistoryMap& entries)>& mergeInto);

  // Empties the history and deletes its file (a missing file is fine).
  result<void> clear();

 private:
  // Installs the entries of a plain document (learnedFileState::installFunction).
  result<void> installLocked(std::string_view plain);
  // Reads a file not read yet before a change (learnedFileState::catchUp).
  void catchUpLocked();
  result<void> saveLocked() const;

  // Guards entries, and is held across each whole operation, file write included.
  mutable std::mutex mu;
  const std::string path;
  secureFileCodec& codec;
  const unixClock now;
  urlHistoryMap entries;
  learnedFileState file;
};

}  // namespace qiro
