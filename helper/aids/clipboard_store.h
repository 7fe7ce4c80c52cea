#pragma once

// The clipboard history: texts the user copied, newest first, in the learned-data file
// clipboard-history.json. An entry expires after its lifetime, or lasts until the device
// restarts (it remembers the boot identifier it was made under), unless it is pinned.
//
// What the bus methods call (the guard is clipboard_guard.h; it is never used under mu):
//
//   RecordClipboard(text, lifetime)  guard.consume(text) first, on the text exactly as received:
//                                    true -> reply false and record nothing. Else
//                                    store.record(text, lifetime): an error is the bus error,
//                                    else its bool is the reply.
//   ListClipboard()                  store.list(): an error is the bus error, else
//                                    clipboardEntriesJSON(list) ("null" when empty).
//   SetClipboardPinned(id, p, life)  store.setPinned(id, p, life): error, or the bool.
//   DeleteClipboard(id)              store.remove(id): error, or the bool.
//   ClearClipboardHistory()          store.clear(): error, or true.
//   SuppressClipboardCapture(sender, token, text)
//                                    false unless sender is the trusted holder of
//                                    "com.jolla.settings" and clipboardGuard::acceptableText(text);
//                                    then the vault session check of token for sender (its error
//                                    is the bus error); then guard.suppress(text) and true.
//
// The learned-data encryption lifecycle reloads and rewrites the store through learnedFileStore.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/learned/learned_file_state.h"
#include "helper/learned/learned_file_store.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

inline constexpr std::string_view clipboardFileName = "clipboard-history.json";
inline constexpr std::string_view bootIDPath = "/proc/sys/kernel/random/boot_id";

inline constexpr size_t maxClipboardEntries = 100;
inline constexpr size_t maxClipboardTextRunes = 4096;
inline constexpr int64_t minClipboardLifetime = 60;
inline constexpr int64_t maxClipboardLifetime = 86400;

// One remembered copy. The text is wiped when the entry goes away.
struct clipboardEntry {
  std::string id;         // creation time in nanoseconds since the epoch, lower-case hexadecimal
  std::string text;       // at most 4096 code points
  int64_t createdAt = 0;  // Unix seconds
  int64_t expiresAt = 0;  // Unix seconds; 0 for no time limit
  std::string bootID;     // the boot it lasts for; empty when it has a time limit or is pinned
  bool pinned = false;

  clipboardEntry() = default;
  clipboardEntry(const clipboardEntry&) = default;
  clipboardEntry(clipboardEntry&&) noexcept = default;
  clipboardEntry& operator=(const clipboardEntry&) = default;
  clipboardEntry& operator=(clipboardEntry&&) noexcept = default;
  ~clipboardEntry();

  bool operator==(const clipboardEntry&) const = default;
};

// The ListClipboard reply: the compact JSON array of the entries
// ({"id","text","createdAt","expiresAt" unless 0,"bootId" unless empty,"pinned"}), or "null"
// when there are none.
result<std::string> clipboardEntriesJSON(const std::vector<clipboardEntry>& entries);

// The boot identifier: the file's content with surrounding white space trimmed; empty when it
// cannot be read.
std::string readBootID(const std::string& path = std::string(bootIDPath));

// What the store takes from outside.
struct clipboardSources {
  // The wall clock: ids, creation times and expiry.
  std::function<std::chrono::system_clock::time_point()> now;
  // The current boot identifier; asked once, when the store is created.
  std::function<std::string()> bootID;
};

// The system clock and readBootID().
clipboardSources systemClipboardSources();

class clipboardStore final : public learnedFileStore {
 public:
  // Loads the file (a missing file is an empty history; any other failure is logged as
  // "ignoring invalid clipboard history: ..." and the history starts empty; an unreadable file
  // is moved aside, a locked one stays and the store refuses to write until it has read it),
  // then drops expired entries and rewrites the file when any were dropped (a failed write is
  // logged).
  clipboardStore(std::string path, secureFileCodec& codec, clipboardSources sources = systemClipboardSources());
  clipboardStore(const clipboardStore&) = delete;
  clipboardStore& operator=(const clipboardStore&) = delete;

  const std::string& filePath() const override { return path; }
  // Replaces the history with the file's; on failure the history stays as it was.
  result<void> reload() override;
  result<void> persist() override;
  bool fileLoaded() const override;

  // Records a copied text at the front. false, touching nothing, for a blank text or one that
  // is pinned. A lifetime below 0 lasts until restart; otherwise it is clamped to 60..86400
  // seconds. An earlier entry with the same text is replaced. Beyond 100 entries only pinned
  // ones are kept. A failed write is the error; memory keeps the change.
  result<bool> record(std::string_view text, int64_t lifetimeSeconds);

  // The live entries, pinned first, then newest first. The error is that of writing back
  // entries that had expired.
  result<std::vector<clipboardEntry>> list();

  // Pins (no time limit, survives restarts) or unpins (a fresh lifetime as in record) the
  // entry. false when no live entry has the id; a failed write is the error.
  result<bool> setPinned(std::string_view id, bool pinned, int64_t lifetimeSeconds);

  // Deletes the entry with the id, keeping the order of the rest. false when there is none.
  result<bool> remove(std::string_view id);

  // Empties the memory and leaves the file alone, for a file being deleted by someone else
  // (the uninstall): the next change writes a new file without what was there before.
  void forget();
  // Empties the history and deletes its file (a missing file is fine).
  result<void> clear();

 private:
  // Drops expired entries; whether any was dropped.
  bool purgeLocked(int64_t nowSeconds);
  // Sets the entry's time limit for a lifetime, as record does for a new entry.
  void applyLifetimeLocked(clipboardEntry& entry, int64_t nowSeconds, int64_t lifetimeSeconds) const;
  // Installs the entries of a plain document (learnedFileState::installFunction).
  result<void> installLocked(std::string_view plain);
  // Reads a file not read yet before a change (learnedFileState::catchUp).
  void catchUpLocked();
  result<void> saveLocked() const;
  int64_t nowSecondsLocked() const;

  // Guards entries, and is held across each whole operation, file write included.
  mutable std::mutex mu;
  const std::string path;
  secureFileCodec& codec;
  const std::function<std::chrono::system_clock::time_point()> clock;
  const std::string bootID;
  // Newest first.
  std::vector<clipboardEntry> entries;
  learnedFileState file;
};

}  // namespace qiro
