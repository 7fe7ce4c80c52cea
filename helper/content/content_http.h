#pragma once

// The content manager's HTTP client: GET requests through libcurl (loaded with the first
// request) whose body is handed to the caller piece by piece, never collected in memory.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

class contentHTTPClient {
 public:
  // Every request (connecting, following redirects and reading the whole body) ends after
  // overallLimit. caFile, when not empty, replaces the system's trusted certificates (tests).
  explicit contentHTTPClient(std::chrono::milliseconds overallLimit = std::chrono::minutes(45),
                             std::string caFile = {});

  // Receives the final response's status and each piece of its body (at most 128 KiB). An
  // error ends the transfer and becomes the result of get.
  using bodySink = std::function<result<void>(long status, std::string_view piece)>;

  // GET url with redirects followed (at most 10, http and https only, also when redirected).
  // The result is the final response's status once its whole body was delivered; a request that
  // cannot be built or sent is "Get \"URL\": reason". The transfer also ends, with
  // "download stopped", as soon as *stop becomes true (checked about once a second and with every
  // piece), so that closing the service never waits for a stalled server.
  result<long> get(const std::string& url, const bodySink& sink, const std::atomic<bool>* stop = nullptr) const;

 private:
  std::chrono::milliseconds overallLimit_;
  std::string caFile_;
};

}  // namespace qiro
