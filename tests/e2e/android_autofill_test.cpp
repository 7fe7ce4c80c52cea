// The Android autofill bridge of the whole service: Settings switches it over the bus, the
// companion speaks HTTP to the real listener on 127.0.0.1:39767 with libcurl, the keyboard claims
// and completes fill requests with a vault session, saves go through device authentication into
// the vault. AppSupport's intent service and the privacy switch are served by test clients; the
// AppSupport tool, the setup hint and device authentication are recording scripts.
//
// The port is fixed, so these tests hold a CTest resource lock (every suite here is named
// AndroidAutofill*) and skip, saying why, when another program holds the port.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/android/http_test_client.h"
#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Serves as both destination and interface name in call().
constexpr const char* busName = "org.zell.QiroKeyboard1";
constexpr const char* objectPath = "/org/zell/QiroKeyboard1";
constexpr uint16_t port = 39767;
// Repeats the number in port as text. The two must change together, and so must the ports spelled
// out in the Host and Origin headers of the refusal tests.
const std::string hostPort = "127.0.0.1:39767";
// enable() compares this with the whole error message and the test of a taken port searches the
// service's log for it, so it has to match the service's wording to the letter.
const std::string portTaken = "Android autofill bridge port is unavailable";
// Ends in a slash, so a key name is appended directly.
constexpr const char* keyPrefix = "/sailfish/text_input/qiro_keyboard/";
const std::string companion = "org.marrow.qiro.autofill";
// Expected as the error of a save when the authentication program exits with 2 or is absent. A
// plain refusal, exit status 1, carries no error text.
const std::string deviceAuthUnavailable = "Device authentication is unavailable. The login was not saved.";

// Whether nothing listens on the bridge's port: a bind with address reuse, as the server makes.
bool bridgePortFree() {
  // Close-on-exec keeps the probe out of any program started meanwhile, which would otherwise go
  // on holding the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made counts as a port that is not free, so SetUp skips the test.
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind alone does not settle it: with address reuse on both sides Linux lets two sockets
  // bind one address as long as neither listens, and listen then fails for the second. The answer
  // holds only for this moment, since the port is given up again before returning; enable()
  // therefore looks for a port lost in between.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// One exchange with the bridge through libcurl.
struct httpExchange {
  // The outcome of the transport, apart from the HTTP status. A refused connection gives
  // CURLE_COULDNT_CONNECT here and leaves status at 0, whereas a 403 or 404 is still CURLE_OK,
  // because post() does not ask libcurl to fail on error statuses.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "name: value" lines as received

  // Compares the whole line, name and value, without regard to case. "cache-control: no-store"
  // matches "Cache-Control: no-store", but a value with a further directive behind it does not.
  bool header(const std::string& line) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.c_str(), line.c_str()) == 0) return true;
    }
    return false;
  }
};

// What a request carries besides path and body. with() and asGet() return changed copies and leave
// the original alone, so variations can be chained from bearer(token) inside a table of cases.
struct httpOptions {
  std::string token;              // sent as "Authorization: Bearer <token>" when not empty
  std::vector<std::string> extra;  // more header lines ("Host: ...", "Origin: ...")
  // Makes post() send a GET; the body it was given is then ignored.
  bool get = false;

  httpOptions with(std::string line) const {
    httpOptions more = *this;
    more.extra.push_back(std::move(line));
    return more;
  }
  httpOptions asGet() const {
    httpOptions more = *this;
    more.get = true;
    return more;
  }
};

httpOptions bearer(std::string token) {
  httpOptions options;
  options.token = std::move(token);
  return options;
}

// The write callback for libcurl, which may deliver a body in several pieces, hence the append.
// Returning anything but the number of bytes offered would make libcurl abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, the status line and the blank line at the end included.
// The line ending is cut off so that httpExchange::header can compare whole lines, and the blank
// line is dropped.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) static_cast<std::vector<std::string>*>(user)->push_back(line);
  return size * count;
}

// Runs one exchange on a handle of its own. The handle is destroyed at the end and its connection
// with it, so no call can be answered over a connection that an earlier one left open. This
// matters to the tests that expect a closed listener.
httpExchange post(const std::string& path, const std::string& body, const httpOptions& options = {}) {
  // Runs on the first call only. Its result is kept, so after a failed initialisation each later
  // call reports CURLE_FAILED_INIT as well.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  httpExchange exchange;
  if (!initialised) {
    exchange.code = CURLE_FAILED_INIT;
    return exchange;
  }
  CURL* curl = curl_easy_init();
  const std::string url = "http://" + hostPort + path;
  curl_slist* headers = nullptr;
  const std::string authorization = "Authorization: Bearer " + options.token;
  if (!options.token.empty()) headers = curl_slist_append(headers, authorization.c_str());
  // A line for a header libcurl would write itself, such as Host, replaces libcurl's own. The
  // cases with a wrong Host rely on that.
  for (const auto& line : options.extra) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, since the test process also runs the
  // threads of its bus clients.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // Ignores any proxy named in the environment, so that the request reaches the loopback listener
  // itself.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (options.get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl keeps this pointer without copying the text, so body has to live until the transfer
    // is over. The explicit size on the next line makes an empty body a POST of length 0 and
    // spares libcurl from measuring the text up to a null byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // The list is not copied either and may be freed only after curl_easy_perform. It is null when
  // there is neither a token nor an extra line, which leaves libcurl's default headers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.headers);
  exchange.code = curl_easy_perform(curl);
  // Stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return exchange;
}

// The service's thread and open-descriptor counts, from /proc.
size_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix "Threads:" is eight characters long; stoul skips the blanks between it and the
    // number.
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  // Reached when the process is gone or its status cannot be read. No running process has 0
  // threads, so a caller can tell the difference.
  return 0;
}

size_t descriptorsOf(pid_t pid) {
  size_t count = 0;
  // Names starting with a dot are left out of the count, which drops the entries "." and "..". A
  // directory that cannot be opened yields 0.
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Records the calls made to an object the test serves.
struct callLog {
  // Guards calls: the serving client's thread adds to it while the test body reads it.
  std::mutex mu;
  std::vector<std::string> calls;  // "method (arguments as GVariant text)"

  void add(const std::string& method, GVariant* parameters) {
    // TRUE asks for type annotations, which is why the expected texts spell an empty dictionary as
    // "@a{sv} {}". The text is made before the lock is taken and belongs to this function, which
    // frees it.
    gchar* text = g_variant_print(parameters, TRUE);
    std::lock_guard lock(mu);
    calls.push_back(method + " " + text);
    g_free(text);
  }
  // Hands over the recorded calls and leaves the log empty, so each check sees only the calls made
  // since the previous one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// Describes the two methods that the android client serves. Both take six strings and a
// dictionary; only queryIntent returns something, a list of records of five strings. The last
// piece needs the delimiter R"x( because its type "a(sssss)" contains a bracket followed by a
// quote, which would end a plain raw string.
const char* const intentXml =
    R"(<interface name="com.jolla.apkd">)"
    R"(<method name="launchIntent"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>)"
    R"(<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>)"
    R"(<method name="queryIntent"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>)"
    R"(<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>)"
    R"x(<arg type="a(sssss)" direction="out"/></method></interface>)x";

// The privacy switch's interface, its answer of the given type.
std::string privacyXml(const std::string& answerType) {
  // The answer type is a parameter so that a test can serve a string where a boolean belongs.
  return R"(<interface name="org.sailfishos.privacyswitch"><method name="privacyModeActive"><arg type=")" + answerType +
         R"(" direction="out"/></method></interface>)";
}

