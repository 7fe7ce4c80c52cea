/*
 * Runs the launcher code against real files in temporary directories: showing, hiding, migrating,
 * upgrading and uninstalling the entry, watching its folder, and starting the editor process. The
 * fixture gives a test one launcher object over an empty home and a template stored outside that
 * home; the tests then compare returned values, exact error messages and the bytes left on disk.
 * Watch callbacks arrive on another thread, so a recorder collects them under a lock and the test
 * blocks until the expected number has come. A report that should not happen is caught by
 * provoking a later, real change and checking the whole sequence.
 */
#include "helper/layouts/editor_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/base/files.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// CR LF line ends, so a copy that is not byte for byte shows.
const std::string templateText =
    "[Desktop Entry]\r\nType=Link\r\nName=QIRO Layout Editor\r\nIcon=icon-launcher-edit\r\n"
    "URL=qiro-layout-editor://open\r\nNoDisplay=false\r\nX-QIRO-Layout-Editor=true\r\n";

// A fresh home, a template next to it, and the umask the service runs with.
class EditorLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this mask a file created with mode 0644 ends up as 0600, so the 0644 checks below pass
    // only if the launcher's mode is set regardless of the mask.
    oldMask = ::umask(077);
    writeTextFile(templatePath, templateText);
  }
  // The mask belongs to the whole process; left in place it would carry over into later tests.
  void TearDown() override { ::umask(oldMask); }

  std::string folder() const { return home.path() + "/.local/share/applications"; }
  std::string launcher() const { return folder() + "/qiro-layout-editor-launcher.desktop"; }
  std::string older() const { return folder() + "/qiro-layout-editor.desktop"; }

  // lstat looks at the entry itself, not at what a link points to. The mask drops the file type
  // bits: a regular file's 0100644 becomes 0644.
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The names in the applications folder, so a temporary left behind shows.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder().c_str());
    // A folder that cannot be opened gives an empty list, so an empty result does not tell a
    // missing folder from an empty one.
    if (dir == nullptr) return names;
    while (auto* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declaration order matters here: templatePath is built from share, and subject from home and
  // templatePath. Destruction runs the other way, so subject is gone before its directories are.
  // subject is also constructed before SetUp writes the template, so its constructor must not need
  // that file.
  tempDirectory home{"qiro-launcher-home"};
  tempDirectory share{"qiro-launcher-share"};
  std::string templatePath = share.path() + "/editor/qiro-layout-editor-launcher.desktop";
  layoutEditorLauncher subject{home.path(), templatePath};
  mode_t oldMask = 0;
};

TEST_F(EditorLauncherTest, PathNeedsAnAbsoluteHome) {
  EXPECT_EQ(layoutEditorLauncherPath("/home/defaultuser").value(),
            "/home/defaultuser/.local/share/applications/qiro-layout-editor-launcher.desktop");
  for (const std::string bad : {"", "home/defaultuser"}) {
    auto path = layoutEditorLauncherPath(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().message(), "Could not find the application directory");
    // The constructor accepts a bad home; the error comes out of the calls made on the object
    // afterwards.
    layoutEditorLauncher homeless(bad, templatePath);
    EXPECT_EQ(homeless.visible().error().message(), "Could not find the application directory");
    EXPECT_EQ(homeless.setVisible(true).error().message(), "Could not find the application directory");
  }
}

TEST_F(EditorLauncherTest, ShowCopiesTheTemplateAndHideDeletes) {
  // The applications folder does not exist yet, and that reads as hidden, not as an error.
  EXPECT_EQ(subject.visible().value(), false);

  EXPECT_EQ(subject.setVisible(true).value(), true);
  EXPECT_EQ(readTextFile(launcher()), templateText);
  EXPECT_EQ(modeOf(launcher()), 0644u);
  EXPECT_EQ(subject.visible().value(), true);
  EXPECT_THAT(folderEntries(), ::testing::ElementsAre("qiro-layout-editor-launcher.desktop"));

  // Showing again replaces our own entry with a fresh copy.
  writeTextFile(launcher(), "[Desktop Entry]\nNoDisplay=true\nX-QIRO-Layout-Editor=true\n");
  // An entry of ours with NoDisplay=true counts as hidden although its file is there.
  EXPECT_EQ(subject.visible().value(), false);
  EXPECT_EQ(subject.setVisible(true).value(), true);
  EXPECT_EQ(readTextFile(launcher()), templateText);

  EXPECT_EQ(subject.setVisible(false).value(), false);
  EXPECT_FALSE(fileExists(launcher()));
  EXPECT_EQ(subject.visible().value(), false);
  // Hiding what is not there is fine.
  EXPECT_EQ(subject.setVisible(false).value(), false);
}

