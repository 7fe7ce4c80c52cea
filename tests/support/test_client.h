#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "helper/base/error.h"

namespace qiro::testing {

// A D-Bus tuple (a reply or a signal body) with typed accessors. An accessor whose value is
// missing or of another type records a test failure and returns an empty value.
struct tupleValue {
  std::shared_ptr<GVariant> body;

  std::string type() const;  // "(si)", "" when there is no body
  size_t size() const;
  std::string str(size_t index = 0) const;
  int32_t i32(size_t index = 0) const;
  uint32_t u32(size_t index = 0) const;
  bool boolean(size_t index = 0) const;
  std::vector<std::string> strings(size_t index = 0) const;

 private:
  GVariant* childOf(size_t index, const char* wanted) const;
};

// The outcome of a method call: the reply body, or the error. errorName is the D-Bus error
// name of a remote error and empty for a local one (a timeout: message "Timeout was reached").
struct callReply : tupleValue {
  std::string errorName;
  std::string message;
  bool ok() const { return body != nullptr; }
};

struct receivedSignal : tupleValue {
  std::string sender;
  std::string destination;  // empty for a broadcast
  std::string path;
  std::string iface;
  std::string member;
};

// What a handler of an object served by the test client answers: a reply tuple (floating, or
// nullptr for an empty reply), or an error when errorName is set.
struct testAnswer {
  GVariant* reply = nullptr;
  std::string errorName;
  std::string errorMessage;
};

// A bus client written directly on GDBus, independent of the service's bus layer. It runs a
// GMainContext on a thread of its own (objects it serves are answered there); signals are
// collected as they arrive while the test thread blocks.
class testClient {
 public:
  static result<std::unique_ptr<testClient>> connect(const std::string& address);
  ~testClient();
  testClient(const testClient&) = delete;
  testClient& operator=(const testClient&) = delete;

  std::string uniqueName() const;

  // A synchronous call; `arguments` is a tuple (a floating one is consumed) or nullptr. The
  // default timeout only guards against a hang: a worker's first reply (model loading) is slow
  // under sanitizers on a loaded machine.
  callReply call(const std::string& destination, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* arguments,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // RequestName with `flags`; the reply code, 0 (and a test failure) when the call failed.
  uint32_t ownName(const std::string& name, uint32_t flags = 4);

  // Adds a match rule for signals named `member` (and `iface`/`sender` when given) and records
  // those signals from now on. Returns once the bus has the rule.
  bool watchSignal(const std::string& member, const std::string& iface = "", const std::string& sender = "");
  // The next recorded signal named `member` not returned before; nullopt after `timeout`.
  std::optional<receivedSignal> waitSignal(const std::string& member,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every signal named `member` recorded so far.
  std::vector<receivedSignal> received(const std::string& member) const;

  // Serves an object: `interfaceXml` holds <interface> elements (without <node>); `handler`
  // answers on the client's own thread.
  bool serveObject(const std::string& path, const std::string& interfaceXml,
                   std::function<testAnswer(const std::string& method, GVariant* parameters)> handler);
  // From now on incoming method calls are dropped without an answer (a peer that hangs).
  void ignoreCalls(bool ignore = true);

  // Closes the connection (the bus then announces that the unique name vanished).
  void disconnect();

  GDBusConnection* raw() const { return connection_; }

 // State shared with the connection's message filter (internal).
  struct shared;

 private:
  struct servedObject;
  testClient() = default;
  void runOnLoop(std::function<void()> task);

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;
  std::shared_ptr<shared> shared_;
  guint filter_ = 0;
  std::vector<guint> registrations_;
};

}  // namespace qiro::testing