// Runs the service with scripts in place of its helper programs and three bus clients around it.
// SetUp writes the scripts and the provider file, starts the service, connects the clients and,
// unless enableAtStart says otherwise, switches the bridge on and fetches its token. The tests
// then act on both sides: call() is the bus side of Settings and the keyboard, bridge() and
// answer() are the companion's HTTP side.
class AndroidAutofillBridge : public ::testing::Test {
 protected:
  // Whether SetUp switches the bridge on (with AppSupport reporting another provider).
  virtual bool enableAtStart() const { return true; }

  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the null service and clients are
    // not touched.
    if (!bridgePortFree()) GTEST_SKIP() << hostPort << " is held by another program; the bridge cannot listen";
    harness.installSettings();
    harness.installKeyring(/*ensureLearned=*/true);
    appsupportLog = harness.home() + "/appsupport.log";
    providerFile = harness.home() + "/provider";
    toastLog = harness.home() + "/toast.log";
    authLog = harness.home() + "/device-auth.log";
    // The script logs its arguments and prints the provider file, so a test changes the reported
    // provider by rewriting that file, without touching the script.
    harness.writeStandIn("/usr/libexec/qiro-keyboard-appsupport",
                         "#!/bin/sh\necho \"$*\" >> '" + appsupportLog + "'\ncat '" + providerFile + "'\n");
    harness.writeStandIn("/usr/libexec/qiro-keyboard-setup-toast", "#!/bin/sh\necho shown >> '" + toastLog + "'\n");
    writeDeviceAuth(0);
    // A provider other than the companion, so the bridge is enabled but not active when a test
    // begins.
    writeTextFile(providerFile, "com.google.android.gms/com.google.android.gms.autofill.AutofillService\n");

    // Scripts and provider file are written before the start, so the service finds them from its
    // first moment.
    service = harness.start();
    owner = connect();
    // D-Bus answers 1 when the caller has become the primary owner of a name. This connection only
    // holds the two names, while most calls come from caller; the names can thus be released
    // without losing the connection that makes the calls.
    ASSERT_EQ(owner->ownName("com.jolla.settings"), 1u);
    ASSERT_EQ(owner->ownName("com.jolla.keyboard"), 1u);
    caller = connect();
    android = connect();
    ASSERT_EQ(android->ownName("com.jolla.apkd"), 1u);
    ASSERT_TRUE(android->serveObject("/com/jolla/apkd", intentXml, [this](const std::string& method, GVariant* args) {
      intents.add(method, args);
      testAnswer answer;
      // Three records, of which one is usable as a label for com.example.app: the first belongs to
      // another package and the second has a blank label. The save tests expect "Example Mail",
      // the label of the third. A launchIntent call gets the default answer.
      if (method == "queryIntent") {
        answer.reply = g_variant_new_parsed(
            "([('com.other.app', 'Main', 'Other', '', ''), ('com.example.app', 'Main', ' ', '', ''),"
            " ('com.example.app', 'Main', 'Example Mail', '', '/data/app/base.apk')],)");
      }
      return answer;
    }));
    if (enableAtStart()) {
      ASSERT_NO_FATAL_FAILURE(enable());
      token = call(*caller, "AndroidAutofillSetupToken").str();
      // The token is 32 bytes written as 64 hexadecimal digits; the tests that alter its last
      // digit count on this length.
      ASSERT_EQ(token.size(), 64u);
    }
  }

  std::unique_ptr<testClient> connect() {
    auto c = testClient::connect(harness.busAddress());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // arguments is a tuple holding the method's parameters, or null for a method without any. The
  // wait ends after 30 seconds.
  callReply call(testClient& client, const std::string& method, GVariant* arguments = nullptr) {
    return client.call(busName, objectPath, busName, method, arguments, std::chrono::seconds(30));
  }
  // Switches the bridge on through Settings; skips the test when another program took the port
  // after SetUp looked.
  void enable() {
    const callReply on = call(*caller, "SetAndroidAutofillEnabled", g_variant_new("(b)", TRUE));
    // GTEST_SKIP leaves only this helper. A test that calls it from its own body has to look at
    // IsSkipped() afterwards and return.
    if (on.message == portTaken) GTEST_SKIP() << "another program took " << hostPort << " after the check";
    ASSERT_TRUE(on.ok()) << on.message;
    ASSERT_TRUE(on.boolean());
  }
  void releaseName(const std::string& wellKnown) {
    // Sent through owner, because the bus lets a connection release only the names it holds
    // itself.
    const callReply released = owner->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "ReleaseName", g_variant_new("(s)", wellKnown.c_str()));
    ASSERT_TRUE(released.ok()) << released.message;
    // The bus answers 1 for a name that was released; other values mean that nobody held it or
    // that somebody else does.
    ASSERT_EQ(released.u32(), 1u);
  }
  // A Settings vault session of `caller`, creating the vault when there is none yet.
  std::string vaultSession() {
    callReply session = call(*caller, "UnlockVaultFromAuthenticatedSettings");
    // Only this exact message leads to a new vault. Any other error is recorded as a failure and
    // gives an empty session, so a broken unlock is not hidden by an initialisation.
    if (!session.ok() && session.message == "password vault is not initialized") {
      session = call(*caller, "InitializeVaultFromAuthenticatedSettings");
    }
    EXPECT_TRUE(session.ok()) << session.message;
    return session.ok() ? session.str() : std::string();
  }
  // Device authentication that answers with `status`; with a gate it first waits for the file.
  void writeDeviceAuth(int status, const std::string& gate = "") {
    // The script writes its log line before it waits for the gate. A test can therefore wait for
    // the log to appear and know that authentication has begun and is still undecided.
    const std::string wait = gate.empty() ? "" : "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n";
    harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\necho \"auth $*\" >> '" + authLog +
                                                                        "'\n" + wait + "exit " + std::to_string(status) + "\n");
  }
  // Returns the value as GVariant text: a boolean reads true or false, a string keeps its single
  // quotes.
  std::string dconfKey(const std::string& name) { return harness.dconf({"read", keyPrefix + name}); }

  // Uses the token held at the moment of the call, so a test that starts with the bridge off must
  // fill in token first.
  httpExchange bridge(const std::string& path, const nlohmann::json& body) {
    return post(path, body.dump(), bearer(token));
  }
  // The body of a successful answer, parsed; a failed exchange fails the test.
  nlohmann::json answer(const std::string& path, const nlohmann::json& body) {
    const httpExchange e = bridge(path, body);
    EXPECT_EQ(e.code, CURLE_OK) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, 200) << path << ": " << e.body;
    // Successful bodies are one JSON object followed by a line feed.
    EXPECT_TRUE(e.body.ends_with("}\n")) << e.body;
    // Parsing is told not to throw; text that is no JSON comes back as a discarded value, which is
    // turned into null here.
    auto parsed = nlohmann::json::parse(e.body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
  }
  // A new login request of the companion; its id.
  std::string request(const nlohmann::json& body) {
    const nlohmann::json created = answer("/v1/request", body);
    return created.value("id", "");
  }
  // The finished request once the background save has given it an outcome.
  httpExchange finishedResult(const std::string& id) {
    // Polls until the answer is something other than 404, the reply for a save that has no outcome
    // yet. The last answer is kept from inside the loop because an outcome is delivered once, and
    // asking again would find nothing. When the time runs out the 404 itself is returned, and the
    // caller's check of the status fails.
    httpExchange last;
    (void)eventually([&] {
      last = bridge("/v1/result", {{"id", id}});
      return last.status != 404;
    });
    return last;
  }
  void expectNoSecretsLogged(const std::vector<std::string>& secrets) {
    // Searches all the service has logged so far. A fragment works as well as a full value:
    // "save-pw-" covers each password that starts with it.
    const std::string log = service->log();
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
  }

  // Members are destroyed from the last to the first, so the clients go before the service, and
  // the harness, which provides the bus and the home directory, goes last.
  serviceHarness harness;
  std::string appsupportLog, providerFile, toastLog, authLog;
  std::unique_ptr<serviceProcess> service;
  // Declared before the clients, so it outlives the thread of the one that serves the calls it
  // records.
  callLog intents;
  std::unique_ptr<testClient> owner;   // owns com.jolla.settings and com.jolla.keyboard
  std::unique_ptr<testClient> caller;  // another connection of the same trusted process
  std::unique_ptr<testClient> android;  // serves com.jolla.apkd
  // Empty until the bridge has been switched on and the token fetched, by SetUp or by the test
  // itself.
  std::string token;
};

// Starts with the bridge off, so that its first switching on can be watched.
class AndroidAutofillSwitch : public AndroidAutofillBridge {
 protected:
  bool enableAtStart() const override { return false; }
};

