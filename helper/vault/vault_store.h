#pragma once

// The password vault: saved logins in one encrypted file, kept in memory only while unlocked.
// The vault locks itself when it has not been used for 120 seconds (boot-clock time, so time
// suspended counts); that is noticed at the next touch, no timer runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/clock.h"
#include "helper/base/crypto.h"
#include "helper/base/error.h"
#include "helper/storage/secure_file_codec.h"
#include "helper/vault/credential_entry.h"

namespace qiro {

inline constexpr std::chrono::seconds vaultIdleLimit{120};
inline constexpr size_t maxCredentialLabel = 200;
inline constexpr size_t maxCredentialUsername = 512;
inline constexpr size_t maxCredentialPassword = 4096;

// The outcome of a changing operation. A change is made in memory only once the file holds it:
// a failed write is reported with changed false, and memory stays as it was before the call.
struct vaultChange {
  bool changed = false;
  std::optional<error> failure;
};

// A listing together with the store's change count when it was taken: of two listings, the one
// with the higher generation shows the newer contents.
struct vaultListing {
  std::vector<credentialMetadata> entries;
  uint64_t generation = 0;
};

class vaultStore {
 public:
  // Measures idle time on the boot clock: time suspended counts, a change of the wall clock
  // does not.
  using monotonicClock = std::function<bootClock::time_point()>;
  // Gives the createdAt/updatedAt stamps.
  using wallClock = std::function<std::chrono::system_clock::time_point()>;

  // codec is the vault's own codec (no key, no requireKeyWrite); it must outlive the store.
  vaultStore(std::string path, secureFileCodec& codec, monotonicClock monotonicNow = bootClock::now,
             wallClock wallNow = std::chrono::system_clock::now);
  vaultStore(const vaultStore&) = delete;
  vaultStore& operator=(const vaultStore&) = delete;
  ~vaultStore();

  // Installs the 32-byte key and reads the file. A missing file with create set becomes "[]".
  // Any failure after the key was installed locks the store. The caller wipes its key copy.
  result<void> open(std::string_view key, bool create);
  void lock();
  void lockLocked();
  // Key held, used within the last 120 seconds; locks when false.
  bool unlockedLocked();

  // "unlocked", "locked" (encrypted file on disk) or "not_initialized".
  std::string status();

  // Every login, in listing order (lower-cased label bytewise, then lower-cased user name).
  result<std::vector<credentialMetadata>> list();
  // list with its generation, for whoever keeps a copy derived from it (the match index).
  result<vaultListing> listing();
  // The logins credentialMatchesSearch accepts, in listing order.
  result<std::vector<credentialMetadata>> search(std::string_view query);

  // The save of one login, by the user or the keyboard: an entry of the same origin and user name
  // is updated; failing that, a login with an origin fills in the one entry that has its user
  // name and no origin, or the one entry of its origin without a user name; otherwise it is added.
  vaultChange upsert(std::string_view label, std::string_view origin, std::string_view username,
                     std::string_view password);
  // The import of many logins under one hold of the lock, written once: rows receives an upsert
  // (each row's own outcome comes back from it), and the file is written after rows returns when
  // any row changed the entries. An import of thousands of rows thus costs one encryption and one
  // write instead of one per row. An imported row updates only the entry of the same origin and
  // user name, and is added otherwise: it never fills in another entry as a save does. The result
  // is the write's error; when it fails, no row of the call stays in memory. In a locked vault
  // every row's upsert fails with "password vault is locked" and nothing is written.
  using upsertFunction = std::function<vaultChange(std::string_view label, std::string_view origin,
                                                   std::string_view username, std::string_view password)>;
  result<void> upsertAll(const std::function<void(const upsertFunction& upsert)>& rows);
  vaultChange update(std::string_view id, std::string_view label, std::string_view origin,
                     std::string_view username, std::string_view password);
  vaultChange remove(std::string_view id);

  // field "username" or "password" of the entry with that ID.
  result<secretBytes> secret(std::string_view id, std::string_view field);
  // Every entry with its password, in file order.
  result<std::vector<credentialEntry>> snapshot();

  const std::string& filePath() const { return path; }

 private:
  // Which entries a login may take over besides the one of its own origin and user name.
  enum class upsertRules { fillIn, exactOnly };

  int64_t unixNow() const;
  void touchLocked();
  // Writes next as the whole file and, once it is written, makes it the entries and counts a
  // change; on a failed write the entries stay as they were. Refreshes lastAccess either way.
  result<void> commitLocked(std::vector<credentialEntry>& next);
  // upsert's change of the list, without writing the file.
  vaultChange upsertInto(std::vector<credentialEntry>& list, std::string_view label, std::string_view origin,
                         std::string_view username, std::string_view password, upsertRules rules) const;

  std::mutex mu;
  const std::string path;
  secureFileCodec& codec;
  std::vector<credentialEntry> entries;
  // Empty while locked.
  std::optional<bootClock::time_point> lastAccess;
  // Counts loads and changes of entries over the life of the store; never goes back.
  uint64_t generation = 0;
  monotonicClock monotonicNow;
  wallClock wallNow;
};

// Whether a password may be stored: 1 to 4096 bytes, no control character.
bool acceptableCredentialPassword(std::string_view password) noexcept;

}  // namespace qiro
