// A picked password export ZIP: any bytes are restored or refused. A missing or wrong password
// is found before any row is stored; what is stored keeps the vault's rules; and the logins of an
// archive that restored, exported again (with the same password) and restored once more, are
// exactly what storing them directly in the archive's order gives.
//
// Seeds: with QIRO_WRITE_PASSWORD_ARCHIVE_SEEDS=<directory> the target writes plain.zip and
// protected.zip (password "fuzz-password") there with the exporter and exits.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_vault.h"
#include "helper/vault/credential_entry.h"
#include "helper/vault/password_archive.h"

namespace {

constexpr std::string_view archivePassword = "fuzz-password";
const auto exportTime = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);

bool webOrigin(std::string_view origin) { return origin.starts_with("http://") || origin.starts_with("https://"); }

void writeArchive(const std::string& path, std::string_view password, const std::vector<qiro::credentialEntry>& entries) {
  ::unlink(path.c_str());
  auto archive = qiro::buildCredentialArchive(entries, exportTime);
  FUZZ_CHECK(archive.has_value(), archive.error().message());
  auto written = qiro::writeCredentialZIP(path, password, archive->members, exportTime);
  FUZZ_CHECK(written.has_value() && *written, path);
}

void writeSeeds(const std::string& directory) {
  std::vector<qiro::credentialEntry> entries(3);
  entries[0].Label = "Example";
  entries[0].Origin = "https://example.com";
  entries[0].Username = "ann";
  entries[0].Password = "pa,ss\"word";
  entries[1].Label = "Mail";
  entries[1].Origin = "app://org.example.mail";
  entries[1].Username = "ann@example.com";
  entries[1].Password = "s3cret";
  entries[2].Label = " Spaced label";
  entries[2].Origin = "http://intranet.example:8080";
  entries[2].Password = "only-a-password";
  writeArchive(directory + "/plain.zip", "", entries);
  writeArchive(directory + "/protected.zip", archivePassword, entries);
}

qiro::credentialImportOutcome restore(const std::string& path, std::string_view password,
                                      qiro::fuzz::memoryVault& vault) {
  qiro::credentialImportOutcome outcome = qiro::importCredentialZIP(path, password, vault.upserter());
  FUZZ_CHECK(outcome.result.Path == path, outcome.result.Path);
  FUZZ_CHECK(outcome.result.Source == qiro::credentialZIPSource, outcome.result.Source);
  FUZZ_CHECK(outcome.result.Imported == vault.changes, "imported disagrees with the rows stored");
  if (outcome.failure && outcome.failure->is(qiro::errorKind::zipPassword)) {
    FUZZ_CHECK(vault.calls == 0, "rows stored before the password was found wrong");
  }
  vault.checkStored();
  return outcome;
}

// Exports what vault holds and restores the export into a fresh vault.
void checkExportedAgain(const qiro::fuzz::memoryVault& vault, std::string_view password) {
  std::vector<qiro::credentialEntry> entries;
  for (const qiro::fuzz::storedLogin& login : vault.logins) {
    qiro::credentialEntry& entry = entries.emplace_back();
    entry.Label = login.label;
    entry.Origin = login.origin;
    entry.Username = login.username;
    entry.Password = login.password;
  }
  // Restoring reads every row of its members, however many; it stores the web logins first (the
  // Chromium file), then the others, and cleans each field again on the way.
  qiro::fuzz::memoryVault expected;
  for (const bool web : {true, false}) {
    for (const qiro::fuzz::storedLogin& login : vault.logins) {
      if (webOrigin(login.origin) == web) (void)expected.upsert(login.label, login.origin, login.username, login.password);
    }
  }

  const std::string again = qiro::fuzz::scratchDirectory() + "/again.zip";
  writeArchive(again, password, entries);
  qiro::fuzz::memoryVault restored;
  const qiro::credentialImportOutcome outcome = restore(again, password, restored);
  FUZZ_CHECK(!outcome.failure, outcome.failure->message());
  FUZZ_CHECK(restored.logins == expected.logins, "an exported archive restored different logins");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (const char* directory = std::getenv("QIRO_WRITE_PASSWORD_ARCHIVE_SEEDS")) {
    writeSeeds(directory);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      qiro::fuzz::writeScratchFile("input.zip", std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view password;
  qiro::fuzz::memoryVault vault;
  qiro::credentialImportOutcome outcome = restore(path, password, vault);
  if (outcome.failure && outcome.failure->is(qiro::errorKind::zipPassword)) {
    password = archivePassword;
    vault = qiro::fuzz::memoryVault();
    outcome = restore(path, password, vault);
  }
  if (!outcome.failure) checkExportedAgain(vault, password);
  return 0;
}
