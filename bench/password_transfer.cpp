// Moving passwords in and out of the vault: import of a Chrome password CSV into an empty vault
// store, and export of a vault of as many logins to the password ZIP without and with a password.
// Then imports of 20 MB files, the most a picked CSV may be: an ordinary Chrome export of that
// size, and three hostile ones after a valid header (one line of commas, one quoted field, line
// breaks only), whose peak memory the reader's bounds keep small.
// Every phase runs in a fresh process of its own (this program started again), so that each
// peak memory figure (VmHWM) belongs to that phase alone. The vault is a real encrypted store in
// a scratch directory (below $TMPDIR, else /tmp): the import writes it once at the end, as the
// service does.
//   password_transfer [ROWS]   (default 10000)

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/base/csv.h"
#include "helper/storage/secure_file_codec.h"
#include "helper/vault/credential_entry.h"
#include "helper/vault/credential_import.h"
#include "helper/vault/password_archive.h"
#include "helper/vault/vault_store.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

const std::string vaultKey(32, 'k');

// A kilobyte figure of /proc/self/status ("VmHWM", "VmRSS").
long statusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// A password of 16 printable characters that differs from row to row.
std::string passwordOf(int row) {
  static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_!,\"";
  uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(row + 1);
  std::string password;
  for (int i = 0; i < 16; ++i) {
    state ^= state >> 31;
    state *= 0xBF58476D1CE4E5B9ull;
    state ^= state >> 29;
    password += alphabet[state % alphabet.size()];
  }
  return password;
}

std::string siteOf(int row) { return fmt::format("site{}.example", row); }
std::string userOf(int row) { return fmt::format("user{}@example.com", row); }

// A Chrome export: name,url,username,password,note.
void writeChromeCSV(const std::string& path, int rows) {
  std::string text;
  qiro::appendCSVRecord(text, {"name", "url", "username", "password", "note"});
  for (int row = 0; row < rows; ++row) {
    const std::string site = siteOf(row), url = "https://" + site + "/login", user = userOf(row),
                      password = passwordOf(row);
    qiro::appendCSVRecord(text, {site, url, user, password, ""});
  }
  std::ofstream(path, std::ios::binary) << text;
}

// The 20 MB inputs: a Chrome header, then rows up to the size limit ("large"), or one hostile
// body filling the rest.
constexpr std::string_view chromeHeader = "name,url,username,password,note\n";

void writeLargeCSV(const std::string& path, std::string_view kind) {
  const auto limit = static_cast<size_t>(qiro::passwordCSVLimit);
  std::string text(chromeHeader);
  if (kind == "large") {
    std::string row;
    for (int n = 0;; ++n) {
      row.clear();
      const std::string site = siteOf(n), url = "https://" + site + "/login", user = userOf(n), password = passwordOf(n);
      qiro::appendCSVRecord(row, {site, url, user, password, ""});
      if (text.size() + row.size() > limit) break;
      text += row;
    }
  } else if (kind == "commas") {
    text.append(limit - text.size(), ',');
  } else if (kind == "quoted") {
    text += '"';
    text.append(limit - text.size() - 1, 'x');
    text += '"';
  } else {
    text.append(limit - text.size(), '\n');
  }
  std::ofstream(path, std::ios::binary) << text;
}

// The encrypted vault file of rows logins, written as the store writes it.
bool writeVault(const std::string& path, int rows) {
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (int row = 0; row < rows; ++row) {
    qiro::credentialEntry entry;
    entry.ID = fmt::format("{:032x}", row);
    entry.Label = siteOf(row);
    // One login in ten is an application's.
    entry.Origin = row % 10 == 9 ? fmt::format("app://org.example.app{}", row) : "https://" + siteOf(row);
    entry.Username = userOf(row);
    entry.Password = passwordOf(row);
    entry.CreatedAt = entry.UpdatedAt = 1700000000;
    document.push_back(qiro::credentialEntryJSON(entry));
  }
  qiro::secureFileCodec codec;
  return codec.setKey(vaultKey).has_value() && codec.writeJSON(path, document).has_value();
}

