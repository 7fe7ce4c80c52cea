/*
 * Drives one loopback TCP connection by hand, so that a test controls the exact bytes and their
 * timing. Constructing the object connects it, send writes bytes as given, and read parses one
 * answer out of pending_, which fill tops up from the socket. What arrives beyond one answer stays
 * in pending_ for the next read, so answers come back in the order the server sent them.
 * closedByServer receives straight from the socket and does not look at pending_, so it belongs
 * after the last read. Both waits run against a steady-clock deadline.
 */
#pragma once

// A small HTTP/1.1 client over a plain socket for the bridge's tests: it sends exactly the bytes
// a test asks for (a wrong Host, a header that is too large, a body sent slowly) and reads one
// answer at a time.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::testing {

struct httpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class httpTestConnection {
 public:
  explicit httpTestConnection(uint16_t port) {
    // SOCK_CLOEXEC keeps the socket out of programs the test process executes; a copy held there
    // would keep the connection open after the destructor has run.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded, so a test asks connected() before it relies on the
    // socket.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~httpTestConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  httpTestConnection(const httpTestConnection&) = delete;
  httpTestConnection& operator=(const httpTestConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed connection into a false result instead of a SIGPIPE, which would end the test
      // process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer; nullopt when the connection closes (or nothing complete comes within limit).
  std::optional<httpReply> read(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // One deadline covers headers and body together, so a server that trickles bytes cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    httpReply reply;
    const std::string head = pending_.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters: nine up to and including the space, then the three digits
    // read below.
    if (statusLine.size() < 12) return std::nullopt;
    reply.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      // A repeated header keeps its last value.
      reply.headers[name] = line.substr(valueStart);
    }
    pending_.erase(0, headerEnd + 4);
    // Content-Length alone measures the body; without it the body is empty and later bytes stay in
    // pending_.
    const size_t length = reply.headers.count("content-length") ? std::stoul(reply.headers["content-length"]) : 0;
    while (pending_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  // Whether the server has closed the connection: end of file (or a reset) within limit, with
  // no more bytes before it.
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is end of file and a negative value an error such as a reset. Received bytes are
      // discarded and the wait goes on with what is left of the limit.
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A whole request with a Content-Length body.
inline std::string httpRequestText(std::string_view method, std::string_view target, std::string_view host,
                                   std::string_view extraHeaders, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  // extraHeaders must be empty or end in CRLF, because the Content-Length line follows it
  // directly.
  text.append(extraHeaders);
  text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return text;
}

// Threads of this process now.
inline size_t processThreadCount() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

}  // namespace qiro::testing
