// Custom layouts, the layout editor launcher, keyboard modes and the hardware keyboard over the
// bus, with the real settings tool and recording stand-ins for the device programs.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;

// Drives the service through bus calls and checks each effect from the outside as well: in the
// reply, in the files under the harness's home, in dconf and in the signals. Tests share one
// fixture, which prepares the programs and the launcher template but leaves the start to the test,
// so that settings and files can be put in place first. A successful change to a layout must leave
// the reply, the stored collection and the settings mirror with the same text; a refused one must
// leave the old text everywhere. Signals are watched before the call that causes them.
constexpr const char* busName = "org.zell.QiroKeyboard1";
constexpr const char* objectPath = "/org/zell/QiroKeyboard1";
constexpr const char* customLayoutsKey = "/sailfish/text_input/qiro_keyboard/customLayoutsJson";

// Compared byte for byte with the file the service installs. The X-QIRO-Layout-Editor line is the
// marker that tells the service's own entry from one the user wrote, and an entry without it is
// refused.
const std::string launcherTemplate =
    "[Desktop Entry]\n"
    "Type=Link\n"
    "Name=QIRO Layout Editor\n"
    "URL=qiro-layout-editor://open\n"
    "NoDisplay=false\n"
    "X-QIRO-Layout-Editor=true\n";

