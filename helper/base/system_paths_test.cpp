#include "helper/base/system_paths.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(SystemPaths, UnrootedPathsAreThePlatformPaths) {
  const systemPaths p = systemPaths::forRoot("");
  EXPECT_EQ(p.sibling("qiro-keyboard-engine"), "/usr/libexec/qiro-keyboard-engine");
  EXPECT_EQ(p.defaultManifest, "/usr/share/qiro-keyboard-sailfish/content/manifest.json");
  EXPECT_EQ(p.launcherTemplate, "/usr/share/qiro-keyboard-sailfish/editor/qiro-layout-editor-launcher.desktop");
  EXPECT_EQ(p.dconf, "/usr/bin/dconf");
  EXPECT_EQ(p.rpm, "/bin/rpm");
  EXPECT_EQ(systemPaths::forRoot("/").dconf, "/usr/bin/dconf");
}

TEST(SystemPaths, RootedPathsMoveBelowTheRoot) {
  const systemPaths p = systemPaths::forRoot("/tmp/sys/");
  EXPECT_EQ(p.sibling("qiro-keyboard-keyring"), "/tmp/sys/usr/libexec/qiro-keyboard-keyring");
  EXPECT_EQ(p.rpm, "/tmp/sys/bin/rpm");
  EXPECT_EQ(p.layoutEditor, "/tmp/sys/usr/bin/qiro-layout-editor");
  EXPECT_EQ(p.rooted("/usr/share/sounds"), "/tmp/sys/usr/share/sounds");
}

}  // namespace
}  // namespace qiro
