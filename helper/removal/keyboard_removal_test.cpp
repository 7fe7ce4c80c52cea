#include "helper/removal/keyboard_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helper/base/files.h"
#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// A file's companions: its temporary copies and a copy moved aside when it could not be read.
const std::vector<std::string> companions = {"", ".new", ".old", ".legacy-empty", ".unreadable-20240101T000000Z"};

// Every file below root (links listed as files, never followed), relative to root.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> found;
  // A missing root gives an empty set; the iterator below would throw for it.
  if (!fs::exists(fs::symlink_status(root))) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Directories themselves are not listed, so an empty folder left behind does not show in the
    // result; tests that care about one ask fs::exists.
    if (!it->is_directory() || it->is_symlink()) found.insert(fs::relative(it->path(), root).string());
  }
  return found;
}

// A data directory holding every file of every option with its companions, the voice folder,
// and files no option names.
struct dataTree {
  // Must stay declared before dir, whose initializer reads home.path(): members are initialized in
  // declaration order.
  tempDirectory home{"qiro-removal"};
  std::string dir = home.path() + "/.local/share/qiro-keyboard-sailfish";

  // The keys are the group names the option test uses in removedGroups. Content has no entry
  // because it is made of whole folders, not of single files with companions.
  static std::map<std::string, std::vector<std::string>> files() {
    return {
        {"settings", {"custom-layouts.json", "keep-virtual-hardware"}},
        {"learned",
         {"composition/mozc-history.enc", "composition/rime-history.enc", "personal-dictionary.json",
          "prediction-history.json", "url-history.json", "clipboard-history.json"}},
        {"passwords", {"password-vault.json", "password-vault-index.json", "password-vault-key.bin"}},
    };
  }
  // Unrelated files that only the removal of the whole directory takes.
  static std::vector<std::string> others() {
    // Near misses: the first two belong to a file no option names, other.txt sits in the same
    // folder as the histories, and the .bak name begins like a chosen file but ends in no
    // companion suffix.
    return {"android-autofill.json", "android-autofill.json.unreadable-20240101T000000Z", "composition/other.txt",
            "custom-layouts.json.bak"};
  }

  dataTree() {
    // Eleven names with five suffixes each make 55 files; with the four unrelated ones and the
    // three folder files below, a fresh tree holds 62.
    for (const auto& [option, names] : files()) {
      for (const auto& name : names) {
        for (const auto& suffix : companions) writeTextFile(dir + "/" + name + suffix, option + name + suffix);
      }
    }
    for (const auto& name : others()) writeTextFile(dir + "/" + name, "keep " + name);
    // The cache lies under composition beside the Learned histories but belongs to Content, so
    // neither option may simply delete the composition folder.
    writeTextFile(dir + "/composition/dictionary-cache/luna.bin", "cache");
    writeTextFile(dir + "/content/dictionaries/en.dic", "dictionary");
    writeTextFile(dir + "/voice/recording.wav", "audio");
  }
};

