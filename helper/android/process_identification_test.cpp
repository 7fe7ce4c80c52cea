#include "helper/android/process_identification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "helper/base/process.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::tempDirectory;
using testing::writeTextFile;

// What a fake /proc/<pid> directory holds; an unset member is a file the process does not show.
struct fakeProcess {
  // The tables fill these members by position, so changing their order would silently move the
  // test data to other files.
  std::optional<std::string> exe;  // the link's target (it need not exist)
  std::optional<std::string> comm;
  std::optional<std::string> cmdline;
  std::optional<std::string> status;
};

// A command line as the kernel shows it: every argument followed by a NUL.
std::string argv(std::initializer_list<std::string_view> args) {
  // An empty list gives an empty string, while an empty argument still leaves its NUL.
  std::string out;
  for (auto a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

// The Uid line is the fifth, so the parser has to step over other lines to reach it. uids goes in
// unchanged, which lets a case choose tabs or spaces between the fields.
std::string statusWithUid(const std::string& uids) {
  return "Name:\tapp\nUmask:\t0077\nState:\tS (sleeping)\nPid:\t4242\nUid:\t" + uids + "\nGid:\t100\t100\t100\t100\n";
}

class processIdentificationTest : public ::testing::Test {
 protected:
  // A pid may be added once per test: a second symlink at the same path would fail. ASSERT_EQ
  // leaves only this function, so the calling test carries on after a failure here.
  void add(int32_t pid, const fakeProcess& p) {
    const std::string dir = root_.path() + "/" + std::to_string(pid);
    ::mkdir(dir.c_str(), 0700);
    if (p.exe) {
      // The code under test reads the link's text without following it, so a target such as
      // /system/bin/app_process need not exist on the test machine.
      ASSERT_EQ(::symlink(p.exe->c_str(), (dir + "/exe").c_str()), 0);
    }
    if (p.comm) writeTextFile(dir + "/comm", *p.comm);
    if (p.cmdline) writeTextFile(dir + "/cmdline", *p.cmdline);
    if (p.status) writeTextFile(dir + "/status", *p.status);
  }
  const std::string& root() const { return root_.path(); }

  tempDirectory root_;
};

TEST(androidProcessMarkerTest, Markers) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"/system/bin/app_process64", true},
      {"  /SYSTEM/bin/foo\n", true},
      {"/usr/system/bin/foo", false},  // must begin with it
      {"/opt/alien/appsupport/bin/x", true},
      {"/usr/libexec/apkd-bridge", true},
      {"AlienDalvik", true},
      {"surfaceflinger", true},
      {"/usr/bin/sailfish-browser", false},
      {"", false},
  };
  // The cases cover trimming and lower-casing as well as position: "/usr/system/bin/foo" fails
  // because "/system/" must come first, while "/appsupport/" counts in the middle of a path.
  for (const auto& c : cases) EXPECT_EQ(androidProcessMarker(c.text), c.want) << c.text;
}

TEST(normalizedProcessApplicationCandidateTest, Rules) {
  // 4 + 236 = 240 bytes is exactly maxApplicationIDLength, so this name passes and one more letter
  // makes it fail.
  const std::string longPackage = "com." + std::string(236, 'a');  // 240 bytes
  // One byte over the limit; substr(1) below takes it back to 240, which must pass.
  const std::string longNative = std::string(241, 'a');
  const struct {
    std::string text;
    bool android;
    std::string want;
  } cases[] = {
      {"com.example.app:remote", true, "com.example.app"},
      {" /data/app/COM.Example.App\n", true, "com.example.app"},
      {"com.example.app.desktop", true, "com.example.app"},
      {"notes", true, ""},  // a single word is no package
      {"1com.example", true, ""},
      {"com.exa-mple", true, ""},
      {":remote", true, ""},
      {longPackage, true, longPackage},
      {longPackage + "b", true, ""},
      {"Notes.desktop", false, "notes"},
      {"/usr/bin/example-notes", false, "example-notes"},
      {"/usr/share/applications/sailfish-browser.desktop", false, "sailfish-browser"},
      {"invoker", false, ""},
      {"/usr/bin/sailjail", false, ""},
      {"booster-silica-qt5", false, ""},
      {"--type=silica-qt5", false, ""},
      {"", false, ""},
      {".desktop", false, ""},
      {"/", false, ""},
      {"a", false, ""},  // two characters at least
      {"qiro_tool", false, "qiro_tool"},
      {"qiro+tool", false, ""},
      {"caf\xc3\xa9", false, ""},
      {"bad\xff", false, ""},
      {longNative.substr(1), false, longNative.substr(1)},
      {longNative, false, ""},
  };
  // The table holds the order of the steps in place: "/usr/bin/sailjail" is refused only if the
  // path is removed before the wrapper check, and ".desktop" only if the empty name left after the
  // suffix is caught.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizedProcessApplicationCandidate(c.text, c.android), c.want)
        << "\"" << c.text << "\" android=" << c.android;
  }
}

