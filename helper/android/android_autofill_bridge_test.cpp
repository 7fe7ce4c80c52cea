/*
 * Tests the bridge from outside over real loopback HTTP connections, with a fake service plugged
 * into its hooks, and compares status codes, exact reply bodies and the state left behind. The
 * shared fixture builds a bridge in a temporary directory on a free port, enables it and copies
 * its token; the tests then post requests as the companion would, and take the bridge's mutex to
 * play the keyboard's or the bus's part on the pending request. Tests of stored files, taken ports
 * and port retries build their own bridges instead. Hooks run on the bridge's threads, so the
 * fake's changeable fields are either atomic or guarded by its own mutex.
 */
#include "helper/android/android_autofill_bridge.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/android/http_test_client.h"
#include "helper/base/files.h"
#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::httpReply;
using testing::httpRequestText;
using testing::httpTestConnection;

// What the fake service behind the bridge saw and answers.
struct fakeService {
  // Guards the plain containers, counters and results below, which hooks touch while the test
  // thread is reading or setting them. The atomic flags can be flipped without it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> settingWrites;
  std::map<std::string, std::string> settings;
  int signals = 0;
  int settingsOpened = 0;
  std::vector<std::string> probed;
  // What the browser probe answers; left empty it stands for a browser that gave no answer.
  std::string observedOrigin;
  std::vector<std::pair<std::string, std::string>> committed;  // user name, password
  std::atomic<bool> savingAllowed{true};
  std::atomic<bool> bus{true};
  std::atomic<bool> settingsFail{false};
  // Makes the authentication hook itself clear savingAllowed, so that the change falls after the
  // checks of request and present but before the login would be stored.
  std::atomic<bool> switchOffSavingOnAuthentication{false};
  // A default result means success, so a test sets this and commit only when it wants a failure.
  result<void> authentication;
  result<void> commit;
  // Added to the fixed start time by the now hook. The expiry clock therefore stands still until a
  // test moves it, and slow test runs cannot expire a request.
  std::atomic<int64_t> secondsPassed{0};
  const bootClock::time_point start = bootClock::now();

  // The hooks capture this, so the fake has to outlive any bridge built from them; declare it
  // before the bridge.
  androidAutofillHooks hooks() {
    androidAutofillHooks h;
    // A key that was not set reads as an empty success and not as an error.
    h.readSetting = [this](std::string_view key) -> result<std::string> {
      std::lock_guard<std::mutex> lock(mu);
      auto it = settings.find(std::string(key));
      return it == settings.end() ? std::string() : it->second;
    };
    h.writeSetting = [this](std::string_view key, std::string_view value) -> result<void> {
      std::lock_guard<std::mutex> lock(mu);
      settingWrites.emplace_back(key, value);
      return {};
    };
    // Knows one exact origin. A count of 3 therefore also shows that the bridge passed the origin
    // in its normalized form; the same host with a port counts 0.
    h.credentialCount = [](std::string_view origin) -> int64_t { return origin == "https://example.com" ? 3 : 0; };
    h.savingAllowed = [this] { return savingAllowed.load(); };
    h.authenticateSave = [this](const context&) {
      if (switchOffSavingOnAuthentication) savingAllowed = false;
      std::lock_guard<std::mutex> lock(mu);
      return authentication;
    };
    // The login is recorded before the prepared result is returned, so a commit that fails still
    // counts as one attempt.
    h.commitSave = [this](const androidLoginRequest& request) {
      std::lock_guard<std::mutex> lock(mu);
      committed.emplace_back(request.username, request.password);
      return commit;
    };
    h.label = [](std::string_view packageName, std::string_view) { return "Label of " + std::string(packageName); };
    h.busAvailable = [this] { return bus.load(); };
    // Counts the call before deciding its result, so failed openings are counted too. A context
    // without a deadline is turned into a failure, which makes a lost time limit visible in the
    // reply.
    h.openAutofillSettings = [this](const context& ctx) -> result<void> {
      std::lock_guard<std::mutex> lock(mu);
      ++settingsOpened;
      if (!ctx.deadline()) return fail("no time limit");
      if (settingsFail) return fail("org.freedesktop.DBus.Error.ServiceUnknown");
      return {};
    };
    h.emitRequested = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++signals;
    };
    // Notes each probe, which lets a test check how often the browser was asked as well as what
    // came of it.
    h.companionOrigin = [this](std::string_view packageName) {
      std::lock_guard<std::mutex> lock(mu);
      probed.emplace_back(packageName);
      return observedOrigin;
    };
    h.isFirefoxPackage = [](std::string_view packageName) { return packageName == "org.mozilla.firefox"; };
    h.now = [this] { return start + std::chrono::seconds(secondsPassed.load()); };
    return h;
  }
};

