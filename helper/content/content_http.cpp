#include "helper/content/content_http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>

namespace qiro {
namespace {

constexpr long receiveBuffer = 128 * 1024;

// libcurl and the TLS, HTTP/2, Kerberos and LDAP libraries it pulls in are loaded only when the
// first download starts: a service that never installs a pack does not carry their relocated
// data (several hundred KiB of private memory) for its whole life.
struct curlLibrary {
  // decltype takes just the type from the header, so these fields create no link-time need for
  // libcurl.
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  std::string failure;  // why the library is unusable; empty when it loaded
};

template <class Function>
bool resolve(void* handle, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(handle, name));
  return into != nullptr;
}

const curlLibrary& curl() {
  // The static is set up once, even when threads arrive together. A failure is kept as well: later
  // requests get the same text and the load is not tried again.
  static const curlLibrary library = [] {
    curlLibrary lib;
    // RTLD_NOW binds the symbols here, so an unmet dependency shows as a load failure and not in
    // the middle of a download.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      lib.failure = std::string("libcurl is not available: ") + (reason != nullptr ? reason : "not found");
      return lib;
    }
    // Kept loaded for the life of the process.
    if (!resolve(handle, "curl_global_init", lib.globalInit) || !resolve(handle, "curl_easy_init", lib.easyInit) ||
        !resolve(handle, "curl_easy_setopt", lib.setopt) || !resolve(handle, "curl_easy_perform", lib.perform) ||
        !resolve(handle, "curl_easy_getinfo", lib.getinfo) || !resolve(handle, "curl_easy_cleanup", lib.cleanup) ||
        !resolve(handle, "curl_easy_strerror", lib.strerror)) {
      lib.failure = "libcurl is not usable: a function is missing";
      return lib;
    }
    // With OpenSSL 3 the TLS set-up this runs is itself safe while other threads use OpenSSL.
    if (const CURLcode code = lib.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      lib.failure = std::string("libcurl could not start: ") + lib.strerror(code);
    }
    return lib;
  }();
  return library;
}

struct transfer {
  CURL* handle = nullptr;
  const contentHTTPClient::bodySink* sink = nullptr;
  const contentHTTPClient::stopCheck* stop = nullptr;
  std::optional<error> failure;  // the sink's error, or why the transfer was stopped
};

// Whether the caller wants the transfer to end; the reason is kept as its failure.
bool stopped(transfer& t) {
  if (t.failure) return true;
  if (t.stop == nullptr || !*t.stop) return false;
  if (auto go = (*t.stop)(); !go) {
    t.failure = go.error();
    return true;
  }
  return false;
}

#ifndef CURL_WRITEFUNC_ERROR
// Any count other than the one passed in makes libcurl end the transfer with a write error; curl
// 7.87 names this one for it.
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t length = size * count;
  if (stopped(t)) return CURL_WRITEFUNC_ERROR;
  long status = 0;
  curl().getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (auto ok = (*t.sink)(status, std::string_view(data, length)); !ok) {
    t.failure = ok.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// libcurl calls this whether or not data arrives (about once a second while none does), so a
// stop reaches a transfer whose server has gone quiet.
int watchStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stopped(*static_cast<transfer*>(user)) ? 1 : 0;
}

struct handleCloser {
  void operator()(CURL* handle) const { curl().cleanup(handle); }
};

}  // namespace

contentHTTPClient::contentHTTPClient(std::chrono::milliseconds overallLimit, std::string caFile,
                                     std::chrono::seconds stallLimit)
    : overallLimit_(overallLimit), caFile_(std::move(caFile)), stallLimit_(stallLimit) {}

result<long> contentHTTPClient::get(const std::string& url, const bodySink& sink, const stopCheck& stop) const {
  const std::string prefix = "Get \"" + url + "\": ";
  const curlLibrary& lib = curl();
  if (!lib.failure.empty()) return fail(prefix + lib.failure);
  const std::unique_ptr<CURL, handleCloser> handle(lib.easyInit());
  if (!handle) return fail(prefix + "cannot create a transfer");
  CURL* h = handle.get();
  transfer t{h, &sink, &stop, std::nullopt};
  char reason[CURL_ERROR_SIZE] = {};

  lib.setopt(h, CURLOPT_URL, url.c_str());
  lib.setopt(h, CURLOPT_HTTPGET, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  lib.setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  // Before curl 7.85 (Debian 11 has 7.74) the protocols are a bit mask.
  lib.setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  lib.setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  lib.setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  lib.setopt(h, CURLOPT_MAXREDIRS, 10L);
  lib.setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(overallLimit_.count()));
  // Less than one byte a second over the whole stall limit: nothing is coming.
  lib.setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimit_.count()));
  lib.setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.setopt(h, CURLOPT_BUFFERSIZE, receiveBuffer);
  lib.setopt(h, CURLOPT_ERRORBUFFER, reason);
  lib.setopt(h, CURLOPT_WRITEFUNCTION, receiveBody);
  lib.setopt(h, CURLOPT_WRITEDATA, &t);
  lib.setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib.setopt(h, CURLOPT_XFERINFOFUNCTION, watchStop);
  lib.setopt(h, CURLOPT_XFERINFODATA, &t);
  lib.setopt(h, CURLOPT_USERAGENT, "qiro-keyboard-helper");
  if (!caFile_.empty()) lib.setopt(h, CURLOPT_CAINFO, caFile_.c_str());

  const CURLcode code = lib.perform(h);
  if (t.failure) return fail(*t.failure);
  if (code != CURLE_OK) {
    const std::string text = reason[0] != '\0' ? std::string(reason) : std::string(lib.strerror(code));
    return fail(prefix + text, code == CURLE_OPERATION_TIMEDOUT ? errorKind::deadlineExceeded : errorKind::none);
  }
  long status = 0;
  lib.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace qiro