double secondsSince(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One phase in this process: "import" or "export" / "export-protected".
int runPhase(std::string_view phase, const std::string& dir, int rows) {
  const long rssBefore = statusKB("VmRSS");
  qiro::secureFileCodec codec;
  const bool largeImport = phase.starts_with("import-20mb-");
  const bool importing = phase == "import" || largeImport;
  qiro::vaultStore store(dir + (importing ? "/import" : "/export") + "/password-vault.json", codec);
  if (auto opened = store.open(vaultKey, importing); !opened) {
    std::fprintf(stderr, "password_transfer: open vault: %s\n", opened.error().message().c_str());
    return 1;
  }

  const auto start = clock_type::now();
  std::string summary;
  if (importing) {
    // As the service imports: every row through upsert, the vault written once at the end.
    qiro::credentialImportOutcome outcome;
    const std::string file =
        largeImport ? fmt::format("{}/{}.csv", dir, phase.substr(std::string_view("import-20mb-").size()))
                    : dir + "/Chrome Passwords.csv";
    auto written = store.upsertAll([&](const qiro::vaultStore::upsertFunction& upsert) {
      outcome = qiro::importCSV(file, upsert);
    });
    if (!written) {
      std::fprintf(stderr, "password_transfer: write vault: %s\n", written.error().message().c_str());
      return 1;
    }
    const int64_t wanted = largeImport ? (phase.ends_with("-large") ? qiro::maxImportedRows : 0) : rows;
    if (outcome.failure || outcome.result.Imported != wanted) {
      std::fprintf(stderr, "password_transfer: import: %s, %lld imported\n",
                   outcome.failure ? outcome.failure->message().c_str() : "no error",
                   static_cast<long long>(outcome.result.Imported));
      return 1;
    }
    summary = fmt::format("{} rows imported, {} skipped ({})", outcome.result.Imported, outcome.result.Skipped,
                          outcome.result.Source);
  } else {
    const std::string password = phase == "export-protected" ? "correct horse battery staple" : "";
    const auto reply = qiro::exportCredentials([&store] { return store.snapshot(); }, password,
                                               std::chrono::system_clock::now(), dir + "/" + std::string(phase));
    if (!reply.Error.empty() || reply.Websites + reply.Apps != rows) {
      std::fprintf(stderr, "password_transfer: export: %s\n", reply.Error.c_str());
      return 1;
    }
    summary = fmt::format("{} websites and {} apps exported, {} KB ZIP", reply.Websites, reply.Apps,
                          std::filesystem::file_size(reply.Path) / 1024);
  }
  const double seconds = secondsSince(start);
  std::printf("%-22s %s in %.2f s; peak memory %.1f MB (%.1f MB before the vault was opened)\n",
              std::string(phase).c_str(), summary.c_str(), seconds, static_cast<double>(statusKB("VmHWM")) / 1024,
              static_cast<double>(rssBefore) / 1024);
  return 0;
}

int spawnPhase(const std::string& phase, const std::string& dir, int rows) {
  const std::string rowsText = std::to_string(rows);
  std::vector<char*> argv = {const_cast<char*>("password_transfer"), const_cast<char*>("--phase"),
                             const_cast<char*>(phase.c_str()), const_cast<char*>(dir.c_str()),
                             const_cast<char*>(rowsText.c_str()), nullptr};
  std::fflush(stdout);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("password_transfer: posix_spawn");
    return 1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--phase") return runPhase(argv[2], argv[3], std::atoi(argv[4]));
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qiro-password-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("password_transfer: mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  writeChromeCSV(dir + "/Chrome Passwords.csv", rows);
  if (!writeVault(dir + "/export/password-vault.json", rows)) {
    std::fprintf(stderr, "password_transfer: could not write the vault to export\n");
    return 1;
  }
  for (const char* kind : {"large", "commas", "quoted", "newlines"}) writeLargeCSV(fmt::format("{}/{}.csv", dir, kind), kind);
  std::printf("password_transfer: %d logins, scratch directory %s\n", rows, dir.c_str());
  int failed = 0;
  for (const char* phase : {"import", "export", "export-protected", "import-20mb-large", "import-20mb-commas",
                            "import-20mb-quoted", "import-20mb-newlines"}) {
    failed |= spawnPhase(phase, dir, rows);
  }
  std::filesystem::remove_all(dir);
  return failed;
}
