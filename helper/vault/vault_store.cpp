/*
 * Holds the decoded logins in memory between a successful open and the next lock, and writes the
 * whole list back through the codec after a change. Work under mu is done by helpers whose names
 * end in Locked; they expect mu to be held already, and since std::mutex is not recursive they
 * must not call a method that takes it. Operations on the entries ask unlockedLocked first, which
 * is also where an elapsed idle time takes effect. Changes go to memory first and then through
 * saveLocked, which restarts the idle time, raises the generation and writes.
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

// Lower-cases the sort keys once per entry instead of in each comparison. Labels "b", "A" and "a"
// with user names z, y and x come out as "a", "A", "b", because the two equal labels are ordered
// by user name; full ties keep file order. The pointers lead into entries, so the caller holds mu
// until this returns.
std::vector<credentialMetadata> sortedListing(const std::vector<const credentialEntry*>& chosen) {
  struct keyed {
    std::string label;
    std::string username;
    const credentialEntry* entry;
  };
  std::vector<keyed> keys;
  keys.reserve(chosen.size());
  for (const credentialEntry* entry : chosen) keys.push_back({goToLower(entry->Label), goToLower(entry->Username), entry});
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

// Label and user name are cleaned before use, but a password is taken byte for byte or refused,
// since an altered one would no longer log in. The length counts bytes, not characters.
bool acceptableCredentialPassword(std::string_view password) noexcept {
  return !password.empty() && password.size() <= maxCredentialPassword && !containsControlCharacter(password);
}

// The store starts locked: lastAccess stays empty until open succeeds.
vaultStore::vaultStore(std::string path, secureFileCodec& codec, monotonicClock monotonicNow, wallClock wallNow)
    : path(std::move(path)), codec(codec), monotonicNow(std::move(monotonicNow)), wallNow(std::move(wallNow)) {}

vaultStore::~vaultStore() {
  const std::lock_guard guard(mu);
  entries.clear();  // each entry wipes its password
}

int64_t vaultStore::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count();
}

// Call this after unlockedLocked has said yes; touching first would make an elapsed idle time look
// fresh.
void vaultStore::touchLocked() { lastAccess = monotonicNow(); }

result<void> vaultStore::open(std::string_view key, bool create) {
  const std::lock_guard guard(mu);
  // A refused key returns without lockLocked, so a vault that was already open stays open with its
  // entries.
  if (auto installed = codec.setKey(key); !installed) return installed;
  auto data = codec.readFile(path);
  if (!data) {
    // Create applies to a missing file alone. Other read errors, such as a wrong key, lock the
    // store and leave the existing file as it is.
    if (data.error().is(errorKind::notExist) && create) {
      if (auto written = codec.writeFile(path, "[]"); !written) {
        lockLocked();
        return written;
      }
      // The store may have been open before, so old entries go, and the new generation tells
      // holders of an earlier listing that it is out of date.
      entries.clear();
      ++generation;
      touchLocked();
      return {};
    }
    lockLocked();
    return fail(data.error());
  }
  auto document = parseJSONDocument(data->view());
  // The plain text holds passwords, so it is cleared before the parse result is checked; the
  // failure path is covered too. The parsed document is wiped before its check for the same
  // reason.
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
  // Replaced only after the whole list has decoded, so a damaged file cannot leave half its
  // entries in memory.
  entries = std::move(*decoded);
  ++generation;
  touchLocked();
  return {};
}

void vaultStore::lock() {
  const std::lock_guard guard(mu);
  lockLocked();
}

// Can be called on a store that is already locked. The generation stays as it is, since it counts
// loads and changes, and a later open raises it.
void vaultStore::lockLocked() {
  codec.clearKey();
  for (credentialEntry& entry : entries) entry.dropPassword();
  entries.clear();
  lastAccess.reset();
}

bool vaultStore::unlockedLocked() {
  // Exactly 120 seconds of idle time still counts as unlocked; 121 locks. The has_value test must
  // come before lastAccess is dereferenced.
  bool unlocked = codec.hasKey() && lastAccess.has_value() && monotonicNow() - *lastAccess <= vaultIdleLimit;
  if (!unlocked) lockLocked();
  return unlocked;
}

// Does not touch lastAccess, so polling the status cannot keep the vault open, though it can be
// the call that locks it. An unencrypted file on disk reports "not_initialized".
std::string vaultStore::status() {
  const std::lock_guard guard(mu);
  if (unlockedLocked()) return "unlocked";
  return secureFileCodec::encryptedPath(path) ? "locked" : "not_initialized";
}

result<std::vector<credentialMetadata>> vaultStore::list() {
  // mu is taken inside listing; taking it here as well would deadlock.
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
  // Entries and generation are read under one hold of mu, so the number belongs to exactly these
  // contents.
  return vaultListing{sortedListing(all), generation};
}

result<std::vector<credentialMetadata>> vaultStore::search(std::string_view query) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return fail(std::string(lockedMessage));
  touchLocked();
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
  vaultChange change = upsertLocked(label, origin, username, password);
  // Refused input comes back unchanged and without a failure: nothing is written and the idle time
  // is not restarted.
  if (change.changed && !change.failure) {
    if (auto written = saveLocked(); !written) change.failure = written.error();
  }
  return change;
}

// rows runs while mu is held, so it may change the vault through the upsert it receives but must
// not call the store's own locking methods. That upsert refers to locals of this call and must not
// be kept. The idle limit is checked once at the start, so a long import is not cut off halfway.
result<void> vaultStore::upsertAll(const std::function<void(const upsertFunction& upsert)>& rows) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) {
    // The rows still run, so the import reads its file and reports its own errors first; each
    // row that reaches the vault then fails as a single upsert would.
    rows([](std::string_view, std::string_view, std::string_view, std::string_view) {
      return vaultChange{false, error(std::string(lockedMessage))};
    });
    return {};
  }
  bool changed = false;
  rows([&](std::string_view label, std::string_view origin, std::string_view username, std::string_view password) {
    vaultChange change = upsertLocked(label, origin, username, password);
    changed = changed || change.changed;
    return change;
  });
  if (!changed) return {};
  return saveLocked();
}

// Looks for a login to update in three passes: same origin and user name, then one lacking an
// origin, then one lacking a user name. If none fits, it appends a new entry. Refused input
// returns no change and no failure, which sets it apart from an error.
vaultChange vaultStore::upsertLocked(std::string_view label, std::string_view origin, std::string_view username,
                                     std::string_view password) {
  std::string cleanLabel = cleanCredentialText(label, maxCredentialLabel);
  std::string cleanUsername = cleanCredentialText(username, maxCredentialUsername);
  std::string cleanOrigin = normalizeCredentialOrigin(origin);
  if (!acceptableCredentialPassword(password)) return {};
  if (cleanLabel.empty()) {
    if (cleanOrigin.empty()) return {};
    cleanLabel = credentialLabelFromOrigin(cleanOrigin, maxCredentialLabel);
  }
  const int64_t now = unixNow();

  // The caller writes the file once it knows whether anything changed.
  auto saved = []() -> vaultChange { return {true, std::nullopt}; };

  for (credentialEntry& entry : entries) {
    // Origins compare without case but user names exactly, so "ann" and "Ann" are two logins. The
    // label plays no part: two saves without an origin and with the same user name land in the
    // same entry. This pass covers the whole list first, so an exact match wins over an earlier
    // incomplete entry.
    if (equalFold(entry.Origin, cleanOrigin) && entry.Username == cleanUsername) {
      entry.Label = std::move(cleanLabel);
      entry.dropPassword();
      entry.Password.assign(password);
      entry.UpdatedAt = now;
      return saved();
    }
  }

  if (!cleanOrigin.empty()) {
    credentialEntry* noOrigin = nullptr;
    int noOriginCount = 0;
    for (credentialEntry& entry : entries) {
      if (entry.Origin.empty() && entry.Username == cleanUsername) {
        noOrigin = &entry;
        ++noOriginCount;
      }
    }
    // Filled in only when there is a single candidate; with two there is no telling which login is
    // meant, so the search goes on.
    if (noOriginCount == 1) {
      noOrigin->Label = std::move(cleanLabel);
      noOrigin->Origin = cleanOrigin;
      noOrigin->dropPassword();
      noOrigin->Password.assign(password);
      noOrigin->UpdatedAt = now;
      return saved();
    }
    if (!cleanUsername.empty()) {
      credentialEntry* noUsername = nullptr;
      int noUsernameCount = 0;
      for (credentialEntry& entry : entries) {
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
        return saved();
      }
    }
  }

  // The ID is drawn before anything is added, so a failure here leaves the entries untouched. The
  // cleaned strings are still intact, as the branches that move them return.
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
  entries.push_back(std::move(added));
  return saved();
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

  credentialEntry* target = nullptr;
  // The loop runs on past the target, because a duplicate may stand later in the list. The target
  // itself is skipped, so it may keep its own origin and user name. Nothing is written to it until
  // the loop has finished.
  for (credentialEntry& entry : entries) {
    if (entry.ID == id) {
      if (target == nullptr) target = &entry;
      continue;
    }
    if (equalFold(entry.Origin, cleanOrigin) && entry.Username == cleanUsername) return {};
  }
  if (target == nullptr) return {};
  target->Label = std::move(cleanLabel);
  target->Origin = std::move(cleanOrigin);
  target->Username = std::move(cleanUsername);
  target->dropPassword();
  target->Password.assign(password);
  target->UpdatedAt = unixNow();
  auto ok = saveLocked();
  if (!ok) return {true, ok.error()};
  return {true, std::nullopt};
}

vaultChange vaultStore::remove(std::string_view id) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return {false, error(std::string(lockedMessage))};
  auto found = std::find_if(entries.begin(), entries.end(), [&](const credentialEntry& e) { return e.ID == id; });
  if (found == entries.end()) return {};
  // Dropped before erase, which moves the following entries down over this one.
  found->dropPassword();
  entries.erase(found);
  auto ok = saveLocked();
  if (!ok) return {true, ok.error()};
  return {true, std::nullopt};
}

result<secretBytes> vaultStore::secret(std::string_view id, std::string_view field) {
  const std::lock_guard guard(mu);
  if (!unlockedLocked()) return fail(std::string(lockedMessage));
  touchLocked();
  for (const credentialEntry& entry : entries) {
    // The ID is settled before the field, so an unknown ID reports "credential not found" even
    // with an invalid field.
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
  // The copy belongs to the caller, passwords included; a later lock clears the store's entries
  // but not this copy.
  return entries;
}

result<void> vaultStore::saveLocked() {
  touchLocked();
  // Counted before the write, because memory has already changed even if encoding or writing
  // fails.
  ++generation;
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (const credentialEntry& entry : entries) document.push_back(credentialEntryJSON(entry));
  auto encoded = goJSONSecret(document);  // wiped when it goes
  // Wiped before the encoding result is checked, so the passwords in it do not outlast a failure.
  wipeJSON(document);
  if (!encoded) return fail(encoded.error());
  return codec.writeFile(path, encoded->view());
}

}  // namespace qiro
