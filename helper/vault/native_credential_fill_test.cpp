/*
 * Checks the context's JSON form, the origin rule, the editor requests and the focus navigation,
 * using shell scripts in place of the two programs. Each fixture writes its script into a
 * temporary directory, and the script records what it was given before it runs the body a test
 * supplies. The tests then compare the returned value or error text with those records, and a
 * missing record shows that nothing was started. Sizes and deadlines come from the constants of
 * the code under test where a test is about the limit itself, and are a generous ten seconds
 * elsewhere.
 */
#include "helper/vault/native_credential_fill.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/files.h"
#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::capturedLog;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// Success becomes an empty string, so a single comparison covers both the outcome and the exact
// message.
std::string errorText(const result<nativeCredentialContext>& r) { return r ? "" : r.error().message(); }
std::string errorText(const result<void>& r) { return r ? "" : r.error().message(); }

TEST(nativeCredentialContextTest, EncodesInFieldOrderLeavingOutEmptyValues) {
  EXPECT_EQ(encodeNativeCredentialContext({}).value(),
            R"({"available":false,"password":false,"revealed":false,"filled":false,"restored":false})");
  const nativeCredentialContext full{"none", true, "https://example.org", "f1", "a<b>", true, true, -7, true, true};
  EXPECT_EQ(encodeNativeCredentialContext(full).value(),
            R"({"reason":"none","available":true,"origin":"https://example.org","field":"f1",)"
            R"("username":"a\u003cb\u003e","password":true,"revealed":true,"processId":-7,"filled":true,)"
            R"("restored":true})");
  EXPECT_EQ(decodeNativeCredentialContext(encodeNativeCredentialContext(full).value()).value(), full);
}

TEST(nativeCredentialContextTest, DecodesAsGoDoes) {
  // Keys match case-insensitively, unknown keys are ignored, white space around is fine.
  auto decoded = decodeNativeCredentialContext(
      " {\"AVAILABLE\":true,\"Origin\":\"https://a.example\",\"extra\":[1],\"processid\":12,\"field\":null}\n");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(decoded->Available);
  EXPECT_EQ(decoded->Origin, "https://a.example");
  EXPECT_EQ(decoded->ProcessID, 12);
  // A null for a string is no error and leaves the member at its empty default.
  EXPECT_EQ(decoded->Field, "");

  // Each text fails for its own reason. 2147483648 is one more than an int32_t can hold, 1.5 is
  // not a whole number, "{}{}" has a second value after the first, and the last object is cut off
  // before its closing brace. The null on its own is refused although a null inside a field is
  // accepted.
  const char* refused[] = {
      "",   "null", "[]", "\"x\"", "{\"available\":\"yes\"}", "{\"processId\":2147483648}", "{\"processId\":1.5}",
      "{}{}", "{\"available\":true",
  };
  for (const char* text : refused) EXPECT_FALSE(decodeNativeCredentialContext(text).has_value()) << text;
}

