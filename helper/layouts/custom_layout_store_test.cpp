/*
 * Drives the layout store, its export naming and its file writer against real files in a temporary
 * directory, checking the bytes, modes and directory entries left on disk as well as the returned
 * results. The fixture hands the store two callbacks that append to mirrored and announced, so a
 * test can compare what was stored, mirrored and signalled; setting mirrorFails makes the mirror
 * refuse. Store tests save layouts built by layoutJSON, fetch the generated ids in stored order,
 * and use them to replace, remove or export. Error cases compare message texts, so rewording a
 * message in the store breaks them.
 */
#include "helper/layouts/custom_layout_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <string>
#include <vector>

#include "helper/base/files.h"
#include "tests/support/directory_sync_spy.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::writeTextFile;

// Both arguments are pasted in unescaped, so they must not need JSON escaping. Without an id, save
// creates a new layout; with one, it addresses a stored layout. The space key in the bottom row
// carries a "more" entry on purpose, because the store drops it there.
std::string layoutJSON(std::string_view name, std::string_view id = "") {
  return R"({"format":"qiro-layout","version":1,"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","pages":[{"id":"main","name":"Main","kind":"text","rows":[[{"action":"text","label":"a","output":"a",)"
         R"("width":1,"more":["b"],"defaultMore":0}],[{"action":"space","width":4,"more":["x"]}]]}]})";
}

// Repeats a whole string, which the count constructor of std::string cannot do for a multi-byte
// character or a piece of JSON.
std::string repeated(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// lstat reports on a link itself, not its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so comparing with 0600 also rules those out.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Hidden names are included, so a leftover temporary file shows up whatever it is called. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

class CustomLayoutStoreTest : public ::testing::Test {
 protected:
  // Neither data nor home is created here, so the store has to make its own directories on the
  // first save or export.
  CustomLayoutStoreTest()
      : data(dir.path() + "/data"),
        home(dir.path() + "/home"),
        store(data, home,
              [this](std::string_view text) -> result<void> {
                // Failing before the append means mirrored holds only texts the mirror accepted.
                // The store reports its own message instead of this one, as
                // FailingMirrorPutsTheFileBack checks.
                if (mirrorFails) return fail("dconf: permission denied");
                mirrored.emplace_back(text);
                return {};
              },
              [this](const std::string& text) { announced.push_back(text); }) {}

  // A failed save is recorded without ending the test, and the fallback value keeps the return
  // valid.
  std::string saved(std::string_view json) {
    auto text = store.save(json);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text.value_or("");
  }

  // Ids come back in stored order, so index 0 is the layout saved first.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto collection = store.read();
    EXPECT_TRUE(collection.has_value()) << collection.error().message();
    if (collection) {
      for (const auto& l : collection->layouts) out.push_back(l.id);
    }
    return out;
  }

  std::string exportFolder() const { return home + "/Documents/QIRO-Keyboard/Layouts"; }

  // Members are initialised in this order: dir must precede data and home, which are built from
  // its path, and store comes last because it takes both. It is therefore also destroyed first,
  // while everything its callbacks touch still exists.
  testing::tempDirectory dir{"qiro-layouts"};
  std::string data, home;
  bool mirrorFails = false;
  std::vector<std::string> mirrored, announced;
  customLayoutStore store;
};

