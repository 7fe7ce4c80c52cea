/*
 * Keeps the decrypted logins in memory while a key is held, and serves requests on them under one
 * mutex, mu. Operations on the entries first pass unlockedLocked, which is also where an expired
 * idle time turns into a lock. A change is built on a copy of entries and handed to commitLocked,
 * which writes the whole file before the copy takes the place of entries, so memory never runs
 * ahead of the file. Single saves and imports share upsertInto. The methods ending in Locked
 * expect mu to be held already, since std::mutex cannot be taken twice by one thread.
 */
#include "helper/vault/vault_store.h"

#include <algorithm>
#include <utility>

#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/wipe_json.h"
#include "helper/base/unicode.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

constexpr std::string_view lockedMessage = "password vault is locked";

// The keys are lower-cased once per entry instead of in each comparison. Logins "A"/"y" and
// "a"/"x" share the label key "a", so the user name decides and "a"/"x" comes first.
std::vector<credentialMetadata> sortedListing(const std::vector<const credentialEntry*>& chosen) {
  struct keyed {
    std::string label;
    std::string username;
    const credentialEntry* entry;
  };
  std::vector<keyed> keys;
  keys.reserve(chosen.size());
  for (const credentialEntry* entry : chosen) keys.push_back({goToLower(entry->Label), goToLower(entry->Username), entry});
  // Stable, so entries whose two keys are equal keep the order in which they were chosen, which is
  // file order.
  std::stable_sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.username < b.username;
  });
  std::vector<credentialMetadata> listing;
  listing.reserve(keys.size());
  for (const keyed& k : keys) listing.push_back(metadataOf(*k.entry));
  return listing;
}

}  // namespace

// The length is counted in bytes, not characters: 2049 two-byte characters make 4098 bytes and are
// refused.
bool acceptableCredentialPassword(std::string_view password) noexcept {
  return !password.empty() && password.size() <= maxCredentialPassword && !containsControlCharacter(password);
}

vaultStore::vaultStore(std::string path, secureFileCodec& codec, monotonicClock monotonicNow, wallClock wallNow)
    : path(std::move(path)), codec(codec), monotonicNow(std::move(monotonicNow)), wallNow(std::move(wallNow)) {}

vaultStore::~vaultStore() {
  const std::lock_guard guard(mu);
  entries.clear();  // each entry wipes its password
}

int64_t vaultStore::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count();
}

// Restarts the idle time. status does not call this, so polling it does not keep the vault open.
void vaultStore::touchLocked() { lastAccess = monotonicNow(); }

result<void> vaultStore::open(std::string_view key, bool create) {
  const std::lock_guard guard(mu);
  // A refused key returns before anything is cleared: a store that was open stays open with its
  // entries.
  if (auto installed = codec.setKey(key); !installed) return installed;
  auto data = codec.readFile(path);
  if (!data) {
    // Only a missing file may be created. Any other read error, such as a failed decryption, must
    // not end in an empty vault written over the saved logins.
    if (data.error().is(errorKind::notExist) && create) {
      if (auto written = codec.writeFile(path, "[]"); !written) {
        lockLocked();
        return written;
      }
      // Entries of an earlier open may still be here; the new file holds none.
      entries.clear();
      ++generation;
      touchLocked();
      return {};
    }
    // The codec already holds the new key. Entries loaded under the former one must go with it, or
    // the next change would write them under a key that never opened this file.
    lockLocked();
    return fail(data.error());
  }
  auto document = parseJSONDocument(data->view());
  // Dropped before the parse is checked, so the plain text goes on success and failure alike.
  data->clear();
  if (!document) {
    lockLocked();
    return fail(document.error());
  }
  auto decoded = decodeCredentialEntries(document->root());
  document->wipe();
  if (!decoded) {
    lockLocked();
    return fail(decoded.error());
  }
  // Replaced only after the whole file was decoded; a single bad entry leads to a locked store,
  // not to a partial list.
  entries = std::move(*decoded);
  ++generation;
  touchLocked();
  return {};
}

void vaultStore::lock() {
  const std::lock_guard guard(mu);
  lockLocked();
}

// May run on a store that is already locked, as unlockedLocked does on each call after the lock.
// generation is left alone, so numbers handed out before a lock stay comparable with those after
// the next open.
void vaultStore::lockLocked() {
  codec.clearKey();
  for (credentialEntry& entry : entries) entry.dropPassword();
  entries.clear();
  lastAccess.reset();
}

bool vaultStore::unlockedLocked() {
  // The limit itself still counts as unlocked: 120 seconds after the last use passes, anything
  // beyond it locks. Passing this test does not restart the idle time; callers do that with
  // touchLocked or commitLocked.
  bool unlocked = codec.hasKey() && lastAccess.has_value() && monotonicNow() - *lastAccess <= vaultIdleLimit;
  if (!unlocked) lockLocked();
  return unlocked;
}