// Port 0 keeps parallel test runs from colliding; the port really bound is read back with
// listeningPort().
androidAutofillBridgeOptions ephemeralPort() {
  androidAutofillBridgeOptions options;
  options.port = 0;
  return options;
}

class bridgeTest : public ::testing::Test {
 protected:
  // The order matters: the port exists only while the bridge listens, and the token is made by the
  // first enabling, so both are read after setEnabled. A fatal failure here makes the test
  // framework skip the test body.
  void SetUp() override {
    auto created = newAndroidAutofillBridge(dir.path(), fake.hooks(), ephemeralPort());
    ASSERT_TRUE(created) << created.error().message();
    bridge = std::move(*created);
    ASSERT_TRUE(bridge->setEnabled(true));
    port = *bridge->listeningPort();
    host = "127.0.0.1:" + std::to_string(port);
    std::lock_guard<std::mutex> lock(bridge->mu);
    token = bridge->stateLocked().token;
  }

  // Opens a new connection for each request. When sending or reading fails, the failure is
  // recorded and a default reply is returned, so the caller's own checks still run.
  httpReply send(const std::string& raw) {
    httpTestConnection client(port);
    EXPECT_TRUE(client.send(raw));
    auto reply = client.read();
    EXPECT_TRUE(reply);
    return reply.value_or(httpReply{});
  }

  // Sends with the right Host and token, so whatever is refused is refused for its path, its body
  // or the bridge's state.
  httpReply post(const std::string& path, const std::string& body) {
    return send(httpRequestText("POST", path, host, "Authorization: Bearer " + token + "\r\n", body));
  }

  // The id of a new request of the given mode.
  std::string newRequest(const nlohmann::json& fields) {
    // Must be answered with 200: the error replies are plain text, on which the JSON parser
    // throws, and that ends the test at this point.
    auto reply = post("/v1/request", fields.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).value("id", "");
  }

  std::string body(const nlohmann::json& fields) { return fields.dump(); }

  // Members are destroyed in reverse order, so the bridge goes first, while the fake its hooks
  // point to and the directory it writes in still exist.
  testing::tempDirectory dir;
  fakeService fake;
  std::unique_ptr<androidAutofillBridge> bridge;
  uint16_t port = 0;
  std::string host;
  std::string token;
};

const nlohmann::json appFill = {{"packageName", "com.example.app"}, {"origin", "app://com.example.app"}, {"mode", "fill"}};
const nlohmann::json appSave = {{"packageName", "com.example.app"},
                                {"origin", "app://com.example.app"},
                                {"mode", "save"},
                                {"username", "alice"},
                                {"password", "hunter2-secret"}};