TEST_F(CustomLayoutStoreTest, SaveReplaceDeleteKeepFileMirrorAndSignalInStep) {
  // A missing file reads as an empty collection, and listing must not create it.
  EXPECT_EQ(store.list().value(), R"({"version":1,"layouts":[]})");
  EXPECT_FALSE(fileExists(store.path()));

  const std::string first = saved(layoutJSON(" First "));
  saved(layoutJSON("Second"));
  const std::string third = saved(layoutJSON("Third"));
  EXPECT_EQ(readTextFile(store.path()), third);
  // Equal vectors mean the mirror and the listener got the same texts in the same order, one for
  // each successful save.
  EXPECT_EQ(mirrored, announced);
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0], first);
  EXPECT_EQ(announced[2], third);
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(entries(data), std::vector<std::string>{"custom-layouts.json"});  // no temporary left

  const std::vector<std::string> before = ids();
  ASSERT_EQ(before.size(), 3u);
  for (const auto& id : before) EXPECT_TRUE(customLayoutIdValid(id)) << id;
  EXPECT_NE(before[0], before[1]);
  // read returns a parsed copy, so it has to be fetched again after each change below.
  auto collection = store.read().value();
  EXPECT_EQ(collection.layouts[0].name, "First");
  // The bottom row's first key lost its long-press entry; the other key kept it.
  EXPECT_TRUE(collection.layouts[0].pages[0].rows[1][0].more.empty());
  EXPECT_EQ(collection.layouts[0].pages[0].rows[0][0].more, std::vector<std::string>{"b"});

  // Replacing keeps the position and the id.
  saved(layoutJSON("Second renamed", before[1]));
  collection = store.read().value();
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(collection.layouts[1].name, "Second renamed");
  // What save wrote is already normalised, so list gives back exactly the bytes of the file.
  EXPECT_EQ(store.list().value(), readTextFile(store.path()));

  // Deleting closes the gap.
  const std::string after = store.remove(before[1]).value();
  EXPECT_EQ(ids(), (std::vector<std::string>{before[0], before[2]}));
  EXPECT_EQ(announced.back(), after);
  EXPECT_EQ(mirrored.back(), after);
}