std::string vaultStore::status() {
  const std::lock_guard guard(mu);
  if (unlockedLocked()) return "unlocked";
  // Decided by the file alone. A vault file that is still plain text gives "not_initialized",
  // although open can read it.
  return secureFileCodec::encryptedPath(path) ? "locked" : "not_initialized";
}

result<std::vector<credentialMetadata>> vaultStore::list() {
  // listing takes mu itself, so taking it here as well would deadlock.
  auto all = listing();
  if (!all) return fail(all.error());
  return std::move(all->entries);
}

result<vaultListing> vaultStore::listing() {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return fail(std::string(lockedMessage));
  touchLocked();
  std::vector<const credentialEntry*> all;
  all.reserve(entries.size());
  for (const credentialEntry& entry : entries) all.push_back(&entry);
  // generation is read under the same hold of mu as the entries, so the two belong together.
  return vaultListing{sortedListing(all), generation};
}

result<std::vector<credentialMetadata>> vaultStore::search(std::string_view query) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return fail(std::string(lockedMessage));
  touchLocked();
  // These point into entries and are good only while mu is held.
  std::vector<const credentialEntry*> matching;
  for (const credentialEntry& entry : entries) {
    if (credentialMatchesSearch(entry, query)) matching.push_back(&entry);
  }
  return sortedListing(matching);
}

vaultChange vaultStore::upsert(std::string_view label, std::string_view origin, std::string_view username,
                               std::string_view password) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return {false, error(std::string(lockedMessage))};
  std::vector<credentialEntry> next = entries;
  vaultChange change = upsertInto(next, label, origin, username, password, upsertRules::fillIn);
  // Refused input comes back as changed false without a failure. It writes nothing and does not
  // restart the idle time, as only commitLocked does that here.
  if (change.changed) {
    if (auto written = commitLocked(next); !written) return {false, written.error()};
  }
  return change;
}

// mu is held while rows runs: rows must use the upsert it receives, as a call to another locking
// method of the store would deadlock. That upsert refers to locals of this call and must not be
// kept after rows returns.
result<void> vaultStore::upsertAll(const std::function<void(const upsertFunction& upsert)>& rows) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) {
    // The rows still run, so the import reads its file and reports its own errors first; each
    // row that reaches the vault then fails as a single upsert would.
    rows([](std::string_view, std::string_view, std::string_view, std::string_view) {
      return vaultChange{false, error(std::string(lockedMessage))};
    });
    // Success here only means that no write failed; the refusals were reported row by row.
    return {};
  }
  std::vector<credentialEntry> next = entries;
  bool changed = false;
  // Rows work on the same copy, so a later row sees the earlier ones: two rows with one origin and
  // user name end as one entry holding the later password. A row's changed true means it is in the
  // copy, not yet in the file.
  rows([&](std::string_view label, std::string_view origin, std::string_view username, std::string_view password) {
    vaultChange change = upsertInto(next, label, origin, username, password, upsertRules::exactOnly);
    changed = changed || change.changed;
    return change;
  });
  if (!changed) return {};
  return commitLocked(next);
}

vaultChange vaultStore::upsertInto(std::vector<credentialEntry>& list, std::string_view label,
                                   std::string_view origin, std::string_view username, std::string_view password,
                                   upsertRules rules) const {
  std::string cleanLabel = cleanCredentialText(label, maxCredentialLabel);
  std::string cleanUsername = cleanCredentialText(username, maxCredentialUsername);
  std::string cleanOrigin = normalizeCredentialOrigin(origin);
  if (!acceptableCredentialPassword(password)) return {};
  if (cleanLabel.empty()) {
    // With neither a label nor a usable origin there is nothing to show the login by.
    if (cleanOrigin.empty()) return {};
    cleanLabel = credentialLabelFromOrigin(cleanOrigin, maxCredentialLabel);
  }
  const int64_t now = unixNow();
  const vaultChange changed{true, std::nullopt};

  for (credentialEntry& entry : list) {
    // The origin is compared without regard to case, the user name exactly: "ann" and "Ann" are
    // two logins. Two empty origins match as well. ID and CreatedAt stay as they are.
    if (equalFold(entry.Origin, cleanOrigin) && entry.Username == cleanUsername) {
      entry.Label = std::move(cleanLabel);
      entry.dropPassword();
      entry.Password.assign(password);
      entry.UpdatedAt = now;
      return changed;
    }
  }

  // Reached only without an exact match. A login without an origin has nothing to fill in, and its
  // namesake without one was matched above.
  if (rules == upsertRules::fillIn && !cleanOrigin.empty()) {
    credentialEntry* noOrigin = nullptr;
    int noOriginCount = 0;
    for (credentialEntry& entry : list) {
      if (entry.Origin.empty() && entry.Username == cleanUsername) {
        noOrigin = &entry;
        ++noOriginCount;
      }
    }
    // With two or more candidates the choice would be a guess, so none is taken. This rule goes
    // first: saving bob at shop.example fills in a lone bob without origin even if shop.example
    // also has an entry without a user name.
    if (noOriginCount == 1) {
      noOrigin->Label = std::move(cleanLabel);
      noOrigin->Origin = cleanOrigin;
      noOrigin->dropPassword();
      noOrigin->Password.assign(password);
      noOrigin->UpdatedAt = now;
      return changed;
    }
    if (!cleanUsername.empty()) {
      credentialEntry* noUsername = nullptr;
      int noUsernameCount = 0;
      for (credentialEntry& entry : list) {
        if (equalFold(entry.Origin, cleanOrigin) && entry.Username.empty()) {
          noUsername = &entry;
          ++noUsernameCount;
        }
      }
      if (noUsernameCount == 1) {
        noUsername->Label = std::move(cleanLabel);
        noUsername->Username = cleanUsername;
        noUsername->dropPassword();
        noUsername->Password.assign(password);
        noUsername->UpdatedAt = now;
        return changed;
      }
    }
  }

  // A failure here leaves the list untouched; in an import the other rows still count.
  auto id = randomID();
  if (!id) return {false, id.error()};
  credentialEntry added;
  added.ID = std::move(*id);
  added.Label = std::move(cleanLabel);
  added.Origin = std::move(cleanOrigin);
  added.Username = std::move(cleanUsername);
  added.Password.assign(password);
  added.CreatedAt = now;
  added.UpdatedAt = now;
  list.push_back(std::move(added));
  return changed;
}