// Pins the order of the checks as well as their replies: method, Origin and Host first, then the
// token, then the body, then the path. Several rows are wrong in two ways, and the status shows
// which check came first. A wrong token with a 20000-byte body gives 401 and not 400, and an
// unknown path with a broken body gives 400 and not 404.
TEST_F(bridgeTest, StepsRefuseInTheirOrderWithTheirStatusAndText) {
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // As long as the real token, so a comparison of lengths alone cannot be what refuses it.
  const std::string wrongToken = "Authorization: Bearer " + std::string(token.size(), '0') + "\r\n";
  // The object takes 15 bytes and the spaces fill it up to 16384, the largest body accepted. One
  // more space in the row below makes 16385 and is refused.
  const std::string padded = "{\"active\":true}" + std::string(16384 - 15, ' ');
  struct step {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // The rows run in order against one bridge. The row with the full-size body sets active to true,
  // so the false in the last reply proves that the upper-case key was read and not just ignored.
  const std::vector<step> steps = {
      {"GET", httpRequestText("GET", "/v1/status", host, auth, "{}"), 403, "invalid request\n"},
      {"an Origin header, before the token", httpRequestText("POST", "/v1/status", host, "Origin: https://evil.example\r\n" + wrongToken, "{}"), 403, "invalid request\n"},
      {"Host names localhost", httpRequestText("POST", "/v1/status", "localhost:" + std::to_string(port), auth, "{}"), 403, "invalid request\n"},
      {"no token", httpRequestText("POST", "/v1/status", host, "", "{}"), 401, "unauthorized\n"},
      {"wrong token of the right length", httpRequestText("POST", "/v1/status", host, wrongToken, "{}"), 401, "unauthorized\n"},
      {"token without its scheme", httpRequestText("POST", "/v1/status", host, "Authorization: " + token + "\r\n", "{}"), 401, "unauthorized\n"},
      {"scheme in another case", httpRequestText("POST", "/v1/status", host, "Authorization: bearer " + token + "\r\n", "{}"), 401, "unauthorized\n"},
      {"wrong token, body too large", httpRequestText("POST", "/v1/status", host, wrongToken, std::string(20000, ' ')), 401, "unauthorized\n"},
      {"empty body", httpRequestText("POST", "/v1/status", host, auth, ""), 400, "invalid request\n"},
      {"body not an object", httpRequestText("POST", "/v1/status", host, auth, "[]"), 400, "invalid request\n"},
      {"body of 16385 bytes", httpRequestText("POST", "/v1/status", host, auth, padded + " "), 400, "invalid request\n"},
      {"a key of the wrong type", httpRequestText("POST", "/v1/status", host, auth, R"({"active":"yes"})"), 400, "invalid request\n"},
      {"unknown path, bad body", httpRequestText("POST", "/v1/nothing", host, auth, "{"), 400, "invalid request\n"},
      {"unknown path", httpRequestText("POST", "/v1/nothing", host, auth, "{}"), 404, "not found\n"},
      {"body of 16384 bytes", httpRequestText("POST", "/v1/status", host, auth, padded), 200, "{\"active\":true,\"enabled\":true}\n"},
      {"unknown keys ignored, keys matched in any case", httpRequestText("POST", "/v1/status", host, auth, R"({"x":1,"ACTIVE":false})"), 200, "{\"active\":false,\"enabled\":true}\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    httpReply reply = send(s.request);
    EXPECT_EQ(reply.status, s.status);
    EXPECT_EQ(reply.body, s.body);
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
    // Successful replies are JSON; refusals are plain text and also forbid content sniffing.
    if (s.status == 200) {
      EXPECT_EQ(reply.headers["content-type"], "application/json");
    } else {
      EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    }
  }
}

// Goes through forms that must be refused although host, token and JSON are in order, then checks
// that they left no request behind.
TEST_F(bridgeTest, RequestFormsThatAreRefused) {
  struct formCase {
    std::string name;
    nlohmann::json fields;
    int status;
    std::string body;
  };
  nlohmann::json fillWithPassword = appFill;
  fillWithPassword["password"] = "x";
  nlohmann::json longPassword = appSave;
  // One byte more than androidMaxPasswordBytes; the user name below is likewise one byte over its
  // limit of 512.
  longPassword["password"] = std::string(4097, 'p');
  nlohmann::json longName = appFill;
  longName["username"] = std::string(513, 'u');
  nlohmann::json otherMode = appFill;
  // Mode values are compared exactly, unlike the JSON keys, which match in any case.
  otherMode["mode"] = "Fill";
  nlohmann::json emptySave = appSave;
  // Saving is allowed at this point, yet a save with an empty password is expected to get the 403
  // of disabled saving and not the 400 of a bad form.
  emptySave["password"] = "";
  const std::vector<formCase> cases = {
      {"fill with a password", fillWithPassword, 400, "invalid form\n"},
      {"password of 4097 bytes", longPassword, 400, "invalid form\n"},
      {"user name of 513 bytes", longName, 400, "invalid form\n"},
      {"unknown mode", otherMode, 400, "invalid form\n"},
      {"the companion itself", {{"packageName", "org.marrow.qiro.autofill"}, {"origin", "app://org.marrow.qiro.autofill"}, {"mode", "fill"}}, 400, "invalid form\n"},
      {"another application's origin", {{"packageName", "com.example.app"}, {"origin", "app://com.other.app"}, {"mode", "fill"}}, 400, "invalid form\n"},
      {"web origin from an application", {{"packageName", "com.example.app"}, {"origin", "https://example.com"}, {"mode", "fill"}}, 400, "invalid form\n"},
      {"save without a password", emptySave, 403, "saving disabled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/v1/request", c.fields.dump());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // The same complete save form is refused with the same text once the service does not allow
  // saving.
  fake.savingAllowed = false;
  auto refused = post("/v1/request", appSave.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "saving disabled\n");
  // Nothing was left pending by any of them.
  fake.savingAllowed = true;
  // An unfinished request left over from the cases above would make this one fail with 409.
  EXPECT_FALSE(newRequest(appFill).empty());
}

// Follows a fill from the companion's request, through polling, to the login chosen on the bus and
// its single delivery.
TEST_F(bridgeTest, FillRoadDeliversTheChosenLoginOnce) {
  const std::string id = newRequest(appFill);
  ASSERT_EQ(id.size(), 32U);
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    // Read without waiting, so the signal has to be out by the time the request is answered.
    EXPECT_EQ(fake.signals, 1);
  }
  const std::string idBody = body({{"id", id}});
  // Polling an unfinished fill answers with its progress and leaves the request in place, so the
  // companion can ask repeatedly.
  auto waiting = post("/v1/result", idBody);
  EXPECT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.body, "{\"keyboardRevision\":0,\"keyboardVisible\":false,\"pending\":true}\n");
  // While the fill waits, a second request conflicts with it, and present, which belongs to saves,
  // does not find it.
  EXPECT_EQ(post("/v1/request", appFill.dump()).status, 409);
  EXPECT_EQ(post("/v1/present", idBody).status, 404);
  EXPECT_EQ(post("/v1/result", body({{"id", "0123"}})).status, 404);
  // pendingLocked takes an empty id to mean whatever is pending, so a result call without an id
  // has to be turned away before it could get hold of someone's request.
  EXPECT_EQ(post("/v1/result", "{}").status, 404);

  {
    // What completing the request on the bus does.
    std::lock_guard<std::mutex> lock(bridge->mu);
    // The pointer is valid only while the mutex is held, so all the changes are made inside this
    // block.
    androidLoginRequest* pending = bridge->pendingLocked(id);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->label, "Label of com.example.app");
    pending->username = "alice@example";
    pending->password = "s3cret<&>";
    pending->approved = true;
    pending->finished = true;
  }
  auto delivered = post("/v1/result", idBody);
  EXPECT_EQ(delivered.status, 200);
  EXPECT_EQ(delivered.body, "{\"id\":\"" + id +
                                "\",\"packageName\":\"com.example.app\",\"origin\":\"app://com.example.app\","
                                "\"mode\":\"fill\",\"username\":\"alice@example\",\"password\":\"s3cret\\u003c\\u0026\\u003e\","
                                "\"approved\":true,\"finished\":true}\n");
  // The first delivery dropped the request together with its login, so asking again finds nothing.
  auto again = post("/v1/result", idBody);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "request unavailable\n");
  // Cancel gives the same answer for an id that is not pending.
  EXPECT_EQ(post("/v1/cancel", body({{"id", "unknown"}})).body, "{\"canceled\":true}\n");
}