TEST_F(EditorLauncherTest, EntriesThatAreNotOursAreNeverTouched) {
  struct entry {
    const char* name;
    std::string content;
    const char* message;
  };
  // The marker counts only as a complete line with an LF before it and one after it; a trailing
  // space or a lone CR in front is enough to make the entry foreign. The last case has a proper
  // marker and fails on size alone: 58 bytes of lines plus 16,384 fill bytes make 16,442, hence
  // its different message.
  const std::vector<entry> cases = {
      {"no marker", "[Desktop Entry]\nType=Application\nExec=/usr/bin/mine\nNoDisplay=false\n",
       "An existing custom launcher entry cannot be changed"},
      {"marker as first line", "X-QIRO-Layout-Editor=true\nNoDisplay=false\n",
       "An existing custom launcher entry cannot be changed"},
      {"marker as last line without its end", "[Desktop Entry]\nNoDisplay=false\nX-QIRO-Layout-Editor=true",
       "An existing custom launcher entry cannot be changed"},
      {"marker with more on its line", "[Desktop Entry]\nX-QIRO-Layout-Editor=true \nNoDisplay=false\n",
       "An existing custom launcher entry cannot be changed"},
      {"marker after a lone CR", "[Desktop Entry]\rX-QIRO-Layout-Editor=true\nNoDisplay=false\n",
       "An existing custom launcher entry cannot be changed"},
      {"larger than 16,384 bytes",
       "[Desktop Entry]\nX-QIRO-Layout-Editor=true\nNoDisplay=false\n" + std::string(16384, '#'),
       "Could not read the Layout Editor launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(launcher(), c.content);
    // Reading, showing and hiding give the same error, because both changes depend on the entry
    // being read and recognised first. The content check at the end shows that neither of them
    // wrote or deleted anything.
    EXPECT_EQ(subject.visible().error().message(), c.message);
    EXPECT_EQ(subject.setVisible(true).error().message(), c.message);
    EXPECT_EQ(subject.setVisible(false).error().message(), c.message);
    EXPECT_EQ(readTextFile(launcher()), c.content);
  }

  // Only a regular file is read, and a symbolic link is not followed.
  ASSERT_TRUE(removeAll(launcher()));
  writeTextFile(home.path() + "/target.desktop", templateText);
  // The target is a valid entry carrying the marker, so following the link would have succeeded;
  // the read error shows that the link itself was refused.
  ASSERT_EQ(::symlink((home.path() + "/target.desktop").c_str(), launcher().c_str()), 0);
  EXPECT_EQ(subject.visible().error().message(), "Could not read the Layout Editor launcher");
  EXPECT_EQ(subject.setVisible(false).error().message(), "Could not read the Layout Editor launcher");
  EXPECT_EQ(readTextFile(home.path() + "/target.desktop"), templateText);
  ASSERT_TRUE(removeAll(launcher()));
  // A directory in the launcher's place is refused the same way, even when showing would want to
  // replace it.
  ASSERT_TRUE(makeDirectories(launcher()));
  EXPECT_EQ(subject.setVisible(true).error().message(), "Could not read the Layout Editor launcher");
}

// The uninstall takes every entry of ours, under either name, and leaves the user's own.
TEST_F(EditorLauncherTest, RemoveDeletesOurEntriesOnly) {
  // NoDisplay=true is deliberate: what the uninstall deletes depends on the marker, not on whether
  // the entry is visible.
  const std::string ours = "[Desktop Entry]\nType=Link\nNoDisplay=true\nX-QIRO-Layout-Editor=true\n";
  const std::string mine = "[Desktop Entry]\nType=Application\nExec=/usr/bin/my-editor\n";
  writeTextFile(launcher(), ours);
  writeTextFile(older(), ours);
  ASSERT_TRUE(subject.remove().has_value());
  EXPECT_TRUE(folderEntries().empty());
  ASSERT_TRUE(subject.remove().has_value());  // nothing left: fine

  writeTextFile(launcher(), mine);
  writeTextFile(older(), ours);
  // A foreign entry under the current name is no error here, unlike in setVisible, and does not
  // keep the one under the older name from being deleted.
  ASSERT_TRUE(subject.remove().has_value());
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"qiro-layout-editor-launcher.desktop"});
  EXPECT_EQ(readTextFile(launcher()), mine);
}