TEST_F(AndroidAutofillSwitch, SettingsEnablesTheBridgeAndAppSupportDecidesActive) {
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), R"({"active":false,"enabled":false})");
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), "");
  // The connection itself must fail: while the bridge is off nothing listens, which is more than a
  // refusal with a status.
  EXPECT_EQ(post("/v1/status", "{}").code, CURLE_COULDNT_CONNECT);

  // Written before the bridge is switched on, because switching on is what makes the service ask
  // the AppSupport tool.
  writeTextFile(providerFile, companion + "/.QiroAutofillService\n");
  ASSERT_NO_FATAL_FAILURE(enable());
  if (IsSkipped()) return;
  token = call(*caller, "AndroidAutofillSetupToken").str();
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // One run with one argument. A second query during the same switch would add a second line.
  EXPECT_EQ(readTextFile(appsupportLog), "autofill-status\n");
  EXPECT_EQ(dconfKey("androidAutofillEnabled"), "true");
  EXPECT_EQ(dconfKey("androidAutofillActive"), "true");
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), R"({"active":true,"enabled":true})");
  // Already the provider: no hint.
  EXPECT_FALSE(call(*caller, "ShowAndroidAutofillSetupToast").boolean());
  EXPECT_FALSE(fs::exists(toastLog));

  // Pairs the tool's output with the verdict expected from it. Package and class must both be the
  // companion's. The class may be written in full or shortened to "/.QiroAutofillService", and
  // blanks around the text do not matter. The package alone, or no output at all, leaves the
  // bridge inactive.
  struct providerCase {
    std::string output;
    bool active;
  };
  for (const providerCase& c : {providerCase{companion + "/" + companion + ".QiroAutofillService", true},
                                providerCase{"  " + companion + "/.QiroAutofillService  \n", true},
                                providerCase{"com.google.android.gms/.QiroAutofillService", false},
                                providerCase{companion + "/.OtherService", false},
                                providerCase{companion, false}, providerCase{"", false}}) {
    SCOPED_TRACE("AppSupport prints \"" + c.output + "\"");
    writeTextFile(providerFile, c.output);
    // Switching on a bridge that is already on makes the service ask the tool again, so all cases
    // run against one service.
    ASSERT_TRUE(call(*caller, "SetAndroidAutofillEnabled", g_variant_new("(b)", TRUE)).boolean());
    EXPECT_EQ(dconfKey("androidAutofillEnabled"), "true");
    EXPECT_EQ(dconfKey("androidAutofillActive"), c.active ? "true" : "false");
    EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(),
              std::string(R"({"active":)") + (c.active ? "true" : "false") + R"(,"enabled":true})");
  }
  // A failing AppSupport tool only makes the bridge inactive.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-appsupport", "#!/bin/sh\necho " + companion + "/.QiroAutofillService\nexit 3\n");
  // The script prints the companion's own component and then exits with 3, so the exit status
  // outweighs the output.
  ASSERT_TRUE(call(*caller, "SetAndroidAutofillEnabled", g_variant_new("(b)", TRUE)).boolean());
  EXPECT_EQ(dconfKey("androidAutofillActive"), "false");
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), token);  // switching again keeps the token

  // Not the provider: Settings may show the setup hint; without the hint program it says so.
  EXPECT_TRUE(call(*caller, "ShowAndroidAutofillSetupToast").boolean());
  // The hint runs as a process of its own, and the shell creates the file before it writes to it.
  // Waiting for the content, not just the file, avoids reading it while it is still empty.
  EXPECT_TRUE(eventually([&] { return fs::exists(toastLog) && readTextFile(toastLog) == "shown\n"; }));
  fs::remove(harness.systemRoot() + "/usr/libexec/qiro-keyboard-setup-toast");
  EXPECT_EQ(call(*caller, "ShowAndroidAutofillSetupToast").message, "could not show setup feedback");
}