TEST_F(CustomLayoutStoreTest, RefusedChangesLeaveTheStoredSetAlone) {
  saved(layoutJSON("Kept"));
  const std::string stored = readTextFile(store.path());
  const size_t signals = announced.size();
  struct refusal {
    result<std::string> got;
    std::string message;
  };
  // The calls run while this array is being initialised, so all seven refusals have happened
  // before the loop starts. The file and signal checks after the loop therefore cover them
  // together. The first case shows that an unknown id is refused, not saved as a new layout.
  const refusal cases[] = {
      {store.save(layoutJSON("Gone", "custom-0123456789abcdef0123456789abcdef")),
       "This layout no longer exists; save a new copy"},
      {store.save(layoutJSON("   ")), "The layout needs a valid name and identifier"},
      {store.save(layoutJSON("x") + "{}"), "Unexpected data after layout"},
      {store.save("not json"), "This is not a valid QIRO layout file"},
      {store.remove("custom-0123456789abcdef0123456789abcdef"), "Layout not found"},
      {store.remove(""), "Layout not found"},
      {store.exportLayout("custom-nope"), "Layout not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  EXPECT_EQ(readTextFile(store.path()), stored);
  EXPECT_EQ(announced.size(), signals);
}

TEST_F(CustomLayoutStoreTest, FailingMirrorPutsTheFileBack) {
  saved(layoutJSON("One"));
  const std::string stored = readTextFile(store.path());
  // Switched on only after one save succeeded, so there is earlier content that must survive.
  mirrorFails = true;
  const size_t signals = announced.size();
  const auto r = store.save(layoutJSON("Two"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Could not update keyboard layouts");
  // After a refused mirror the file must match its old bytes and no signal may go out, or file,
  // settings and listeners would disagree.
  EXPECT_EQ(readTextFile(store.path()), stored);
  EXPECT_EQ(announced.size(), signals);
  // Index 0 is valid here because the first layout is still stored; the removal must be undone in
  // the same way.
  const auto removed = store.remove(ids()[0]);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(readTextFile(store.path()), stored);
  EXPECT_EQ(entries(data), std::vector<std::string>{"custom-layouts.json"});
}

TEST_F(CustomLayoutStoreTest, AtMost64Layouts) {
  // Persisting a ready-made collection fills the store in one step and with known ids.
  customLayoutCollection full;
  const customLayout sample = decodeCustomLayout(layoutJSON("L")).value();
  for (int i = 0; i < 64; ++i) {
    customLayout l = sample;
    // "custom-" is 7 characters, the padded hex number 32 and the terminator 1, which fills the 40
    // bytes exactly. For i = 63 the id ends in 3f.
    char id[40];
    std::snprintf(id, sizeof id, "custom-%032x", i);
    l.id = id;
    full.layouts.push_back(l);
  }
  ASSERT_TRUE(store.persist(full).has_value());
  const auto r = store.save(layoutJSON("65th"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Up to 64 custom layouts can be saved");
  // At the limit a replacement still works, since the set stays at 64; only a new layout is
  // refused.
  const std::string replaced = saved(layoutJSON("Replaced", full.layouts[63].id));
  EXPECT_EQ(store.read().value().layouts[63].name, "Replaced");
  EXPECT_EQ(store.read().value().layouts.size(), 64u);

  // A collection too large for the file is refused before anything is written.
  customLayoutCollection huge;
  huge.layouts.push_back(sample);
  // The name alone is as long as the whole limit, so the JSON around it pushes the text over.
  huge.layouts[0].name = std::string(customLayoutStorageLimit, 'n');
  const auto tooLarge = store.persist(huge);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().message(), "Custom layout storage is full");
  EXPECT_EQ(readTextFile(store.path()), replaced);
}

TEST_F(CustomLayoutStoreTest, StoredFileProblemsBlockEveryOperation) {
  // The closing brackets are left off so that the repeated-id case can append a second layout.
  const std::string valid = R"({"version":1,"layouts":[)" + layoutJSON("A", "custom-0123456789abcdef0123456789abcdef");
  struct fileCase {
    std::string what;
    std::string content;
    std::string message;
  };
  // The 65 layouts are one {} followed by 64 times ",{}", one more than the limit. The last case
  // is one byte over the storage limit.
  const fileCase cases[] = {
      {"not JSON", "{", "Custom layout storage is invalid"},
      {"version 2", R"({"version":2,"layouts":[]})", "Custom layout storage is invalid"},
      {"no version", R"({"layouts":[]})", "Custom layout storage is invalid"},
      {"65 layouts", R"({"version":1,"layouts":[{})" + repeated(",{}", 64) + "]}", "Custom layout storage is invalid"},
      {"a layout without id", R"({"version":1,"layouts":[)" + layoutJSON("A") + "]}",
       "The layout needs a valid name and identifier"},
      {"a repeated id", valid + "," + layoutJSON("B", "custom-0123456789abcdef0123456789abcdef") + "]}",
       "Duplicate layout identifier"},
      {"too large", std::string(customLayoutStorageLimit + 1, ' '), "Could not read custom layouts"},
  };
  for (const auto& c : cases) {
    writeTextFile(store.path(), c.content);
    // All four operations run before the loop body does. The id "x" is stored nowhere, yet remove
    // and exportLayout must report the storage problem and not "Layout not found", so the file is
    // judged before the lookup.
    for (const auto& r : {store.list(), store.save(layoutJSON("New")), store.remove("x"), store.exportLayout("x")}) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    // A file that cannot be used is kept as it was, not replaced by an empty set.
    EXPECT_EQ(readTextFile(store.path()), c.content) << c.what;
  }
  // Keys the collection does not know are ignored; the result is normalised.
  writeTextFile(store.path(), R"({"version":1,"later":{},"layouts":[)" +
                                  layoutJSON("  Spaced ", "custom-0123456789abcdef0123456789abcdef") + "]}");
  const std::string listed = store.list().value();
  EXPECT_NE(listed.find(R"("name":"Spaced")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("later"), std::string::npos);

  // Not a regular file: a link to a valid file, or a directory.
  ::unlink(store.path().c_str());
  // The link's target is itself a valid collection, so only the link can be the reason for the
  // refusal.
  writeTextFile(data + "/real.json", R"({"version":1,"layouts":[]})");
  ASSERT_EQ(::symlink("real.json", store.path().c_str()), 0);
  EXPECT_EQ(store.list().error().message(), "Could not read custom layouts");
  ::unlink(store.path().c_str());
  ASSERT_EQ(::mkdir(store.path().c_str(), 0700), 0);
  EXPECT_EQ(store.list().error().message(), "Could not read custom layouts");
}

TEST(CustomLayoutExportNameTest, CleanedNames) {
  // Only the part before the first dot is compared with the device names, ignoring case: Lpt9.x.y
  // gets the prefix, LPT0 and COM10 do not. Trimming comes before that check, so "aux " counts as
  // aux. In "--My: layout?.." the colon and question mark become dashes, then the dashes and dots
  // at both ends go, leaving "My- layout". The two-byte control character U+0085 becomes one dash.
  // With 66 euro signs the stem has 199 bytes; one more would make 202.
  const std::pair<std::string, std::string> cases[] = {
      {"Work", "Work"},
      {"con.backup", "Keyboard con.backup"},
      {"CON", "Keyboard CON"},
      {"Lpt9.x.y", "Keyboard Lpt9.x.y"},
      {"aux ", "Keyboard aux"},
      {"LPT0", "LPT0"},
      {"COM10", "COM10"},
      {"console", "console"},
      {" . .. . ", "Keyboard layout"},
      {"", "Keyboard layout"},
      {"--My: layout?..", "My- layout"},
      {"a<b>c\"d/e\\f|g?h*i", "a-b-c-d-e-f-g-h-i"},
      {"tab\there\x7f\xC2\x85!", "tab-here--!"},
      {"Ärger ☃", "Ärger ☃"},
      {std::string(250, 'x'), std::string(200, 'x')},
      // 1 + 100 three-byte characters: cut to 1 + 66 whole ones, 199 bytes.
      {"x" + repeated("€", 100), "x" + repeated("€", 66)},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(customLayoutExportName(name), stem) << name;
}

TEST_F(CustomLayoutStoreTest, ExportCreatesNewFilesOnly) {
  // Names need not be unique, since ids tell layouts apart; two equal names force a clash between
  // export files.
  saved(layoutJSON("Work"));
  saved(layoutJSON("Work"));
  saved(layoutJSON("con.backup"));
  saved(layoutJSON(" . . "));
  const auto all = ids();
  const std::string folder = exportFolder();

  const std::string first = store.exportLayout(all[0]).value();
  EXPECT_EQ(first, folder + "/Work.qirolayout");
  // The first file has no number, so the second one of that name starts at 2.
  EXPECT_EQ(store.exportLayout(all[1]).value(), folder + "/Work_2.qirolayout");
  EXPECT_EQ(store.exportLayout(all[2]).value(), folder + "/Keyboard con.backup.qirolayout");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(first), 0600u);

  const std::string text = readTextFile(first);
  // The export is indented and its id is blanked, so importing it creates a new layout and does
  // not address the one it came from.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"qiro-layout\",\n  \"version\": 1,\n  \"id\": \"\",\n  \"name\": \"Work\","))
      << text;
  EXPECT_EQ(text.back(), '}');

  // An existing file, or a link in the way, is never written through.
  writeTextFile(folder + "/Keyboard layout.qirolayout", "mine");
  // The link points nowhere. Exclusive creation still treats the name as taken, so the export
  // moves on to _3, and the missing target must not come into being.
  ASSERT_EQ(::symlink("elsewhere", (folder + "/Keyboard layout_2.qirolayout").c_str()), 0);
  EXPECT_EQ(store.exportLayout(all[3]).value(), folder + "/Keyboard layout_3.qirolayout");
  EXPECT_EQ(readTextFile(folder + "/Keyboard layout.qirolayout"), "mine");
  EXPECT_FALSE(fileExists(folder + "/elsewhere"));
}

TEST_F(CustomLayoutStoreTest, ExportFlushesItsFolderOnceTheFileIsThere) {
  saved(layoutJSON("Work"));
  const std::string folder = exportFolder();
  // The folder is made before the spy exists, so flushes belonging to its creation are not
  // counted.
  ASSERT_TRUE(makeDirectories(folder).has_value());
  directorySyncSpy spy;
  ASSERT_TRUE(store.exportLayout(ids()[0]).has_value());
  // Flushing the folder makes the new name itself survive a power loss; flushing only the file
  // would not ensure that.
  EXPECT_EQ(spy.count(folder), 1);
}

TEST_F(CustomLayoutStoreTest, ExportGivesUpAfter10000Names) {
  const std::string folder = dir.path() + "/many";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // This name plus W_2 to W_10000 makes 1 + 9,999 = 10,000 files, every name the export may try.
  writeTextFile(folder + "/W.qirolayout", "");
  for (int i = 2; i <= 10000; ++i) {
    const int fd = ::open((folder + "/W_" + std::to_string(i) + ".qirolayout").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto r = createCustomLayoutExport(folder, "W");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Could not create a unique layout export filename");
  EXPECT_EQ(entries(folder).size(), 10000u);

  // The function does not create the folder. Only a taken name leads to the next number; another
  // error ends the search at once, so the message names the first candidate.
  const auto missing = createCustomLayoutExport(dir.path() + "/absent", "W");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/absent/W.qirolayout: no such file or directory");
}

TEST_F(CustomLayoutStoreTest, ExportImportRoundTrip) {
  // Covers what layoutJSON lacks: a name with characters a file name cannot hold, accented text,
  // fractional widths, a style, a shifted output and two pages that point at each other.
  saved(R"({"format":"qiro-layout","version":1,"name":"Round <trip>","pages":[{"id":"a","name":"A","kind":"text",)"
        R"("rows":[[{"action":"text","label":"é","output":"é","shifted":"É","width":1.25,"more":["è","ê"],)"
        R"("defaultMore":1,"style":"button"},{"action":"page","target":"b","width":2}],[{"action":"space","width":5}]]},)"
        R"({"id":"b","name":"B","kind":"symbols","rows":[[{"action":"page","target":"a","width":0.25,"dead":false}]]}]})");
  const std::string original = ids()[0];
  const std::string file = store.exportLayout(original).value();
  // The same file twice: two new layouts with ids of their own.
  store.import(file).value();
  store.import(file).value();
  const auto collection = store.read().value();
  ASSERT_EQ(collection.layouts.size(), 3u);
  EXPECT_NE(collection.layouts[1].id, original);
  EXPECT_NE(collection.layouts[2].id, collection.layouts[1].id);
  for (size_t i = 1; i < 3; ++i) {
    customLayout imported = collection.layouts[i];
    // The id is the one permitted difference; overwriting it lets a single comparison cover the
    // rest of the layout.
    imported.id = original;
    EXPECT_EQ(imported, collection.layouts[0]);
  }
}

TEST_F(CustomLayoutStoreTest, ImportPathsAndUris) {
  const std::string d = dir.path();
  writeTextFile(d + "/in/x.QIROLAYOUT", layoutJSON("Upper"));
  writeTextFile(d + "/in/my layout.qirolayout", layoutJSON("Spaced"));
  writeTextFile(d + "/in/x.json", layoutJSON("Json"));
  // Valid JSON followed by as many spaces as the size limit, so the file is refused for its size
  // and not its content.
  writeTextFile(d + "/in/large.qirolayout", layoutJSON("L") + std::string(customLayoutFileLimit, ' '));
  writeTextFile(d + "/in/trailing.qirolayout", layoutJSON("T") + "]");
  ASSERT_EQ(::symlink("x.QIROLAYOUT", (d + "/in/link.qirolayout").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/in/folder.qirolayout").c_str(), 0700), 0);
  // A plain open of a pipe for reading waits for a writer, so this case would hang if the import
  // opened it that way.
  ASSERT_EQ(::mkfifo((d + "/in/pipe.qirolayout").c_str(), 0600), 0);

  struct importCase {
    std::string input;
    std::string message;  // empty: imported
  };
  // An absent host and localhost both count as local, and %20 is decoded; another host, a broken
  // escape or a relative path is refused. The extension is matched without regard to case, on the
  // last path component only. It is checked before the file is opened: in.qirolayout/x does not
  // exist, yet the message is about the extension.
  const importCase cases[] = {
      {"file://" + d + "/in/x.QIROLAYOUT", ""},
      {"file://localhost" + d + "/in/my%20layout.qirolayout", ""},
      {d + "/in/x.QIROLAYOUT", ""},
      {"file://other" + d + "/in/x.qirolayout", "Select a local layout file"},
      {"https://example.com/x.qirolayout", "Select a local layout file"},
      {"in/x.qirolayout", "Select a local layout file"},
      {"file://" + d + "/in/bad%zz.qirolayout", "Select a local layout file"},
      {d + "/in/x.json", "Select a .qirolayout file"},
      // A decoded NUL would have the system open x.json, whose extension was never checked.
      {"file://" + d + "/in/x.json%00.qirolayout", "Select a .qirolayout file"},
      {d + "/in.qirolayout/x", "Select a .qirolayout file"},
      {"file:x.qirolayout", "Select a .qirolayout file"},
      {d + "/in/link.qirolayout", "open " + d + "/in/link.qirolayout: too many levels of symbolic links"},
      {d + "/in/missing.qirolayout", "open " + d + "/in/missing.qirolayout: no such file or directory"},
      {d + "/in/folder.qirolayout", "Select a regular layout file"},
      {d + "/in/pipe.qirolayout", "Select a regular layout file"},
      {d + "/in/large.qirolayout", "Layout file is too large or is not UTF-8 text"},
      {d + "/in/trailing.qirolayout", "Unexpected data after layout"},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    // The store file does not exist until the first import succeeds, so its absence has to be
    // handled here.
    const std::string before = fileExists(store.path()) ? readTextFile(store.path()) : "";
    const auto r = store.import(c.input);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
      ++expected;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message(), c.message) << c.input;
      EXPECT_EQ(fileExists(store.path()) ? readTextFile(store.path()) : "", before) << c.input;
    }
    // Checked after each case, so a refused import that still added a layout is caught at the
    // input that caused it.
    EXPECT_EQ(store.read().value().layouts.size(), expected) << c.input;
  }
}

TEST_F(CustomLayoutStoreTest, WriteLayoutFileReplacesWholeOrNothing) {
  // Neither a nor b exists yet; the writer has to create both.
  const std::string target = dir.path() + "/a/b/file.json";
  ASSERT_TRUE(writeLayoutFile(target, "one").has_value());
  ASSERT_TRUE(writeLayoutFile(target, "two").has_value());
  EXPECT_EQ(readTextFile(target), "two");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
  EXPECT_EQ(entries(dir.path() + "/a/b"), std::vector<std::string>{"file.json"});

  // A directory in the way: the rename fails and the temporary is gone.
  ASSERT_EQ(::mkdir((dir.path() + "/a/b/dir").c_str(), 0700), 0);
  writeTextFile(dir.path() + "/a/b/dir/inside", "x");
  // The message names the temporary path, the target plus ".new", which shows that the bytes were
  // written beside the target and only the rename failed.
  const auto r = writeLayoutFile(dir.path() + "/a/b/dir", "three");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("rename " + dir.path() + "/a/b/dir.new ")) << r.error().message();
  EXPECT_EQ(entries(dir.path() + "/a/b"), (std::vector<std::string>{"dir", "file.json"}));
}

// A process killed in the middle of writing the layouts file leaves its temporary behind; the
// next write clears it, so crashes never pile up files in the data directory.
TEST_F(CustomLayoutStoreTest, WriteCutOffByACrashLeavesNothingAfterTheNextWrite) {
  const std::string target = dir.path() + "/data/custom-layouts.json";
  ASSERT_TRUE(writeLayoutFile(target, "one").has_value());
  // From the second round on, the write starts with the temporary of the previous crash in place,
  // so a leftover must not block it either.
  for (int crash = 0; crash < 3; ++crash) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limits are set in the child alone, so the test process keeps its own. Of the 5,000 bytes
    // at most 1,000 fit. _exit is reached only if the write returned, and it skips the
    // destructors, which would otherwise act on the directory shared with the parent.
    if (child == 0) {
      // Writing past the file-size limit kills the process (SIGXFSZ) in the middle of the write.
      const struct rlimit small = {1000, 1000};
      // SIGXFSZ dumps core by default; a zero limit keeps such a file from being left around.
      const struct rlimit noCore = {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::setrlimit(RLIMIT_FSIZE, &small);
      (void)writeLayoutFile(target, std::string(5000, 'x'));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit means the write was never cut off, and the checks below would then prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  // The child died before the rename, so the target still holds its old content in full.
  EXPECT_EQ(readTextFile(target), "one");
  ASSERT_TRUE(writeLayoutFile(target, "two").has_value());
  EXPECT_EQ(readTextFile(target), "two");
  EXPECT_EQ(entries(dir.path() + "/data"), std::vector<std::string>{"custom-layouts.json"});
}

TEST(CustomLayoutStoreHomeTest, ExportNeedsAHome) {
  testing::tempDirectory dir("qiro-layouts");
  // With both callbacks null, save must skip the mirror and the signal and still succeed.
  customLayoutStore store(dir.path(), "", nullptr, nullptr);
  ASSERT_TRUE(store.save(layoutJSON("A")).has_value());
  // Saving and reading work without a home; only the export has to look for one.
  const auto r = store.exportLayout(store.read().value().layouts[0].id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace qiro
