// The vault file: any bytes, sealed with the vault key or as they are, open (or are refused and
// leave the vault locked) without a crash; listings, searches and secrets work on whatever
// opened; removing the first login writes the rest so that they open again unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/vault/vault_store.h"

namespace {

// Compares position by position, so the same logins in another order count as different. A field
// added to the entry goes unchecked until it is listed here.
bool sameEntries(const std::vector<qiro::credentialEntry>& a, const std::vector<qiro::credentialEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Label != b[i].Label || a[i].Origin != b[i].Origin ||
        a[i].Username != b[i].Username || a[i].Password != b[i].Password || a[i].CreatedAt != b[i].CreatedAt ||
        a[i].UpdatedAt != b[i].UpdatedAt) {
      return false;
    }
  }
  return true;
}

// Both clocks stand still, so a run depends on its input bytes and not on when it happens.
qiro::vaultStore openStore(const std::string& path, qiro::secureFileCodec& codec) {
  return qiro::vaultStore(
      path, codec, [] { return qiro::bootClock::time_point(std::chrono::seconds(1000)); },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Sealing carries the bytes past authentication to the code that reads the decrypted document,
  // which raw bytes would hardly ever reach.
  for (const auto form : {qiro::fuzz::storedForm::sealedWithKey, qiro::fuzz::storedForm::rawWithKey}) {
    qiro::secureFileCodec fileCodec;
    const std::string path = qiro::fuzz::storeFile("vault.json", bytes, form, fileCodec);
    // Starts without a key, unlike the codec that wrote the file: the key arrives through open().
    qiro::secureFileCodec codec;
    qiro::vaultStore store = openStore(path, codec);
    // A refusal moves on to the other form instead of ending the run.
    if (!store.open(qiro::fuzz::fixedKey, false)) {
      FUZZ_CHECK(store.status() != "unlocked", "a vault that failed to open is unlocked");
      continue;
    }
    auto listed = store.list();
    FUZZ_CHECK(listed.has_value(), listed.error().message());
    (void)store.search("a");
    auto entries = store.snapshot();
    FUZZ_CHECK(entries && entries->size() == listed->size(), "listing and snapshot differ in size");
    // The steps below use entry 0 and begin() + 1, which need at least one login.
    if (entries->empty()) continue;
    (void)store.secret((*entries)[0].ID, "username");
    (void)store.secret((*entries)[0].ID, "password");

    // Copied in snapshot order: logins A, B, C leave B, C, and a single login leaves an empty list
    // that must still reopen.
    std::vector<qiro::credentialEntry> rest(entries->begin() + 1, entries->end());
    const qiro::vaultChange removed = store.remove((*entries)[0].ID);
    FUZZ_CHECK(removed.changed && !removed.failure, removed.failure ? removed.failure->message() : "not removed");
    // A second codec and store on the same path make the comparison read the file, not the first
    // store's memory.
    qiro::secureFileCodec againCodec;
    qiro::vaultStore again = openStore(path, againCodec);
    auto reopened = again.open(qiro::fuzz::fixedKey, false);
    FUZZ_CHECK(reopened.has_value(), reopened.error().message());
    auto after = again.snapshot();
    FUZZ_CHECK(after && sameEntries(*after, rest), "the logins changed through a write and an open");
  }
  return 0;
}