TEST_F(EditorLauncherTest, ReadTurnsCrLfIntoLf) {
  writeTextFile(launcher(), "[Desktop Entry]\r\nX-QIRO-Layout-Editor=true\r\nNoDisplay=false\r\n");
  EXPECT_EQ(readLayoutEditorLauncher(launcher()).value(),
            "[Desktop Entry]\nX-QIRO-Layout-Editor=true\nNoDisplay=false\n");
  // A missing file is a success holding nullopt, which callers must tell apart from a failed read.
  EXPECT_EQ(readLayoutEditorLauncher(older()).value(), std::nullopt);
  // Exactly at the limit is still read.
  const std::string head = "[Desktop Entry]\nX-QIRO-Layout-Editor=true\n";
  // head is 42 bytes, so 16,342 fill bytes bring the file to exactly 16,384; one byte more would
  // be refused.
  writeTextFile(launcher(), head + std::string(16384 - head.size(), '#'));
  EXPECT_TRUE(readLayoutEditorLauncher(launcher()).has_value());
}

TEST_F(EditorLauncherTest, OlderNameMovesToTheCurrentOne) {
  const std::string olderEntry = "[Desktop Entry]\nType=Link\nNoDisplay=false\nX-QIRO-Layout-Editor=true\n";
  writeTextFile(older(), olderEntry);
  // Merely asking for the visibility performs the move, so a query can change the folder.
  EXPECT_EQ(subject.visible().value(), true);
  EXPECT_FALSE(fileExists(older()));
  EXPECT_EQ(readTextFile(launcher()), olderEntry);

  // Both there: the older one goes, the current one stays as it is.
  const std::string current = "[Desktop Entry]\nNoDisplay=true\nX-QIRO-Layout-Editor=true\n";
  writeTextFile(launcher(), current);
  writeTextFile(older(), olderEntry);
  // The answer comes from the current entry (NoDisplay=true), not from the older one, which says
  // false.
  EXPECT_EQ(subject.visible().value(), false);
  EXPECT_FALSE(fileExists(older()));
  EXPECT_EQ(readTextFile(launcher()), current);

  // An older entry that is not ours stays where it is; hiding then has nothing to delete.
  ASSERT_TRUE(removeAll(launcher()));
  const std::string mine = "[Desktop Entry]\nType=Application\nExec=/usr/bin/mine\n";
  writeTextFile(older(), mine);
  EXPECT_EQ(subject.setVisible(false).value(), false);
  EXPECT_EQ(readTextFile(older()), mine);
  EXPECT_FALSE(fileExists(launcher()));

  // The current entry not being ours stops the move.
  writeTextFile(older(), olderEntry);
  writeTextFile(launcher(), mine);
  EXPECT_EQ(subject.visible().error().message(), "An existing custom launcher entry cannot be changed");
  // The older entry is ours, yet it stays: the foreign entry under the current name is noticed
  // before anything is moved or deleted.
  EXPECT_EQ(readTextFile(older()), olderEntry);
  EXPECT_EQ(readTextFile(launcher()), mine);
}

