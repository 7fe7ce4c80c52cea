#include "helper/base/system_paths.h"

#include <cstdlib>

namespace qiro {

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
  if (root == "/") root.clear();
  systemPaths p;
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
  return p;
}

const systemPaths& paths() {
  static const systemPaths instance = [] {
    const char* root = std::getenv("QIRO_SYSTEM_ROOT");
    return systemPaths::forRoot(root != nullptr ? root : "");
  }();
  return instance;
}

}  // namespace qiro