// Covers three ways a request ends without an outcome: its time runs out, the companion cancels
// it, or there is no bus to announce it on.
TEST_F(bridgeTest, ExpiryCancelAndAMissingBusDropTheRequest) {
  std::string id = newRequest(appFill);
  // One second past the 120-second lifetime. The clock stays at 121 afterwards, so the next
  // request counts its own lifetime from there and would expire at 241.
  fake.secondsPassed = 121;
  EXPECT_EQ(post("/v1/result", body({{"id", id}})).status, 404);

  id = newRequest(appFill);
  EXPECT_EQ(post("/v1/cancel", body({{"id", id}})).body, "{\"canceled\":true}\n");
  EXPECT_EQ(post("/v1/result", body({{"id", id}})).status, 404);

  // Without a bus no keyboard could fetch the request, so it is refused; that the next one
  // succeeds shows nothing stayed pending.
  fake.bus = false;
  auto noBus = post("/v1/request", appFill.dump());
  EXPECT_EQ(noBus.status, 503);
  EXPECT_EQ(noBus.body, "unavailable\n");
  fake.bus = true;
  EXPECT_FALSE(newRequest(appFill).empty());
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.signals, 3);  // none for the request that found no bus
  }
}

TEST_F(bridgeTest, OnlyTheClaimingNameLeavingReleasesTheClaim) {
  const std::string id = newRequest(appFill);
  // Answers "gone" for a dropped request, to keep it apart from one that is pending but unclaimed,
  // whose owner is empty. It takes the bridge's mutex and so must be called without it.
  const auto owner = [&] {
    std::lock_guard<std::mutex> lock(bridge->mu);
    androidLoginRequest* pending = bridge->pendingLocked(id);
    return pending ? pending->owner : std::string("gone");
  };
  {
    std::lock_guard<std::mutex> lock(bridge->mu);
    bridge->pendingLocked(id)->owner = ":1.7";
  }
  // The claiming name is a prefix of this one, so the names have to be compared whole.
  bridge->ownerVanished(":1.70");
  bridge->ownerVanished(":1.8");
  EXPECT_EQ(owner(), ":1.7");
  bridge->ownerVanished(":1.7");
  // Empty and not "gone": the claim is released but the request stays pending for the next
  // claimant.
  EXPECT_EQ(owner(), "");
  // A finished request keeps its outcome for the companion whoever leaves.
  {
    std::lock_guard<std::mutex> lock(bridge->mu);
    androidLoginRequest* pending = bridge->pendingLocked(id);
    pending->owner = ":1.9";
    pending->finished = true;
  }
  bridge->ownerVanished(":1.9");
  EXPECT_EQ(owner(), ":1.9");
  EXPECT_EQ(post("/v1/result", body({{"id", id}})).status, 200);
}