TEST_F(EditorLauncherTest, TemplatesWithoutTheCheckedLinesAreRefused) {
  // Each case breaks one rule and keeps the others: no Exec line, exactly one NoDisplay=false
  // line, the URL, Type=Link and marker as whole lines, and the size limit. The last one pads the
  // valid template to 16,385 bytes, one over the limit; the padding follows the final line end, so
  // no checked line is altered.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an Exec line",
       "[Desktop Entry]\nType=Link\nExec=/usr/bin/qiro-layout-editor\nURL=qiro-layout-editor://open\n"
       "NoDisplay=false\nX-QIRO-Layout-Editor=true\n"},
      {"two NoDisplay=false lines",
       "[Desktop Entry]\nType=Link\nNoDisplay=false\nURL=qiro-layout-editor://open\nNoDisplay=false\n"
       "X-QIRO-Layout-Editor=true\n"},
      {"no NoDisplay=false line",
       "[Desktop Entry]\nType=Link\nURL=qiro-layout-editor://open\nNoDisplay=true\nX-QIRO-Layout-Editor=true\n"},
      {"no URL line", "[Desktop Entry]\nType=Link\nNoDisplay=false\nX-QIRO-Layout-Editor=true\n"},
      {"URL only inside a line",
       "[Desktop Entry]\nType=Link\nURL=qiro-layout-editor://open/x\nNoDisplay=false\nX-QIRO-Layout-Editor=true\n"},
      {"no Type=Link line",
       "[Desktop Entry]\nType=Application\nURL=qiro-layout-editor://open\nNoDisplay=false\n"
       "X-QIRO-Layout-Editor=true\n"},
      {"no marker", "[Desktop Entry]\nType=Link\nURL=qiro-layout-editor://open\nNoDisplay=false\n"},
      // A launcher written from it could never be read, hidden or replaced again.
      {"marker as last line without its end",
       "[Desktop Entry]\nType=Link\nURL=qiro-layout-editor://open\nNoDisplay=false\nX-QIRO-Layout-Editor=true"},
      {"larger than a launcher may be",
       templateText + std::string(16384 - templateText.size() + 1, '#')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    writeTextFile(templatePath, text);
    // The message speaks of the installed launcher, which sets a bad template apart from a bad
    // entry in the user's folder. The template is checked before the launcher is created, so
    // nothing appears there.
    EXPECT_EQ(subject.setVisible(true).error().message(), "Could not read the installed Layout Editor launcher");
    EXPECT_FALSE(fileExists(launcher()));
  }
  ASSERT_TRUE(removeAll(templatePath));
  EXPECT_EQ(subject.setVisible(true).error().message(), "Could not read the installed Layout Editor launcher");

  // The first and a last unterminated line count as lines for every other check.
  const std::string edges =
      "Type=Link\nURL=qiro-layout-editor://open\nX-QIRO-Layout-Editor=true\nIcon=x\nNoDisplay=false";
  writeTextFile(templatePath, edges);
  EXPECT_EQ(subject.setVisible(true).value(), true);
  // The copy gets no line end added after the unterminated last line, and reading it back still
  // finds NoDisplay=false there.
  EXPECT_EQ(readTextFile(launcher()), edges);
  EXPECT_EQ(subject.visible().value(), true);
  EXPECT_THAT(folderEntries(), ::testing::ElementsAre("qiro-layout-editor-launcher.desktop"));
}

TEST_F(EditorLauncherTest, PackagedTemplatePassesTheChecks) {
  // The path comes from the build's source directory, so this checks the file that is packaged and
  // not a sample. Editing that file in a way that breaks a template rule fails here.
  const std::string packaged = std::string(QIRO_SOURCE_DIR) + "/data/editor/qiro-layout-editor-launcher.desktop";
  layoutEditorLauncher installed(home.path(), packaged);
  EXPECT_EQ(installed.setVisible(true).value(), true);
  EXPECT_EQ(readTextFile(launcher()), readTextFile(packaged));
  EXPECT_EQ(installed.visible().value(), true);
}

TEST_F(EditorLauncherTest, FolderThatCannotBeMadeLeavesNothingBehind) {
  // ~/.local as a dangling symbolic link: the launcher is missing, its folder cannot be made.
  ASSERT_EQ(::symlink((home.path() + "/gone").c_str(), (home.path() + "/.local").c_str()), 0);
  // With ~/.local dangling the launcher cannot exist, which is plain hidden; only calls that need
  // the folder fail.
  EXPECT_EQ(subject.visible().value(), false);
  EXPECT_EQ(subject.setVisible(true).error().message(), "Could not create the application directory");
  // Creating the folder must not go through the dangling link and make its target.
  EXPECT_FALSE(fileExists(home.path() + "/gone"));
  EXPECT_FALSE(subject.watch([](bool) {}).has_value());
}

