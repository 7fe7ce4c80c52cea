#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "helper/base/process.h"
#include "tests/support/private_bus.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using ::testing::HasSubstr;
using testing::readTextFile;
using testing::sanitizerOptions;
using testing::tempDirectory;
using testing::writeTextFile;

constexpr const char* busctlPath = "/usr/bin/busctl";

// The stand-in on a bus of its own, called with the real busctl.
class deviceServicesTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is not run, so bus_ staying null here is never
  // dereferenced.
  void SetUp() override {
    if (access(busctlPath, X_OK) != 0) GTEST_SKIP() << busctlPath << " is not installed";
    bus_ = std::make_unique<testing::privateBus>();
  }

  std::string logDir() const { return dir_.path() + "/log"; }
  std::string configDir() const { return dir_.path() + "/config"; }
  std::string log() const { return readTextFile(logDir() + "/device-services.log"); }

  processSpec standin(std::vector<std::string> args) const {
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "QIRO_STANDIN_LOG_DIR=" + logDir(),
                                    "QIRO_STANDIN_CONFIG_DIR=" + configDir(), "HOME=" + dir_.path() + "/home"};
    // A sanitized build of the stand-in reads its options (the GLib suppressions of the thread
    // sanitizer among them) from the test's environment.
    for (const auto& [name, value] : sanitizerOptions()) env.push_back(name + "=" + value);
    return processSpec{.path = QIRO_DEVICE_SERVICES_BINARY, .args = std::move(args), .env = std::move(env)};
  }

  // Starts the stand-in and waits until it owns its names.
  std::unique_ptr<childProcess> start(std::vector<std::string> args = {}) {
    auto child = childProcess::start(standin(std::move(args)));
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return nullptr;
    }
    // READY comes after the names are owned, so a test may call right after start(). Another line,
    // or none within 30 seconds, is recorded as a failure, but the child is still returned.
    auto line = (*child)->readLine(context::background().withTimeout(std::chrono::seconds(30)));
    EXPECT_TRUE(line && *line == "READY") << (line ? *line : line.error().message());
    return std::move(*child);
  }

  // True when the stand-in's standard output ends (it exited) within the limit.
  static bool ends(childProcess& child) {
    // A timeout is an error as well; comparing the message with EOF keeps a child that is still
    // running from counting as ended. One more line of output also gives false.
    auto line = child.readLine(context::background().withTimeout(std::chrono::seconds(30)));
    return !line && line.error().message() == "EOF";
  }

  processResult busctl(std::vector<std::string> args) const {
    // Options of busctl itself go before its command word, hence the insertion at the front.
    args.insert(args.begin(), "--address=" + bus_->address());
    auto run = runProcess(context::background().withTimeout(std::chrono::seconds(30)),
                          processSpec{.path = busctlPath, .args = std::move(args)});
    EXPECT_TRUE(run) << (run ? "" : run.error().message());
    // A busctl that could not be run is recorded above and yields an empty result, so callers can
    // read the fields without a check.
    return run ? *run : processResult{};
  }

  processResult callApkd(const std::string& method, std::vector<std::string> args) const {
    // The signature stands for six strings and a dictionary. busctl takes the dictionary as a
    // count followed by key, type and value: "0" is an empty one, while "1", "k", "s", "v" holds
    // one entry.
    args.insert(args.begin(), {"call", "com.jolla.apkd", "/com/jolla/apkd", "com.jolla.apkd", method, "ssssssa{sv}"});
    return busctl(std::move(args));
  }

  processResult queryPackage(const std::string& package) const {
    return callApkd("queryIntent", {"android.intent.action.MAIN", "", "", package, "", "", "0"});
  }

  processResult privacyModeActive() const {
    return busctl({"call", "org.sailfishos.privacyswitch", "/privacyswitch", "org.sailfishos.privacyswitch",
                   "privacyModeActive"});
  }

  std::string hasOwner(const std::string& name) const {
    return busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                   "s", name})
        .stdoutData;
  }

  tempDirectory dir_;
  // A pointer, so that it can stay empty in a skipped test and be dropped in the middle of a test
  // to take the bus away.
  std::unique_ptr<testing::privateBus> bus_;
};

