// Bus methods that move saved logins in and out: CSV and archive import, the password export.

#include <chrono>

#include "helper/base/files.h"
#include "helper/service/service.h"
#include "helper/vault/credential_import.h"
#include "helper/vault/password_archive.h"

namespace qiro {

// Makes no session check of its own; the method it forwards to validates the token.
result<std::string> service::ImportPasswordsFromFile(const bus::caller& caller, const std::string& token,
                                                     const std::string& path) {
  return ImportPasswordsFromFileWithPassword(caller, token, path, std::string());
}

result<std::string> service::ImportPasswordsFromFileWithPassword(const bus::caller& caller, const std::string& token,
                                                                 const std::string& path, const std::string& password) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  bool succeeded = false;
  credentialImportResult imported;
  // Every row goes through the vault's upsert; the vault file is written once, at the end.
  auto written = vault_->upsertAll([&](const vaultStore::upsertFunction& upsert) {
    imported = importPasswordsFromFile(path, password, upsert, succeeded);
  });
  if (!written) {
    // The vault file could not be written: none of the rows was kept.
    imported.Error = friendlyPasswordImportError(written.error());
    imported.Imported = 0;
    succeeded = false;
  }
  // Rows stored before a failure of a row stay stored, so the counts follow them too.
  if (succeeded || imported.Imported > 0) refreshCredentialIndexFromVault();
  return marshalCredentialImportResult(imported);
}

namespace {

// Shared by both browser imports, which differ only in the file names they look for. Unlike the
// import from a given path, it reports failures as errors, so the caller gets no counts with them.
result<credentialImportResult> importBrowserPasswords(vaultStore& vault, const std::string& documentsDir,
                                                      const std::vector<std::string_view>& names) {
  const std::string path = firstRegularFile(documentsDir, names);
  if (path.empty()) return fail("password CSV not found in Documents");
  credentialImportOutcome outcome;
  auto written = vault.upsertAll([&](const vaultStore::upsertFunction& upsert) { outcome = importCSV(path, upsert); });
  // The import's own failure is tested before the write's, so its message wins when both occur.
  if (outcome.failure) return fail(std::move(*outcome.failure));
  if (!written) return fail(written.error());
  return std::move(outcome.result);
}

}  // namespace

result<std::string> service::ImportFirefoxPasswords(const bus::caller& caller, const std::string& token) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  auto imported = importBrowserPasswords(*vault_, directories_.documentsDir, firefoxPasswordFiles);
  // Comes before the error check because a failed import may already have stored rows, which the
  // index has to follow.
  refreshCredentialIndexFromVault();
  if (!imported) return fail(imported.error());
  return marshalCredentialImportResult(*imported);
}

result<std::string> service::ImportChromePasswords(const bus::caller& caller, const std::string& token) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  auto imported = importBrowserPasswords(*vault_, directories_.documentsDir, chromePasswordFiles);
  // Refreshed on failure too, as in the Firefox import.
  refreshCredentialIndexFromVault();
  if (!imported) return fail(imported.error());
  return marshalCredentialImportResult(*imported);
}

result<std::string> service::ExportPasswords(const bus::caller& caller, const std::string& token,
                                             const std::string& password) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  // A configured backup directory is used as it is; otherwise a documents directory of
  // "/home/user/Documents" gives "/home/user/Documents/QIRO-Keyboard".
  const std::string directory = directories_.backupDirectory.empty()
                                    ? joinPath(directories_.documentsDir, "QIRO-Keyboard")
                                    : directories_.backupDirectory;
  // The vault is passed as a function, so exportCredentials decides when the snapshot is taken.
  // Its result is marshalled whatever the outcome, with no error branch here.
  const credentialExportResult exported =
      exportCredentials([this] { return vault_->snapshot(); }, password, std::chrono::system_clock::now(), directory);
  return marshalCredentialExportResult(exported);
}

}  // namespace qiro