// Most sources are left unset in the user id cases so that the status file alone decides. 499999
// and 600000 sit just outside the range, 500000 and 599999 just inside.
TEST_F(processIdentificationTest, LooksAndroid) {
  const struct {
    const char* name;
    fakeProcess process;
    bool want;
  } cases[] = {
      {"system exe, ordinary uid", {"/system/bin/app_process", "app_process\n", std::nullopt, statusWithUid("1000\t1000\t1000\t1000")}, true},
      {"uid 500000", {"/usr/bin/x", "x\n", argv({"x"}), statusWithUid("500000\t500000\t500000\t500000")}, true},
      {"uid 599999", {std::nullopt, std::nullopt, std::nullopt, statusWithUid("599999 1 1 1")}, true},
      {"uid 600000", {std::nullopt, std::nullopt, std::nullopt, statusWithUid("600000\t600000\t600000\t600000")}, false},
      {"uid 499999", {std::nullopt, std::nullopt, std::nullopt, statusWithUid("499999\t499999\t499999\t499999")}, false},
      {"real uid decides, not effective", {std::nullopt, std::nullopt, std::nullopt, statusWithUid("1000\t500000\t500000\t500000")}, false},
      {"only the first Uid line", {std::nullopt, std::nullopt, std::nullopt, "Uid:\t1000\nUid:\t500000\n"}, false},
      {"unparsable uid", {std::nullopt, std::nullopt, std::nullopt, "Uid:\t5000x0\t1\n"}, false},
      {"empty Uid line", {std::nullopt, std::nullopt, std::nullopt, "Uid:\nName:\tx\n"}, false},
      {"comm marker", {"/usr/bin/x", "surfaceflinger\n", std::nullopt, statusWithUid("1000\t1000\t1000\t1000")}, true},
      {"cmdline marker after a NUL", {std::nullopt, "sh\n", argv({"/bin/sh", "/opt/AppSupport/run"}), statusWithUid("1000 1000 1000 1000")}, true},
      {"plain native process", {"/usr/bin/sailfish-browser", "sailfish-browse\n", argv({"/usr/bin/sailfish-browser"}), statusWithUid("100000\t100000\t100000\t100000")}, false},
      {"nothing readable", {}, false},
  };
  int32_t pid = 100;
  for (const auto& c : cases) {
    add(pid, c.process);
    EXPECT_EQ(processLooksAndroid(pid, root()), c.want) << c.name;
    ++pid;
  }
  // No directory was made for this pid, so none of the files can be opened and the answer falls to
  // false.
  EXPECT_FALSE(processLooksAndroid(99999, root())) << "a process that does not exist";
}

TEST_F(processIdentificationTest, IdsBelowOneAreNeverLookedUp) {
  // Directories that would answer if they were read.
  const fakeProcess android{"/system/bin/app_process", "com.example.app\n", argv({"com.example.app"}), statusWithUid("500000 500000 500000 500000")};
  // The directories "0" and "-1" really exist and hold Android evidence, so only the check on the
  // pid itself can produce the negative answers below.
  add(0, android);
  add(-1, android);
  for (int32_t pid : {0, -1}) {
    EXPECT_FALSE(processLooksAndroid(pid, root())) << pid;
    EXPECT_EQ(processApplicationID(pid, root()), "") << pid;
  }
}

