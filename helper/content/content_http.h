#pragma once

// The content manager's HTTP client: GET requests through libcurl (loaded with the first
// request) whose body is handed to the caller piece by piece, never collected in memory.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

class contentHTTPClient {
 public:
  // Every request (connecting, following redirects and reading the whole body) ends after
  // overallLimit. A transfer that receives nothing at all for stallLimit (a server that accepted
  // the request and never answers, or stopped sending mid-file) ends earlier, with curl's
  // "Operation too slow" text; a slow but live connection is never cut by it. caFile, when not
  // empty, replaces the system's trusted certificates (tests).
  explicit contentHTTPClient(std::chrono::milliseconds overallLimit = std::chrono::minutes(45),
                             std::string caFile = {},
                             std::chrono::seconds stallLimit = std::chrono::minutes(2));

  // Receives the final response's status and each piece of its body (at most 128 KiB). An
  // error ends the transfer and becomes the result of get.
  using bodySink = std::function<result<void>(long status, std::string_view piece)>;

  // Asked before every piece and about once a second while nothing arrives (also while waiting
  // for the server's answer); an error ends the transfer at once and becomes the result of get.
  using stopCheck = std::function<result<void>()>;

  // GET url with redirects followed (at most 10, http and https only, also when redirected).
  // The result is the final response's status once its whole body was delivered; a request that
  // cannot be built or sent is "Get \"URL\": reason". With stop, a cancelled download or a
  // closing service ends the transfer within about a second even when the server sends nothing.
  result<long> get(const std::string& url, const bodySink& sink, const stopCheck& stop = {}) const;

 private:
  std::chrono::milliseconds overallLimit_;
  std::string caFile_;
  std::chrono::seconds stallLimit_;
};

}  // namespace qiro
