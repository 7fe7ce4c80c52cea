// The keyboard's reach into applications over the bus: the foreground browser's page origin, the
// native browser's form fill through the editor program, focus navigation, process identification
// from the real /proc, and key, word and cursor injection into Android applications. Every
// sibling program is a recording script below the test's system root; a test client plays the
// compositor that names the window on top.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";

std::string fileOrEmpty(const std::string& file) { return fs::exists(file) ? readTextFile(file) : std::string(); }

// A process of the test with a chosen argument vector (argv[0] included): /bin/sleep, or the shell
// for argument vectors that sleep would refuse. It runs in a process group of its own, which the
// test kills at the end.
class fakeApplication {
 public:
  explicit fakeApplication(const std::vector<std::string>& argv, const char* program = "/bin/sleep") {
    // The constructor returns only once the child has replaced itself with the program, so the
    // service never sees the test binary's command line under that process ID.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execv(program, args.data());
      ::_exit(127);
    }
    ::close(execed[1]);
    if (pid_ > 0) {
      ::setpgid(pid_, pid_);
      char byte;
      while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(execed[0]);
  }
  ~fakeApplication() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fakeApplication(const fakeApplication&) = delete;
  fakeApplication& operator=(const fakeApplication&) = delete;
  int32_t pid() const { return static_cast<int32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// Whether a process has ended: gone, or a zombie its parent has not reaped yet.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(") ");
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

class ApplicationsOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.installKeyring(/*ensureLearned=*/true);
    harness.installSettings();
    logs = harness.home() + "/logs";
    fs::create_directories(logs);
    harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 0\n");
    // The probe answers from files the test writes: native, android-<package>, application;
    // "fail-once" makes the first run fail.
    harness.writeStandIn("/usr/libexec/qiro-keyboard-browser-origin",
                         "#!/bin/sh\nd='" + logs + "'\necho \"$*\" >> \"$d/probe.log\"\n"
                         "if [ -f \"$d/probe-hang\" ]; then echo $$ > \"$d/probe.pid\"; exec sleep 60; fi\n"
                         "if [ -f \"$d/fail-once\" ]; then rm \"$d/fail-once\"; exit 1; fi\n"
                         "case \"$1\" in\n"
                         "  '') f=native ;;\n  --android) f=\"android-$2\" ;;\n  --android-application) f=application ;;\n"
                         "esac\n[ -f \"$d/$f\" ] || exit 1\ncat \"$d/$f\"\n");
    // The editor records its arguments, its own command line and its standard input, and answers
    // with the reply file.
    harness.writeStandIn("/usr/libexec/qiro-keyboard-editor",
                         "#!/bin/sh\nd='" + logs + "'\necho \"$*\" >> \"$d/editor.args\"\n"
                         "tr '\\0' ' ' < /proc/$$/cmdline >> \"$d/editor.cmdline\"\nenv >> \"$d/editor.env\"\n"
                         "cat >> \"$d/editor.stdin\"\ncat \"$d/editor-reply\"\n");
    harness.writeStandIn("/usr/libexec/qiro-keyboard-focus",
                         "#!/bin/sh\nd='" + logs + "'\n"
                         "if [ -f '" + harness.dataDirectory() + "/autofill-focus-active' ]; then m=marked; else m=unmarked; fi\n"
                         "echo \"$* $m\" >> \"$d/focus.log\"\n");
    // AppSupport: one line per run; the cursor stream greets and copies what it reads.
    harness.writeStandIn("/usr/libexec/qiro-keyboard-appsupport",
                         "#!/bin/sh\nd='" + logs + "'\necho \"run $*\" >> \"$d/appsupport.log\"\n"
                         "if [ \"$1\" = cursorstream ]; then echo $$ >> \"$d/cursor.pids\"; echo READY; "
                         "exec cat >> \"$d/cursor.lines\"; fi\n");
    harness.writeStandIn("/usr/bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + logs + "/systemctl.log'\n");
    service = harness.start();
    keyboard = connect();
    ASSERT_EQ(keyboard->ownName("com.jolla.keyboard"), 1u);
    ASSERT_EQ(keyboard->ownName("com.jolla.settings"), 1u);
    compositor = connect();
    ASSERT_EQ(compositor->ownName("org.nemomobile.lipstick"), 1u);
    ASSERT_TRUE(compositor->serveObject(
        "/",
        "<interface name='org.nemomobile.compositor'><method name='privateTopmostWindowProcessId'>"
        "<arg type='i' direction='out'/></method></interface>",
        [this](const std::string&, GVariant*) {
          return testAnswer{.reply = g_variant_new("(i)", topmost.load()), .errorName = {}, .errorMessage = {}};
        }));
  }
  std::unique_ptr<testClient> connect() {
    auto c = testClient::connect(harness.busAddress());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  callReply call(const std::string& method, GVariant* arguments = nullptr) {
    return keyboard->call(name, path, name, method, arguments, std::chrono::seconds(30));
  }
  std::string token() {
    const callReply reply = call("InitializeVaultFromAuthenticatedSettings");
    EXPECT_TRUE(reply.ok()) << reply.message;
    return reply.ok() ? reply.str() : std::string();
  }
  std::string saveLogin(const std::string& session, const std::string& origin, const std::string& user,
                        const std::string& password) {
    const callReply saved = call("SaveCredential", g_variant_new("(sssss)", session.c_str(), "Shop", origin.c_str(),
                                                                 user.c_str(), password.c_str()));
    EXPECT_TRUE(saved.ok()) << saved.message;
    const auto listing = nlohmann::json::parse(call("ListCredentials", g_variant_new("(s)", session.c_str())).str());
    for (const auto& entry : listing) {
      if (entry["origin"] == origin && entry["username"] == user) return entry["id"];
    }
    ADD_FAILURE() << "saved login not listed";
    return {};
  }
  void write(const std::string& file, const std::string& text) { writeTextFile(logs + "/" + file, text); }
  std::string log(const std::string& file) { return fileOrEmpty(logs + "/" + file); }

  serviceHarness harness;
  std::string logs;
  std::atomic<int32_t> topmost{0};
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> keyboard;
  std::unique_ptr<testClient> compositor;
};

TEST_F(ApplicationsOverTheBus, FillsALoginIntoTheNativeBrowserThroughTheEditorsStandardInput) {
  const std::string session = token();
  const std::string password = "c0rrect-h0rse-battery";
  const std::string id = saveLogin(session, "http://shop.example", "ann", password);
  const std::string httpsOnly = saveLogin(session, "https://secure.example", "bob", "other-secret");
  fakeApplication browser({"/usr/bin/sailfish-browser", "60"});
  fakeApplication notes({"/usr/bin/example-notes", "60"});
  topmost = browser.pid();

  write("editor-reply", R"({"available":true,"origin":"HTTPS://Shop.Example/login?x=1","field":"pw","password":true})");
  const auto context = nlohmann::json::parse(call("NativeBrowserCredentialContext").str());
  EXPECT_EQ(context["origin"], "https://shop.example");
  EXPECT_EQ(context["processId"], browser.pid());
  EXPECT_EQ(context["field"], "pw");
  EXPECT_EQ(log("editor.args"), std::to_string(browser.pid()) + "\n");
  EXPECT_EQ(log("editor.stdin"), "{\"operation\":\"context\"}\n");

  // The http login fills the https form of the same site; the request carries the secret on
  // standard input only.
  fs::remove(logs + "/editor.stdin");
  write("editor-reply", R"({"filled":true})");
  const callReply filled = call("AutofillNativeCredential", g_variant_new("(ssiss)", session.c_str(), id.c_str(),
                                                                          browser.pid(), "https://shop.example", "pw"));
  ASSERT_TRUE(filled.ok()) << filled.message;
  EXPECT_TRUE(filled.boolean());
  EXPECT_EQ(log("editor.stdin"), "{\"field\":\"pw\",\"operation\":\"fill\",\"origin\":\"https://shop.example\","
                                 "\"secret\":\"" + password + "\",\"username\":\"ann\"}\n");
  EXPECT_THAT(log("editor.cmdline"), Not(HasSubstr(password)));
  EXPECT_THAT(log("editor.args"), Not(HasSubstr(password)));
  EXPECT_THAT(log("editor.env"), Not(HasSubstr(password)));

  // Refusals that never reach the editor: an https login into an http page, another port, a
  // process that is not on top, another application on top.
  fs::remove(logs + "/editor.stdin");
  struct refusal {
    const char* what;
    std::string id;
    int32_t pid;
    const char* origin;
  };
  for (const refusal& r : {refusal{"https login, http page", httpsOnly, browser.pid(), "http://secure.example"},
                           refusal{"other port", id, browser.pid(), "https://shop.example:8443"},
                           refusal{"not on top", id, notes.pid(), "https://shop.example"}}) {
    const callReply reply = call("AutofillNativeCredential", g_variant_new("(ssiss)", session.c_str(), r.id.c_str(),
                                                                           r.pid, r.origin, "pw"));
    ASSERT_TRUE(reply.ok()) << r.what << ": " << reply.message;
    EXPECT_FALSE(reply.boolean()) << r.what;
  }
  topmost = notes.pid();
  EXPECT_EQ(call("NativeBrowserCredentialContext").str(), "{}");
  EXPECT_EQ(log("editor.stdin"), "");

  EXPECT_THAT(service->log(), Not(HasSubstr(password)));
}

TEST_F(ApplicationsOverTheBus, RefusesCallersThatAreNotTheKeyboardBeforeAnyProgramRuns) {
  const std::string session = token();
  const std::string id = saveLogin(session, "https://shop.example", "ann", "pw-1");
  fakeApplication browser({"/usr/bin/sailfish-browser", "60"});
  topmost = browser.pid();
  write("native", "https://shop.example\n");

  struct refusal {
    const char* method;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string pid = std::to_string(browser.pid());
  for (const refusal& r : std::vector<refusal>{
           {"NativeBrowserCredentialContext", {}, "trusted keyboard access required"},
           {"RestoreNativeCredentialFocus", {pid, "https://shop.example", "pw"}, "trusted keyboard access required"},
           {"CurrentBrowserOrigin", {}, "trusted keyboard access required"},
           {"CurrentAndroidBrowserOrigin", {"org.mozilla.firefox"}, "trusted keyboard access required"},
           {"FocusCredentialField", {"next"}, "untrusted keyboard caller"},
           {"EndAndroidKeyboard", {}, "Maliit access required"},
           // Another caller's session token.
           {"AutofillNativeCredential", {session, id, pid, "https://shop.example", "pw"}, "password vault authorization expired"},
           {"RestoreNativeCredentialField", {session, pid, "https://shop.example", "pw"}, "password vault authorization expired"},
       }) {
    EXPECT_THAT(harness.callFromOtherProcess(r.method, r.args), HasSubstr(r.message)) << r.method;
  }
  // Neutral answers.
  EXPECT_THAT(harness.callFromOtherProcess("CursorTargetIsAndroid", {pid}), HasSubstr("(false,)"));
  EXPECT_THAT(harness.callFromOtherProcess("CredentialProcessApplication", {pid}), HasSubstr("('',)"));
  EXPECT_THAT(harness.callFromOtherProcess("CurrentAndroidApplication", {}), HasSubstr("('',)"));
  EXPECT_THAT(harness.callFromOtherProcess("InjectAndroidKey", {"65", "a"}), HasSubstr("(false,)"));
  EXPECT_THAT(harness.callFromOtherProcess("InjectAndroidCursor", {"1", "0", "false"}), HasSubstr("(false,)"));
  EXPECT_THAT(service->log(), HasSubstr("rejected focus navigation from untrusted D-Bus caller"));

  for (const char* program : {"editor.args", "probe.log", "focus.log", "appsupport.log", "systemctl.log"}) {
    EXPECT_EQ(log(program), "") << program;
  }
}

TEST_F(ApplicationsOverTheBus, AsksTheProbeForPageOriginsAndTheForegroundApplication) {
  write("native", "  HTTPS://News.Example/article \n");
  EXPECT_EQ(call("CurrentBrowserOrigin").str(), "https://news.example");
  write("native", "app://settings\n");
  EXPECT_EQ(call("CurrentBrowserOrigin").str(), "");

  // Firefox family only; a failed first attempt is repeated once.
  fs::remove(logs + "/probe.log");
  EXPECT_EQ(call("CurrentAndroidBrowserOrigin", g_variant_new("(s)", "com.android.chrome")).str(), "");
  EXPECT_EQ(log("probe.log"), "");
  write("android-org.mozilla.firefox", "https://maps.example/route\n");
  write("fail-once", "");
  EXPECT_EQ(call("CurrentAndroidBrowserOrigin", g_variant_new("(s)", " Org.Mozilla.Firefox ")).str(),
            "https://maps.example");
  EXPECT_EQ(log("probe.log"), "--android org.mozilla.firefox\n--android org.mozilla.firefox\n");

  write("application", "com.example.app:remote\n");
  EXPECT_EQ(call("CurrentAndroidApplication").str(), "com.example.app");
  write("application", "not a package\n");
  EXPECT_EQ(call("CurrentAndroidApplication").str(), "");

  // A probe that hangs is killed at its deadline and the answer is empty.
  write("probe-hang", "");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("CurrentBrowserOrigin").str(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  const pid_t hung = static_cast<pid_t>(std::stol(log("probe.pid")));
  EXPECT_TRUE(eventually([&] { return processEnded(hung); }));
}

TEST_F(ApplicationsOverTheBus, IdentifiesProcessesFromProc) {
  fakeApplication android({"/system/bin/app_process", "60"});
  // The shell keeps the launcher's command line: invoker and its option, the shell's own "-c" and
  // script, and the program launched.
  fakeApplication launched({"/usr/bin/invoker", "-c", "sleep 60; true", "--type=silica-qt5", "/usr/bin/example-notes"},
                           "/bin/sh");
  EXPECT_TRUE(call("CursorTargetIsAndroid", g_variant_new("(i)", android.pid())).boolean());
  EXPECT_FALSE(call("CursorTargetIsAndroid", g_variant_new("(i)", launched.pid())).boolean());
  EXPECT_FALSE(call("CursorTargetIsAndroid", g_variant_new("(i)", 0)).boolean());
  EXPECT_EQ(call("CredentialProcessApplication", g_variant_new("(i)", launched.pid())).str(), "example-notes");
  EXPECT_EQ(call("CredentialProcessApplication", g_variant_new("(i)", -5)).str(), "");
}

TEST_F(ApplicationsOverTheBus, NavigatesFocusWithTheMarkerFilePresentOnlyWhileTheProgramRuns) {
  const callReply next = call("FocusCredentialField", g_variant_new("(s)", "  NEXT "));
  ASSERT_TRUE(next.ok()) << next.message;
  EXPECT_TRUE(next.boolean());
  EXPECT_EQ(log("focus.log"), "next marked\n");
  EXPECT_FALSE(fs::exists(harness.dataDirectory() + "/autofill-focus-active"));
  EXPECT_EQ(call("FocusCredentialField", g_variant_new("(s)", "sideways")).message, "invalid focus direction");

  harness.writeStandIn("/usr/libexec/qiro-keyboard-focus", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(call("FocusCredentialField", g_variant_new("(s)", "previous")).message, "focus navigation failed");
  EXPECT_FALSE(fs::exists(harness.dataDirectory() + "/autofill-focus-active"));
  EXPECT_THAT(service->log(), HasSubstr("focus navigation previous failed: exit status 3"));
}

TEST_F(ApplicationsOverTheBus, InjectsKeysWordsAndCursorMovesWhileForcedModeLasts) {
  // Nothing is injected before the Android keyboard is shown.
  EXPECT_FALSE(call("InjectAndroidKey", g_variant_new("(is)", 0x41, "a")).boolean());
  EXPECT_EQ(log("appsupport.log"), "");

  ASSERT_TRUE(call("ShowAndroidKeyboard").ok());
  EXPECT_EQ(harness.dconf({"read", "/sailfish/text_input/qiro_keyboard/forcedAppSupportKeyEvents"}), "true");
  // Three show runs although the first succeeds.
  EXPECT_TRUE(eventually([&] {
    std::istringstream lines(log("appsupport.log"));
    int shows = 0;
    for (std::string line; std::getline(lines, line);) shows += line == "run " ? 1 : 0;
    return shows == 3;
  }));

  EXPECT_TRUE(call("InjectAndroidKey", g_variant_new("(is)", 0x01000002, "")).boolean());
  EXPECT_TRUE(call("InjectAndroidKey", g_variant_new("(is)", 0x41, "a")).boolean());
  EXPECT_FALSE(call("InjectAndroidKey", g_variant_new("(is)", 0x41, "ab")).boolean());
  EXPECT_TRUE(call("InjectAndroidSwipe", g_variant_new("(sb)", "don't", TRUE)).boolean());
  EXPECT_FALSE(call("InjectAndroidSwipe", g_variant_new("(sb)", "abc1", FALSE)).boolean());
  EXPECT_THAT(log("appsupport.log"), HasSubstr("run keyevent KEYCODE_TAB\nrun text a\n"
                                               "run keyevent KEYCODE_SPACE\nrun text don't\n"));

  // Cursor moves go to one long-lived worker; a killed worker is replaced on the next move.
  EXPECT_TRUE(call("InjectAndroidCursor", g_variant_new("(iib)", -3, 2, FALSE)).boolean());
  EXPECT_TRUE(call("InjectAndroidCursor", g_variant_new("(iib)", 0, 0, TRUE)).boolean());
  EXPECT_FALSE(call("InjectAndroidCursor", g_variant_new("(iib)", 49, 0, FALSE)).boolean());
  EXPECT_TRUE(eventually([&] { return log("cursor.lines") == "L 3 0\nD 2 0\n"; }));
  const pid_t first = static_cast<pid_t>(std::stol(log("cursor.pids")));
  ::kill(first, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processEnded(first); }));
  EXPECT_TRUE(call("InjectAndroidCursor", g_variant_new("(iib)", 5, 0, TRUE)).boolean());
  EXPECT_TRUE(eventually([&] { return log("cursor.lines") == "L 3 0\nD 2 0\nR 5 1\n"; }));
  const std::string workers = log("cursor.pids");
  EXPECT_EQ(std::count(workers.begin(), workers.end(), '\n'), 2);  // a second worker took over

  // The end of forced mode hides the input path, restarts the input-method server once and
  // refuses further keys.
  ASSERT_TRUE(call("EndAndroidKeyboard").ok());
  EXPECT_EQ(harness.dconf({"read", "/sailfish/text_input/qiro_keyboard/forcedAppSupportKeyEvents"}), "false");
  EXPECT_THAT(log("appsupport.log"), HasSubstr("run hide\n"));
  EXPECT_TRUE(eventually([&] { return log("systemctl.log") == "--user restart maliit-server.service\n"; }));
  EXPECT_FALSE(call("InjectAndroidKey", g_variant_new("(is)", 0x41, "a")).boolean());
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