TEST_F(EditorLauncherTest, UpgradeRewritesEntriesWithoutTypeLink) {
  struct upgradeCase {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: deleted
  };
  const std::string linkEntry = "[Desktop Entry]\nType=Link\nNoDisplay=true\nX-QIRO-Layout-Editor=true\n";
  // Type=Link alone decides whether an entry is old. The hidden old entry is deleted and not
  // rewritten, since the template says NoDisplay=false and a copy would make it visible. The
  // current entry is kept byte for byte although it differs from the template.
  const std::vector<upgradeCase> cases = {
      {"visible old entry",
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/qiro-layout-editor\nNoDisplay=false\n"
       "X-QIRO-Layout-Editor=true\n",
       templateText},
      {"hidden old entry",
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/qiro-layout-editor\nNoDisplay=true\n"
       "X-QIRO-Layout-Editor=true\n",
       std::nullopt},
      {"current entry", linkEntry, linkEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(launcher(), c.before);
    ASSERT_TRUE(subject.upgrade().has_value());
    if (c.after) {
      EXPECT_EQ(readTextFile(launcher()), *c.after);
    } else {
      EXPECT_FALSE(fileExists(launcher()));
    }
  }

  // The older name is moved first, then upgraded.
  ASSERT_TRUE(removeAll(launcher()));
  // This entry has no Type line at all: it is the missing Type=Link that makes it old, not the
  // presence of another type.
  writeTextFile(older(), "[Desktop Entry]\nExec=/usr/bin/qiro-layout-editor\nNoDisplay=false\nX-QIRO-Layout-Editor=true\n");
  ASSERT_TRUE(subject.upgrade().has_value());
  EXPECT_FALSE(fileExists(older()));
  EXPECT_EQ(readTextFile(launcher()), templateText);
  EXPECT_EQ(modeOf(launcher()), 0644u);

  // Nothing there is fine; a foreign entry is an error and untouched.
  ASSERT_TRUE(removeAll(launcher()));
  EXPECT_TRUE(subject.upgrade().has_value());
  EXPECT_FALSE(fileExists(launcher()));
  writeTextFile(launcher(), "[Desktop Entry]\nExec=/usr/bin/mine\n");
  EXPECT_EQ(subject.upgrade().error().message(), "An existing custom launcher entry cannot be changed");
  EXPECT_EQ(readTextFile(launcher()), "[Desktop Entry]\nExec=/usr/bin/mine\n");
}

// The visibilities a watch reported, in order.
class recorder {
 public:
  // The callback keeps a pointer to this recorder and runs on the watch's thread, so the recorder
  // has to outlive the watch. The tests declare the recorder first; the watch is then destroyed,
  // and its thread joined, before the recorder goes.
  std::function<void(bool)> callback() {
    return [this](bool visible) {
      std::lock_guard lock(mu_);
      seen_.push_back(visible);
      cv_.notify_all();
    };
  }
  // Waits (generously) until count reports arrived; all reports so far.
  std::vector<bool> waitFor(size_t count) {
    std::unique_lock lock(mu_);
    // The time limit only keeps a broken watch from hanging the run. When it expires, the reports
    // so far are returned and the caller's comparison fails.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= count; });
    return seen_;
  }
  // Returns at once, so an empty result means something only after another event has shown that
  // enough time has passed.
  std::vector<bool> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards seen_, which the watch's thread appends to and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
};

// The home starts without an applications folder, so watch() has to create it. The two close()
// calls at the end check that closing again does no harm.
TEST_F(EditorLauncherTest, WatchReportsChangesMadeFromOutside) {
  recorder reports;
  auto watch = subject.watch(reports.callback());
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  EXPECT_TRUE(S_ISDIR([&] {
    struct stat st{};
    ::stat(folder().c_str(), &st);
    return st.st_mode;
  }()));

  // Written elsewhere in the folder, then renamed into place.
  writeTextFile(folder() + "/.incoming", templateText);
  // The rename puts a finished file in place in one step, so the watch cannot read a half-written
  // entry and one report is expected.
  ASSERT_EQ(::rename((folder() + "/.incoming").c_str(), launcher().c_str()), 0);
  EXPECT_EQ(reports.waitFor(1), std::vector<bool>{true});

  ASSERT_EQ(::unlink(launcher().c_str()), 0);
  EXPECT_EQ(reports.waitFor(2), (std::vector<bool>{true, false}));

  // A file of no interest changes nothing that is reported; the next real change comes next.
  writeTextFile(folder() + "/other.desktop", "[Desktop Entry]\n");
  writeTextFile(launcher(), "[Desktop Entry]\nNoDisplay=false\nX-QIRO-Layout-Editor=true\n");
  // Had other.desktop caused a report, the third value would come from it, before the launcher was
  // written, and the sequence would differ.
  EXPECT_EQ(reports.waitFor(3), (std::vector<bool>{true, false, true}));

  (*watch)->close();
  (*watch)->close();
}

TEST_F(EditorLauncherTest, WatchDoesNotRepeatWhatSetVisibleDid) {
  recorder reports;
  auto watch = subject.watch(reports.callback());
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  ASSERT_EQ(subject.setVisible(true).value(), true);
  // Showing again is no change either.
  ASSERT_EQ(subject.setVisible(true).value(), true);
  // The next report, for a change from outside, must be the first one.
  ASSERT_EQ(::unlink(launcher().c_str()), 0);
  // Were either setVisible call reported, the first value would be true; false shows that only the
  // outside deletion came through.
  EXPECT_EQ(reports.waitFor(1), std::vector<bool>{false});

  ASSERT_EQ(subject.setVisible(true).value(), true);
  ASSERT_EQ(subject.setVisible(false).value(), false);
  writeTextFile(launcher(), "[Desktop Entry]\nNoDisplay=false\nX-QIRO-Layout-Editor=true\n");
  // Showing and then hiding adds no report, but both update the known state. It is hidden again by
  // now, so the outside write is a change and gives true.
  EXPECT_EQ(reports.waitFor(2), (std::vector<bool>{false, true}));
}

TEST_F(EditorLauncherTest, ClosedWatchReportsNothingMore) {
  recorder first;
  auto watch = subject.watch(first.callback());
  ASSERT_TRUE(watch.has_value());
  (*watch)->close();
  writeTextFile(launcher(), templateText);

  // A second watch sees a later change; the closed one never saw the earlier.
  recorder second;
  auto again = subject.watch(second.callback());
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(::unlink(launcher().c_str()), 0);
  // The second watch starts from the state it finds, which is visible, and does not report it; its
  // first report is the deletion.
  EXPECT_EQ(second.waitFor(1), std::vector<bool>{false});
  // Checked only after the second watch has reported, when the closed one would have had its
  // chance to report too.
  EXPECT_TRUE(first.seen().empty());
  watch->reset();  // the destructor after close
}

TEST_F(EditorLauncherTest, OpenLayoutEditorStartsTheInvokerAndReturns) {
  const std::string invoker = share.path() + "/bin/invoker";
  const std::string record = share.path() + "/invoked";
  // Records its arguments, then waits on standard input, which must be /dev/null.
  writeExecutable(invoker, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record + ".tmp'\ncat >/dev/null\n"
                           "echo noise; echo noise >&2\nmv '" + record + ".tmp' '" + record + "'\n");
  ASSERT_TRUE(openLayoutEditor(invoker, "/usr/bin/qiro-layout-editor").has_value());
  // The launch returns without waiting for the script, hence the polling: 600 rounds of 100 ms, at
  // most about a minute.
  for (int i = 0; i < 600 && !fileExists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readTextFile(record), "--type=silica-qt5|--single-instance|/usr/bin/qiro-layout-editor|");

  const std::string notExecutable = share.path() + "/bin/plain";
  writeTextFile(notExecutable, "#!/bin/sh\n");
  // A missing file, one without the execute bit and a relative path are reported by the call
  // itself, although the started process is otherwise left to a background task.
  for (const std::string& bad : {share.path() + "/bin/missing", notExecutable, std::string("bin/invoker")}) {
    auto opened = openLayoutEditor(bad, "/usr/bin/qiro-layout-editor");
    ASSERT_FALSE(opened.has_value()) << bad;
    EXPECT_EQ(opened.error().message(), "Could not open the layout editor");
  }
}

}  // namespace
}  // namespace qiro