// Runs a save through request, present, background authentication and commit, once for each way it
// can end, and checks the record the companion receives.
TEST_F(bridgeTest, SaveRoadOutcomes) {
  struct outcome {
    std::string name;
    result<void> authentication;
    result<void> commit;
    bool stillAllowed;
    std::string tail;  // the record after "mode":"save",
    size_t commits;
  };
  // Two refusals carry no error text: the user declining, known by exit code 1, and saving having
  // been switched off. Failures the user did not choose, a vault that refuses or authentication
  // that cannot run, add a message. The commit count shows how far the save went: in the last
  // three rows the vault is not reached.
  const std::vector<outcome> outcomes = {
      {"saved", {}, {}, true, "\"approved\":true,\"finished\":true}\n", 1},
      {"vault refused", {}, fail("could not save this login"), true,
       "\"approved\":false,\"finished\":true,\"error\":\"QIRO could not save this login. Please try again.\"}\n", 1},
      {"saving switched off meanwhile", {}, {}, false, "\"approved\":false,\"finished\":true}\n", 0},
      {"user refused", fail(error("exit status 1", errorKind::exitStatus).withExitCode(1)), {}, true,
       "\"approved\":false,\"finished\":true}\n", 0},
      {"authentication missing", fail("fork/exec: no such file or directory"), {}, true,
       "\"approved\":false,\"finished\":true,\"error\":\"Device authentication is unavailable. The login was not saved.\"}\n", 0},
  };
  // Collects the log over all the outcomes, so the search for secrets at the end covers failed
  // saves as well as the successful one.
  testing::capturedLog log(dir.path() + "/log");
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.name);
    {
      // Released before the requests are sent, because the authentication and commit hooks need
      // this mutex on the save's thread and would otherwise stall.
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.authentication = o.authentication;
      fake.commit = o.commit;
      fake.committed.clear();
    }
    // Set again in each round, since the row that switches saving off leaves it off.
    fake.savingAllowed = true;
    fake.switchOffSavingOnAuthentication = !o.stillAllowed;
    const std::string id = newRequest(appSave);
    const std::string idBody = body({{"id", id}});
    EXPECT_EQ(post("/v1/result", idBody).status, 404);  // an unfinished save is not reported
    EXPECT_EQ(post("/v1/present", idBody).body, "{\"presented\":true}\n");
    httpReply delivered;
    // Present only starts the save, so the result is polled until it stops being 404. The reply is
    // kept from inside the loop because delivery drops the request and a further call would find
    // nothing.
    EXPECT_TRUE(testing::eventually([&] {
      delivered = post("/v1/result", idBody);
      return delivered.status != 404;
    }));
    // Nothing stands between the mode and the outcome: unlike a fill, a finished save does not
    // send the user name and password back.
    EXPECT_EQ(delivered.body, "{\"id\":\"" + id +
                                  "\",\"packageName\":\"com.example.app\",\"origin\":\"app://com.example.app\","
                                  "\"mode\":\"save\"," + o.tail);
    std::lock_guard<std::mutex> lock(fake.mu);
    // Fatal on purpose, since the element is read below.
    ASSERT_EQ(fake.committed.size(), o.commits);
    if (o.commits == 1) {
      EXPECT_EQ(fake.committed[0], std::make_pair(std::string("alice"), std::string("hunter2-secret")));
    }
  }
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Android autofill: save request queued"), std::string::npos);
  EXPECT_NE(logged.find("Android autofill: login saved"), std::string::npos);
  // Neither the password, the user name nor the bridge's token may show up in the log.
  for (std::string_view secret : {std::string_view("hunter2-secret"), std::string_view("alice"), std::string_view(token)}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// Permission is checked again at present time, not just when the request was made. A refusal also
// drops the request, so a second present gives 404 and a new fill is accepted.
TEST_F(bridgeTest, PresentWhenSavingIsNoLongerAllowedDropsTheRequest) {
  const std::string id = newRequest(appSave);
  fake.savingAllowed = false;
  auto refused = post("/v1/present", body({{"id", id}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "saving unavailable\n");
  EXPECT_EQ(post("/v1/present", body({{"id", id}})).status, 404);
  EXPECT_FALSE(newRequest(appFill).empty());
}

// A finished save has nothing left to hand over but its outcome and gives way to a new request. A
// finished fill still holds a login the companion has not fetched, so the new request gets 409.
TEST_F(bridgeTest, OnlyAFinishedSaveIsReplacedByANewRequest) {
  const std::string save = newRequest(appSave);
  EXPECT_EQ(post("/v1/request", appFill.dump()).status, 409);
  {
    std::lock_guard<std::mutex> lock(bridge->mu);
    bridge->pendingLocked(save)->finished = true;
  }
  const std::string fill = newRequest(appFill);
  EXPECT_NE(fill, save);
  {
    std::lock_guard<std::mutex> lock(bridge->mu);
    bridge->pendingLocked(fill)->finished = true;
  }
  auto refused = post("/v1/request", appSave.dump());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "another request is pending\n");
}

TEST_F(bridgeTest, StatusMatchAndSettings) {
  EXPECT_EQ(post("/v1/status", "{}").body, "{\"active\":false,\"enabled\":true}\n");
  // A null flag counts as no flag: active stays as it is and, as checked next, nothing is written
  // to the settings.
  EXPECT_EQ(post("/v1/status", "{\"active\":null}").body, "{\"active\":false,\"enabled\":true}\n");
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_TRUE(fake.settingWrites.empty());
  }
  EXPECT_EQ(post("/v1/status", R"({"active":true})").body, "{\"active\":true,\"enabled\":true}\n");
  EXPECT_EQ(post("/v1/status", R"({"active":false})").body, "{\"active\":false,\"enabled\":true}\n");

  auto matched = post("/v1/match", R"({"packageName":"com.android.chrome","origin":"Example.com/login"})");
  EXPECT_EQ(matched.body, "{\"count\":3,\"origin\":\"https://example.com\",\"saveEnabled\":true}\n");
  fake.savingAllowed = false;
  EXPECT_EQ(post("/v1/match", R"({"packageName":"com.example.app","origin":"app://com.example.app"})").body,
            "{\"count\":0,\"origin\":\"app://com.example.app\",\"saveEnabled\":false}\n");
  auto invalid = post("/v1/match", R"({"packageName":"com.example.app","origin":"https://example.com"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "invalid form\n");
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    // The two status calls with a flag write once each. The first match turns active on and writes
    // it; the later matches find it already on and write nothing.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {std::string(androidAutofillActiveKey), "true"},
        {std::string(androidAutofillActiveKey), "false"},
        {std::string(androidAutofillActiveKey), "true"},  // the first match only
    };
    EXPECT_EQ(fake.settingWrites, expected);
  }

  EXPECT_EQ(post("/v1/settings", "{}").body, "{\"opened\":true}\n");
  fake.settingsFail = true;
  auto unavailable = post("/v1/settings", "{}");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "settings unavailable\n");
  // Without a bus the settings hook is not called at all, so the three calls to this path opened
  // the settings twice, counting the one that failed.
  fake.bus = false;
  EXPECT_EQ(post("/v1/settings", "{}").status, 503);
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.settingsOpened, 2);
}