// Covers the companion's small requests, which need no pending form: its status, the provider
// picker and the count of saved logins.
TEST_F(AndroidAutofillBridge, CompanionStatusSettingsAndMatch) {
  const httpExchange status = bridge("/v1/status", nlohmann::json::object());
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"active\":false,\"enabled\":true}\n");
  EXPECT_TRUE(status.header("Cache-Control: no-store"));
  EXPECT_TRUE(status.header("Content-Type: application/json"));
  EXPECT_EQ(dconfKey("androidAutofillActive"), "false");

  // The companion tells whether it is the selected provider; an empty body changes nothing.
  EXPECT_EQ(bridge("/v1/status", {{"active", true}}).body, "{\"active\":true,\"enabled\":true}\n");
  EXPECT_EQ(dconfKey("androidAutofillActive"), "true");
  // Plants a value the service would not write. If a status request with an empty object stored
  // the active flag again, this marker would be overwritten; it has to survive the next request.
  harness.dconf({"write", std::string(keyPrefix) + "androidAutofillActive", "'untouched'"});
  EXPECT_EQ(bridge("/v1/status", nlohmann::json::object()).body, "{\"active\":true,\"enabled\":true}\n");
  EXPECT_EQ(dconfKey("androidAutofillActive"), "'untouched'");
  EXPECT_EQ(bridge("/v1/status", {{"active", false}}).body, "{\"active\":false,\"enabled\":true}\n");
  EXPECT_EQ(dconfKey("androidAutofillActive"), "false");
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), R"({"active":false,"enabled":true})");

  // The provider picker opens through AppSupport's intent service.
  EXPECT_EQ(bridge("/v1/settings", nlohmann::json::object()).body, "{\"opened\":true}\n");
  // The arguments are compared as one text, so their order and the empty ones count too.
  EXPECT_THAT(intents.taken(),
              ::testing::ElementsAre("launchIntent ('android.intent.action.MAIN', 'package:org.marrow.qiro.autofill', "
                                     "'', 'com.android.settings', "
                                     "'com.android.settings.applications.autofill.AutofillPickerActivity', '', "
                                     "@a{sv} {})"));

  // Counts of saved logins for the origin, also while the vault is locked; asking makes the
  // bridge active.
  const std::string session = vaultSession();
  // One login for the example app, two for mail.example that differ in scheme, and one for another
  // app that must not be counted. The matches below expect 1 for the app and 2 for the site, so
  // the http login counts for an https page as well.
  for (auto [origin, user] : {std::pair{"app://com.example.app", "anna"}, std::pair{"https://mail.example/login", "bert"},
                              std::pair{"http://mail.example", "cora"}, std::pair{"app://com.other.app", "dora"}}) {
    ASSERT_TRUE(call(*caller, "SaveCredential", g_variant_new("(sssss)", session.c_str(), "", origin, user, "pw")).boolean())
        << origin;
  }
  // Locking ends the session before anything is matched; the counts below are thus obtained
  // without access to an open vault.
  ASSERT_TRUE(call(*caller, "LockVault", g_variant_new("(s)", session.c_str())).boolean());
  // answer() parses the body and dump() writes the keys in alphabetical order, so this checks the
  // content and not the order in which the service sent it.
  EXPECT_EQ(answer("/v1/match", {{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}}).dump(),
            R"({"count":1,"origin":"app://com.example.app","saveEnabled":true})");
  // The last status request had set this to false, so it was the match that turned it to true.
  EXPECT_EQ(dconfKey("androidAutofillActive"), "true");
  EXPECT_EQ(answer("/v1/match", {{"packageName", "com.android.chrome"}, {"origin", "https://mail.example/x"}}).dump(),
            R"({"count":2,"origin":"https://mail.example","saveEnabled":true})");

  // Without AppSupport's intent service the picker cannot open.
  android.reset();
  // Destroying the client took com.jolla.apkd off the bus, so nobody is left to answer
  // launchIntent.
  const httpExchange noPicker = bridge("/v1/settings", nlohmann::json::object());
  EXPECT_EQ(noPicker.status, 503);
  EXPECT_EQ(noPicker.body, "settings unavailable\n");
}

TEST_F(AndroidAutofillBridge, RequestsRefusedOnTheWireWithTheirStatusAndText) {
  // Differs from the real token in the last digit only, so a comparison that stopped short of the
  // end would accept it.
  const std::string wrongToken = token.substr(0, 63) + (token.back() == '0' ? '1' : '0');
  // The opening of a JSON object without its closing brace; each case that uses it appends its own
  // fields and the brace.
  const std::string app = R"({"packageName":"com.example.app","origin":"app://com.example.app",)";
  // A body of exactly the cap: a valid object padded with an unknown key.
  std::string capped = R"({"pad":")";
  // The opening {"pad":" takes 8 bytes and the closing quote and brace 2, so the filler is 16384 -
  // 8 - 2 = 16374 bytes long.
  capped += std::string(16384 - capped.size() - 2, 'p') + "\"}";
  ASSERT_EQ(capped.size(), 16384u);
  // name labels the case in a failure message; text is the expected body without the line feed,
  // which the loop adds.
  struct refusal {
    std::string name;
    std::string path;
    std::string body;
    httpOptions options;
    long status;
    std::string text;
  };
  // Some cases also pin the order of the checks. A GET without a token expects 403, not 401, so
  // the method is judged before the token. The length cases sit one byte past the limit: 4097 for
  // the password and 513 for the user name. A save without a password is refused with 403 as
  // saving disabled, not as an invalid form.
  const std::vector<refusal> cases = {
      {"GET", "/v1/status", "", bearer(token).asGet(), 403, "invalid request"},
      {"an Origin header", "/v1/status", "{}", bearer(token).with("Origin: http://127.0.0.1:39767"), 403, "invalid request"},
      {"Host names localhost", "/v1/status", "{}", bearer(token).with("Host: localhost:39767"), 403, "invalid request"},
      {"Host without the port", "/v1/status", "{}", bearer(token).with("Host: 127.0.0.1"), 403, "invalid request"},
      {"GET without a token", "/v1/status", "", httpOptions{}.asGet(), 403, "invalid request"},
      {"no token", "/v1/status", "{}", {}, 401, "unauthorized"},
      {"a wrong token of the right length", "/v1/status", "{}", bearer(wrongToken), 401, "unauthorized"},
      {"the token without Bearer", "/v1/status", "{}", httpOptions{}.with("Authorization: " + token), 401, "unauthorized"},
      {"a body one byte over the cap", "/v1/status", capped + " ", bearer(token), 400, "invalid request"},
      {"an empty body", "/v1/status", "", bearer(token), 400, "invalid request"},
      {"a body that is no object", "/v1/status", "[]", bearer(token), 400, "invalid request"},
      {"active that is no bool", "/v1/status", R"({"active":"true"})", bearer(token), 400, "invalid request"},
      {"an unknown path", "/v1/secrets", "{}", bearer(token), 404, "not found"},
      {"fill with a password", "/v1/request", app + R"("mode":"fill","password":"pw"})", bearer(token), 400, "invalid form"},
      {"an unknown mode", "/v1/request", app + R"("mode":"steal"})", bearer(token), 400, "invalid form"},
      {"a password of 4097 bytes", "/v1/request", app + R"("mode":"save","password":")" + std::string(4097, 'p') + "\"}",
       bearer(token), 400, "invalid form"},
      {"a user name of 513 bytes", "/v1/request", app + R"("mode":"save","password":"pw","username":")" +
       std::string(513, 'u') + "\"}", bearer(token), 400, "invalid form"},
      {"save without a password", "/v1/request", app + R"("mode":"save","username":"anna"})", bearer(token), 403, "saving disabled"},
      {"the companion's own package", "/v1/request",
       R"({"packageName":"org.marrow.qiro.autofill","origin":"app://org.marrow.qiro.autofill","mode":"fill"})",
       bearer(token), 400, "invalid form"},
      {"an app origin of another package", "/v1/match", R"({"packageName":"com.example.app","origin":"app://com.bank.app"})",
       bearer(token), 400, "invalid form"},
      {"a web origin from a package that is no browser", "/v1/match",
       R"({"packageName":"com.example.app","origin":"https://bank.example"})", bearer(token), 400, "invalid form"},
      {"a package name that is not one", "/v1/match", R"({"packageName":"Example","origin":"app://example"})",
       bearer(token), 400, "invalid form"},
      {"present of an unknown request", "/v1/present", R"({"id":"0123456789abcdef0123456789abcdef"})", bearer(token),
       404, "request unavailable"},
      {"present without an id", "/v1/present", "{}", bearer(token), 404, "request unavailable"},
      {"result of an unknown request", "/v1/result", R"({"id":"0123456789abcdef0123456789abcdef"})", bearer(token),
       404, "request unavailable"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls post() directly, since bridge() would add the right token to each request.
    const httpExchange e = post(c.path, c.body, c.options);
    ASSERT_EQ(e.code, CURLE_OK) << curl_easy_strerror(e.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.text + "\n");
    // Refusals are plain text, unlike the JSON of a success, and still carry the header against
    // caching.
    EXPECT_TRUE(e.header("Content-Type: text/plain; charset=utf-8"));
    EXPECT_TRUE(e.header("X-Content-Type-Options: nosniff"));
    EXPECT_TRUE(e.header("Cache-Control: no-store"));
  }
  // The cap itself is read; cancelling what does not exist still answers.
  EXPECT_EQ(post("/v1/status", capped, bearer(token)).body, "{\"active\":false,\"enabled\":true}\n");
  EXPECT_EQ(bridge("/v1/cancel", {{"id", "no-such-request"}}).body, "{\"canceled\":true}\n");
  // None of it left a request behind.
  EXPECT_FALSE(request({{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}, {"mode", "fill"}}).empty());
}

// Follows one fill request from the companion's post through the signal, the keyboard's claim and
// the choice of a login to the single delivery of the password. Wrong sessions, ids and logins are
// tried on the way, and the request has to survive each of them.
TEST_F(AndroidAutofillBridge, FillRoadFromCompanionToKeyboardAndBack) {
  const std::string session = vaultSession();
  // otto's login belongs to another app. It is there to show that it is neither offered nor
  // accepted for the example app's request.
  for (auto [origin, user, password] : {std::tuple{"app://com.example.app", "anna", "fill-pw-1"},
                                        std::tuple{"app://com.other.app", "otto", "fill-pw-2"}}) {
    ASSERT_TRUE(call(*caller, "SaveCredential", g_variant_new("(sssss)", session.c_str(), user, origin, user, password))
                    .boolean());
  }
  const auto listed = nlohmann::json::parse(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str());
  ASSERT_EQ(listed.size(), 2u);
  // Taken by position: the list is expected to give anna's login first. The account list below
  // confirms it, because it pairs this id with her name.
  const std::string annaID = listed[0]["id"], ottoID = listed[1]["id"];

  // Subscribed before the request is posted, so that the signal cannot pass unnoticed.
  ASSERT_TRUE(caller->watchSignal("androidAutofillRequested", busName));
  const nlohmann::json fill = {{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}, {"mode", "fill"}};
  const nlohmann::json created = answer("/v1/request", fill);
  const std::string id = created.value("id", "");
  ASSERT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(created["origin"], "app://com.example.app");
  const auto signal = caller->waitSignal("androidAutofillRequested", std::chrono::seconds(20));
  ASSERT_TRUE(signal.has_value());
  // The signal carries no data. The keyboard learns which request is meant by asking for the
  // pending one, and that question is also its claim.
  EXPECT_EQ(signal->type(), "()");
  EXPECT_EQ(signal->path, objectPath);

  // Asking while the request is open does not use it up, so the companion can poll.
  EXPECT_EQ(bridge("/v1/result", {{"id", id}}).body, "{\"keyboardRevision\":0,\"keyboardVisible\":false,\"pending\":true}\n");
  // One request at a time: the second is refused and the first stays as it was.
  const httpExchange second = bridge("/v1/request", fill);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "another request is pending\n");

  // The keyboard claims it; another keyboard connection then sees nothing.
  const std::string claimed = call(*caller, "PendingAndroidKeyboardAutofill").str();
  // The claim shows the keyboard the id, origin and package, and nothing from the vault.
  EXPECT_EQ(claimed, R"({"id":")" + id + R"(","origin":"app://com.example.app","packageName":"com.example.app"})");
  EXPECT_EQ(call(*owner, "PendingAndroidKeyboardAutofill").str(), "{}");
  EXPECT_EQ(call(*caller, "PendingAndroidAutofill").str(), "{}");  // Settings has no save to show
  // The session is empty here. Reading accounts needs a vault session and fails with an error,
  // whereas a wrong request id with a valid session merely gives an empty list.
  EXPECT_EQ(call(*owner, "ListAndroidAutofillAccounts", g_variant_new("(ss)", "", id.c_str())).message,
            "password vault authorization expired");

  // Only the logins of the request's origin, without passwords.
  const std::string accounts =
      call(*caller, "ListAndroidAutofillAccounts", g_variant_new("(ss)", session.c_str(), id.c_str())).str();
  EXPECT_EQ(accounts, R"([{"id":")" + annaID + R"(","label":"anna","origin":"app://com.example.app","username":"anna"}])");
  EXPECT_EQ(call(*caller, "ListAndroidAutofillAccounts", g_variant_new("(ss)", session.c_str(), "other-id")).str(), "[]");

  // A login of another origin is no answer; the request stays for another choice.
  EXPECT_FALSE(call(*caller, "CompleteAndroidAutofill",
                    g_variant_new("(sssb)", session.c_str(), id.c_str(), ottoID.c_str(), TRUE))
                   .boolean());
  EXPECT_EQ(call(*caller, "CompleteAndroidAutofill", g_variant_new("(sssb)", "stale", id.c_str(), annaID.c_str(), TRUE))
                .message,
            "password vault authorization expired");
  // Neither the login of another origin nor the stale session has finished the request.
  EXPECT_THAT(bridge("/v1/result", {{"id", id}}).body, HasSubstr("\"pending\":true"));

  ASSERT_TRUE(call(*caller, "CompleteAndroidAutofill",
                   g_variant_new("(sssb)", session.c_str(), id.c_str(), annaID.c_str(), TRUE))
                  .boolean());
  // The request is finished by now, so completing it a second time changes nothing and says false.
  EXPECT_FALSE(call(*caller, "CompleteAndroidAutofill",
                    g_variant_new("(sssb)", session.c_str(), id.c_str(), annaID.c_str(), TRUE))
                   .boolean());
  // Delivered once, in the record's field order.
  const httpExchange delivered = bridge("/v1/result", {{"id", id}});
  EXPECT_EQ(delivered.status, 200);
  // Compared as raw text, because parsing and dumping it would sort the keys and hide their order.
  EXPECT_EQ(delivered.body, R"({"id":")" + id +
                                R"(","packageName":"com.example.app","origin":"app://com.example.app","mode":"fill",)"
                                R"("username":"anna","password":"fill-pw-1","approved":true,"finished":true})" "\n");
  const httpExchange again = bridge("/v1/result", {{"id", id}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "request unavailable\n");

  // User names are held to the same rule as passwords, the token and the session.
  expectNoSecretsLogged({token, session, "fill-pw-1", "fill-pw-2", "anna", "otto"});
}

