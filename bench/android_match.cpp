// /v1/match of the Android autofill bridge over one kept-alive connection (libcurl), against a
// minimal Boost.Beast server in the same process that answers the same bytes: requests per
// second and median latency of each, and their ratio, measured in alternating rounds. The bridge
// listens on a free port with its real handler; the credential count and the saving decision are
// fixed answers, so the figure is the HTTP path and the handler, not the vault or the settings
// tool.
//   android_match [REQUESTS]

#include <utility>  // before Boost.Asio under GCC 12

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/android/android_autofill_bridge.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using clock_type = std::chrono::steady_clock;

const std::string matchBody = R"({"packageName":"com.example.app","origin":"app://com.example.app"})";
const std::string matchAnswer = "{\"count\":3,\"origin\":\"app://com.example.app\",\"saveEnabled\":true}\n";

// The baseline: a thread per connection, synchronous reads and writes, one fixed answer.
class echoServer {
 public:
  echoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~echoServer() {
    // A blocking accept is woken by a shutdown of the listening socket, not by closing it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void run() {
    while (true) {
      beast::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      connections_.emplace_back([s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  static void serve(asio::ip::tcp::socket socket) {
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::cache_control, "no-store");
      response.set(http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = matchAnswer;
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

size_t keepBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The latencies of one kept-alive connection's requests, in microseconds, appended to micros;
// the number of failed or wrong answers.
size_t measure(uint16_t port, const std::string& token, int requests, std::vector<double>& micros) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/match";
  const std::string authorization = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, matchBody.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(matchBody.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  size_t failures = 0;
  for (int i = 0; i < requests; ++i) {
    body.clear();
    const auto before = clock_type::now();
    const CURLcode code = curl_easy_perform(curl);
    micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - before).count());
    if (code != CURLE_OK || body != matchAnswer) ++failures;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return failures;
}

struct figures {
  std::vector<double> micros;
  double seconds = 0;
  size_t failures = 0;

  void round(uint16_t port, const std::string& token, int requests) {
    const auto start = clock_type::now();
    failures += measure(port, token, requests, micros);
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
  }
  double perSecond() const { return static_cast<double>(micros.size()) / seconds; }
  double median() {
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char pattern[] = "/tmp/qiro-android-match-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("android_match: mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  qiro::androidAutofillHooks hooks;
  hooks.credentialCount = [](std::string_view) -> int64_t { return 3; };
  hooks.savingAllowed = [] { return true; };
  hooks.busAvailable = [] { return true; };
  qiro::androidAutofillBridgeOptions options;
  options.port = 0;
  auto bridge = qiro::newAndroidAutofillBridge(dir, hooks, options);
  if (!bridge) {
    std::fprintf(stderr, "android_match: %s\n", bridge.error().message().c_str());
    return 1;
  }
  if (auto on = (*bridge)->setEnabled(true); !on) {
    std::fprintf(stderr, "android_match: %s\n", on.error().message().c_str());
    return 1;
  }
  std::string token;
  {
    std::lock_guard lock((*bridge)->mu);
    token = (*bridge)->stateLocked().token;
  }
  const uint16_t bridgePort = (*bridge)->listeningPort().value_or(0);

  echoServer echo;
  // Warm both up (first connection, page faults), then measure them in alternating rounds, so
  // that other load on the machine falls on both alike.
  std::vector<double> warmUp;
  measure(bridgePort, token, 100, warmUp);
  measure(echo.port(), token, 100, warmUp);
  constexpr int rounds = 20;
  figures bridged, echoed;
  for (int r = 0; r < rounds; ++r) {
    bridged.round(bridgePort, token, std::max(1, requests / rounds));
    echoed.round(echo.port(), token, std::max(1, requests / rounds));
  }
  const double bridgedMedian = bridged.median(), echoedMedian = echoed.median();
  std::printf("bridge /v1/match: %zu requests, %.0f per second, median %.1f us, %zu failed\n", bridged.micros.size(),
              bridged.perSecond(), bridgedMedian, bridged.failures);
  std::printf("Beast echo:       %zu requests, %.0f per second, median %.1f us, %zu failed\n", echoed.micros.size(),
              echoed.perSecond(), echoedMedian, echoed.failures);
  std::printf("echo/bridge: %.2fx requests per second, %.2fx median latency (target within 2x)\n",
              echoed.perSecond() / bridged.perSecond(), bridgedMedian / echoedMedian);
  std::fflush(stdout);

  bridge->reset();
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return bridged.failures + echoed.failures == 0 ? 0 : 1;
}
