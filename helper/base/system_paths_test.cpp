/*
 * Checks where systemPaths points for an empty root, for "/", for a directory and for a root taken
 * from QIRO_SYSTEM_ROOT. Each test builds a value through forRoot or fromEnvironment and compares
 * its fields and sibling() results with full paths, so moving an installed file means changing the
 * expectations here as well.
 */
#include "helper/base/system_paths.h"

#include <cstdlib>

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
  // A root of "/" must give the same path as no root, without a doubled slash.
  EXPECT_EQ(systemPaths::forRoot("/").dconf, "/usr/bin/dconf");
}

TEST(SystemPaths, RootedPathsMoveBelowTheRoot) {
  const systemPaths p = systemPaths::forRoot("/tmp/sys/");
  EXPECT_EQ(p.sibling("qiro-keyboard-keyring"), "/tmp/sys/usr/libexec/qiro-keyboard-keyring");
  EXPECT_EQ(p.rpm, "/tmp/sys/bin/rpm");
  EXPECT_EQ(p.layoutEditor, "/tmp/sys/usr/bin/qiro-layout-editor");
  EXPECT_EQ(p.rooted("/usr/share/sounds"), "/tmp/sys/usr/share/sounds");
}

// This file is built twice: as the build is configured, and as a packaged build (the option off).
TEST(SystemPaths, EnvironmentRootIsHonouredOnlyWhereTheBuildAllowsIt) {
#if QIRO_ALLOW_SYSTEM_ROOT
  const std::string root = "/tmp/sys";
#else
  const std::string root;
#endif
  ::setenv("QIRO_SYSTEM_ROOT", "/tmp/sys", 1);
  // The paths are taken while the variable is set. It is unset before the checks so that the last
  // call yields plain platform paths in both builds.
  const systemPaths p = systemPaths::fromEnvironment();
  ::unsetenv("QIRO_SYSTEM_ROOT");
  EXPECT_EQ(p.root, root);
  EXPECT_EQ(p.sibling("qiro-keyboard-device-auth"), root + "/usr/libexec/qiro-keyboard-device-auth");
  EXPECT_EQ(p.defaultManifest, root + "/usr/share/qiro-keyboard-sailfish/content/manifest.json");
  EXPECT_EQ(p.pkill, root + "/usr/bin/pkill");
  EXPECT_EQ(p.rpm, root + "/bin/rpm");

  EXPECT_EQ(systemPaths::fromEnvironment().sibling("qiro-keyboard-device-auth"),
            "/usr/libexec/qiro-keyboard-device-auth");
}

}  // namespace
}  // namespace qiro