// The keyboard plug-in's process restarts when the Android keyboard ends: the request its old
// connection claimed goes to the new one instead of staying claimed by a name that is gone.
TEST_F(AndroidAutofillBridge, AClaimOfAKeyboardThatLeftTheBusIsReleased) {
  const std::string id =
      request({{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}, {"mode", "fill"}});
  ASSERT_FALSE(id.empty());
  // An extra connection stands for the keyboard that goes away, which leaves caller free to take
  // the claim over afterwards.
  std::unique_ptr<testClient> restarting = connect();
  ASSERT_THAT(call(*restarting, "PendingAndroidKeyboardAutofill").str(), HasSubstr(id));
  EXPECT_EQ(call(*caller, "PendingAndroidKeyboardAutofill").str(), "{}");

  restarting->disconnect();
  std::string claimed;
  // The service learns of the departure from the bus a little later, so the question is repeated.
  // The first question that gets the request is already the new claim, which is why its text is
  // kept for the check below.
  EXPECT_TRUE(eventually([&] {
    claimed = call(*caller, "PendingAndroidKeyboardAutofill").str();
    return claimed != "{}";
  }, std::chrono::seconds(20))) << service->log();
  EXPECT_EQ(claimed, R"({"id":")" + id + R"(","origin":"app://com.example.app","packageName":"com.example.app"})");
  // The new claim is the caller's alone, and it completes the request for the companion.
  EXPECT_EQ(call(*owner, "PendingAndroidKeyboardAutofill").str(), "{}");
  // Declining needs neither a session nor a login: both are passed empty, with FALSE as the
  // answer.
  ASSERT_TRUE(call(*caller, "CompleteAndroidAutofill", g_variant_new("(sssb)", "", id.c_str(), "", FALSE)).boolean());
  EXPECT_THAT(bridge("/v1/result", {{"id", id}}).body, HasSubstr("\"approved\":false,\"finished\":true"));
}

TEST_F(AndroidAutofillBridge, KeyboardDeclinesWithoutASessionAndTheCompanionCancels) {
  // The origin has a path, which the result must not show, and a typed user name, which must come
  // back unchanged.
  const nlohmann::json fill = {{"packageName", "com.android.chrome"}, {"origin", "https://mail.example/login"},
                               {"mode", "fill"}, {"username", "typed-name"}};
  const std::string id = request(fill);
  ASSERT_FALSE(id.empty());
  // Nobody claimed it: nothing to complete.
  EXPECT_FALSE(call(*caller, "CompleteAndroidAutofill", g_variant_new("(sssb)", "", id.c_str(), "", FALSE)).boolean());
  ASSERT_THAT(call(*caller, "PendingAndroidKeyboardAutofill").str(), HasSubstr(id));
  ASSERT_TRUE(call(*caller, "CompleteAndroidAutofill", g_variant_new("(sssb)", "", id.c_str(), "", FALSE)).boolean());
  // After a refusal the result has no password, and its user name is the one the companion sent,
  // not one from the vault.
  EXPECT_EQ(bridge("/v1/result", {{"id", id}}).body,
            R"({"id":")" + id + R"(","packageName":"com.android.chrome","origin":"https://mail.example","mode":"fill",)"
                                R"("username":"typed-name","approved":false,"finished":true})" "\n");

  // A cancelled request is gone for everyone, and the next one may come.
  const std::string next = request(fill);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(bridge("/v1/cancel", {{"id", next}}).body, "{\"canceled\":true}\n");
  EXPECT_EQ(bridge("/v1/result", {{"id", next}}).status, 404);
  EXPECT_EQ(call(*caller, "PendingAndroidKeyboardAutofill").str(), "{}");
  // Succeeds only if the cancelled request has freed the single place; otherwise the answer would
  // be 409.
  EXPECT_FALSE(request(fill).empty());
}

// Takes a save through its stages once for each way authentication can end: queued by the request,
// started by present, decided in the background, collected through result. A gate file holds the
// authentication script, so the state in between can be tested without depending on timing.
TEST_F(AndroidAutofillBridge, SaveRoadThroughDeviceAuthentication) {
  struct saveCase {
    std::string name;
    // The exit status the script ends with: 0 approves, 1 is a refusal by the user, 2 counts as a
    // failure and brings an error text, as does a missing program.
    int authStatus;  // -1: no device-authentication program
    std::string username;
    bool approved;
    std::string error;
  };
  const std::vector<saveCase> cases = {
      {"authenticated", 0, "sara", true, ""},
      {"authentication refused", 1, "rita", false, ""},
      {"authentication failing", 2, "fay", false, deviceAuthUnavailable},
      {"no authentication program", -1, "mia", false, deviceAuthUnavailable},
  };
  const std::string gate = harness.home() + "/authenticate-now";
  for (const saveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and gate are removed so that what the previous case left behind cannot pass for this
    // one's: an old log would look like a started authentication, and an old gate would let the
    // script run straight through.
    fs::remove(authLog);
    fs::remove(gate);
    if (c.authStatus < 0) {
      fs::remove(harness.systemRoot() + "/usr/libexec/qiro-keyboard-device-auth");
    } else {
      writeDeviceAuth(c.authStatus, gate);
    }
    // The password is made from the user name, so every case has its own while all share the
    // prefix that the search of the log looks for.
    const std::string id = request({{"packageName", "com.example.app"}, {"origin", "app://com.example.app"},
                                    {"mode", "save"}, {"username", c.username}, {"password", "save-pw-" + c.username}});
    ASSERT_FALSE(id.empty());
    // Not presented yet: nothing to report, and nothing authenticated.
    EXPECT_EQ(bridge("/v1/result", {{"id", id}}).status, 404);
    // The script logs before anything else, so a missing file means that it was not started.
    EXPECT_FALSE(fs::exists(authLog));
    EXPECT_EQ(answer("/v1/present", {{"id", id}}).dump(), R"({"presented":true})");
    if (c.authStatus >= 0) {
      // Presented again while the user authenticates: the save is not started twice.
      ASSERT_TRUE(eventually([&] { return fs::exists(authLog); }));
      // The script is still waiting at the gate here. That the second call starts nothing is
      // proved further down, where the log must hold exactly one line.
      EXPECT_EQ(answer("/v1/present", {{"id", id}}).dump(), R"({"presented":true})");
      // Opens the gate; the script leaves its waiting loop and exits with the status of the case.
      writeTextFile(gate, "");
    }

    const httpExchange outcome = finishedResult(id);
    ASSERT_EQ(outcome.status, 200) << outcome.body;
    // Unlike a fill, the outcome of a save names neither the user name nor the password.
    std::string expected = R"({"id":")" + id + R"(","packageName":"com.example.app","origin":"app://com.example.app",)"
                           R"("mode":"save","approved":)" + (c.approved ? "true" : "false") + R"(,"finished":true)";
    if (!c.error.empty()) expected += R"(,"error":")" + c.error + "\"";
    EXPECT_EQ(outcome.body, expected + "}\n");
    // The outcome was handed out by finishedResult and is gone.
    EXPECT_EQ(bridge("/v1/result", {{"id", id}}).status, 404);
    if (c.authStatus >= 0) {
      // One run without arguments: the script prints "auth " and its arguments, so the blank
      // before the line feed is expected.
      EXPECT_EQ(readTextFile(authLog), "auth \n");
    }
  }
  // The label came from AppSupport's record for the package.
  EXPECT_THAT(intents.taken(),
              ::testing::Each("queryIntent ('android.intent.action.MAIN', '', '', 'com.example.app', '', '', @a{sv} {})"));

  // Only the authenticated save reached the vault.
  const std::string session = vaultSession();
  const auto listed = nlohmann::json::parse(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str());
  // Four saves were asked for and one was authenticated.
  ASSERT_EQ(listed.size(), 1u);
  // The first usable label among the records served by SetUp; the blank one of the same package
  // was passed over.
  EXPECT_EQ(listed[0]["label"], "Example Mail");
  EXPECT_EQ(listed[0]["username"], "sara");
  EXPECT_EQ(listed[0]["origin"], "app://com.example.app");
  const std::string entry = listed[0]["id"];
  EXPECT_EQ(call(*caller, "CredentialSecret", g_variant_new("(sss)", session.c_str(), entry.c_str(), "password")).str(),
            "save-pw-sara");
  EXPECT_EQ(answer("/v1/match", {{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}})["count"], 1);

  const std::string log = service->log();
  // These positive checks also show that the log really holds the lines of this save, which gives
  // the search for secrets below its meaning.
  EXPECT_THAT(log, HasSubstr("Android autofill: save request queued"));
  EXPECT_THAT(log, HasSubstr("Android autofill: device authentication requested"));
  EXPECT_THAT(log, HasSubstr("Android autofill: login saved"));
  EXPECT_THAT(log, HasSubstr("Android autofill: device authentication unavailable"));
  expectNoSecretsLogged({token, session, "save-pw-", "sara", "rita", "mia"});
}