// Builds a layout with one page and one row, which is therefore also the bottom row. Neither
// argument is escaped, so both must already be valid inside JSON. The text in extra lands inside
// the second key, right after its target member, and so has to begin with a comma: passing
// ,"colour":"red" gives that key one more member.
std::string layoutJson(const std::string& name, const std::string& extra = "") {
  return R"({"format":"qiro-layout","version":1,"id":"","name":")" + name +
         R"(","pages":[{"id":"main","name":"Main","kind":"text","rows":[[)"
         R"({"action":"text","label":"a","output":"a","width":1,"more":["á","à"],"defaultMore":1,"dead":false},)"
         R"({"action":"page","label":"?123","output":"","width":1.5,"more":null,"defaultMore":0,"dead":false,"target":"main")" +
         extra + R"(}]]}]})";
}

// GoogleTest makes a new fixture object for each test, so files, settings and logs do not carry
// over from one test to the next.
class LayoutsOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.installSettings();
    harness.writeStandIn("/usr/bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + harness.home() + "/systemctl.log'\n");
    harness.writeStandIn("/usr/bin/invoker", "#!/bin/sh\necho \"$@\" >> '" + harness.home() + "/invoker.log'\n");
    // The template goes under the system root, while the visible entry belongs under the home
    // folder; launcherPath() names that second place.
    writeTextFile(harness.systemRoot() + "/usr/share/qiro-keyboard-sailfish/editor/qiro-layout-editor-launcher.desktop",
                  launcherTemplate);
  }

  // Kept out of SetUp so that a test can write settings or files that the service must find at
  // start-up. ASSERT macros return without a value, which is why this is a void function that
  // hands over its results through members.
  void startService() {
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
  }

  // The bus name is also the interface name, hence its double use. A method without arguments gets
  // a null args.
  callReply call(const std::string& method, GVariant* args = nullptr) {
    return client->call(busName, objectPath, busName, method, args);
  }

  std::string launcherPath() const {
    return harness.home() + "/.local/share/applications/qiro-layout-editor-launcher.desktop";
  }
  std::string storePath() const { return harness.dataDirectory() + "/custom-layouts.json"; }
  // The settings mirror's text: dconf prints the string quoted.
  std::string mirror() const { return harness.dconf({"read", customLayoutsKey}); }

  // Members are destroyed in reverse order: the client first, then the service, and last the
  // harness whose bus and home they use. Keep the harness declared first.
  serviceHarness harness;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

// Follows one layout through its whole life, with a round of refused calls in the middle to show
// that they leave the stored state alone.
TEST_F(LayoutsOverTheBus, SaveListExportImportDeleteKeepFileAndSettingsInStep) {
  startService();
  // Subscribed before the first save, since a signal sent before the subscription would be missed
  // and the wait further down would fail.
  ASSERT_TRUE(client->watchSignal("CustomLayoutsChanged"));

  // With nothing saved yet, the list is a valid empty collection and not an error.
  callReply empty = call("ListCustomLayouts");
  ASSERT_TRUE(empty.ok()) << empty.message;
  EXPECT_EQ(empty.str(), R"({"version":1,"layouts":[]})");

  callReply saved = call("SaveCustomLayout", g_variant_new("(s)", layoutJson("  Work  ").c_str()));
  ASSERT_TRUE(saved.ok()) << saved.message;
  const auto collection = nlohmann::json::parse(saved.str());
  ASSERT_EQ(collection["layouts"].size(), 1u);
  const std::string id = collection["layouts"][0]["id"];
  // 39 is the 7 characters of "custom-" plus 32 more, the same shape as the unknown identifier in
  // the delete case below. The layout was sent with an empty id, so the service assigned this one.
  EXPECT_EQ(id.size(), 39u);
  EXPECT_EQ(collection["layouts"][0]["name"], "Work");
  // The normalised null long-press list; the bottom row's first key lost its entries.
  EXPECT_EQ(collection["layouts"][0]["pages"][0]["rows"][0][0]["more"], nlohmann::json::array());
  // The default index was 1, pointing at the second of two entries; with the list emptied it has
  // to return to 0.
  EXPECT_EQ(collection["layouts"][0]["pages"][0]["rows"][0][0]["defaultMore"], 0);
  EXPECT_EQ(readTextFile(storePath()), saved.str());
  // dconf prints the stored string as a GVariant text literal.
  EXPECT_EQ(mirror(), "'" + saved.str() + "'");
  auto changed = client->waitSignal("CustomLayoutsChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->str(), saved.str());

  callReply listed = call("ListCustomLayouts");
  ASSERT_TRUE(listed.ok()) << listed.message;
  EXPECT_EQ(listed.str(), saved.str());

  // Bad input gets the layout message and changes nothing.
  const std::string before = readTextFile(storePath());
  // Each row gives a method, its single string argument and the exact message expected. The layout
  // rows cover an unknown member, a second JSON value after a complete layout, a name of blanks
  // only and an unknown style; the import rows cover a relative path, a URI with a host, a wrong
  // extension and an encoded NUL.
  struct badCase {
    const char* method;
    std::string argument;
    const char* message;
  } bad[] = {
      {"SaveCustomLayout", layoutJson("X", R"(,"colour":"red")"), "This is not a valid QIRO layout file"},
      {"SaveCustomLayout", layoutJson("X") + " {}", "Unexpected data after layout"},
      {"SaveCustomLayout", layoutJson("   "), "The layout needs a valid name and identifier"},
      {"SaveCustomLayout", layoutJson("X", R"(,"style":"fancy")"), "Unknown key appearance"},
      {"DeleteCustomLayout", "custom-00000000000000000000000000000000", "Layout not found"},
      {"ExportCustomLayout", "nope", "Layout not found"},
      {"ImportCustomLayout", "relative.qirolayout", "Select a local layout file"},
      {"ImportCustomLayout", "file://elsewhere/x.qirolayout", "Select a local layout file"},
      {"ImportCustomLayout", "/tmp/x.json", "Select a .qirolayout file"},
      // The NUL would have the service open the collection file itself.
      {"ImportCustomLayout", "file://" + storePath() + "%00.qirolayout", "Select a .qirolayout file"},
  };
  for (const auto& c : bad) {
    callReply reply = call(c.method, g_variant_new("(s)", c.argument.c_str()));
    EXPECT_FALSE(reply.ok()) << c.method << " " << c.argument;
    EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(reply.message, c.message) << c.method << " " << c.argument;
  }
  // Compared once after the whole loop: if any refused call had touched the store or the mirror,
  // the text would differ here.
  EXPECT_EQ(readTextFile(storePath()), before);
  EXPECT_EQ(mirror(), "'" + before + "'");

  // Export twice: two files, never overwritten.
  callReply exported = call("ExportCustomLayout", g_variant_new("(s)", id.c_str()));
  ASSERT_TRUE(exported.ok()) << exported.message;
  EXPECT_EQ(exported.str(), harness.home() + "/Documents/QIRO-Keyboard/Layouts/Work.qirolayout");
  const std::string exchange = readTextFile(exported.str());
  // The exchange file is indented and its id is blank, so an import cannot collide with the layout
  // it came from.
  EXPECT_NE(exchange.find("\n  \"id\": \"\",\n"), std::string::npos) << exchange;
  callReply second = call("ExportCustomLayout", g_variant_new("(s)", id.c_str()));
  ASSERT_TRUE(second.ok()) << second.message;
  EXPECT_EQ(second.str(), harness.home() + "/Documents/QIRO-Keyboard/Layouts/Work_2.qirolayout");
  // The second export took the suffix _2, and the first file must still hold its original text.
  EXPECT_EQ(readTextFile(exported.str()), exchange);

  // Import as a file URI with an upper-case extension: a new layout equal to the first but for its id.
  const std::string upper = harness.home() + "/Documents/Work copy.QIROLAYOUT";
  fs::copy_file(exported.str(), upper);
  // The file name contains a space, written as %20 in the URI, so the import succeeds only if the
  // path is decoded.
  callReply imported = call("ImportCustomLayout", g_variant_new("(s)", ("file://" + std::string(harness.home()) +
                                                                       "/Documents/Work%20copy.QIROLAYOUT").c_str()));
  ASSERT_TRUE(imported.ok()) << imported.message;
  auto both = nlohmann::json::parse(imported.str());
  ASSERT_EQ(both["layouts"].size(), 2u);
  EXPECT_NE(both["layouts"][1]["id"], id);
  // With the id set to the original's, a single comparison covers every other member, including
  // the pages and their keys.
  auto copy = both["layouts"][1];
  copy["id"] = id;
  EXPECT_EQ(copy, both["layouts"][0]);
  EXPECT_EQ(mirror(), "'" + imported.str() + "'");

  callReply deleted = call("DeleteCustomLayout", g_variant_new("(s)", id.c_str()));
  ASSERT_TRUE(deleted.ok()) << deleted.message;
  // Only the original is deleted; the imported copy has its own id and stays.
  EXPECT_EQ(nlohmann::json::parse(deleted.str())["layouts"].size(), 1u);
  EXPECT_EQ(readTextFile(storePath()), deleted.str());
}

TEST_F(LayoutsOverTheBus, LargeLayoutIsMirroredIntoSettingsToo) {
  startService();
  // 4 rows of 48 keys with long labels, outputs and long-press lists: about 140 KB stored, more
  // than one program argument may carry.
  nlohmann::json rows = nlohmann::json::array();
  // Each key carries 36 + 60 + 8 × 60 = 576 characters of text before its tag, and 4 × 48 = 192
  // keys make 110592. Tags and JSON punctuation bring the total over the limit checked below.
  for (int r = 0; r < 4; ++r) {
    nlohmann::json row = nlohmann::json::array();
    for (int k = 0; k < 48; ++k) {
      // Numbers the keys from 0 to 191, so that no two are alike: row 2, key 5 gives 2 × 48 + 5 =
      // 101.
      const std::string tag = std::to_string(r * 48 + k);
      nlohmann::json more = nlohmann::json::array();
      for (int m = 0; m < 8; ++m) more.push_back(std::string(60, static_cast<char>('a' + m)) + tag);
      row.push_back({{"action", "text"}, {"label", std::string(36, 'L') + tag}, {"output", std::string(60, 'o') + tag},
                     {"width", 1}, {"more", more}, {"defaultMore", 0}, {"dead", false}});
    }
    rows.push_back(row);
  }
  // The additional pair of braces around the page makes "pages" an array with one object; without
  // it the JSON library would build a plain object.
  const nlohmann::json layout = {{"format", "qiro-layout"}, {"version", 1}, {"id", ""}, {"name", "Large"},
                                 {"pages", {{{"id", "main"}, {"name", "Main"}, {"kind", "text"}, {"rows", rows}}}}};
  callReply saved = call("SaveCustomLayout", g_variant_new("(s)", layout.dump().c_str()));
  ASSERT_TRUE(saved.ok()) << saved.message;
  // 131072 bytes is 128 KiB, Linux's limit for one program argument with 4 KiB pages. This guards
  // the test itself: a smaller layout would pass without exercising the large case.
  ASSERT_GT(saved.str().size(), 131072u);
  EXPECT_EQ(readTextFile(storePath()), saved.str());
  EXPECT_EQ(mirror(), "'" + saved.str() + "'");
}

// The file and the settings change together or not at all: when the mirror cannot be written, the
// store must return to its earlier bytes and nobody is told of a change.
TEST_F(LayoutsOverTheBus, FailingSettingsWritePutsTheFileBack) {
  startService();
  callReply saved = call("SaveCustomLayout", g_variant_new("(s)", layoutJson("First").c_str()));
  ASSERT_TRUE(saved.ok()) << saved.message;
  const std::string before = readTextFile(storePath());

  // dconf-service can no longer write its database: its folder is now a plain file.
  const std::string dconfDir = harness.home() + "/.config/dconf";
  fs::rename(dconfDir, dconfDir + ".moved");
  writeTextFile(dconfDir, "");
  // Subscribed after the successful save, because the wait below is about the failing one.
  ASSERT_TRUE(client->watchSignal("CustomLayoutsChanged"));

  callReply failed = call("SaveCustomLayout", g_variant_new("(s)", layoutJson("Second").c_str()));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message, "Could not update keyboard layouts");
  EXPECT_EQ(readTextFile(storePath()), before);
  // Proving that no signal comes means waiting for the full time, so the limit is kept short.
  EXPECT_FALSE(client->waitSignal("CustomLayoutsChanged", std::chrono::milliseconds(300)));
  // The listing must agree with the restored file, so the rejected layout may not linger in the
  // service's answers either.
  callReply listed = call("ListCustomLayouts");
  ASSERT_TRUE(listed.ok()) << listed.message;
  EXPECT_EQ(listed.str(), before);
}

TEST_F(LayoutsOverTheBus, LauncherShowsHidesAndIsWatched) {
  startService();
  ASSERT_TRUE(client->watchSignal("LayoutEditorLauncherChanged"));

  // The template alone does not count as visible; there is no entry in the home folder yet.
  callReply hidden = call("GetLayoutEditorLauncherVisible");
  ASSERT_TRUE(hidden.ok()) << hidden.message;
  EXPECT_FALSE(hidden.boolean());

  callReply shown = call("SetLayoutEditorLauncherVisible", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(shown.ok()) << shown.message;
  EXPECT_TRUE(shown.boolean());
  EXPECT_EQ(readTextFile(launcherPath()), launcherTemplate);
  struct stat st {};
  ASSERT_EQ(::stat(launcherPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // read for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto first = client->waitSignal("LayoutEditorLauncherChanged");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->boolean());
  // Once: the watch saw the same state and says nothing more.
  EXPECT_FALSE(client->waitSignal("LayoutEditorLauncherChanged", std::chrono::milliseconds(500)));
  EXPECT_TRUE(call("GetLayoutEditorLauncherVisible").boolean());

  // Deleted from outside: the watch reports it.
  ASSERT_EQ(::unlink(launcherPath().c_str()), 0);
  auto gone = client->waitSignal("LayoutEditorLauncherChanged");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->boolean());

  // A user's own entry (no marker) is refused and left as it is.
  const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true\n";
  writeTextFile(launcherPath(), own);
  // Both directions are refused, hiding as well as showing. The casts give the list a single type:
  // in C++ GLib's TRUE is a bool expression and FALSE an int, and "(b)" expects a gboolean.
  for (gboolean visible : {gboolean(TRUE), gboolean(FALSE)}) {
    callReply refused = call("SetLayoutEditorLauncherVisible", g_variant_new("(b)", visible));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.message, "An existing custom launcher entry cannot be changed");
  }
  // Even asking for the state fails with this message, as a foreign entry is neither shown nor
  // hidden by the service.
  EXPECT_EQ(call("GetLayoutEditorLauncherVisible").message, "An existing custom launcher entry cannot be changed");
  EXPECT_EQ(readTextFile(launcherPath()), own);
}

TEST_F(LayoutsOverTheBus, LayoutEditorStartsThroughTheInvoker) {
  startService();
  callReply opened = call("OpenLayoutEditor");
  ASSERT_TRUE(opened.ok()) << opened.message;
  const std::string log = harness.home() + "/invoker.log";
  // The shell creates the file before it writes the line: wait for the whole line.
  eventually([&] { return fs::exists(log) && readTextFile(log).ends_with('\n'); });
  EXPECT_EQ(readTextFile(log), "--type=silica-qt5 --single-instance /usr/bin/qiro-layout-editor\n");

  // Removed while the service is running, so the second call has to notice at that moment that the
  // program cannot be started.
  ASSERT_EQ(::unlink((harness.systemRoot() + "/usr/bin/invoker").c_str()), 0);
  callReply missing = call("OpenLayoutEditor");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.message, "Could not open the layout editor");
}

TEST_F(LayoutsOverTheBus, KeyboardModesAndHardwareKeyboard) {
  const std::string rules = "/usr/share/X11/xkb/rules/evdev.lst";
  // Links the host's keyboard rules into the system root the service is given. Without them the
  // dead-key cases at the end are skipped, but the rest of the test still runs.
  if (fs::exists(rules)) {
    fs::create_directories(harness.systemRoot() + "/usr/share/X11/xkb/rules");
    fs::create_symlink(rules, harness.systemRoot() + rules);
  }
  startService();
  ASSERT_TRUE(client->watchSignal("KeyboardModeChanged"));

  // Both arguments get normalised: " Portrait " is trimmed and lower-cased, and mode 7 becomes 3.
  // Reply, signal and stored setting must all show the normalised values.
  callReply set = call("SetKeyboardMode", g_variant_new("(si)", " Portrait ", 7));
  ASSERT_TRUE(set.ok()) << set.message;
  EXPECT_EQ(set.i32(), 3);
  auto signal = client->waitSignal("KeyboardModeChanged");
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->str(0), "portrait");
  EXPECT_EQ(signal->i32(1), 3);
  EXPECT_EQ(harness.dconf({"read", "/sailfish/text_input/qiro_keyboard/portraitKeyboardMode"}), "3");

  // The message quotes "sideways" in lower case, so the name is normalised before it is checked.
  callReply bad = call("SetKeyboardMode", g_variant_new("(si)", "Sideways", 1));
  EXPECT_EQ(bad.message, "unsupported keyboard orientation \"sideways\"");

  // Puts a string where a number belongs. The unreadable value is reported as 0 and does not
  // disturb the portrait mode set earlier.
  harness.dconf({"write", "/sailfish/text_input/qiro_keyboard/landscapeKeyboardMode", "'wide'"});
  callReply modes = call("GetKeyboardModes");
  ASSERT_TRUE(modes.ok()) << modes.message;
  EXPECT_EQ(modes.str(), R"({"landscape":0,"portrait":3})");

  // The policy marker, then the input-method server restarted after a short delay.
  const std::string marker = harness.dataDirectory() + "/keep-virtual-hardware";
  callReply keep = call("SetKeepVirtualKeyboardWithHardware", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(keep.ok()) << keep.message;
  EXPECT_TRUE(keep.boolean());
  EXPECT_EQ(readTextFile(marker), "enabled\n");
  callReply drop = call("SetKeepVirtualKeyboardWithHardware", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(drop.ok()) << drop.message;
  EXPECT_FALSE(fs::exists(marker));
  // Switching off again with the marker already gone still succeeds, and it counts as a third
  // restart in the log below.
  ASSERT_TRUE(call("SetKeepVirtualKeyboardWithHardware", g_variant_new("(b)", FALSE)).ok());
  const std::string restarts = harness.home() + "/systemctl.log";
  // One logged line is 37 bytes with its newline, so 3 × 37 = 111 bytes means that all three
  // restarts have been written in full.
  eventually([&] { return fs::exists(restarts) && readTextFile(restarts).size() >= 3 * 37; });
  EXPECT_EQ(readTextFile(restarts), "--user restart maliit-server.service\n--user restart maliit-server.service\n"
                                    "--user restart maliit-server.service\n");

  // Placed after the checks that do not need the rules, because a skip returns from the test at
  // once.
  if (!fs::exists(rules)) GTEST_SKIP() << "xkb-data is not installed";
  // The layout is passed to dconf as GVariant text, hence the single quotes inside the C string.
  struct deadCase {
    const char* layout;  // dconf text; empty resets the key
    gboolean enabled;
    const char* want;
  } cases[] = {{"'us'", TRUE, "intl"}, {"", TRUE, "intl"}, {"'ru'", TRUE, ""}, {"'de'", FALSE, "nodeadkeys"}};
  for (const auto& c : cases) {
    if (*c.layout) {
      harness.dconf({"write", "/desktop/lipstick-jolla-home/layout", c.layout});
    } else {
      // dconf write needs a value, so a key without one can only be made with reset; this also
      // clears the layout left by the previous case.
      harness.dconf({"reset", "/desktop/lipstick-jolla-home/layout"});
    }
    callReply variant = call("SetHardwareDeadKeys", g_variant_new("(b)", c.enabled));
    ASSERT_TRUE(variant.ok()) << variant.message;
    EXPECT_EQ(variant.str(), c.want) << c.layout;
    EXPECT_EQ(harness.dconf({"read", "/desktop/lipstick-jolla-home/variant"}), "'" + std::string(c.want) + "'");
  }
}

TEST_F(LayoutsOverTheBus, StartUpMigratesLayoutsSyncsThePolicyAndUpgradesTheLauncher) {
  // Written before the service starts, because the migration is part of start-up. Two old QIRO
  // layouts must merge into a single qiro.qml at the front, with the unrelated de.qml kept after
  // it.
  harness.dconf({"write", "/sailfish/text_input/enabled_layouts", "['qiro_en.qml', 'qiro_nl.qml', 'de.qml']"});
  harness.dconf({"write", "/sailfish/text_input/active_layout", "'qiro_nl.qml'"});
  // Only the setting is on and no marker exists; start-up has to create the marker from it without
  // any call.
  harness.dconf({"write", "/sailfish/text_input/qiro_keyboard/keepVirtualWithHardwareKeyboard", "true"});
  // An entry of an older release under the older name: no "Type=Link", visible.
  writeTextFile(harness.home() + "/.local/share/applications/qiro-layout-editor.desktop",
                "[Desktop Entry]\nType=Application\nExec=/usr/bin/qiro-layout-editor\nNoDisplay=false\n"
                "X-QIRO-Layout-Editor=true\n");
  startService();

  // Read without waiting, so the migration must be complete by the time startService() returns.
  EXPECT_EQ(harness.dconf({"read", "/sailfish/text_input/enabled_layouts"}), "['qiro.qml', 'de.qml']");
  EXPECT_EQ(harness.dconf({"read", "/sailfish/text_input/active_layout"}), "'qiro.qml'");
  EXPECT_EQ(readTextFile(harness.dataDirectory() + "/keep-virtual-hardware"), "enabled\n");
  // The entry under the old name carries the marker and was visible, so it is replaced: the old
  // file goes and the current template appears under the new name.
  EXPECT_FALSE(fs::exists(harness.home() + "/.local/share/applications/qiro-layout-editor.desktop"));
  EXPECT_EQ(readTextFile(launcherPath()), launcherTemplate);
  const std::string log = service->log();
  EXPECT_NE(log.find("migrated legacy QIRO layouts to qiro.qml"), std::string::npos) << log;
  EXPECT_NE(log.find("repaired active keyboard layout from qiro_nl.qml to qiro.qml"), std::string::npos) << log;
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