vaultChange vaultStore::update(std::string_view id, std::string_view label, std::string_view origin,
                               std::string_view username, std::string_view password) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return {false, error(std::string(lockedMessage))};
  std::string cleanLabel = cleanCredentialText(label, maxCredentialLabel);
  std::string cleanUsername = cleanCredentialText(username, maxCredentialUsername);
  std::string cleanOrigin = normalizeCredentialOrigin(origin);
  if (id.empty() || !acceptableCredentialPassword(password) || (cleanLabel.empty() && cleanOrigin.empty())) return {};
  if (cleanLabel.empty()) cleanLabel = credentialLabelFromOrigin(cleanOrigin, maxCredentialLabel);

  std::optional<size_t> target;
  // The scan goes on after the target is found, because a clash may stand later in the list.
  // Entries with the target's own ID are skipped, so keeping its origin and user name is allowed.
  for (size_t i = 0; i < entries.size(); ++i) {
    const credentialEntry& entry = entries[i];
    if (entry.ID == id) {
      if (!target) target = i;
      continue;
    }
    if (equalFold(entry.Origin, cleanOrigin) && entry.Username == cleanUsername) return {};
  }
  if (!target) return {};
  std::vector<credentialEntry> next = entries;
  // target is an index because the edit is made in the copy, where the same position holds the
  // same entry.
  credentialEntry& changed = next[*target];
  changed.Label = std::move(cleanLabel);
  changed.Origin = std::move(cleanOrigin);
  changed.Username = std::move(cleanUsername);
  changed.dropPassword();
  changed.Password.assign(password);
  changed.UpdatedAt = unixNow();
  if (auto written = commitLocked(next); !written) return {false, written.error()};
  return {true, std::nullopt};
}

vaultChange vaultStore::remove(std::string_view id) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return {false, error(std::string(lockedMessage))};
  auto found = std::find_if(entries.begin(), entries.end(), [&](const credentialEntry& e) { return e.ID == id; });
  if (found == entries.end()) return {};
  std::vector<credentialEntry> next;
  // Cannot wrap below zero: found points at an entry, so there is at least one.
  next.reserve(entries.size() - 1);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it != found) next.push_back(*it);
  }
  if (auto written = commitLocked(next); !written) return {false, written.error()};
  return {true, std::nullopt};
}

result<secretBytes> vaultStore::secret(std::string_view id, std::string_view field) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return fail(std::string(lockedMessage));
  touchLocked();
  for (const credentialEntry& entry : entries) {
    // The ID is looked up before the field is judged, so an unknown ID with a bad field gives
    // "credential not found".
    if (entry.ID != id) continue;
    if (field == "username") return secretBytes(entry.Username);
    if (field == "password") return secretBytes(entry.Password);
    return fail("invalid credential field");
  }
  return fail("credential not found");
}

result<std::vector<credentialEntry>> vaultStore::snapshot() {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return fail(std::string(lockedMessage));
  touchLocked();
  // The caller gets a copy with the passwords, which a later lock of the vault does not clear.
  return entries;
}

result<void> vaultStore::commitLocked(std::vector<credentialEntry>& next) {
  touchLocked();
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (const credentialEntry& entry : next) document.push_back(credentialEntryJSON(entry));
  auto encoded = goJSONSecret(document);  // wiped when it goes
  // Wiped before encoded is checked, so the passwords in the tree go on failure too.
  wipeJSON(document);
  if (!encoded) return fail(encoded.error());
  if (auto written = codec.writeFile(path, encoded->view()); !written) return written;
  // The entries given up wipe their passwords as next goes.
  entries.swap(next);
  ++generation;
  return {};
}

}  // namespace qiro