// For a Firefox-family browser the bridge compares the claim with what the browser shows, and
// answers with the shown origin when they agree.
TEST_F(bridgeTest, FirefoxOriginsAreConfirmedByWhatTheBrowserShows) {
  struct probeCase {
    std::string claimed;
    std::string observed;
    std::string allowed;  // "" for 400
  };
  // A claim without a port accepts the port the browser shows, and 8443 then appears in the
  // answer. A claim that names a port must match it, so 8443 against 9443 is refused. Another
  // host, another scheme or no answer is refused as well.
  const std::vector<probeCase> cases = {
      {"https://example.com", "https://example.com:8443", "https://example.com:8443"},
      {"https://example.com:8443", "https://example.com:9443", ""},
      {"https://example.com", "https://other.example", ""},
      {"http://example.com", "https://example.com", ""},
      {"https://example.com", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimed + " / " + c.observed);
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.observedOrigin = c.observed;
    }
    auto reply = post("/v1/match", body({{"packageName", "org.mozilla.firefox"}, {"origin", c.claimed}}));
    if (c.allowed.empty()) {
      EXPECT_EQ(reply.status, 400);
    } else {
      // The count is 0 because the fake knows example.com only without a port.
      EXPECT_EQ(reply.body, "{\"count\":0,\"origin\":\"" + c.allowed + "\",\"saveEnabled\":true}\n");
    }
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  // One probe for each case, the refused ones included.
  EXPECT_EQ(fake.probed, std::vector<std::string>(cases.size(), "org.mozilla.firefox"));
}

// Switching off has to end what is in progress, here an idle connection and a pending request,
// while keeping the token so that a companion that holds it works again after switching on.
TEST_F(bridgeTest, DisablingClosesConnectionsAndKeepsTheToken) {
  httpTestConnection idle(port);
  ASSERT_TRUE(idle.connected());
  newRequest(appFill);
  ASSERT_TRUE(bridge->setEnabled(false));
  EXPECT_TRUE(idle.closedByServer(std::chrono::seconds(1)));
  EXPECT_FALSE(httpTestConnection(port).connected());
  EXPECT_FALSE(bridge->listeningPort());

  // A request that reached the handler anyway is refused on the token step.
  autofillHttpRequest late;
  // Calls the handler directly, since the listener is closed and no connection could bring the
  // request in.
  late.method = "POST";
  late.target = "/v1/status";
  late.host = host;
  const std::string authorization = "Bearer " + token;
  late.authorization = authorization;
  late.readBody = [](std::string& out) {
    out = "{}";
    return true;
  };
  // The token is the right one; it is refused because the bridge is disabled.
  EXPECT_EQ(bridge->handle(late).status, 401);

  EXPECT_EQ(testing::readTextFile(bridge->path()), "{\"enabled\":false,\"token\":\"" + token + "\"}");
  ASSERT_TRUE(bridge->setEnabled(true));
  std::lock_guard<std::mutex> lock(bridge->mu);
  EXPECT_EQ(bridge->stateLocked().token, token);
  // An empty id asks for any request, so this shows that the fill made before disabling did not
  // survive.
  EXPECT_EQ(bridge->pendingLocked(""), nullptr);
  EXPECT_FALSE(bridge->activeLocked());
}

