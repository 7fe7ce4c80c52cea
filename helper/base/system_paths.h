#pragma once

#include <string>
#include <string_view>

namespace qiro {

// Every absolute path of the system that the service uses. In development and test builds (the
// QIRO_ALLOW_SYSTEM_ROOT build option) the environment variable QIRO_SYSTEM_ROOT, when set,
// re-roots paths below /usr and /bin beneath it; otherwise, and always in packaged builds, they are
// exactly the platform's paths whatever the environment says.
struct systemPaths {
  std::string root;  // "" on a real system

  std::string libexecDirectory;  // /usr/libexec
  std::string shareDirectory;    // /usr/share/qiro-keyboard-sailfish
  std::string defaultManifest;   // .../content/manifest.json
  std::string launcherTemplate;  // .../editor/qiro-layout-editor-launcher.desktop
  std::string dconf;             // /usr/bin/dconf
  std::string pactl;
  std::string parec;
  std::string paplay;
  std::string systemctl;
  std::string invoker;
  std::string rpm;  // /bin/rpm
  std::string pkcon;
  std::string pkill;
  std::string layoutEditor;  // /usr/bin/qiro-layout-editor
  std::string xkbRules;      // /usr/share/X11/xkb/rules/evdev.lst

  // A sibling program under the libexec directory, e.g. sibling("qiro-keyboard-engine").
  std::string sibling(std::string_view name) const;
  // Any other /usr or /bin path, re-rooted like the rest.
  std::string rooted(std::string_view absolute) const;

  static systemPaths forRoot(std::string root);
  // The paths for this process: re-rooted by QIRO_SYSTEM_ROOT only where the build allows it.
  static systemPaths fromEnvironment();
};

// The process-wide paths, fromEnvironment() read once.
const systemPaths& paths();

}  // namespace qiro
