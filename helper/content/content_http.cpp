#include "helper/content/content_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace qiro {
namespace {

constexpr long receiveBuffer = 128 * 1024;

struct transfer {
  CURL* handle = nullptr;
  const contentHTTPClient::bodySink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::optional<error> failure;  // the sink's error, or the stop
};

bool stopped(const transfer& t) { return t.stop != nullptr && t.stop->load(std::memory_order_relaxed); }

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t length = size * count;
  if (stopped(t)) {
    t.failure = error("download stopped");
    return CURL_WRITEFUNC_ERROR;
  }
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (auto ok = (*t.sink)(status, std::string_view(data, length)); !ok) {
    t.failure = ok.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int watchStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<transfer*>(user);
  if (!stopped(t)) return 0;
  if (!t.failure) t.failure = error("download stopped");
  return 1;
}

struct handleCloser {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

void initializeHTTP() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

contentHTTPClient::contentHTTPClient(std::chrono::milliseconds overallLimit, std::string caFile)
    : overallLimit_(overallLimit), caFile_(std::move(caFile)) {
  initializeHTTP();
}

result<long> contentHTTPClient::get(const std::string& url, const bodySink& sink,
                                    const std::atomic<bool>* stop) const {
  const std::unique_ptr<CURL, handleCloser> handle(curl_easy_init());
  const std::string prefix = "Get \"" + url + "\": ";
  if (!handle) return fail(prefix + "cannot create a transfer");
  CURL* h = handle.get();
  transfer t{h, &sink, stop, std::nullopt};
  char reason[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(overallLimit_.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receiveBuffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "qiro-keyboard-helper");
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());

  const CURLcode code = curl_easy_perform(h);
  if (t.failure) return fail(*t.failure);
  if (code != CURLE_OK) {
    const std::string text = reason[0] != '\0' ? std::string(reason) : std::string(curl_easy_strerror(code));
    return fail(prefix + text, code == CURLE_OPERATION_TIMEDOUT ? errorKind::deadlineExceeded : errorKind::none);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace qiro