// The label of a saved login comes from the origin the bridge verified, never from the text the
// companion sent: no upper-case scheme, no path, query (a session token) or fragment.
TEST_F(AndroidAutofillBridge, SavedLoginsAreLabelledFromTheVerifiedOrigin) {
  // sentOrigin is what the companion posts; origin and label are what the vault must hold
  // afterwards.
  struct labelCase {
    std::string packageName;
    std::string sentOrigin;
    std::string origin;
    std::string label;
  };
  const std::vector<labelCase> cases = {
      {"com.example.app", "APP://com.example.app", "app://com.example.app", "Example Mail"},  // AppSupport's label
      {"com.example.mail", "APP://Com.Example.Mail", "app://com.example.mail", "com.example.mail"},
      {"com.android.chrome", "https://shop.example/login?session=abc123#frag", "https://shop.example", "shop.example"},
  };
  for (const labelCase& c : cases) {
    SCOPED_TRACE(c.sentOrigin);
    const std::string id = request({{"packageName", c.packageName}, {"origin", c.sentOrigin}, {"mode", "save"},
                                    {"username", "lena"}, {"password", "label-pw"}});
    ASSERT_FALSE(id.empty());
    // The script written by SetUp has no gate and exits with 0 at once, so the save is approved
    // without further steps.
    EXPECT_EQ(answer("/v1/present", {{"id", id}}).dump(), R"({"presented":true})");
    const httpExchange outcome = finishedResult(id);
    ASSERT_EQ(outcome.status, 200) << outcome.body;
    EXPECT_THAT(outcome.body, HasSubstr("\"approved\":true")) << service->log();
  }
  const std::string session = vaultSession();
  const auto listed = nlohmann::json::parse(call(*caller, "ListCredentials", g_variant_new("(s)", session.c_str())).str());
  // Origin and label are kept as pairs, so a label stored with the wrong origin is noticed even
  // though the order of the list is left open.
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& entry : listed) stored.emplace_back(entry.value("origin", ""), entry.value("label", ""));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const labelCase& c : cases) expected.emplace_back(c.origin, c.label);
  EXPECT_THAT(stored, ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(AndroidAutofillBridge, PrivacySettingsRefuseSaving) {
  const std::string saving = std::string(keyPrefix) + "passwordSavingEnabled";
  const std::string incognito = std::string(keyPrefix) + "incognitoMode";
  const std::string onSwitch = std::string(keyPrefix) + "incognitoOnPrivacySwitch";
  // What the device offers: nobody on the bus under the switch's name, a switch that is on or off,
  // or one that answers with a string in place of a boolean.
  enum class privacy { none, active, inactive, notBoolean };
  struct settingCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    privacy device;
    bool allowed;
  };
  // With nothing set, saving is allowed. The switch counts only while incognitoOnPrivacySwitch is
  // true: a switch that is on but not followed changes nothing. A missing switch allows saving,
  // whereas one with an unreadable answer refuses it, as if it were on.
  const std::vector<settingCase> cases = {
      {"nothing set", {}, privacy::none, true},
      {"saving switched off", {{saving, "false"}}, privacy::none, false},
      {"saving switched on", {{saving, "true"}}, privacy::none, true},
      {"incognito", {{incognito, "true"}}, privacy::none, false},
      {"incognito off", {{incognito, "false"}}, privacy::active, true},
      {"privacy switch followed, none on the device", {{onSwitch, "true"}}, privacy::none, true},
      {"privacy switch followed and on", {{onSwitch, "true"}}, privacy::active, false},
      {"privacy switch followed and off", {{onSwitch, "true"}}, privacy::inactive, true},
      {"privacy switch followed, a strange answer", {{onSwitch, "true"}}, privacy::notBoolean, false},
      {"privacy switch on but not followed", {{onSwitch, "false"}}, privacy::active, true},
  };
  const nlohmann::json save = {{"packageName", "com.android.chrome"}, {"origin", "https://shop.example"},
                               {"mode", "save"}, {"username", "u"}, {"password", "pw"}};
  for (const settingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsets all three keys, so a case depends only on the ones it lists.
    for (const auto& key : {saving, incognito, onSwitch}) harness.dconf({"reset", key});
    for (const auto& [key, value] : c.keys) harness.dconf({"write", key, value});
    // The previous case's switch has left the bus.
    ASSERT_TRUE(eventually([&] { return !harness.nameHasOwner("org.sailfishos.privacyswitch"); }));
    // Belongs to one pass of the loop; its destruction at the end takes the switch off the bus.
    std::unique_ptr<testClient> privacySwitch;
    if (c.device != privacy::none) {
      privacySwitch = connect();
      ASSERT_EQ(privacySwitch->ownName("org.sailfishos.privacyswitch"), 1u);
      // Points to string literals, which last as long as the program, so the handler may keep a
      // copy of the pointer.
      const char* reply = c.device == privacy::notBoolean ? "('on',)" : c.device == privacy::active ? "(true,)" : "(false,)";
      const std::string xml = privacyXml(c.device == privacy::notBoolean ? "s" : "b");
      ASSERT_TRUE(privacySwitch->serveObject("/privacyswitch", xml, [reply](const std::string&, GVariant*) {
        testAnswer answer;
        answer.reply = g_variant_new_parsed(reply);
        return answer;
      }));
    }
    // The companion is told the verdict in advance by match, and the request that follows has to
    // come to the same one.
    EXPECT_EQ(answer("/v1/match", {{"packageName", "com.android.chrome"}, {"origin", "https://shop.example"}})["saveEnabled"],
              c.allowed);
    const httpExchange created = bridge("/v1/request", save);
    if (c.allowed) {
      EXPECT_EQ(created.status, 200) << created.body;
      const auto id = nlohmann::json::parse(created.body, nullptr, false);
      // Frees the single place for a pending request; left open, it would make the next allowed
      // case fail with 409.
      if (!id.is_discarded()) bridge("/v1/cancel", {{"id", id.value("id", "")}});
    } else {
      EXPECT_EQ(created.status, 403);
      EXPECT_EQ(created.body, "saving disabled\n");
    }
  }

  // Switched off between the request and the companion's prompt: the request is dropped.
  for (const auto& key : {saving, incognito, onSwitch}) harness.dconf({"reset", key});
  fs::remove(authLog);
  const std::string id = request(save);
  ASSERT_FALSE(id.empty());
  harness.dconf({"write", incognito, "true"});
  // The setting changed after the request had been accepted, so present must read it again and not
  // rely on the earlier verdict.
  const httpExchange presented = bridge("/v1/present", {{"id", id}});
  EXPECT_EQ(presented.status, 403);
  EXPECT_EQ(presented.body, "saving unavailable\n");
  EXPECT_EQ(bridge("/v1/result", {{"id", id}}).status, 404);
  EXPECT_FALSE(fs::exists(authLog));
}

