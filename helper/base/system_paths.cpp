/*
 * Builds the table of system paths by putting one root in front of fixed absolute paths. On first
 * use paths() asks fromEnvironment for the root, which forRoot normalises and applies. The table
 * then stays as it is, so later changes to the environment have no effect.
 */
#include "helper/base/system_paths.h"

#include <cstdlib>

#ifndef QIRO_ALLOW_SYSTEM_ROOT
#error "the build decides whether QIRO_SYSTEM_ROOT is honoured (QIRO_ALLOW_SYSTEM_ROOT=0 or 1)"
#endif

namespace qiro {

// Plain joining: absolute has to bring its own leading slash.
std::string systemPaths::rooted(std::string_view absolute) const {
  std::string path;
  path.reserve(root.size() + absolute.size());
  path.append(root);
  path.append(absolute);
  return path;
}

std::string systemPaths::sibling(std::string_view name) const {
  std::string path = libexecDirectory;
  path.push_back('/');
  path.append(name);
  return path;
}

systemPaths systemPaths::forRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A lone "/" becomes empty, or the paths would start with "//usr". "/tmp/r//" has already been
  // trimmed to "/tmp/r", giving "/tmp/r/usr/libexec".
  if (root == "/") root.clear();
  systemPaths p;
  // Set before the first rooted call, which reads it.
  p.root = std::move(root);
  p.libexecDirectory = p.rooted("/usr/libexec");
  p.shareDirectory = p.rooted("/usr/share/qiro-keyboard-sailfish");
  p.defaultManifest = p.shareDirectory + "/content/manifest.json";
  p.launcherTemplate = p.shareDirectory + "/editor/qiro-layout-editor-launcher.desktop";
  p.dconf = p.rooted("/usr/bin/dconf");
  p.pactl = p.rooted("/usr/bin/pactl");
  p.parec = p.rooted("/usr/bin/parec");
  p.paplay = p.rooted("/usr/bin/paplay");
  p.systemctl = p.rooted("/usr/bin/systemctl");
  p.invoker = p.rooted("/usr/bin/invoker");
  p.rpm = p.rooted("/bin/rpm");
  p.pkcon = p.rooted("/usr/bin/pkcon");
  p.pkill = p.rooted("/usr/bin/pkill");
  p.layoutEditor = p.rooted("/usr/bin/qiro-layout-editor");
  p.xkbRules = p.rooted("/usr/share/X11/xkb/rules/evdev.lst");
  return p;
}

systemPaths systemPaths::fromEnvironment() {
#if QIRO_ALLOW_SYSTEM_ROOT
  const char* root = std::getenv("QIRO_SYSTEM_ROOT");
  return forRoot(root != nullptr ? root : "");
#else
  // A packaged service runs the device's own programs: nothing in its environment may point the
  // device-authentication program or the package tools somewhere else.
  return forRoot("");
#endif
}

const systemPaths& paths() {
  // Initialised once even when several threads call first.
  static const systemPaths instance = systemPaths::fromEnvironment();
  return instance;
}

}  // namespace qiro
