#include "helper/removal/keyboard_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"

namespace qiro {
namespace {

// The entries below the data directory that each option removes, as (folder, file) with an
// empty folder for the directory itself.
struct dataEntry {
  // An empty string, never null: removeEntries reads its first character to tell whether there is
  // a folder to open.
  const char* folder;
  const char* name;
};
constexpr dataEntry settingsFiles[] = {{"", "custom-layouts.json"}, {"", "keep-virtual-hardware"}};
// These names must match the files the learned stores write. One left out here survives a removal
// of learned data alone and also keeps the data directory from being removed as empty.
constexpr dataEntry learnedFiles[] = {
    {"composition", "mozc-history.enc"}, {"composition", "rime-history.enc"}, {"", "personal-dictionary.json"},
    {"", "prediction-history.json"},     {"", "url-history.json"},            {"", "clipboard-history.json"}};
constexpr dataEntry passwordFiles[] = {
    {"", "password-vault.json"}, {"", "password-vault-index.json"}, {"", "password-vault-key.bin"}};
// Removed as whole trees, unlike the lists above, which name single files.
constexpr dataEntry contentFolders[] = {{"composition", "dictionary-cache"}, {"", "content"}};

// Opens a directory relative to parentFd, trying again when a signal interrupts the call. On
// failure it returns a negative value with errno still set, which callers read at once. Links are
// followed unless the caller passes O_NOFOLLOW.
int openDirectoryAt(int parentFd, const char* name, int extraFlags) {
  int fd;
  do {
    fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder below the data directory, opened without following a link: its descriptor, or -1
// when there is none (missing, or a plain file in its place: nothing of ours can be below it). A
// symbolic link in its place is an error: what it points at is not the keyboard's to delete.
result<int> openFolder(int dataFd, const char* folder, const std::string& display) {
  const int fd = openDirectoryAt(dataFd, folder, O_NOFOLLOW);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ENOENT) return -1;
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st {};
    if (::fstatat(dataFd, folder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fail(pathError("open", display, ELOOP));
    }
    return -1;
  }
  return fail(pathError("open", display, err));
}

// Go's os.Remove below a directory descriptor: the entry is unlinked, or removed as an empty
// directory; a symbolic link is removed itself.
result<void> removeEntry(int directoryFd, const std::string& name, const std::string& display) {
  if (::unlinkat(directoryFd, name.c_str(), 0) == 0) return {};
  const int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  // Tried only after unlink failed, since unlink does not remove directories.
  if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  const int rmdirErr = errno;
  if (rmdirErr == ENOENT) return {};
  // ENOTDIR from the second call means the entry is no directory, so the reason unlink gave is the
  // useful one. Otherwise the second error is reported, such as ENOTEMPTY for a directory that
  // still has entries.
  return fail(pathError("remove", display, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr));
}

// Removes the entries of one option below the open data directory; the first error stops.
template <size_t N>
result<void> removeEntries(int dataFd, const std::string& dir, const dataEntry (&entries)[N], bool folders) {
  for (const dataEntry& entry : entries) {
    fileDescriptor opened;
    int parentFd = dataFd;
    std::string parentDisplay = dir;
    if (*entry.folder != '\0') {
      parentDisplay = joinPath(dir, entry.folder);
      auto folder = openFolder(dataFd, entry.folder, parentDisplay);
      if (!folder) return fail(folder.error());
      if (*folder < 0) continue;
      opened = fileDescriptor(*folder);
      parentFd = opened.get();
    }
    const std::string display = joinPath(parentDisplay, entry.name);
    auto removed = folders ? removeAllAt(parentFd, entry.name, display)
                           : removeFileAndTemporaryCopies(parentFd, entry.name, display);
    if (!removed) return removed;
  }
  return {};
}

// The text's last line, trimmed.
std::string lastLine(std::string_view output) {
  // Trimmed before the search, or a final newline would make the last line empty:
  // "working\nfailed\n" gives "failed". Without a newline the whole text is the last line.
  output = trimSpace(output);
  const size_t newline = output.rfind('\n');
  if (newline != std::string_view::npos) output.remove_prefix(newline + 1);
  return std::string(trimSpace(output));
}

}  // namespace

// Accepts only an absolute path that ends in the keyboard's own data folder. The check is made on
// the cleaned path, and removeKeyboardUserFiles deletes by that same cleaned form, so what is
// checked is what is removed.
bool validKeyboardDataDirectory(std::string_view path) {
  const std::string clean = cleanPath(path);
  if (clean.empty() || clean[0] != '/') return false;
  return clean.ends_with("/.local/share/qiro-keyboard-sailfish");
}

result<void> removeFileAndTemporaryCopies(int directoryFd, const std::string& name, const std::string& display) {
  // The empty suffix is the file itself. For "url-history.json" the others are
  // "url-history.json.new", ".old" and ".legacy-empty"; those that do not exist pass as removed.
  for (const char* suffix : {"", ".new", ".old", ".legacy-empty"}) {
    if (auto removed = removeEntry(directoryFd, name + suffix, display + suffix); !removed) return removed;
  }
  // Copies of the file moved aside when it could not be read ("NAME.unreadable-TIME") hold the
  // same data, so they go with it.
  const std::string parent = dirName(display);
  auto names = directoryNames(directoryFd, parent);
  if (!names) return fail(names.error());
  // Includes the file's full name, so copies that belong to other files in the directory stay.
  const std::string asidePrefix = name + ".unreadable-";
  for (const std::string& entry : *names) {
    if (!entry.starts_with(asidePrefix)) continue;
    if (auto removed = removeEntry(directoryFd, entry, joinPath(parent, entry)); !removed) return removed;
  }
  return {};
}

result<void> removeKeyboardUserFiles(const std::string& dir, const uninstallCleanupOptions& options) {
  // Comes before anything is opened, so a wrong path touches nothing.
  if (!validKeyboardDataDirectory(dir)) return fail("refusing to remove unexpected data directory " + goQuote(dir));
  const std::string clean = cleanPath(dir);
  const std::string parent = dirName(clean);
  const std::string base = baseName(clean);
  // The directories above the data directory are the user's own layout and are followed; from
  // the data directory down nothing is.
  const int rawParent = openDirectoryAt(AT_FDCWD, parent.c_str(), 0);
  if (rawParent < 0) {
    // Without the parent there can be no data directory, which counts as done.
    if (errno == ENOENT) return {};
    return fail(pathError("open", parent, errno));
  }
  const fileDescriptor parentFd(rawParent);

  // With everything chosen the tree goes as a whole, including files that none of the lists name.
  if (options.all()) return removeAllAt(parentFd.get(), base, clean);

  const int rawData = openDirectoryAt(parentFd.get(), base.c_str(), O_NOFOLLOW);
  if (rawData < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    struct stat st {};
    // Names a link as the cause, as openFolder does. Unlike there, a plain file in this place is
    // an error and not an absence.
    if (::fstatat(parentFd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fail(pathError("open", clean, ELOOP));
    }
    return fail(pathError("open", clean, err));
  }
  const fileDescriptor dataFd(rawData);

  // The options run in this order and the first failure returns, leaving the later ones and the
  // directory itself untouched.
  if (options.Settings) {
    if (auto removed = removeEntries(dataFd.get(), clean, settingsFiles, false); !removed) return removed;
  }
  if (options.Learned) {
    if (auto removed = removeEntries(dataFd.get(), clean, learnedFiles, false); !removed) return removed;
  }
  if (options.Passwords) {
    if (auto removed = removeEntries(dataFd.get(), clean, passwordFiles, false); !removed) return removed;
  }
  if (options.Content) {
    if (auto removed = removeEntries(dataFd.get(), clean, contentFolders, true); !removed) return removed;
  }
  // Tied to no option: reached whenever the steps above succeed, even with none chosen.
  if (auto removed = removeAllAt(dataFd.get(), "voice", joinPath(clean, "voice")); !removed) return removed;

  // Succeeds only on an empty directory. ENOTEMPTY and EEXIST both mean that it still holds
  // something, such as data the user chose to keep, so they are not failures.
  if (::unlinkat(parentFd.get(), base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return fail(pathError("remove", clean, errno));
  }
  return {};
}

// Builds the four-part identity pkcon takes, as in "name;1.2-3;armv7hl;installed", from what rpm
// knows of the installed package.
result<std::string> installedPackageID(const context& ctx, const std::string& rpm) {
  processSpec command{.path = rpm,
                      .args = {"-q", "--queryformat", "%{NAME};%{VERSION}-%{RELEASE};%{ARCH};installed",
                               std::string(keyboardPackageName)}};
  // Warnings stay out of the way; only standard output is read as the identity.
  command.stderrMode = outputMode::discard;
  auto run = runProcess(ctx, command);
  if (!run) return fail(run.error());
  if (auto ran = checkRun(*run); !ran) return fail(ran.error());
  const std::string id(trimSpace(run->stdoutData));
  // The semicolon belongs to the check, so a longer package name that merely begins the same does
  // not pass.
  if (!id.starts_with(std::string(keyboardPackageName) + ";")) return fail("unexpected rpm output " + goQuote(id));
  return id;
}

void emitUninstall(const keyboardRemoval& removal, const std::string& signal, const std::string& message) {
  // A missing emit function is turned into an error, so both ways of failing end in the same log
  // line. Nothing is returned, because the removal's outcome no longer depends on the report.
  auto emitted = removal.emit ? removal.emit(signal, message) : result<void>(fail("no bus to report on"));
  if (!emitted) logf("could not report the removal: {}", emitted.error().message());
}

result<void> removeKeyboardUserState(const keyboardRemoval& removal, const uninstallCleanupOptions& options) {
  if (removal.stopDataUsers) removal.stopDataUsers(options);
  std::vector<std::string> problems;
  if (auto removed = removeKeyboardUserFiles(removal.dataDirectory, options); !removed) {
    problems.push_back("stored data: " + removed.error().message());
  }
  if (options.Settings && removal.resetSettings) {
    if (auto reset = removal.resetSettings(); !reset) problems.push_back("settings: " + reset.error().message());
  }
  // The launcher entry lies outside the data directory but is the service's own: it goes with
  // the settings, and with them when every option is chosen.
  if (options.Settings && removal.removeLauncher) {
    if (auto gone = removal.removeLauncher(); !gone) problems.push_back("settings: " + gone.error().message());
  }
  if (problems.empty()) return {};
  std::string joined = problems.front();
  for (size_t i = 1; i < problems.size(); ++i) joined += "; " + problems[i];
  return fail(joined);
}

void removeKeyboardPackage(const context& ctx, const keyboardRemoval& removal, const uninstallCleanupOptions& options) {
  std::string package(keyboardPackageName);
  // Failing to find the identity is not fatal: pkcon is then given the bare package name.
  if (auto id = installedPackageID(ctx, removal.rpm); id) {
    package = *id;
  } else {
    logf("could not identify the installed package: {}", id.error().message());
  }

  processSpec command{.path = removal.pkcon, .args = {"--plain", "-y", "remove", package}};
  // Puts error output into the same text as normal output, where lastLine can pick up the reason
  // for a failure.
  command.stderrMode = outputMode::toStdout;
  auto run = runProcess(ctx, command);
  result<void> removed = run ? checkRun(*run) : result<void>(fail(run.error()));
  if (!removed) {
    // When the process could not be run there is no output to read, and the error's own message is
    // used instead.
    std::string message = run ? lastLine(run->stdoutData) : std::string();
    if (message.empty()) message = removed.error().message();
    logf("could not remove {}: {} ({})", keyboardPackageName, removed.error().message(), message);
    emitUninstall(removal, "UninstallFailed", message);
    // Leaves before any user data is touched, so a package that is still installed keeps its data.
    return;
  }

  // Stays empty when everything went well. Leftover data still reports UninstallFinished, with
  // this text as the warning, because the package itself is gone.
  std::string message;
  if (auto state = removeKeyboardUserState(removal, options); !state) {
    message = "QIRO Keyboard was removed, but some personal data could not be removed: " + state.error().message();
    logLine(message);
  }
  emitUninstall(removal, "UninstallFinished", message);
}

}  // namespace qiro