TEST_F(deviceServicesTest, launchIntentIsLoggedOneLinePerCall) {
  auto child = start();
  ASSERT_TRUE(child);
  // launchIntent has no out argument, so busctl prints nothing for a successful call.
  auto opened = callApkd("launchIntent",
                         {"android.intent.action.MAIN", "package:org.marrow.qiro.autofill", "", "com.android.settings",
                          "com.android.settings.applications.autofill.AutofillPickerActivity", "", "0"});
  EXPECT_TRUE(opened.status.success()) << opened.stderrData;
  EXPECT_EQ(opened.stdoutData, "");
  // Line breaks and tabs in any argument stay inside the call's one line.
  auto odd = callApkd("launchIntent", {"a\nb", "", "", "", "", "c\td", "1", "k", "s", "v\nw"});
  EXPECT_TRUE(odd.status.success()) << odd.stderrData;
  // The whole log is compared, so an extra line would fail too. Empty extras carry the type prefix
  // @a{sv}, since their type cannot be told from the text; filled ones need none.
  EXPECT_EQ(log(),
            "launchIntent ('android.intent.action.MAIN', 'package:org.marrow.qiro.autofill', '', "
            "'com.android.settings', 'com.android.settings.applications.autofill.AutofillPickerActivity', '', "
            "@a{sv} {})\n"
            "launchIntent ('a\\nb', '', '', '', '', 'c\\td', {'k': <'v\\nw'>})\n");
}

TEST_F(deviceServicesTest, queryIntentAnswersFromTheApplicationList) {
  auto child = start();
  ASSERT_TRUE(child);
  // Without a list the demo application answers.
  auto demo = queryPackage("com.example.mail");
  EXPECT_TRUE(demo.status.success()) << demo.stderrData;
  EXPECT_EQ(demo.stdoutData,
            "a(sssss) 1 \"com.example.mail\" \"com.example.mail.MainActivity\" \"Example Mail\" \"\" "
            "\"/data/app/com.example.mail/base.apk\"\n");

  // The list is read on every call: an edit needs no restart, and it replaces the demo.
  writeTextFile(configDir() + "/android-apps.conf",
                "# package, label, activity, icon, APK path\n"
                "\n"
                "org.foo\t\n"
                "org.foo\tFoo Reader\r\n"
                "org.bar\tBar\torg.bar.Start\tbar.png\t/opt/bar.apk\n"
                "org.foo.extra\tNot Foo\n"
                "\tno package\n");
  struct queryCase {
    std::string package;
    std::string answer;
  };
  // Duplicates are kept in file order, so org.foo has two records, the first with an empty label
  // and the second without its carriage return. org.fo finds nothing because the match is exact,
  // not by prefix. All in all four records remain: two org.foo, org.bar and org.foo.extra; the
  // line that starts with a tab is dropped.
  const std::vector<queryCase> cases = {
      {"org.foo",
       "a(sssss) 2 \"org.foo\" \"org.foo.MainActivity\" \"\" \"\" \"/data/app/org.foo/base.apk\" "
       "\"org.foo\" \"org.foo.MainActivity\" \"Foo Reader\" \"\" \"/data/app/org.foo/base.apk\"\n"},
      {"org.bar", "a(sssss) 1 \"org.bar\" \"org.bar.Start\" \"Bar\" \"bar.png\" \"/opt/bar.apk\"\n"},
      {"com.example.mail", "a(sssss) 0\n"},
      {"org.fo", "a(sssss) 0\n"},
  };
  for (const auto& c : cases) {
    auto answer = queryPackage(c.package);
    EXPECT_TRUE(answer.status.success()) << c.package << ": " << answer.stderrData;
    EXPECT_EQ(answer.stdoutData, c.answer) << c.package;
  }
  // No package asks for every application.
  EXPECT_THAT(queryPackage("").stdoutData, ::testing::StartsWith("a(sssss) 4 "));

  // This line stems from the demo query at the top; a count of one is logged as "record", others
  // as "records".
  EXPECT_THAT(log(), HasSubstr("queryIntent ('android.intent.action.MAIN', '', '', 'com.example.mail', '', '', "
                               "@a{sv} {}) -> 1 record\n"));
  EXPECT_THAT(log(), HasSubstr("'org.foo', '', '', @a{sv} {}) -> 2 records\n"));

  // A list that cannot be read (here a directory in its place) is a call error, not an empty
  // answer and not the demo.
  const std::string list = configDir() + "/android-apps.conf";
  // mkdir fails on an existing path, so the file has to go first.
  ASSERT_EQ(std::remove(list.c_str()), 0);
  ASSERT_EQ(mkdir(list.c_str(), 0700), 0);
  auto failed = queryPackage("org.foo");
  EXPECT_FALSE(failed.status.success());
  EXPECT_THAT(failed.stderrData, HasSubstr("Is a directory"));
  EXPECT_THAT(log(), HasSubstr("'org.foo', '', '', @a{sv} {}) -> error: "));
}

