#include "helper/service/origin_probe.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;

// A scripted probe: every run appends "[its arguments]" to a calls file, then runs the body,
// which can tell which run it is from $n (1 for the first).
class originProbeTest : public ::testing::Test {
 protected:
  // Writes the script and returns a client for it. The run number survives between processes in
  // the count file: when that is missing, cat fails, echo supplies 0 and n becomes 1. "$*" joins
  // the arguments with spaces, so a run without arguments logs "[]" and an Android question logs
  // "[--android org.mozilla.firefox]".
  browserOriginProbe probe(const std::string& body) {
    writeExecutable(program(), "#!/bin/sh\n"
                               "n=$(( $(cat '" + file("count") + "' 2>/dev/null || echo 0) + 1 ))\n"
                               "echo $n > '" + file("count") + "'\n"
                               "echo \"[$*]\" >> '" + file("calls") + "'\n" + body);
    // The lambda holds this, so the returned client must not outlive the fixture.
    return browserOriginProbe(program(), [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
  }
  std::string program() const { return dir_.path() + "/probe"; }
  std::string file(const char* name) const { return dir_.path() + "/" + name; }
  std::string calls() const { return fileExists(file("calls")) ? readTextFile(file("calls")) : ""; }
  // Needed before each case in a loop, since the fixture is shared by the whole test: without it n
  // would go on counting from the previous case, and old calls and pauses would show up in the new
  // one.
  void reset() {
    ::unlink(file("calls").c_str());
    ::unlink(file("count").c_str());
    pauses_.clear();
  }

  tempDirectory dir_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(originProbeTest, CommandLinesAndAnswers) {
  enum class ask { native, android, companion, application };
  const struct {
    const char* name;
    ask method;
    std::string body;
    std::string wantCalls;
    std::string want;
  } cases[] = {
      {"native origin normalised", ask::native, "printf '  HTTPS://Example.ORG:8443/login?x=1 \\n'\n", "[]\n", "https://example.org:8443"},
      {"native failure with output", ask::native, "echo https://example.org; exit 1\n", "[]\n", ""},
      {"native app origin", ask::native, "echo app://com.example.app\n", "[]\n", ""},
      {"native blank", ask::native, "printf '  \\n\\n'\n", "[]\n", ""},
      {"native not an origin", ask::native, "echo 'ftp://example.org'\n", "[]\n", ""},
      {"android package lower-cased and trimmed", ask::android, "echo https://example.org\n", "[--android org.mozilla.firefox]\n", "https://example.org"},
      {"companion in one attempt", ask::companion, "echo https://m.example.org/\n", "[--android org.mozilla.firefox]\n", "https://m.example.org"},
      {"companion failure is not retried", ask::companion, "exit 3\n", "[--android org.mozilla.firefox]\n", ""},
      {"companion app origin", ask::companion, "echo APP://org.example\n", "[--android org.mozilla.firefox]\n", ""},
      {"application process name", ask::application, "echo ' Com.Example.App:remote'\n", "[--android-application]\n", "com.example.app"},
      {"application not a package", ask::application, "echo notes\n", "[--android-application]\n", ""},
      {"application failure", ask::application, "echo com.example.app; exit 1\n", "[--android-application]\n", ""},
  };
  for (const auto& c : cases) {
    reset();
    auto p = probe(c.body);
    std::string got;
    switch (c.method) {
      case ask::native: got = p.nativeBrowserOrigin(); break;
      // The stray blanks, line feed and capitals are there to be cleaned away; the logged call
      // must show "org.mozilla.firefox".
      case ask::android: got = p.androidBrowserOrigin("  Org.Mozilla.Firefox\n"); break;
      case ask::companion: got = p.companionBrowserOrigin(" ORG.mozilla.firefox "); break;
      case ask::application: got = p.androidApplication(); break;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(calls(), c.wantCalls) << c.name;
    // Holds for the Android question too, because its only case here gets an answer at the first
    // attempt.
    EXPECT_TRUE(pauses_.empty()) << c.name;
  }
}

// Covers the ways a first attempt can be useless: failing exit, application origin, blank output
// and death by signal. Each must lead to exactly one more run, and a usable first answer to none.
TEST_F(originProbeTest, AndroidRetriesOnceAfterAPause) {
  const struct {
    const char* name;
    std::string first;  // what the first run does
    std::string second;
    std::string want;
    int runs;
  } cases[] = {
      {"first answer used", "echo https://example.org", "echo https://other.example", "https://example.org", 1},
      {"failure then answer", "exit 1", "echo https://example.org", "https://example.org", 2},
      {"app origin then answer", "echo app://org.mozilla.firefox", "echo https://example.org", "https://example.org", 2},
      {"blank then answer", "true", "echo https://example.org/a", "https://example.org", 2},
      {"killed then answer", "kill -9 $$", "echo https://example.org", "https://example.org", 2},
      {"two failures", "exit 1", "exit 1", "", 2},
      {"two blanks", "echo", "echo '   '", "", 2},
  };
  for (const auto& c : cases) {
    reset();
    // Run 1 takes the first branch and later runs the other, so a third run would give the same
    // answer as the second; only the extra line in the calls file would betray it.
    auto p = probe("if [ $n -eq 1 ]; then " + c.first + "; else " + c.second + "; fi\n");
    EXPECT_EQ(p.androidBrowserOrigin("org.mozilla.fenix"), c.want) << c.name;
    std::string wantCalls;
    for (int i = 0; i < c.runs; ++i) wantCalls += "[--android org.mozilla.fenix]\n";
    EXPECT_EQ(calls(), wantCalls) << c.name;
    // One pause belongs between two runs; a single run has none, and no pause may follow the last
    // attempt.
    const std::vector<std::chrono::milliseconds> wantPauses =
        c.runs == 2 ? std::vector<std::chrono::milliseconds>{40ms} : std::vector<std::chrono::milliseconds>{};
    EXPECT_EQ(pauses_, wantPauses) << c.name;
  }
}

// The script prints a valid origin before it hangs, so an empty result shows that output from an
// overrunning probe is dropped. With exec, sleep takes over the shell's process, and the pid
// written beforehand stays that of the process to be killed.
TEST_F(originProbeTest, HangingProbeIsKilledAtItsDeadline) {
  // The native question, and the Android one whose first attempt spends the whole shared
  // deadline, so that no second attempt is made.
  const std::string body = "echo $$ > '" + file("pid") + "'\necho https://example.org\nexec sleep 30\n";
  const struct {
    const char* name;
    bool android;
  } cases[] = {{"native", false}, {"android", true}};
  for (const auto& c : cases) {
    reset();
    auto p = probe(body);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = c.android ? p.androidBrowserOrigin("org.mozilla.firefox") : p.nativeBrowserOrigin();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, "") << c.name;
    // Generous against the deadlines of 1.5 and 3 seconds, yet far below the 30 seconds of sleep,
    // so simply waiting for the script to end would fail.
    EXPECT_LT(elapsed, 10s) << c.name;
    EXPECT_EQ(calls(), c.android ? "[--android org.mozilla.firefox]\n" : "[]\n") << c.name;
    EXPECT_TRUE(pauses_.empty()) << c.name;
    const pid_t pid = std::stoi(readTextFile(file("pid")));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for would still count as existing, so ESRCH on the next line shows it was reaped
    // as well.
    EXPECT_EQ(::kill(pid, 0), -1) << c.name << ": the probe still runs";
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
}

TEST_F(originProbeTest, MissingProgramIsNoAnswer) {
  browserOriginProbe p(dir_.path() + "/no-such-probe", [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
  EXPECT_EQ(p.nativeBrowserOrigin(), "");
  EXPECT_EQ(p.androidBrowserOrigin("org.mozilla.firefox"), "");
  EXPECT_EQ(p.companionBrowserOrigin("org.mozilla.firefox"), "");
  EXPECT_EQ(p.androidApplication(), "");
  // One entry after four questions: a failed start returns long before the deadline, so the
  // Android question pauses and tries again, while the other three make a single attempt.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{40ms}) << "the Android question still retries once";
}

TEST_F(originProbeTest, StandInAnswersFromItsFile) {
  // The run command's stand-in, asked through this client.
  const std::string standIn = QIRO_SOURCE_DIR "/siblings/browser-origin/qiro-keyboard-browser-origin";
  const std::string answers = file("browser-origin.conf");
  ::setenv("QIRO_BROWSER_ORIGIN_FILE", answers.c_str(), 1);
  browserOriginProbe p(standIn, [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });

  // The lines differ on purpose in spacing, tab, capitals and order, and include a comment, a
  // blank line and a second native answer.
  testing::writeTextFile(answers,
                         "# demo\n"
                         "\n"
                         "android org.mozilla.fenix https://m.example.org/path\n"
                         "native   https://Example.org/login\n"
                         "native https://second.example\n"
                         "android Org.Mozilla.Firefox\thttps://example.net\n"
                         "application com.example.app:remote");  // no final line feed
  EXPECT_EQ(p.nativeBrowserOrigin(), "https://example.org");
  EXPECT_EQ(p.androidBrowserOrigin("org.mozilla.firefox"), "https://example.net");
  EXPECT_EQ(p.companionBrowserOrigin("ORG.MOZILLA.FENIX"), "https://m.example.org");
  EXPECT_EQ(p.androidBrowserOrigin("org.mozilla.focus"), "") << "a package without a line";
  EXPECT_EQ(p.androidApplication(), "com.example.app");

  // Two keys without an answer, and no application line at all; each must read as no answer.
  testing::writeTextFile(answers, "android org.mozilla.firefox\nnative\n");  // answers missing
  EXPECT_EQ(p.nativeBrowserOrigin(), "");
  EXPECT_EQ(p.androidBrowserOrigin("org.mozilla.firefox"), "");
  EXPECT_EQ(p.androidApplication(), "");

  ::unlink(answers.c_str());
  // Now the answers file itself is gone, which must also give an empty origin.
  EXPECT_EQ(p.nativeBrowserOrigin(), "");
  ::unsetenv("QIRO_BROWSER_ORIGIN_FILE");
}

}  // namespace
}  // namespace qiro