// Checks that a scheduled close acts on its own id alone, and that a short delay is not held up by
// long ones scheduled earlier.
TEST_F(bridgeTest, ScheduledClosesDropOnlyTheirOwnRequest) {
  const std::string id = newRequest(appFill);
  // Timers of requests long gone, set while the bridge's timer is waiting.
  for (int i = 0; i < 40; ++i) bridge->closeLater("gone" + std::to_string(i), std::chrono::hours(1));
  // Due long before the one-hour timers the thread may already be waiting for. It names no pending
  // request, so when it fires the fill has to stay.
  bridge->closeLater("another", std::chrono::milliseconds(1));
  bridge->closeLater(id, std::chrono::milliseconds(200));
  // Asks with an empty id, so it would notice any pending request.
  auto pendingNow = [&] {
    std::lock_guard<std::mutex> lock(bridge->mu);
    return bridge->pendingLocked("") != nullptr;
  };
  EXPECT_TRUE(pendingNow());
  EXPECT_TRUE(testing::eventually([&] { return !pendingNow(); }));
}

TEST(androidAutofillBridge, EnablingMakesAHexTokenAndWritesPrivately) {
  testing::tempDirectory dir;
  fakeService fake;
  // The data subdirectory does not exist yet, so the bridge has to create it, which is what lets
  // the test check its permissions.
  auto bridge = newAndroidAutofillBridge(dir.path() + "/data", fake.hooks(), ephemeralPort());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE((*bridge)->setEnabled(true));
  std::string token;
  {
    std::lock_guard<std::mutex> lock((*bridge)->mu);
    token = (*bridge)->stateLocked().token;
  }
  // 32 random bytes written as two hexadecimal digits each.
  ASSERT_EQ(token.size(), 64U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string path = dir.path() + "/data/android-autofill.json";
  EXPECT_EQ(testing::readTextFile(path), "{\"enabled\":true,\"token\":\"" + token + "\"}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the file is for its owner alone,
  // as is the directory checked below.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat((dir.path() + "/data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
}

// Covers both ways enabling can fail on a bridge that was disabled before. Afterwards it must be
// disabled again, without a token and without a listener.
TEST(androidAutofillBridge, APortInUseOrAnUnwritableFileLeavesThePreviousState) {
  testing::tempDirectory dir;
  fakeService fake;
  // Another listener holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the system picks a free one, which getsockname then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  androidAutofillBridgeOptions taken;
  taken.port = ntohs(address.sin_port);

  auto bridge = newAndroidAutofillBridge(dir.path(), fake.hooks(), taken);
  ASSERT_TRUE(bridge);
  auto refused = (*bridge)->setEnabled(true);
  ::close(holder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Android autofill bridge port is unavailable");
  {
    std::lock_guard<std::mutex> lock((*bridge)->mu);
    EXPECT_FALSE((*bridge)->stateLocked().enabled);
    EXPECT_TRUE((*bridge)->stateLocked().token.empty());
  }
  // The failed attempt must not leave a configuration behind that would enable the bridge at the
  // next start.
  EXPECT_FALSE(fileExists((*bridge)->path()));

  // The data directory cannot be made: a file has come to stand where it should be.
  auto unwritable = newAndroidAutofillBridge(dir.path() + "/blocked", fake.hooks(), ephemeralPort());
  ASSERT_TRUE(unwritable);
  // Put there only after the bridge was created, so that creation meets a directory that is merely
  // absent and the failure comes from writing the configuration.
  testing::writeTextFile(dir.path() + "/blocked", "");
  auto failed = (*unwritable)->setEnabled(true);
  ASSERT_FALSE(failed);
  // Shows that no listener stays open when the configuration could not be written.
  EXPECT_FALSE((*unwritable)->listeningPort());
  std::lock_guard<std::mutex> lock((*unwritable)->mu);
  EXPECT_FALSE((*unwritable)->stateLocked().enabled);
  EXPECT_TRUE((*unwritable)->stateLocked().token.empty());
}

// A listener of the test on a free loopback port, closed on release() or at the end.
struct heldPort {
  int fd = -1;
  // Stays 0 when the port could not be taken, which the tests check first. It keeps its value
  // after release(), so they can still compare it with the bridge's port.
  uint16_t port = 0;

  heldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Each step runs only when the one before it succeeded, and any failure closes the socket.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      release();
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~heldPort() { release(); }
  // May be called more than once: the descriptor is reset to -1, so the destructor does not close
  // it again.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// An enabled bridge whose port another program holds when it is switched on, as at start-up.
std::unique_ptr<androidAutofillBridge> enabledBridgeOnHeldPort(const std::string& dir, fakeService& fake,
                                                               const heldPort& holder) {
  // The file says enabled before the bridge exists. That matters because the port is retried only
  // when the state kept after the failure is an enabled one.
  testing::writeTextFile(dir + "/android-autofill.json", "{\"enabled\":true,\"token\":\"" + std::string(64, 'b') + "\"}");
  androidAutofillBridgeOptions options;
  options.port = holder.port;
  // The waits double up to the limit: 5, 10, 20, then 20 ms again, which puts the tries at about
  // 5, 15, 35 and 55 ms. A short sleep in a test therefore spans several of them.
  options.listenRetry = std::chrono::milliseconds(5);
  options.listenRetryLimit = std::chrono::milliseconds(20);
  auto bridge = newAndroidAutofillBridge(dir, fake.hooks(), options);
  if (!bridge) return nullptr;
  auto refused = (*bridge)->setEnabled(true);
  EXPECT_FALSE(refused);
  // The expectation above does not stop the function, so the error is read only when there is one.
  if (!refused) {
    EXPECT_EQ(refused.error().message(), "Android autofill bridge port is unavailable");
  }
  return std::move(*bridge);
}

TEST(androidAutofillBridge, AnEnabledBridgeListensOnceItsTakenPortIsFree) {
  testing::tempDirectory dir;
  fakeService fake;
  heldPort holder;
  ASSERT_NE(holder.port, 0);
  auto bridge = enabledBridgeOnHeldPort(dir.path(), fake, holder);
  ASSERT_TRUE(bridge);
  {
    std::lock_guard<std::mutex> lock(bridge->mu);
    // Enabling reported an error, yet the stored wish to be enabled stands; only the listener is
    // missing.
    EXPECT_TRUE(bridge->stateLocked().enabled);
    EXPECT_FALSE(bridge->listeningLocked());
  }
  // Tried again while the port stays taken, and listening once it is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(bridge->listeningPort());
  holder.release();
  // While nothing listens the optional port is empty and compares unequal, so this waits for the
  // background retry to succeed without another setEnabled call.
  EXPECT_TRUE(testing::eventually([&] { return bridge->listeningPort() == holder.port; }));
  // The retry opens the listener with the loaded token and leaves the stored configuration as it
  // was.
  EXPECT_EQ(testing::readTextFile(bridge->path()), "{\"enabled\":true,\"token\":\"" + std::string(64, 'b') + "\"}");
}

// One bridge is switched off and the other closed while both are still retrying; neither may take
// its port afterwards.
TEST(androidAutofillBridge, DisablingOrClosingEndsThePortRetry) {
  testing::tempDirectory disabledDir, closedDir;
  fakeService fake;
  heldPort disabledHolder, closedHolder;
  ASSERT_NE(disabledHolder.port, 0);
  ASSERT_NE(closedHolder.port, 0);
  auto disabled = enabledBridgeOnHeldPort(disabledDir.path(), fake, disabledHolder);
  auto closed = enabledBridgeOnHeldPort(closedDir.path(), fake, closedHolder);
  ASSERT_TRUE(disabled && closed);

  ASSERT_TRUE(disabled->setEnabled(false));
  closed->close();
  // The ports are freed only after both bridges were stopped, so a retry that was still running
  // would succeed and be noticed.
  disabledHolder.release();
  closedHolder.release();
  // Many retry intervals later neither listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(disabled->listeningPort());
  EXPECT_FALSE(closed->listeningPort());
  // Switched on again, the disabled one listens at once.
  ASSERT_TRUE(disabled->setEnabled(true));
  EXPECT_EQ(disabled->listeningPort(), disabledHolder.port);
}

TEST(androidAutofillBridge, LoadsTheStoredStateAndActiveFlag) {
  testing::tempDirectory dir;
  fakeService fake;
  const std::string token(64, 'a');
  testing::writeTextFile(dir.path() + "/android-autofill.json", "{\"enabled\":true,\"token\":\"" + token + "\"}");
  // Padded with a space and a newline, as a settings tool may print it; the flag is recognized
  // only if the bridge trims the value.
  fake.settings[std::string(androidAutofillActiveKey)] = " true\n";
  auto bridge = newAndroidAutofillBridge(dir.path(), fake.hooks(), ephemeralPort());
  ASSERT_TRUE(bridge);
  std::lock_guard<std::mutex> lock((*bridge)->mu);
  // setEnabled was not called, so the enabled state, the token and the active flag all come from
  // creating the bridge.
  EXPECT_TRUE((*bridge)->stateLocked().enabled);
  EXPECT_EQ((*bridge)->stateLocked().token, token);
  EXPECT_TRUE((*bridge)->activeLocked());
}

}  // namespace
}  // namespace qiro