TEST_F(deviceServicesTest, privacyModeFollowsItsFile) {
  auto child = start();
  ASSERT_TRUE(child);
  struct modeCase {
    const char* text;  // nullptr: no file
    const char* answer;
  };
  const std::vector<modeCase> cases = {
      {nullptr, "b false\n"}, {"true\n", "b true\n"}, {"  true \n", "b true\n"}, {"false\n", "b false\n"},
      {"TRUE", "b false\n"},  {"", "b false\n"},      {"true false", "b false\n"},
  };
  const std::string file = configDir() + "/privacy-mode";
  std::string wantLog;
  for (const auto& c : cases) {
    // The previous case's file must not leak into the one without a file. The result is ignored,
    // as there may be nothing to remove.
    std::remove(file.c_str());
    if (c.text) writeTextFile(file, c.text);
    auto answer = privacyModeActive();
    EXPECT_TRUE(answer.status.success()) << answer.stderrData;
    EXPECT_EQ(answer.stdoutData, c.answer) << (c.text ? c.text : "(no file)");
    // One line is expected per call, built from the same answer that the reply was checked
    // against.
    wantLog += std::string("privacyModeActive () -> ") + (std::string(c.answer) == "b true\n" ? "true" : "false") + "\n";
  }
  EXPECT_EQ(log(), wantLog);

  std::remove(file.c_str());
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  auto failed = privacyModeActive();
  EXPECT_FALSE(failed.status.success());
  EXPECT_THAT(failed.stderrData, HasSubstr("Is a directory"));
}

TEST_F(deviceServicesTest, oneNameLeavesTheOtherWithoutOwner) {
  {
    // The first child must have ended before the next start, or its name would still have an owner
    // in the checks below.
    auto child = start({"--only=apkd"});
    ASSERT_TRUE(child);
    EXPECT_EQ(hasOwner("com.jolla.apkd"), "b true\n");
    EXPECT_EQ(hasOwner("org.sailfishos.privacyswitch"), "b false\n");
    EXPECT_TRUE(queryPackage("com.example.mail").status.success());
    ASSERT_TRUE(child->signal(SIGTERM));
    EXPECT_TRUE(ends(*child));
  }
  auto child = start({"--only=privacyswitch"});
  ASSERT_TRUE(child);
  EXPECT_EQ(hasOwner("com.jolla.apkd"), "b false\n");
  EXPECT_EQ(hasOwner("org.sailfishos.privacyswitch"), "b true\n");
  auto unknown = queryPackage("com.example.mail");
  EXPECT_FALSE(unknown.status.success());
  // No privacy-mode file was written, which counts as off.
  EXPECT_EQ(privacyModeActive().stdoutData, "b false\n");

  // Unknown options, and both names left out, are refused before touching the bus.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--only=phone"}, {"--only=apkd", "--only=privacyswitch"}, {"apkd"}}) {
    auto refused = runProcess(context::background().withTimeout(std::chrono::seconds(30)), standin(args));
    ASSERT_TRUE(refused);
    // Exit code 2 marks wrong usage; a failed start gives 1.
    EXPECT_EQ(refused->status.exitCode, 2) << args[0];
    EXPECT_THAT(refused->stderrData, HasSubstr("usage:"));
  }
}

TEST_F(deviceServicesTest, endsOnSignalsAndWhenTheBusGoesAway) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = start();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->signal(sig));
    ASSERT_TRUE(ends(*child)) << sig;
    EXPECT_TRUE(child->wait().success()) << child->wait().describe();
    // The name has to be free again before the next round can start on the same bus.
    EXPECT_EQ(hasOwner("com.jolla.apkd"), "b false\n");
  }

  // A name already taken on the bus is a failed start, not a second, silent owner.
  auto first = start({"--only=privacyswitch"});
  ASSERT_TRUE(first);
  // Started without --only, the second one also asks for the privacy name that the first holds. It
  // must fail there without having printed READY.
  auto second = runProcess(context::background().withTimeout(std::chrono::seconds(30)), standin({}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.exitCode, 1);
  EXPECT_THAT(second->stderrData, HasSubstr("org.sailfishos.privacyswitch is already owned"));
  EXPECT_EQ(second->stdoutData, "");

  // Dropping the bus closes the first child's connection. That is a normal end, so its exit status
  // is success.
  bus_.reset();
  ASSERT_TRUE(ends(*first));
  EXPECT_TRUE(first->wait().success()) << first->wait().describe();
}

}  // namespace
}  // namespace qiro
