#pragma once

// The layout editor: starting it, and the optional application-grid entry for it, which is a
// copy of the packaged template in the user's applications folder. An entry without the marker
// line belongs to the user and is never changed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/base/error.h"

namespace qiro {

// ~/.local/share/applications/qiro-layout-editor-launcher.desktop; "Could not find the
// application directory" when home is empty or not absolute.
result<std::string> layoutEditorLauncherPath(const std::string& home);

// The launcher's content (CR LF turned into LF), nullopt when there is none.
result<std::optional<std::string>> readLayoutEditorLauncher(const std::string& path);
// Moves an entry left under the older name (qiro-layout-editor.desktop) to path.
result<void> migrateLayoutEditorLauncher(const std::string& path);
// Shows (copies the template) or hides (deletes) the launcher at path.
result<void> setLayoutEditorLauncher(const std::string& templatePath, const std::string& path, bool visible);
// Rewrites an entry of an older release (no "Type=Link" line) from the template, keeping its visibility.
result<void> upgradeLayoutEditorLauncher(const std::string& templatePath, const std::string& path);
// Deletes the launcher at path and one left under the older name, each only when it is ours (it
// carries the marker); an entry of the user's own, or one that cannot be read, stays.
// "Could not hide the Layout Editor launcher" when one of ours cannot be deleted.
result<void> removeLayoutEditorLaunchers(const std::string& path);

// Starts `invoker --type=silica-qt5 --single-instance editor`; a background task reaps it. The
// task owns everything it uses, so the launch outlives nothing.
result<void> openLayoutEditor(const std::string& invokerPath, const std::string& editorPath);

// A watch of the applications folder; the callback runs on the watch's own thread whenever the
// launcher's visibility changes. close() (also run by the destructor) ends and joins the thread.
class layoutEditorLauncherWatch {
 public:
  virtual ~layoutEditorLauncherWatch() = default;
  virtual void close() = 0;
};

struct layoutEditorLauncherState;

// The launcher of one home: the bus methods and the watch share its lock.
class layoutEditorLauncher {
 public:
  layoutEditorLauncher(std::string home, std::string templatePath);

  result<bool> visible();
  // Shows or hides; returns visible. The caller announces the change, so the watch takes the
  // new state as known and does not report it again.
  result<bool> setVisible(bool visible);
  // Start-up: the older name migrated and an old entry rewritten from the template.
  result<void> upgrade();
  // The uninstall: every entry of ours goes (removeLayoutEditorLaunchers); the watch reports it.
  result<void> remove();
  // Starts watching the applications folder (created with mode 0755). One watch per launcher.
  // The callback runs under the launcher's lock, so a report and a change made by setVisible
  // never cross: it must not call back into the launcher nor close its own watch.
  result<std::unique_ptr<layoutEditorLauncherWatch>> watch(std::function<void(bool visible)> callback);

 private:
  std::string home_;
  std::string templatePath_;
  // The lock and the visibility last reported, shared with the watch's thread.
  std::shared_ptr<layoutEditorLauncherState> state_;
};

}  // namespace qiro
