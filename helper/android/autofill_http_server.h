#pragma once

// The loopback HTTP/1.1 server of the Android autofill bridge. Each connection is served on a
// thread of its own, at most maxConnections at once; every read and write has a deadline, so a
// client that sends slowly or not at all is cut off. stop() closes the listener and every open
// connection at once; destruction also joins every connection thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace qiro {

// A request as the handler sees it once its header has been read. The body is read only when
// the handler asks for it, so a request refused on its header is answered without reading more.
struct autofillHttpRequest {
  std::string_view method;
  std::string_view target;         // as sent: "/v1/status?x"
  std::string_view host;           // the Host header; empty when absent or repeated
  std::string_view origin;         // the first Origin header, or empty
  std::string_view authorization;  // the first Authorization header, or empty
  // Reads the whole body into out (which is emptied first) within the server's body cap and
  // read deadline; false on any failure (too large, a time-out, a broken connection). The
  // server wipes the bytes it read; out belongs to the caller.
  std::function<bool(std::string& out)> readBody;
  // Ends when the server stops or the connection breaks.
  context ctx = context::background();
};

struct autofillHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // wiped by the server once written
};

using autofillHttpHandler = std::function<autofillHttpResponse(const autofillHttpRequest&)>;

struct autofillHttpServerOptions {
  uint16_t port = 0;  // 0 picks a free port; see port()
  std::chrono::milliseconds readTimeout{5000};        // a whole request, from its first byte
  std::chrono::milliseconds readHeaderTimeout{2000};  // a request's header, from its first byte
  std::chrono::milliseconds writeTimeout{5000};       // the answer, from the end of the header
  std::chrono::milliseconds idleTimeout{5000};        // between requests on a kept connection
  size_t maxHeaderBytes = 4096;
  size_t maxBodyBytes = 16384;
  // Connections served at once. When all are taken, a new connection replaces the oldest one
  // that is still waiting for a request header; when none waits, the new one is closed.
  size_t maxConnections = 32;
};

class autofillHttpServer {
 public:
  // Listens on 127.0.0.1 (never another address) and starts serving. The error says why the
  // port could not be taken.
  static result<std::unique_ptr<autofillHttpServer>> start(const autofillHttpServerOptions& options,
                                                           autofillHttpHandler handler);
  ~autofillHttpServer();
  autofillHttpServer(const autofillHttpServer&) = delete;
  autofillHttpServer& operator=(const autofillHttpServer&) = delete;

  // The bound port.
  uint16_t port() const noexcept;
  // Closes the listener (the port is free when this returns) and every open connection at once,
  // and cancels the handlers' contexts. Does not wait for handlers that are running.
  void stop();
  // stop(), then waits for every connection thread to end.
  void join();
  // Connection threads running now.
  size_t connections() const;

  struct impl;

 private:
  explicit autofillHttpServer(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace qiro
