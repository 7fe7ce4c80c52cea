// The only translation unit that includes Boost.Beast: it compiles slowly, so nothing else does.
//
// Each connection owns an io_context and a thread. Its code reads as a sequence of steps: every
// step starts one asynchronous operation under the stream's deadline and runs the io_context
// until that operation completes. Synchronous Asio operations would ignore the deadlines.

#include <utility>  // before Asio: GCC 12 needs std::exchange declared first

#include "helper/android/autofill_http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "helper/base/crypto.h"

namespace qiro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;

namespace {

// Room for one request header and the start of a body; the parser moves body bytes out as it
// goes. A fixed buffer never reallocates, so no freed copy of a token or password is left, and
// it is wiped whenever it empties.
constexpr size_t connectionBufferBytes = 32 * 1024;
// Connections being closed to make room, on top of maxConnections, before new ones are refused.
constexpr size_t maxClosingConnections = 8;

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

struct connection {
  explicit connection(context c) : ctx(std::move(c)) {}

  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  beast::flat_static_buffer<connectionBufferBytes> buffer;
  context ctx;
  std::thread thread;

  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  // Between requests or before the first header has arrived: may be closed to make room.
  std::atomic<bool> waiting{true};
  steadyClock::time_point waitingSince = steadyClock::now();  // guarded by the server's mu

  std::mutex fdMu;
  int fd = -1;  // the socket's descriptor until this thread closes it
  bool closed = false;

  // Ends the connection from another thread: the run in progress returns, the socket is shut
  // down at once (the client sees the close) and closed by the connection's own thread.
  void abort() {
    stopping = true;
    ioc.stop();
    ctx.cancel();
    std::lock_guard<std::mutex> lock(fdMu);
    if (!closed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void closeSocket() {
    std::lock_guard<std::mutex> lock(fdMu);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    closed = true;
  }

  void wipeBufferIfEmpty() {
    if (buffer.size() != 0) return;
    auto space = buffer.prepare(buffer.max_size());
    cleanse(space.data(), space.size());
  }

  // Runs one asynchronous operation to its end. start(handler) begins it. An interrupted run
  // (abort) leaves the operation pending; the caller must then stop using the connection, and
  // the pending handler is destroyed with the io_context without being called.
  template <class Start>
  std::optional<beast::error_code> run(Start&& start, size_t* transferred = nullptr) {
    ioc.restart();
    if (stopping) return std::nullopt;
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, std::size_t n) {
      result = ec;
      if (transferred != nullptr) *transferred = n;
      done = true;
    });
    ioc.run();
    if (!done) return std::nullopt;
    return result;
  }
};

struct autofillHttpServer::impl {
  autofillHttpServerOptions options;
  autofillHttpHandler handler;
  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor{acceptIoc};
  asio::steady_timer backoff{acceptIoc};
  std::thread acceptThread;
  uint16_t port = 0;
  context ctx = context::background().withCancel();

  mutable std::mutex mu;
  std::list<std::shared_ptr<connection>> connections;
  bool stopped = false;
  bool acceptorClosed = false;

  void acceptNext();
  void admit(tcp::socket socket);
  void serve(connection& c);
  bool writeSimple(connection& c, http::status status, std::string_view text, unsigned version);
};

void autofillHttpServer::impl::acceptNext() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      backoff.async_wait([this](beast::error_code waitError) {
        if (!waitError) acceptNext();
      });
      return;
    }
    admit(std::move(socket));
    acceptNext();
  });
}

