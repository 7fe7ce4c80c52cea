#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glib.h>

#include "helper/base/error.h"

namespace qiro::bus {

// Who sent a method call: the unique bus name from the message header.
struct caller {
  std::string name;
};

struct signalArg {
  std::string name;
  std::string type;
};

struct signalInfo {
  std::string name;
  std::vector<signalArg> args;
};

struct methodInfo {
  std::string name;
  std::string inSignature;   // "ssi"
  std::string outSignature;  // "s", or "" for an empty reply
  bool receivesCaller = false;
  // Runs on a thread of the call pool with the call's argument tuple (already checked against
  // inSignature). Returns the reply tuple as a new reference (floating or full; the dispatcher
  // takes it over), nullptr for an empty reply, or the error sent back as Failed.
  std::function<result<GVariant*>(const caller&, GVariant* parameters)> invoke;
};

struct interfaceDescription {
  std::string name;
  std::vector<methodInfo> methods;  // in the order they are introspected
  std::vector<signalInfo> signals;  // in the order they are introspected
};

inline constexpr const char* introspectableInterface = "org.freedesktop.DBus.Introspectable";

// The introspection XML of the node at `path`: `iface` (methods with typed, unnamed arguments,
// signals with named arguments), then org.freedesktop.DBus.Introspectable. The same description
// always gives the same text.
std::string introspectionXml(const std::string& path, const interfaceDescription& iface);

// Checks names and signatures of a description before it is exported.
result<void> validateDescription(const interfaceDescription& iface);

}  // namespace qiro::bus
