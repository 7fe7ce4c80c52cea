// The Android autofill bridge's request handling, with no server: the first byte picks the path,
// the rest is the request body. Any body gets one of the documented answers: a JSON object and a
// newline with status 200, or a known failure text; the bridge is left with at most one request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "helper/android/android_autofill_bridge.h"
#include "helper/base/json_decode.h"

namespace {

// Drives one long-lived bridge by calling handle() directly, input after input. shared() builds
// the bridge on first use and records the host and bearer token that go with it.
// LLVMFuzzerTestOneInput puts both into each request, checks the answer, then clears the pending
// request under the bridge's mutex so that the next input does not meet it.
struct fixture {
  std::unique_ptr<qiro::androidAutofillBridge> bridge;
  std::string host;
  std::string authorization;
};

fixture& shared() {
  static fixture f = [] {
    fixture made;
    qiro::androidAutofillHooks hooks;
    hooks.savingAllowed = [] { return true; };
    hooks.busAvailable = [] { return true; };
    hooks.credentialCount = [](std::string_view origin) -> int64_t { return static_cast<int64_t>(origin.size()); };
    hooks.isFirefoxPackage = [](std::string_view p) { return p == "org.mozilla.firefox"; };
    hooks.companionOrigin = [](std::string_view) { return std::string("https://example.com"); };
    qiro::androidAutofillBridgeOptions options;
    // Port 0 lets the system choose a free port, so the real number has to be read back after
    // enabling to form host.
    options.port = 0;
    auto bridge = qiro::newAndroidAutofillBridge(qiro::fuzz::scratchDirectory() + "/bridge", hooks, options);
    FUZZ_CHECK(bridge.has_value(), "bridge");
    FUZZ_CHECK((*bridge)->setEnabled(true).has_value(), "enable");
    made.host = "127.0.0.1:" + std::to_string(*(*bridge)->listeningPort());
    // The token is read under mu. The bridge can be moved out while the lock is held because only
    // the pointer moves: the mutex keeps its address, and the guard still unlocks a live object.
    std::lock_guard<std::mutex> lock((*bridge)->mu);
    made.authorization = "Bearer " + (*bridge)->stateLocked().token;
    made.bridge = std::move(*bridge);
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no path byte, and size - 1 below would wrap around to a huge length.
  if (size == 0) return 0;
  static constexpr std::string_view paths[] = {"/v1/status", "/v1/settings", "/v1/match", "/v1/request",
                                               "/v1/present", "/v1/result", "/v1/cancel", "/v1/other"};
  static const std::set<std::string> failures = {
      "invalid request\n", "unauthorized\n",        "not found\n",          "invalid form\n",
      "saving disabled\n", "disabled\n",            "another request is pending\n",
      "unavailable\n",     "settings unavailable\n", "saving unavailable\n", "request unavailable\n"};
  fixture& f = shared();
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  qiro::autofillHttpRequest request;
  request.method = "POST";
  // The modulo maps every byte to one of the eight paths: 10 gives 10 % 8 = 2, which is /v1/match.
  request.target = paths[data[0] % std::size(paths)];
  request.host = f.host;
  request.authorization = f.authorization;
  request.readBody = [&body](std::string& out) {
    out = body;
    return true;
  };
  const qiro::autofillHttpResponse response = f.bridge->handle(request);
  FUZZ_CHECK(!response.body.empty() && response.body.back() == '\n', response.body);
  if (response.status == 200) {
    // Only the text before the final newline is parsed. The check above covers an empty body, for
    // which size() - 1 would wrap.
    auto parsed = qiro::parseJSON(std::string_view(response.body).substr(0, response.body.size() - 1));
    FUZZ_CHECK(parsed.has_value() && parsed->is_object(), response.body);
  } else {
    FUZZ_CHECK(failures.count(response.body) == 1, response.body);
  }

  // Each input starts with nothing pending.
  std::lock_guard<std::mutex> lock(f.bridge->mu);
  f.bridge->clearPendingLocked();
  return 0;
}