void autofillHttpServer::impl::admit(tcp::socket socket) {
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    // Threads that ended are joined; connections being closed to make room end at once (they
    // were only waiting), so waiting for the oldest of them keeps the thread count bounded.
    std::shared_ptr<connection> closingOne;
    size_t closing = 0;
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        std::shared_ptr<connection> ended = std::move(*it);
        it = connections.erase(it);
        lock.unlock();
        if (ended->thread.joinable()) ended->thread.join();
        lock.lock();
        it = connections.begin();
        closing = 0;
        closingOne.reset();
        continue;
      }
      if ((*it)->stopping) {
        ++closing;
        if (!closingOne) closingOne = *it;
      }
      ++it;
    }
    if (closing < maxClosingConnections || stopped) break;
    lock.unlock();
    if (closingOne->thread.joinable()) closingOne->thread.join();
    lock.lock();
  }
  if (stopped) return;

  size_t open = 0;
  std::shared_ptr<connection> oldestWaiting;
  for (const auto& c : connections) {
    if (c->stopping || c->finished) continue;
    ++open;
    if (c->waiting && (!oldestWaiting || c->waitingSince < oldestWaiting->waitingSince)) oldestWaiting = c;
  }
  if (open >= options.maxConnections) {
    // The socket closes as it goes out of scope.
    if (!oldestWaiting) return;
    oldestWaiting->abort();
  }

  auto added = std::make_shared<connection>(ctx.withCancel());
  beast::error_code assignError;
  const int fd = socket.release(assignError);
  if (assignError) return;
  setCloseOnExec(fd);
  added->stream.socket().assign(tcp::v4(), fd, assignError);
  if (assignError) {
    ::close(fd);
    return;
  }
  added->fd = fd;
  try {
    added->thread = std::thread([this, c = added.get()] {
      try {
        serve(*c);
      } catch (...) {
        // A failure inside Asio or the handler ends only this connection.
      }
      c->closeSocket();
      c->buffer.consume(c->buffer.size());
      c->wipeBufferIfEmpty();
      c->finished = true;
    });
  } catch (...) {
    added->closeSocket();
    return;
  }
  connections.push_back(std::move(added));
}

bool autofillHttpServer::impl::writeSimple(connection& c, http::status status, std::string_view text,
                                           unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  c.stream.expires_after(options.writeTimeout);
  auto ec = c.run([&](auto&& done) { http::async_write(c.stream, res, std::move(done)); });
  return ec && !*ec;
}