TEST(nativeCredentialContextTest, ContextReplyNeedsAFormAndAUsableOrigin) {
  struct testCase {
    result<nativeCredentialContext> context;
    std::string want;
  };
  // The first four rows stop at a different point each: a failed request, no form, an empty origin
  // and a scheme that cannot be normalised. In the last one the host is lower-cased, the port
  // kept, and the path and query dropped; reason and username are empty and so do not appear.
  const testCase cases[] = {
      {fail("exit status 1"), "{}"},
      {nativeCredentialContext{.Available = false, .Origin = "https://example.org"}, "{}"},
      {nativeCredentialContext{.Available = true}, "{}"},
      {nativeCredentialContext{.Available = true, .Origin = "ftp://example.org"}, "{}"},
      {nativeCredentialContext{.Available = true, .Origin = "HTTPS://Example.ORG:8443/login?x=1",
                               .Field = "pw", .Password = true, .ProcessID = 42},
       R"({"available":true,"origin":"https://example.org:8443","field":"pw","password":true,"revealed":false,)"
       R"("processId":42,"filled":false,"restored":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeCredentialContextReply(c.context), c.want) << c.want;
}

TEST(credentialAutofillOriginTest, FillRule) {
  struct testCase {
    const char* saved;
    const char* page;
    bool fills;
  };
  const testCase cases[] = {
      {"https://example.org", "https://example.org", true},
      {"https://Example.org/login", "HTTPS://example.ORG/account?next=1", true},
      {"example.org", "https://example.org", true},  // a bare host is an https origin
      {"http://example.org", "https://example.org", true},
      {"http://example.org", "http://example.org", true},
      {"https://example.org", "http://example.org", false},
      {"http://example.org:8080", "https://example.org:8080", true},
      {"http://example.org", "https://example.org:8443", false},
      {"https://example.org:8443", "https://example.org", false},
      {"https://example.org:8443", "https://example.org:9443", false},
      {"https://example.org", "https://login.example.org", false},
      {"https://login.example.org", "https://example.org", false},
      {"https://example.org", "https://example.com", false},
      {"https://example.org", "https://example.org.evil.test", false},
      {"app://org.example.mail", "app://org.example.mail", true},
      {"app://Org.Example.Mail:99", "app://org.example.mail", true},
      {"app://org.example.mail", "https://org.example.mail", false},
      {"https://org.example.mail", "app://org.example.mail", false},
      {"http://org.example.mail", "app://org.example.mail", false},
      {"app://org.example.mail", "app://org.example.other", false},
      {"", "https://example.org", false},
      {"https://example.org", "", false},
      {"", "", false},
      {"app://unknown", "app://unknown", false},
      {"ftp://example.org", "ftp://example.org", false},
      {"https://user@example.org", "https://user@example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialAutofillOriginMatches(c.saved, c.page), c.fills) << c.saved << " -> " << c.page;
  }
}

// A scripted editor: records its argument count and arguments, its command line and environment
// as the kernel shows them, and its standard input, then runs body.
class nativeCredentialEditorTest : public ::testing::Test {
 protected:
  // The argument count is printed first and then one argument per line, so "1\n4242\n" means
  // exactly one argument. Standard input is read to its end before the body runs, so a body that
  // exits at once cannot cut the request short. Each call rewrites the script at the same path, so
  // an editor made earlier in the test would run the new one.
  nativeCredentialEditor editor(const std::string& body, std::chrono::nanoseconds deadline = 10s) {
    const std::string d = dir_.path();
    writeExecutable(program(), "#!/bin/sh\n"
                               "printf '%s\\n' \"$#\" \"$@\" > " + d + "/args\n"
                               "cat /proc/$$/cmdline > " + d + "/cmdline\n"
                               "cat /proc/$$/environ > " + d + "/environ\n"
                               "cat > " + d + "/stdin\n" + body);
    return nativeCredentialEditor(program(), deadline);
  }
  std::string program() const { return dir_.path() + "/editor"; }
  std::string file(const char* name) const { return dir_.path() + "/" + name; }
  // The arguments are the first thing the script records, so without that file it never got going.
  // The file stays for the rest of the test: a check that nothing ran must come before the first
  // successful run.
  bool ran() const { return fileExists(file("args")); }

  tempDirectory dir_;
};

// The processId of 1 differs from the IDs the tests ask about, which shows whose value ends up in
// the result. The text has no single quote, so it can stand inside single quotes in the shell.
constexpr const char* formReply =
    R"({"available":true,"origin":"https://example.org","field":"pw","password":true,"processId":1,"filled":true,"restored":true})";

TEST_F(nativeCredentialEditorTest, RequestsGoOnStandardInputOnly) {
  // Holds characters that JSON output escapes, but begins with "S3cret", which is written the same
  // way escaped or not. The search below uses that beginning and would find the secret in either
  // form.
  const std::string secret = "S3cret-pass<&>\"word";
  struct testCase {
    std::string name;
    std::function<result<nativeCredentialContext>(const nativeCredentialEditor&)> send;
    std::string stdinWant;
  };
  // The expected keys are in ascending order, not in the order the request functions set them,
  // because nlohmann::json keeps object keys sorted. The line feed at the end belongs to what the
  // program receives.
  const testCase cases[] = {
      {"context", [](const auto& e) { return e.requestContext(4242); }, "{\"operation\":\"context\"}\n"},
      {"restore", [](const auto& e) { return e.requestRestore(4242, "https://example.org", "pw"); },
       R"({"field":"pw","operation":"restore","origin":"https://example.org"})" "\n"},
      {"fill",
       [&](const auto& e) { return e.requestFill(4242, "https://example.org", "pw", "alice", secret); },
       R"({"field":"pw","operation":"fill","origin":"https://example.org",)"
       R"("secret":"S3cret-pass\u003c\u0026\u003e\"word","username":"alice"})" "\n"},
  };
  for (const auto& c : cases) {
    const nativeCredentialEditor e = editor(std::string("printf '%s' '") + formReply + "'\n");
    auto got = c.send(e);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_TRUE(got->Available && got->Filled && got->Restored) << c.name;
    EXPECT_EQ(got->Field, "pw") << c.name;
    EXPECT_EQ(got->ProcessID, 4242) << c.name << ": the process asked, not the editor's word";
    EXPECT_EQ(readTextFile(file("args")), "1\n4242\n") << c.name;
    EXPECT_EQ(readTextFile(file("stdin")), c.stdinWant) << c.name;
    for (const char* where : {"args", "cmdline", "environ"}) {
      const std::string seen = readTextFile(file(where));
      // An empty record would pass the two searches below without proving anything, so it has to
      // hold something first.
      EXPECT_FALSE(seen.empty()) << where;
      EXPECT_EQ(seen.find("S3cret"), std::string::npos) << c.name << ": password in " << where;
      EXPECT_EQ(seen.find("alice"), std::string::npos) << c.name << ": user name in " << where;
    }
  }
}

TEST_F(nativeCredentialEditorTest, RefusedRequestsRunNothing) {
  // This script would answer with a valid form, so the errors below can come from nowhere but the
  // request checks.
  const nativeCredentialEditor e = editor(std::string("printf '%s' '") + formReply + "'\n");
  EXPECT_EQ(errorText(e.requestContext(0)), "invalid editor process");
  EXPECT_EQ(errorText(e.requestContext(-5)), "invalid editor process");
  EXPECT_EQ(errorText(e.nativeEditorRequest(7, nlohmann::json::array())), "invalid editor request");
  EXPECT_FALSE(ran());

  // The JSON may be 32,760 bytes long, not one more.
  const std::string empty = R"({"field":"","operation":"restore","origin":"https://example.org"})";
  // The request with an empty field is 65 bytes long, so this field has 32760 - 65 = 32695
  // characters and fills the request exactly. One more "f" makes 32761 bytes, and the same field
  // in a fill request is too long because of the added username and secret keys.
  const std::string field(maxNativeEditorRequest - empty.size(), 'f');
  EXPECT_EQ(errorText(e.requestRestore(7, "https://example.org", field + "f")), "invalid editor request");
  EXPECT_EQ(errorText(e.requestFill(7, "https://example.org", field, "", "x")), "invalid editor request");
  EXPECT_FALSE(ran());
  // An escaped character counts as the six bytes it is written as.
  EXPECT_EQ(errorText(e.requestRestore(7, "https://example.org", field.substr(5) + "<")), "invalid editor request");
  EXPECT_FALSE(ran());

  auto atLimit = e.requestRestore(7, "https://example.org", field);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().message();
  // One byte above the limit: the line feed is sent along but not counted.
  EXPECT_EQ(readTextFile(file("stdin")).size(), maxNativeEditorRequest + 1);
}

TEST_F(nativeCredentialEditorTest, FailedRunsAndBadReplies) {
  struct testCase {
    std::string body;
    std::string want;
  };
  // The second row prints a valid reply and then exits with 1, and the exit status has to win. The
  // rows that exit with 0 all end in the same text, whether the output is empty, not JSON, not an
  // object, of a wrong type or followed by a second object.
  const testCase cases[] = {
      {"exit 3\n", "exit status 3"},
      {std::string("printf '%s' '") + formReply + "'\nexit 1\n", "exit status 1"},
      {"kill -TERM $$\n", "signal: terminated"},
      {"echo not json\n", "invalid editor response"},
      {"", "invalid editor response"},
      {"echo '[]'\n", "invalid editor response"},
      {"echo '{\"available\":\"yes\"}'\n", "invalid editor response"},
      {"echo '{\"available\":true}{}'\n", "invalid editor response"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(editor(c.body).requestFill(9, "https://example.org", "pw", "bob", "pass")), c.want)
        << c.body;
  }

  // A program that cannot be started gives the start error with its path, not one of the fixed
  // texts.
  nativeCredentialEditor missing(dir_.path() + "/no-such-editor", 10s);
  EXPECT_EQ(errorText(missing.requestContext(9)),
            "fork/exec " + dir_.path() + "/no-such-editor: no such file or directory");
}

TEST_F(nativeCredentialEditorTest, HangingEditorIsKilledAtTheDeadline) {
  // Uses the real two-second deadline. exec keeps the shell's process ID for sleep, so the
  // recorded ID belongs to the process that must be killed.
  const nativeCredentialEditor e = editor("echo $$ > " + file("pid") + "\nexec sleep 30\n", nativeEditorDeadline);
  EXPECT_EQ(errorText(e.requestFill(9, "https://example.org", "pw", "bob", "pass")), "signal: killed");
  const pid_t pid = std::stoi(readTextFile(file("pid")));
  // Signal 0 just asks whether the process exists. ESRCH shows that it was ended and reaped before
  // the request returned.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(focusDirectionTest, FourWordsInAnyCaseWithBlanks) {
  struct testCase {
    const char* given;
    const char* want;  // nullptr: refused
  };
  // Case and outer blanks are forgiven, the spelling is not: a missing hyphen, a blank in its
  // place, two words or a shortened word are all refused.
  const testCase cases[] = {
      {"next", "next"},          {" NEXT ", "next"},         {"\tPrevious\n", "previous"},
      {"restore", "restore"},    {"Select-All", "select-all"}, {"", nullptr},
      {"up", nullptr},           {"selectall", nullptr},     {"select all", nullptr},
      {"next previous", nullptr}, {"nex", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeFocusDirection(c.given);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.given;
    } else {
      // value_or turns a refusal into a readable mismatch where value() would throw.
      EXPECT_EQ(got.value_or("(refused)"), c.want) << c.given;
    }
  }
}

// A scripted focus program that records its arguments and whether the marker was there (with
// its mode) while it ran, then runs body.
class credentialFocusTest : public ::testing::Test {
 protected:
  // The navigator does not create the data directory itself, so it has to exist before the first
  // run.
  credentialFocusTest() { makeDirectories(data()); }

  // The navigator cannot be copied, since it holds a mutex, so it is built directly in the return
  // statement. The script notes the marker's mode and size, "600 0" for an empty file with mode
  // 0600, or "missing". Both records are appended to, so several runs leave several lines.
  credentialFocusNavigator navigator(const std::string& body, std::chrono::nanoseconds deadline = 10s) {
    writeExecutable(program(), "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" >> " + file("args") + "\n"
                               "if [ -f " + marker() + " ]; then stat -c '%a %s' " + marker() + " >> " +
                                   file("marker") + "; else echo missing >> " + file("marker") + "; fi\n" + body);
    return credentialFocusNavigator(data(), program(), deadline);
  }
  std::string program() const { return dir_.path() + "/focus"; }
  std::string data() const { return dir_.path() + "/data"; }
  std::string marker() const { return data() + "/autofill-focus-active"; }
  std::string file(const char* name) const { return dir_.path() + "/" + name; }
  // A record that was never written reads as empty, so "" stands for a program that did not run.
  std::string recorded(const char* name) const { return fileExists(file(name)) ? readTextFile(file(name)) : ""; }

  tempDirectory dir_;
};

TEST_F(credentialFocusTest, MarkerExistsExactlyWhileTheProgramRuns) {
  struct testCase {
    std::string body;
    std::string direction;
    std::string want;     // the error, "" for success
    std::string logWant;  // part of the log line, "" for none
  };
  // The hanging run gets the real deadline, time enough to record the marker on a busy machine.
  const testCase cases[] = {
      {"exit 0\n", " Select-All ", "", ""},
      {"exit 4\n", "NEXT", "focus navigation failed", "focus navigation next failed: exit status 4"},
      {"exec sleep 30\n", "previous", "focus navigation failed", "focus navigation previous failed: signal: killed"},
  };
  // The records are appended to, so they are removed first; otherwise the second case would also
  // see the lines of the first.
  for (const auto& c : cases) {
    ::unlink(file("args").c_str());
    ::unlink(file("marker").c_str());
    capturedLog log(dir_.path() + "/log");
    credentialFocusNavigator focus = navigator(c.body, credentialFocusDeadline);
    EXPECT_EQ(errorText(focus.navigate(c.direction)), c.want) << c.body;
    // The program gets the normalised word: " Select-All " arrives as "select-all".
    EXPECT_EQ(recorded("args"), normalizeFocusDirection(c.direction).value() + "\n") << c.body;
    // Exactly one line, so the program ran once and found the marker in place, even in the run
    // that was killed later.
    EXPECT_EQ(recorded("marker"), "600 0\n") << c.body;
    EXPECT_FALSE(fileExists(marker())) << c.body;
    if (c.logWant.empty()) {
      EXPECT_EQ(log.text(), "") << c.body;
    } else {
      EXPECT_NE(log.text().find(c.logWant), std::string::npos) << log.text();
    }
  }
}

TEST_F(credentialFocusTest, RefusalsAndSetupFailures) {
  credentialFocusNavigator focus = navigator("exit 0\n");
  EXPECT_EQ(errorText(focus.navigate("sideways")), "invalid focus direction");
  // The refusal came before the program was started, so there is no record yet.
  EXPECT_EQ(recorded("args"), "");

  // A marker left behind, or a link in its place, is replaced and never written through.
  writeTextFile(file("outside"), "keep");
  ASSERT_EQ(::symlink(file("outside").c_str(), marker().c_str()), 0);
  EXPECT_EQ(errorText(focus.navigate("restore")), "");
  // stat describes a link itself unless told to follow it, so "600 0" shows that a plain new file
  // has taken the link's place.
  EXPECT_EQ(recorded("marker"), "600 0\n");
  EXPECT_EQ(readTextFile(file("outside")), "keep");
  EXPECT_FALSE(fileExists(marker()));

  // Without a data directory nothing runs.
  credentialFocusNavigator homeless(dir_.path() + "/no-such-dir", program(), 10s);
  // Removing the old marker fails with ENOENT, which is tolerated; creating the new one is what
  // fails here.
  EXPECT_EQ(errorText(homeless.navigate("next")), "could not prepare focus navigation");
  // Still the one line from the "restore" run, so the call without a data directory did not reach
  // the program.
  EXPECT_EQ(recorded("args"), "restore\n");

  capturedLog log(dir_.path() + "/log");
  credentialFocusNavigator missing(data(), dir_.path() + "/no-such-focus", 10s);
  EXPECT_EQ(errorText(missing.navigate("next")), "focus navigation failed");
  EXPECT_NE(log.text().find("focus navigation next failed: fork/exec " + dir_.path() +
                            "/no-such-focus: no such file or directory"),
            std::string::npos)
      << log.text();
  // The marker had already been created when the start failed, so the cleanup has to cover this
  // path too.
  EXPECT_FALSE(fileExists(marker()));
}

TEST_F(credentialFocusTest, OneNavigationAtATime) {
  // Each run notes whether another run was inside at the same time.
  credentialFocusNavigator focus = navigator("if [ -e " + file("inside") + " ]; then echo overlap >> " +
                                             file("runs") + "; fi\n"
                                             "touch " + file("inside") + "\nsleep 0.2\nrm " + file("inside") +
                                             "\necho done >> " + file("runs") + "\n");
  std::vector<std::thread> threads;
  // The threads share one navigator and therefore its mutex; separate navigators would each have
  // their own and could overlap.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { EXPECT_EQ(errorText(focus.navigate("next")), ""); });
  for (auto& t : threads) t.join();
  // Each run stays inside for 0.2 seconds. If two of them overlapped, the later one would find the
  // "inside" file and add an "overlap" line.
  EXPECT_EQ(recorded("runs"), "done\ndone\ndone\n");
  // Each run had a marker of its own. If one call removed its marker after the next had started, a
  // "missing" line could turn up here.
  EXPECT_EQ(recorded("marker"), "600 0\n600 0\n600 0\n");
  EXPECT_FALSE(fileExists(marker()));
}

}  // namespace
}  // namespace qiro
