#pragma once

// Removing the keyboard from the device: the system package through PackageKit's command-line
// client, then the personal data the user chose, reported with one of two bus signals.
//
// Deletion below the data directory works on directory descriptors: every entry is opened or
// unlinked relative to its parent's descriptor without following symbolic links, so a link
// planted in the data directory is removed as a link and whatever it points at stays.

#include <functional>
#include <string>
#include <string_view>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/system_paths.h"

namespace qiro {

inline constexpr std::string_view keyboardPackageName = "qiro-keyboard-sailfish";

// What the user chose to remove along with the package. The voice recordings always go.
struct uninstallCleanupOptions {
  bool Settings = false;   // custom layouts, the hardware-keyboard marker, the keyboard's settings
  bool Learned = false;    // personal dictionary, histories, clipboard, conversion learning
  bool Passwords = false;  // the vault, its match index and its wrapped key
  bool Content = false;    // downloaded content and the prepared conversion dictionaries

  bool all() const { return Settings && Learned && Passwords && Content; }
};

// What the removal needs from the running service.
struct keyboardRemoval {
  std::string dataDirectory;
  std::string rpm = paths().rpm;
  std::string pkcon = paths().pkcon;
  // Stops and empties whatever would write a file that is about to go (sessions, workers,
  // stores held in memory, the learned-data key).
  std::function<void(const uninstallCleanupOptions&)> stopDataUsers;
  // Resets every keyboard setting.
  std::function<result<void>()> resetSettings;
  // Deletes the layout editor's launcher entry, which the service made (with the settings).
  std::function<result<void>()> removeLauncher;
  // Sends a signal with one text argument.
  std::function<result<void>(const std::string& signal, const std::string& message)> emit;
};

// The installed package in PackageKit's form (name;version-release;arch;installed), asked of
// rpm: "unexpected rpm output %q" when the answer does not name the package.
result<std::string> installedPackageID(const context& ctx, const std::string& rpm = paths().rpm);

// The whole uninstall, run on a background task: the package (rpm and pkcon share ctx, which
// the caller gives the ten-minute deadline), then the data, then UninstallFinished; or
// UninstallFailed with nothing else changed when the package stays.
void removeKeyboardPackage(const context& ctx, const keyboardRemoval& removal, const uninstallCleanupOptions& options);

// Stops what uses the data, removes the chosen files and, with Settings, the settings and the
// layout editor's launcher entry; the errors joined with "; ".
result<void> removeKeyboardUserState(const keyboardRemoval& removal, const uninstallCleanupOptions& options);

// Deletes the chosen files below dir (the whole directory when every option is set), then the
// voice folder, then dir itself when it is empty. Refuses a dir that is not the keyboard's data
// directory.
result<void> removeKeyboardUserFiles(const std::string& dir, const uninstallCleanupOptions& options);

// An absolute path, after lexical cleaning, ending in .local/share/qiro-keyboard-sailfish.
bool validKeyboardDataDirectory(std::string_view path);

// Deletes the entry name of the directory directoryFd, its ".new", ".old" and ".legacy-empty"
// companions and the copies moved aside as unreadable ("name.unreadable-..."); a missing one is fine, the first other error is returned ("remove PATH: ...",
// display being the entry's full path).
result<void> removeFileAndTemporaryCopies(int directoryFd, const std::string& name, const std::string& display);

// Sends the signal, logging "could not report the removal: %v" when that fails.
void emitUninstall(const keyboardRemoval& removal, const std::string& signal, const std::string& message);

}  // namespace qiro