void autofillHttpServer::impl::serve(connection& c) {
  bool first = true;
  steadyClock::time_point start = steadyClock::now();
  while (!c.stopping) {
    if (!first) {
      {
        std::lock_guard<std::mutex> lock(mu);
        c.waitingSince = steadyClock::now();
      }
      c.waiting = true;
      if (c.buffer.size() == 0) {
        // Idle until the next request's first bytes.
        c.stream.expires_after(options.idleTimeout);
        size_t n = 0;
        auto ec = c.run(
            [&](auto&& done) {
              c.stream.async_read_some(c.buffer.prepare(c.buffer.max_size() - c.buffer.size()),
                                       std::move(done));
            },
            &n);
        if (!ec || *ec) return;
        c.buffer.commit(n);
      }
      start = steadyClock::now();
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    // The body's size is judged only when the handler reads it: a request refused on its header
    // gets that answer whatever its Content-Length says. (No limit at all, boost::none, compares
    // as smaller than any Content-Length in this Beast.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Sized before anything is read so that the body never reallocates and leaves no copy behind.
    parser.get().body().reserve(options.maxBodyBytes + 1);

    c.stream.expires_at(start + options.readHeaderTimeout);
    auto headerResult = c.run([&](auto&& done) { http::async_read_header(c.stream, c.buffer, parser, std::move(done)); });
    if (!headerResult) return;
    if (*headerResult) {
      if (*headerResult == http::error::header_limit) {
        writeSimple(c, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large", 11);
      } else if (headerResult->category() == http::make_error_code(http::error::bad_target).category() &&
                 *headerResult != http::error::end_of_stream && *headerResult != http::error::partial_message) {
        writeSimple(c, http::status::bad_request, "400 Bad Request", 11);
      }
      return;
    }
    c.waiting = false;
    const steadyClock::time_point headerDone = steadyClock::now();

    auto& message = parser.get();
    const unsigned version = message.version();
    size_t hostCount = 0;
    std::string_view host;
    for (const auto& field : message) {
      if (field.name() == http::field::host) {
        ++hostCount;
        host = std::string_view(field.value().data(), field.value().size());
      }
    }
    if (hostCount != 1) host = {};
    auto headerValue = [&message](http::field name) {
      auto it = message.find(name);
      if (it == message.end()) return std::string_view();
      return std::string_view(it->value().data(), it->value().size());
    };

    bool bodyTaken = false;
    bool bodyComplete = parser.is_done();
    bool aborted = false;
    autofillHttpRequest request;
    request.method = std::string_view(message.method_string().data(), message.method_string().size());
    request.target = std::string_view(message.target().data(), message.target().size());
    request.host = host;
    request.origin = headerValue(http::field::origin);
    request.authorization = headerValue(http::field::authorization);
    request.ctx = c.ctx;
    request.readBody = [&](std::string& out) -> bool {
      cleanse(out);
      if (bodyTaken) return false;
      bodyTaken = true;
      if (!parser.is_done()) {
        if (auto length = parser.content_length(); length && *length > options.maxBodyBytes) return false;
        parser.body_limit(options.maxBodyBytes);
        auto expect = headerValue(http::field::expect);
        if (beast::iequals(beast::string_view(expect.data(), expect.size()), "100-continue")) {
          http::response<http::empty_body> proceed{http::status::continue_, version};
          c.stream.expires_at(headerDone + options.writeTimeout);
          auto ec = c.run([&](auto&& done) { http::async_write(c.stream, proceed, std::move(done)); });
          if (!ec) aborted = true;
          if (!ec || *ec) return false;
        }
        c.stream.expires_at(start + options.readTimeout);
        auto ec = c.run([&](auto&& done) { http::async_read(c.stream, c.buffer, parser, std::move(done)); });
        if (!ec) aborted = true;
        if (!ec || *ec) return false;
      }
      bodyComplete = true;
      out = std::move(message.body());
      return true;
    };

    autofillHttpResponse answer = handler(request);
    cleanse(message.body());
    // The token travelled in this header; its value lives in the parser's own field storage.
    for (auto& field : message) {
      if (field.name() == http::field::authorization) {
        cleanse(const_cast<char*>(field.value().data()), field.value().size());
      }
    }
    if (aborted || c.stopping) {
      cleanse(answer.body);
      return;
    }

    // A body left unread would be taken for the next request: such a connection is closed.
    const bool keepAlive = bodyComplete && message.keep_alive();
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    c.stream.expires_at(headerDone + options.writeTimeout);
    auto written = c.run([&](auto&& done) { http::async_write(c.stream, res, std::move(done)); });
    cleanse(res.body());
    if (!written || *written || !keepAlive) return;
    c.wipeBufferIfEmpty();
  }
}

autofillHttpServer::autofillHttpServer(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

autofillHttpServer::~autofillHttpServer() { join(); }

result<std::unique_ptr<autofillHttpServer>> autofillHttpServer::start(const autofillHttpServerOptions& options,
                                                                      autofillHttpHandler handler) {
  auto state = std::make_unique<impl>();
  state->options = options;
  if (state->options.maxConnections == 0) state->options.maxConnections = 1;
  state->handler = std::move(handler);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) setCloseOnExec(state->acceptor.native_handle());
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return fail("listen tcp 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());

  std::unique_ptr<autofillHttpServer> server(new autofillHttpServer(std::move(state)));
  impl* i = server->impl_.get();
  i->acceptNext();
  try {
    i->acceptThread = std::thread([i] { i->acceptIoc.run(); });
  } catch (const std::exception& e) {
    return fail(std::string("start the HTTP server: ") + e.what());
  }
  return server;
}

uint16_t autofillHttpServer::port() const noexcept { return impl_->port; }

void autofillHttpServer::stop() {
  impl& i = *impl_;
  {
    std::lock_guard<std::mutex> lock(i.mu);
    i.stopped = true;
  }
  i.ctx.cancel();
  i.acceptIoc.stop();
  if (i.acceptThread.joinable()) i.acceptThread.join();
  std::lock_guard<std::mutex> lock(i.mu);
  if (!i.acceptorClosed) {
    beast::error_code ignored;
    i.acceptor.close(ignored);
    i.acceptorClosed = true;
  }
  for (const auto& c : i.connections) c->abort();
}

void autofillHttpServer::join() {
  stop();
  std::list<std::shared_ptr<connection>> all;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    all.swap(impl_->connections);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
}

size_t autofillHttpServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  size_t running = 0;
  for (const auto& c : impl_->connections) running += c->finished ? 0 : 1;
  return running;
}

}  // namespace qiro
