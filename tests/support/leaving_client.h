#pragma once

#include <string>

#include <gio/gio.h>

#include "helper/base/error.h"

namespace qiro::testing {

// One method call of a client that leaves the bus right after sending it.
struct leavingCall {
  std::string destination;
  std::string path;
  std::string iface;
  std::string method;
  GVariant* arguments = nullptr;  // a tuple (a floating one is consumed) or nullptr
};

// Connects to the bus at address on a plain socket, says Hello and reads its reply (the unique
// name, which is returned), then writes the call, when its method is set, and closes the socket
// at once without reading anything more: the bus routes the call and announces the departure
// right after it. Nothing runs in the background; thousands of these cost only their sockets.
result<std::string> callAndLeave(const std::string& address, const leavingCall& call);

}  // namespace qiro::testing