// Two kinds of refusal are expected. Methods that only read or answer give an empty value such as
// {} or [] or false, which reveals nothing about the bridge, while switching it or showing the
// hint fails with an error.
TEST_F(AndroidAutofillBridge, OnlySettingsAndTheKeyboardAreAnswered) {
  // A real pending request with its real id, so a call that was wrongly let through would have
  // something to claim or finish.
  const std::string id =
      request({{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}, {"mode", "fill"}});
  ASSERT_FALSE(id.empty());

  struct untrusted {
    std::string method;
    std::vector<std::string> args;
    // Searched for in the output of the other process: either the printed reply or the text of the
    // error.
    std::string answer;
  };
  const std::string settingsOnly = "trusted Settings access required";
  for (const untrusted& u : std::vector<untrusted>{
           {"GetAndroidAutofillState", {}, "('{}',)"},
           {"SetAndroidAutofillEnabled", {"false"}, settingsOnly},
           {"AndroidAutofillSetupToken", {}, "('',)"},
           {"ShowAndroidAutofillSetupToast", {}, settingsOnly},
           {"PendingAndroidKeyboardAutofill", {}, "('{}',)"},
           {"ListAndroidAutofillAccounts", {"x", id}, "('[]',)"},
           {"CompleteAndroidAutofill", {"x", id, "c", "false"}, "(false,)"},
       }) {
    SCOPED_TRACE(u.method + " from another process");
    // All test clients share one process with the owner of the trusted names, so an outsider has
    // to be a process of its own.
    EXPECT_THAT(harness.callFromOtherProcess(u.method, u.args), HasSubstr(u.answer));
  }
  // The keyboard's methods are not Settings', and the other way round.
  releaseName("com.jolla.keyboard");
  EXPECT_EQ(call(*caller, "PendingAndroidKeyboardAutofill").str(), "{}");
  // The keyboard's name is taken back before the Settings name is released, so that one of them is
  // missing at a time.
  ASSERT_EQ(owner->ownName("com.jolla.keyboard"), 1u);
  releaseName("com.jolla.settings");
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), "{}");
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), "");
  EXPECT_EQ(call(*caller, "SetAndroidAutofillEnabled", g_variant_new("(b)", FALSE)).message, settingsOnly);
  EXPECT_EQ(call(*caller, "ShowAndroidAutofillSetupToast").message, settingsOnly);

  // Nothing of it disabled the bridge, claimed or finished the request.
  EXPECT_EQ(bridge("/v1/result", {{"id", id}}).body, "{\"keyboardRevision\":0,\"keyboardVisible\":false,\"pending\":true}\n");
  // The claim is still free, which it would not be had one of the calls above succeeded.
  EXPECT_THAT(call(*caller, "PendingAndroidKeyboardAutofill").str(), HasSubstr(id));
  EXPECT_TRUE(call(*caller, "CompleteAndroidAutofill", g_variant_new("(sssb)", "", id.c_str(), "", FALSE)).boolean());
}

// Uninstalling with the saved passwords chosen stops the bridge with the vault: the listener is
// closed and stays closed, so no background save writes the removed vault back.
TEST_F(AndroidAutofillBridge, UninstallWithPasswordsClosesTheBridge) {
  harness.installPackageTools();
  // Subscribed before the call, because the signal may come soon after it.
  ASSERT_TRUE(owner->watchSignal("UninstallFinished"));
  ASSERT_EQ(bridge("/v1/status", nlohmann::json::object()).status, 200);
  // Only the third flag is set, the choice to remove the saved passwords.
  ASSERT_TRUE(call(*owner, "UninstallKeyboard", g_variant_new("(bbbb)", FALSE, FALSE, TRUE, FALSE)).ok());
  const auto finished = owner->waitSignal("UninstallFinished", std::chrono::seconds(30));
  ASSERT_TRUE(finished.has_value()) << service->log();
  EXPECT_EQ(finished->str(), "");
  EXPECT_EQ(post("/v1/status", "{}", bearer(token)).code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(call(*caller, "SetAndroidAutofillEnabled", g_variant_new("(b)", TRUE)).ok());
  // Asked again after the refused call, to show that it did not reopen the listener on its way to
  // failing.
  EXPECT_EQ(post("/v1/status", "{}", bearer(token)).code, CURLE_COULDNT_CONNECT);
}

TEST_F(AndroidAutofillBridge, DisablingClosesTheListenerAndARestartListensAgain) {
  const std::string statusBody = "{\"active\":false,\"enabled\":true}\n";
  const std::string stored = harness.dataDirectory() + "/android-autofill.json";
  EXPECT_EQ(readTextFile(stored), R"({"enabled":true,"token":")" + token + "\"}");
  struct stat info {};
  ASSERT_EQ(::stat(stored.c_str(), &info), 0);
  // The mask drops the file type and keeps the permissions. The file holds the token, so only its
  // owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A request pending when the bridge is switched off is gone when it comes back.
  const std::string pending =
      request({{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}, {"mode", "fill"}});
  ASSERT_FALSE(pending.empty());
  ASSERT_TRUE(call(*caller, "SetAndroidAutofillEnabled", g_variant_new("(b)", FALSE)).boolean());
  EXPECT_EQ(post("/v1/status", "{}", bearer(token)).code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), R"({"active":false,"enabled":false})");
  // The token is withheld while the bridge is off but not discarded: the same one is back after
  // switching on again.
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), "");
  EXPECT_EQ(dconfKey("androidAutofillEnabled"), "false");
  EXPECT_EQ(dconfKey("androidAutofillActive"), "false");
  EXPECT_FALSE(call(*caller, "ShowAndroidAutofillSetupToast").boolean());
  EXPECT_EQ(call(*caller, "PendingAndroidKeyboardAutofill").str(), "{}");

  // Stopped while disabled, it stays closed after a restart.
  service.reset();
  service = harness.start();
  EXPECT_EQ(post("/v1/status", "{}", bearer(token)).code, CURLE_COULDNT_CONNECT);

  ASSERT_NO_FATAL_FAILURE(enable());
  if (IsSkipped()) return;
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), token);
  EXPECT_EQ(bridge("/v1/status", nlohmann::json::object()).body, statusBody);
  // Requests do not outlast the switching off, even though the token does.
  EXPECT_EQ(bridge("/v1/result", {{"id", pending}}).status, 404);

  // Stopped while enabled, it listens again at start with the same token.
  service.reset();
  EXPECT_EQ(post("/v1/status", "{}", bearer(token)).code, CURLE_COULDNT_CONNECT);
  service = harness.start();
  // The listener may open a little after the process has started, so the connection is tried until
  // it succeeds.
  ASSERT_TRUE(eventually([&] { return post("/v1/status", "{}", bearer(token)).code == CURLE_OK; }))
      << service->log();
  EXPECT_EQ(bridge("/v1/status", nlohmann::json::object()).body, statusBody);
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), token);
  expectNoSecretsLogged({token});
}