TEST_F(processIdentificationTest, ApplicationID) {
  // Any id in 500000..599999 would do; it makes the process Android even where the exe path
  // carries no marker, as in the "/data/app/com.example.exe" case.
  const std::string androidStatus = statusWithUid("500123\t500123\t500123\t500123");
  const std::string nativeStatus = statusWithUid("100000\t100000\t100000\t100000");
  const struct {
    const char* name;
    fakeProcess process;
    std::string want;
  } cases[] = {
      {"launcher command line",
       {"/usr/bin/invoker", "invoker\n", argv({"invoker", "--type=silica-qt5", "/usr/bin/example-notes"}), nativeStatus},
       "example-notes"},
      {"android process name with a service",
       {"/system/bin/app_process", "com.example.app\n", argv({"com.example.app:remote"}), androidStatus},
       "com.example.app"},
      {"android single-word command line falls back to comm",
       {"/system/bin/app_process", "com.example.comm\n", argv({"zygote"}), androidStatus},
       "com.example.comm"},
      {"android fallback to exe, judged as a package",
       {"/data/app/com.example.exe", "app_process\n", argv({"zygote"}), androidStatus},
       "com.example.exe"},
      {"android with nothing usable",
       {"/system/bin/app_process", "app_process\n", argv({"zygote"}), androidStatus},
       ""},
      {"native browser",
       {"/usr/bin/sailfish-browser", "sailfish-browse\n", argv({"/usr/bin/sailfish-browser", "-prestart"}), nativeStatus},
       "sailfish-browser"},
      {"a wrapper everywhere gives nothing",
       {"/usr/bin/booster-browser", "booster-browser\n", argv({"booster-browser"}), nativeStatus},
       ""},
      {"empty command line (kernel thread) uses comm",
       {std::nullopt, "kthreadd\n", std::string(), nativeStatus},
       "kthreadd"},
      {"no files", {}, ""},
  };
  int32_t pid = 200;
  // The cases walk down the chain of sources. "zygote" has no dot and so is no package name, which
  // sends the search on to comm; "app_process" fails there for the same reason and leaves the exe
  // link.
  for (const auto& c : cases) {
    add(pid, c.process);
    EXPECT_EQ(processApplicationID(pid, root()), c.want) << c.name;
    ++pid;
  }
}

// Launchers may pass long options first: what decides comes after them, past any small read cap.
TEST_F(processIdentificationTest, ArgumentsAfterALongOptionStillCount) {
  const std::string longOption = "--data=" + std::string(200 * 1024, 'x');
  add(310, {std::nullopt, "fallback\n", argv({"/usr/bin/invoker", longOption, "/usr/bin/example-notes"}),
            statusWithUid("1000 1000 1000 1000")});
  EXPECT_EQ(processApplicationID(310, root()), "example-notes");
  add(311, {std::nullopt, "app\n", argv({"app_process", longOption, "/opt/AppSupport/run"}),
            statusWithUid("1000 1000 1000 1000")});
  EXPECT_TRUE(processLooksAndroid(311, root()));
}

TEST_F(processIdentificationTest, ArgumentCutByTheReadLimitIsDropped) {
  // An option that fills the read limit but for a few bytes, then a program name that crosses
  // it: what fits ("example-") would pass as an application id of its own.
  std::string cmdline = "-" + std::string(maxCommandLineRead - 10, 'x');
  cmdline.push_back('\0');
  cmdline += argv({"example-notes"});
  ASSERT_GT(cmdline.size(), maxCommandLineRead);
  add(300, {std::nullopt, "fallback\n", cmdline, statusWithUid("1000 1000 1000 1000")});
  EXPECT_EQ(processApplicationID(300, root()), "fallback");
}

TEST(processIdentificationRealTest, ChildOfTheTest) {
  // The real /proc: a child this test starts, and this test process itself.
  if (::getuid() >= 500000 && ::getuid() < 600000) GTEST_SKIP() << "the test runs with an AppSupport user id";
  processSpec sleeper;
  sleeper.path = "/bin/sleep";
  // Thirty seconds is meant to outlast the checks; the test ends the child itself rather than
  // waiting for it.
  sleeper.args = {"30"};
  sleeper.stdoutMode = outputMode::discard;
  auto child = childProcess::start(sleeper);
  // ASSERT stops the test here, because child is dereferenced below and holds nothing after a
  // failed start.
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // EXPECT rather than ASSERT from here on: a failed check must still reach the kill and wait that
  // clean up the child.
  EXPECT_EQ(processApplicationID((*child)->pid()), "sleep");
  EXPECT_FALSE(processLooksAndroid((*child)->pid()));
  EXPECT_FALSE(processLooksAndroid(::getpid()));
  (*child)->kill();
  (*child)->wait();
}

TEST(androidFirefoxPackageTest, Family) {
  const struct {
    std::string_view package;
    bool want;
  } cases[] = {
      {"org.mozilla.firefox", true},
      {"  ORG.Mozilla.Fenix.Nightly\n", true},
      {"io.github.forkmaintainers.iceraven", true},
      {"org.torproject.torbrowser_alpha", true},
      {"org.mozilla.firefox.extra", false},
      {"com.android.chrome", false},
      {"org.mozilla", false},
      {"", false},
  };
  // A package must equal a listed name after trimming and lower-casing; a longer name such as
  // "org.mozilla.firefox.extra" or a shorter one such as "org.mozilla" does not count.
  for (const auto& c : cases) EXPECT_EQ(androidFirefoxPackage(c.package), c.want) << c.package;
}

}  // namespace
}  // namespace qiro