TEST(KeyboardRemoval, ValidDataDirectory) {
  // The path is cleaned before it is judged: "x/../.local/./share//" collapses to a valid ending,
  // while a trailing "/.." leaves /home/u/.local/share and is refused. The "x.local" case shows
  // that whole path components must match, not just the end of the string.
  const std::map<std::string, bool> cases = {
      {"/home/u/.local/share/qiro-keyboard-sailfish", true},
      {"/home/u/.local/share/qiro-keyboard-sailfish/", true},
      {"/home/u/x/../.local/./share//qiro-keyboard-sailfish", true},
      {"/.local/share/qiro-keyboard-sailfish", true},
      {".local/share/qiro-keyboard-sailfish", false},
      {"home/.local/share/qiro-keyboard-sailfish", false},
      {"/home/u/.local/share/qiro-keyboard-sailfish/..", false},
      {"/home/u/local/share/qiro-keyboard-sailfish", false},
      {"/home/u/.local/share/qiro-keyboard", false},
      {"/home/u/.local/share", false},
      {"/home/u/x.local/share/qiro-keyboard-sailfish", false},
      {"", false},
      {"/", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(validKeyboardDataDirectory(path), valid) << path;
}

// Each option removes exactly its files (with companions) and folders; voice always goes; with
// every option the whole directory goes.
TEST(KeyboardRemoval, RemovesExactlyTheChosenFiles) {
  struct optionCase {
    const char* name;
    uninstallCleanupOptions options;
    // Keys of dataTree::files(), plus "content", which is handled separately below.
    std::set<std::string> removedGroups;
  };
  const std::vector<optionCase> cases = {
      {"none", {}, {}},
      {"settings", {.Settings = true}, {"settings"}},
      {"learned", {.Learned = true}, {"learned"}},
      {"passwords", {.Passwords = true}, {"passwords"}},
      {"content", {.Content = true}, {"content"}},
      {"three", {.Settings = true, .Learned = true, .Passwords = true}, {"settings", "learned", "passwords"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that one choice's deletions cannot hide a mistake in the
    // next.
    dataTree tree;
    // Starts from what is really on disk and takes away what the option should delete, so
    // strangers are expected to stay without being listed. For "learned", 62 files less 30 and
    // less the recording leave 31.
    std::set<std::string> expected = filesBelow(tree.dir);
    for (const auto& [option, names] : dataTree::files()) {
      if (!c.removedGroups.contains(option)) continue;
      for (const auto& name : names) {
        for (const auto& suffix : companions) expected.erase(name + suffix);
      }
    }
    if (c.removedGroups.contains("content")) {
      expected.erase("composition/dictionary-cache/luna.bin");
      expected.erase("content/dictionaries/en.dic");
    }
    // Erased for each case, "none" included: the recording goes without being chosen.
    expected.erase("voice/recording.wav");

    ASSERT_TRUE(removeKeyboardUserFiles(tree.dir, c.options));
    EXPECT_EQ(filesBelow(tree.dir), expected);
    // The comparison above covers names only. Each file was written with some text, so an empty
    // one here would mean it was emptied in place.
    for (const auto& kept : expected) {
      EXPECT_EQ(readTextFile(tree.dir + "/" + kept).empty(), false) << kept;
    }
    // filesBelow cannot see empty folders, so the folders themselves are checked here.
    EXPECT_FALSE(fs::exists(tree.dir + "/voice"));
    EXPECT_EQ(fs::exists(tree.dir + "/content"), !c.removedGroups.contains("content"));
  }

  // With every option set even the files no option names go, since the directory is removed as a
  // whole; its parent must stay.
  dataTree tree;
  ASSERT_TRUE(removeKeyboardUserFiles(tree.dir, {.Settings = true, .Learned = true, .Passwords = true, .Content = true}));
  EXPECT_FALSE(fs::exists(tree.dir));
  EXPECT_TRUE(fs::exists(tree.home.path() + "/.local/share"));
}

TEST(KeyboardRemoval, EmptiedDirectoryGoesAndMissingDirectoryIsFine) {
  tempDirectory home("qiro-removal");
  const std::string dir = home.path() + "/.local/share/qiro-keyboard-sailfish";
  EXPECT_TRUE(removeKeyboardUserFiles(dir, {.Learned = true}));
  // Both files fall to this choice, one as Learned and one as voice, so the directory ends up
  // empty and is deleted although only one option is set.
  writeTextFile(dir + "/personal-dictionary.json", "{}");
  writeTextFile(dir + "/voice/a.wav", "a");
  ASSERT_TRUE(removeKeyboardUserFiles(dir, {.Learned = true}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(KeyboardRemoval, RefusesUnexpectedDirectory) {
  tempDirectory home("qiro-removal");
  // The quotes in the name check that the path is escaped in the error text.
  const std::string dir = home.path() + "/data \"x\"";
  writeTextFile(dir + "/voice/a.wav", "a");
  // Every option is set because that is the choice that deletes the whole directory: the refusal
  // has to come before it.
  auto removed = removeKeyboardUserFiles(dir, {.Settings = true, .Learned = true, .Passwords = true, .Content = true});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "refusing to remove unexpected data directory \"" + home.path() + "/data \\\"x\\\"\"");
  EXPECT_TRUE(fs::exists(dir + "/voice/a.wav"));
}

// Links planted in the data directory are removed as links (or refused), never followed: the
// files outside stay whatever is chosen.
TEST(KeyboardRemoval, NeverFollowsLinksOutOfTheDataDirectory) {
  // The choice without options belongs here too, because the voice folder and the link planted in
  // it are removed even then.
  const std::vector<uninstallCleanupOptions> choices = {
      {}, {.Settings = true}, {.Learned = true}, {.Passwords = true}, {.Content = true},
      {.Settings = true, .Learned = true, .Passwords = true, .Content = true}};
  for (const auto& options : choices) {
    dataTree tree;
    const std::string outside = tree.home.path() + "/outside";
    writeTextFile(outside + "/secret.txt", "outside file");
    writeTextFile(outside + "/folder/inner.txt", "outside folder");
    // The two files make way first, since creating a link fails when the name is taken. One link
    // then replaces a main file and one a companion, while the three after them lie inside folders
    // that are deleted recursively.
    fs::remove(tree.dir + "/personal-dictionary.json");
    fs::remove(tree.dir + "/password-vault.json.old");
    fs::create_symlink(outside + "/secret.txt", tree.dir + "/personal-dictionary.json");
    fs::create_symlink(outside + "/secret.txt", tree.dir + "/password-vault.json.old");
    fs::create_symlink(outside + "/folder", tree.dir + "/voice/linked");
    fs::create_symlink(outside + "/folder", tree.dir + "/content/linked");
    fs::create_symlink(outside + "/folder", tree.dir + "/composition/dictionary-cache/linked");

    auto removed = removeKeyboardUserFiles(tree.dir, options);
    // Links in these places are no error, unlike a link standing in for a folder on the way to a
    // chosen file, which the next test covers.
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(readTextFile(outside + "/secret.txt"), "outside file");
    EXPECT_EQ(readTextFile(outside + "/folder/inner.txt"), "outside folder");
    // symlink_status asks about the link itself, so the answer does not depend on the file it
    // points at.
    EXPECT_EQ(fs::exists(fs::symlink_status(tree.dir + "/personal-dictionary.json")), !options.Learned);
  }
}

TEST(KeyboardRemoval, LinkedFolderIsAnErrorNotFollowed) {
  dataTree tree;
  const std::string outside = tree.home.path() + "/outside";
  // Named like a file that Learned deletes, so following the link would show up as the loss of
  // this one.
  writeTextFile(outside + "/mozc-history.enc", "outside");
  fs::remove_all(tree.dir + "/composition");
  fs::create_directory_symlink(outside, tree.dir + "/composition");

  auto removed = removeKeyboardUserFiles(tree.dir, {.Learned = true, .Passwords = true});
  ASSERT_FALSE(removed);
  // The histories are reached through composition. Opening it without following links fails with
  // ELOOP, whose text ends the message.
  EXPECT_EQ(removed.error().message(), "open " + tree.dir + "/composition: too many levels of symbolic links");
  EXPECT_EQ(readTextFile(outside + "/mozc-history.enc"), "outside");
  // The first error stops: the vault stays.
  EXPECT_TRUE(fs::exists(tree.dir + "/password-vault.json"));

  // A linked data directory is refused too, and removed as a link only with every option.
  tempDirectory home("qiro-removal");
  const std::string linked = home.path() + "/.local/share/qiro-keyboard-sailfish";
  fs::create_directories(home.path() + "/.local/share");
  fs::create_directory_symlink(tree.dir, linked);
  EXPECT_FALSE(removeKeyboardUserFiles(linked, {.Passwords = true}));
  EXPECT_TRUE(fs::exists(tree.dir + "/password-vault.json"));
  ASSERT_TRUE(removeKeyboardUserFiles(linked, {.Settings = true, .Learned = true, .Passwords = true, .Content = true}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_TRUE(fs::exists(tree.dir + "/password-vault.json"));
}

TEST(KeyboardRemoval, TemporaryCopies) {
  tempDirectory dir("qiro-removal");
  // ".older" begins with ".old" but is no companion, so suffixes have to match exactly.
  for (const auto& suffix : {"", ".old", ".legacy-empty", ".older"}) writeTextFile(dir.path() + "/f" + suffix, "x");
  fs::create_directories(dir.path() + "/f.new");  // an empty folder in a companion's place goes too
  // Entries are deleted relative to this descriptor; the full path passed along serves only the
  // error text.
  const fileDescriptor fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(removeFileAndTemporaryCopies(fd.get(), "f", dir.path() + "/f"));
  EXPECT_EQ(filesBelow(dir.path()), std::set<std::string>{"f.older"});
  // Nothing is left to delete on the second call, which still succeeds because missing entries are
  // not errors.
  EXPECT_TRUE(removeFileAndTemporaryCopies(fd.get(), "f", dir.path() + "/f"));

  // Copies moved aside as unreadable go with their file; another file's copies stay.
  for (const auto& name : {"h.unreadable-20261216T084249Z", "h.unreadable-20261216T084249Z-2", "hh.unreadable-1",
                           "i.unreadable-20261216T084249Z"}) {
    writeTextFile(dir.path() + "/" + name, "x");
  }
  // "hh.unreadable-1" also begins with "h", so the search has to compare the name together with
  // ".unreadable-". Both copies of h go, the numbered "-2" one included.
  writeTextFile(dir.path() + "/h", "x");
  ASSERT_TRUE(removeFileAndTemporaryCopies(fd.get(), "h", dir.path() + "/h"));
  EXPECT_EQ(filesBelow(dir.path()),
            (std::set<std::string>{"f.older", "hh.unreadable-1", "i.unreadable-20261216T084249Z"}));
  // There is no file "i", only a copy of it: copies are looked for even when the main file is
  // missing.
  ASSERT_TRUE(removeFileAndTemporaryCopies(fd.get(), "i", dir.path() + "/i"));
  EXPECT_EQ(filesBelow(dir.path()), (std::set<std::string>{"f.older", "hh.unreadable-1"}));

  // A folder with content is not deleted recursively in a companion's place. The error names
  // g.old, the entry that failed, not the name passed in.
  writeTextFile(dir.path() + "/g.old/inside", "x");
  auto removed = removeFileAndTemporaryCopies(fd.get(), "g", dir.path() + "/g");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "remove " + dir.path() + "/g.old: directory not empty");
}

// The whole uninstall with stand-in package tools.
class PackageRemoval : public ::testing::Test {
 protected:
  // Scripts, recorded arguments and the log live outside the data tree, so they cannot disturb
  // comparisons of its files.
  tempDirectory tools{"qiro-removal-tools"};
  dataTree tree;
  std::vector<std::string> signals;
  // "stop" and "reset" in the order the callbacks ran; a test that finds it empty knows that
  // neither was reached.
  std::vector<std::string> calls;
  keyboardRemoval removal;

  void SetUp() override {
    removal.dataDirectory = tree.dir;
    removal.rpm = tools.path() + "/rpm";
    removal.pkcon = tools.path() + "/pkcon";
    removal.stopDataUsers = [this](const uninstallCleanupOptions&) { calls.push_back("stop"); };
    removal.resetSettings = [this]() -> result<void> {
      calls.push_back("reset");
      return {};
    };
    removal.removeLauncher = [this]() -> result<void> {
      calls.push_back("launcher");
      return {};
    };
    removal.emit = [this](const std::string& signal, const std::string& message) -> result<void> {
      signals.push_back(signal + "(" + message + ")");
      return {};
    };
    rpmPrints("qiro-keyboard-sailfish;1.2-3;aarch64;installed\n");
    pkconRuns("exit 0");
  }
  void rpmPrints(const std::string& output) {
    writeExecutable(removal.rpm, "#!/bin/sh\necho \"$@\" > '" + tools.path() + "/rpm.args'\nprintf '%s' '" +
                                     output + "'\n");
  }
  void pkconRuns(const std::string& body) {
    writeExecutable(removal.pkcon,
                    "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + tools.path() + "/pkcon.args'\n" + body + "\n");
  }
  std::string log(const std::function<void()>& run) {
    testing::capturedLog captured(tools.path() + "/log");
    run();
    return captured.text();
  }
};

TEST_F(PackageRemoval, RemovesPackageThenData) {
  const std::string logged = log([&] { removeKeyboardPackage(context::background(), removal, {.Passwords = true}); });
  // The format ends in a literal ";installed", so rpm itself prints the identifier in PackageKit's
  // form.
  EXPECT_EQ(readTextFile(tools.path() + "/rpm.args"),
            "-q --queryformat %{NAME};%{VERSION}-%{RELEASE};%{ARCH};installed qiro-keyboard-sailfish\n");
  // The identifier is passed on without the newline that ended rpm's answer.
  EXPECT_EQ(readTextFile(tools.path() + "/pkcon.args"),
            "--plain\n-y\nremove\nqiro-keyboard-sailfish;1.2-3;aarch64;installed\n");
  EXPECT_EQ(signals, std::vector<std::string>{"UninstallFinished()"});
  EXPECT_EQ(calls, std::vector<std::string>{"stop"});  // settings were not chosen
  EXPECT_FALSE(fs::exists(tree.dir + "/password-vault-key.bin.new"));
  EXPECT_TRUE(fs::exists(tree.dir + "/personal-dictionary.json"));
  EXPECT_EQ(logged, "");
}

TEST_F(PackageRemoval, SettingsTakeTheLauncherEntryWithThem) {
  for (const uninstallCleanupOptions options : {uninstallCleanupOptions{.Settings = true},
                                                uninstallCleanupOptions{.Settings = true, .Learned = true,
                                                                        .Passwords = true, .Content = true}}) {
    calls.clear();
    signals.clear();
    removeKeyboardPackage(context::background(), removal, options);
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "reset", "launcher"}));
    EXPECT_EQ(signals, std::vector<std::string>{"UninstallFinished()"});
  }
  removal.removeLauncher = []() -> result<void> { return fail("Could not hide the Layout Editor launcher"); };
  signals.clear();
  removeKeyboardPackage(context::background(), removal, {.Settings = true});
  EXPECT_EQ(signals, std::vector<std::string>{"UninstallFinished(QIRO Keyboard was removed, but some personal data "
                                              "could not be removed: settings: Could not hide the Layout Editor "
                                              "launcher)"});
}

TEST_F(PackageRemoval, UnexpectedRpmOutputFallsBackToTheBareName) {
  // The second answer begins with the package name but goes on with "-extra", so the name must be
  // compared up to the semicolon. In each case removal goes on with the bare name.
  const std::vector<std::string> answers = {"package qiro-keyboard-sailfish is not installed\n",
                                            "qiro-keyboard-sailfish-extra;1;noarch;installed", ""};
  for (const auto& answer : answers) {
    rpmPrints(answer);
    const std::string logged = log([&] { removeKeyboardPackage(context::background(), removal, {}); });
    EXPECT_EQ(readTextFile(tools.path() + "/pkcon.args"), "--plain\n-y\nremove\nqiro-keyboard-sailfish\n");
    // The log quotes the answer without its trailing newlines, so the same trimming is done here.
    std::string shown = answer;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    EXPECT_NE(logged.find("could not identify the installed package: unexpected rpm output \"" + shown + "\"\n"),
              std::string::npos)
        << logged;
  }
  // Here rpm cannot be started at all, which takes the same way out as an answer that makes no
  // sense.
  fs::remove(removal.rpm);
  const std::string logged = log([&] { removeKeyboardPackage(context::background(), removal, {}); });
  EXPECT_NE(logged.find("could not identify the installed package: fork/exec " + removal.rpm), std::string::npos);
  EXPECT_EQ(readTextFile(tools.path() + "/pkcon.args"), "--plain\n-y\nremove\nqiro-keyboard-sailfish\n");
}

TEST_F(PackageRemoval, FailedRemovalChangesNothing) {
  struct failure {
    std::string body;
    std::string message;
  };
  // The message comes from the last line that is not blank: the first case passes over a line of
  // spaces, the second trims the line it takes, and the third printed nothing, so the exit status
  // stands in.
  const std::vector<failure> failures = {
      {"echo 'Resolving'; echo 'Fatal error: package not found' >&2; echo '  ' ; exit 5", "Fatal error: package not found"},
      {"echo 'Transaction failed'; echo '  last line  '; exit 1", "last line"},
      {"exit 3", "exit status 3"},
  };
  // Taken once and compared after all the failures, each of which ran with every option set.
  const auto before = filesBelow(tree.dir);
  for (const auto& f : failures) {
    // The fixture is shared by all rounds, so the previous round's signal has to go first.
    signals.clear();
    pkconRuns(f.body);
    const std::string logged = log([&] { removeKeyboardPackage(context::background(), removal, {.Settings = true, .Learned = true, .Passwords = true, .Content = true}); });
    EXPECT_EQ(signals, std::vector<std::string>{"UninstallFailed(" + f.message + ")"});
    EXPECT_NE(logged.find("could not remove qiro-keyboard-sailfish: exit status "), std::string::npos);
    EXPECT_NE(logged.find(" (" + f.message + ")\n"), std::string::npos) << logged;
  }
  // Neither callback ran: a failed package removal returns before the service's data users are
  // stopped.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(filesBelow(tree.dir), before);

  // A deadline that passes ends pkcon and fails the same way.
  signals.clear();
  // exec turns the shell into sleep, so ending the started process leaves no child running for the
  // rest of the 30 seconds.
  pkconRuns("exec sleep 30");
  removeKeyboardPackage(context::background().withTimeout(std::chrono::milliseconds(200)), removal, {});
  EXPECT_EQ(signals, std::vector<std::string>{"UninstallFailed(context deadline exceeded)"});
  EXPECT_EQ(filesBelow(tree.dir), before);
}

TEST_F(PackageRemoval, PartialFailuresAreNamedInTheFinishedMessage) {
  // Two independent failures: this one in the settings, and the linked composition folder in the
  // stored data.
  removal.resetSettings = []() -> result<void> { return fail("exit status 1"); };
  fs::remove_all(tree.dir + "/composition");
  fs::create_directory_symlink(tree.home.path(), tree.dir + "/composition");
  const std::string logged = log([&] { removeKeyboardPackage(context::background(), removal, {.Settings = true, .Learned = true}); });
  // Both parts appear, joined by "; ", so a failure in the files does not keep the settings from
  // being reset. The signal is still UninstallFinished because the package is gone.
  const std::string message =
      "QIRO Keyboard was removed, but some personal data could not be removed: stored data: open " + tree.dir +
      "/composition: too many levels of symbolic links; settings: exit status 1";
  EXPECT_EQ(signals, std::vector<std::string>{"UninstallFinished(" + message + ")"});
  EXPECT_NE(logged.find(message + "\n"), std::string::npos);

  // A signal that cannot be sent is logged.
  removal.emit = [](const std::string&, const std::string&) -> result<void> { return fail("connection closed"); };
  removal.resetSettings = []() -> result<void> { return {}; };
  EXPECT_NE(log([&] { removeKeyboardPackage(context::background(), removal, {}); })
                .find("could not report the removal: connection closed\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qiro