// Another program holds the port when the service starts with the bridge enabled: the bridge is
// not reported active and keeps its token to itself, and it listens once the port is free.
TEST_F(AndroidAutofillBridge, APortTakenAtStartIsTriedAgainUntilTheBridgeListens) {
  // The companion had reported itself the provider before.
  harness.dconf({"write", std::string(keyPrefix) + "androidAutofillActive", "true"});
  service.reset();
  // Close-on-exec matters here: a service started below that inherited this socket would keep the
  // port taken after the test had closed it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Address reuse, as the bridge binds: connections of earlier tests may linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The holder must listen, not just bind, for the service's own attempt to fail, since both sides
  // use address reuse.
  if (::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(holder, 4) != 0) {
    ::close(holder);
    GTEST_SKIP() << "another program took " << hostPort << " after the service stopped";
  }
  // Starts the service and waits until it has logged its failure to get the port, so the steps
  // that follow really meet the state in which it keeps trying.
  const auto startWithoutPort = [&] {
    service = harness.start();
    const bool started = eventually(
        [&] { return service->log().find("Android autofill unavailable: " + portTaken) != std::string::npos; },
        std::chrono::seconds(30));
    EXPECT_TRUE(started) << service->log();
  };
  // A stop while the port is still being tried ends the service as usual.
  startWithoutPort();
  service->signal(SIGTERM);
  const auto stopped = service->waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(stopped.has_value()) << service->log();
  // A normal exit with status 0, as opposed to a process ended by the signal itself.
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << *stopped;

  startWithoutPort();
  // Without a listener the state is inactive, although the stored key was set to true before the
  // start.
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), R"({"active":false,"enabled":true})");
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), "");

  ::close(holder);
  // The service tries the port again in its own time, hence the longer wait.
  EXPECT_TRUE(eventually([&] { return post("/v1/status", "{}", bearer(token)).status == 200; }, std::chrono::seconds(60)))
      << service->log();
  // Active again without a word from the companion: the earlier report was kept while the port was
  // taken.
  EXPECT_EQ(call(*caller, "GetAndroidAutofillState").str(), R"({"active":true,"enabled":true})");
  EXPECT_EQ(call(*caller, "AndroidAutofillSetupToken").str(), token);
  EXPECT_EQ(readTextFile(harness.dataDirectory() + "/android-autofill.json"),
            R"({"enabled":true,"token":")" + token + "\"}");
}

// Puts load and malformed traffic on the listener and checks after each kind that the bus side,
// through ping, and the HTTP side, through served, still answer. Thread and descriptor counts
// taken beforehand tell whether the service gives everything back in the end.
TEST_F(AndroidAutofillBridge, HostileClientsDoNotStopTheService) {
  const pid_t pid = service->pid();
  const auto ping = [&] {
    const callReply reply = call(*caller, "Ping");
    return reply.ok() && !reply.str().empty();
  };
  const auto served = [&] { return bridge("/v1/status", nlohmann::json::object()).status == 200; };
  ASSERT_TRUE(ping());
  ASSERT_TRUE(served());
  // The idle figure: once the warm-up connection has ended.
  size_t idleThreads = threadsOf(pid), idleDescriptors = descriptorsOf(pid);
  (void)eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t t = threadsOf(pid), d = descriptorsOf(pid);
        // Settled means that two readings 200 milliseconds apart agree in both counts. The newer
        // reading is stored each time, so the figures kept are the last ones seen even if they
        // never settle.
        const bool settled = t == idleThreads && d == idleDescriptors;
        idleThreads = t;
        idleDescriptors = d;
        return settled;
      },
      std::chrono::seconds(20));
  // A count of 0 would mean that /proc could not be read, and the comparisons below would then say
  // nothing.
  ASSERT_GT(idleThreads, 0u);

  // Two hundred connections that never send a byte.
  std::vector<std::unique_ptr<httpTestConnection>> flood;
  // The connections are kept in flood, so all 200 stay open on this side until it is cleared.
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<httpTestConnection>(port));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  // Bounded (the server serves a few dozen connections at once).
  EXPECT_TRUE(ping());
  // With 200 clients connected, at most 40 threads more than at rest: far fewer than one for each
  // connection.
  EXPECT_LE(threadsOf(pid), idleThreads + 40);
  // A header sent one byte a second is cut off, while Ping and a real request are answered.
  httpTestConnection trickle(port);
  // Stops before the line ending and the blank line, so the request is not complete even after its
  // last byte.
  const std::string header = "POST /v1/status HTTP/1.1\r\nHost: " + hostPort + "\r\nAuthorization: Bearer " + token;
  bool cut = false;
  for (size_t i = 0; i < header.size() && !cut; ++i) {
    // Waiting up to one second for the server to close is also what paces the bytes. A failed send
    // counts as cut off too. The header is 135 bytes long, so without a cut the loop would run for
    // over two minutes and the check after it would fail.
    cut = !trickle.send(header.substr(i, 1)) || trickle.closedByServer(std::chrono::seconds(1));
    EXPECT_TRUE(ping()) << "byte " << i;
    EXPECT_TRUE(served()) << "byte " << i;
  }
  EXPECT_TRUE(cut);

  // A header over the cap.
  httpTestConnection large(port);
  // Token missing and body valid: the 5000 bytes of filler must be refused for their size, with
  // 431, before the missing token is answered with 401.
  ASSERT_TRUE(large.send("POST /v1/status HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Filler: " + std::string(5000, 'f') +
                         "\r\nContent-Length: 2\r\n\r\n{}"));
  const auto refused = large.read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(large.closedByServer());

  // A mebibyte of body: refused before it is sent to a client that waits, cut off for one that
  // does not.
  const std::string mebibyte(1 << 20, '{');
  // The Expect header makes libcurl hold the body back until the server agrees. The announced
  // 1048576 bytes are 64 times the cap of 16384, so the refusal can come from the length alone.
  const httpExchange announced = post("/v1/status", mebibyte, bearer(token).with("Expect: 100-continue"));
  EXPECT_EQ(announced.status, 400) << curl_easy_strerror(announced.code);
  EXPECT_EQ(announced.body, "invalid request\n");
  httpTestConnection pushing(port);
  // The result of send is not checked, because the server may close the connection while the body
  // is still being written; the close is what the next line looks for.
  pushing.send(httpRequestText("POST", "/v1/status", hostPort, "Authorization: Bearer " + token + "\r\n", mebibyte));
  EXPECT_TRUE(pushing.closedByServer());

  // The wrong-header requests get their statuses.
  const std::string wrongToken = token.substr(0, 63) + (token.back() == '0' ? '1' : '0');
  EXPECT_EQ(post("/v1/status", "{}", bearer(wrongToken)).status, 401);
  EXPECT_EQ(post("/v1/status", "{}", bearer(token).with("Host: localhost:39767")).status, 403);
  // An Origin header is refused even with the value "null", just as it is with the bridge's own
  // address.
  EXPECT_EQ(post("/v1/status", "{}", bearer(token).with("Origin: null")).status, 403);

  // Back to the idle figure once the clients are gone.
  EXPECT_TRUE(ping());
  EXPECT_TRUE(served());
  // Destroys the connection objects and so ends all 200 connections together.
  flood.clear();
  // Polled, since the service needs a moment to notice the closed connections. Two threads and two
  // descriptors above the idle figure are tolerated.
  EXPECT_TRUE(eventually([&] { return threadsOf(pid) <= idleThreads + 2 && descriptorsOf(pid) <= idleDescriptors + 2; }))
      << "threads " << threadsOf(pid) << " (idle " << idleThreads << "), descriptors " << descriptorsOf(pid)
      << " (idle " << idleDescriptors << ")";
  expectNoSecretsLogged({token});
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
