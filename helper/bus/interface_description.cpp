/*
 * Renders an interface description as introspection XML and checks a description before export.
 * Both halves rest on completeTypes: the renderer writes one arg element for each type it returns,
 * the validator counts them. introspectionXml checks nothing itself, so validateDescription has to
 * have accepted the description first.
 */
#include "helper/bus/interface_description.h"

#include <set>

#include <gio/gio.h>

namespace qiro::bus {

namespace {

void appendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    // The text lands inside a double-quoted attribute, where a raw quote would end the value
    // early. Going byte by byte is fine for UTF-8, because bytes of multi-byte characters are
    // never equal to these ASCII ones.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

void appendAttribute(std::string& out, const char* name, const std::string& text) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, text);
  out += '"';
}

// Splits a signature into its complete types ("sas" -> "s", "as").
std::vector<std::string> completeTypes(const std::string& signature) {
  std::vector<std::string> types;
  const char* p = signature.c_str();
  const char* end = p + signature.size();
  while (p < end) {
    const char* next = nullptr;
    // The scan leaves next just past one complete type, so "a{sv}i" gives "a{sv}" and then "i".
    // Text that does not parse ends the loop with only the types before it, which is why the
    // validating callers ask g_variant_is_signature first.
    if (!g_variant_type_string_scan(p, end, &next)) break;
    types.emplace_back(p, next);
    p = next;
  }
  return types;
}

void appendArgs(std::string& out, const std::string& signature, const char* direction) {
  for (const auto& type : completeTypes(signature)) {
    out += "      <arg";
    appendAttribute(out, "type", type);
    appendAttribute(out, "direction", direction);
    out += "/>\n";
  }
}

bool validSignature(const std::string& signature) {
  // The empty signature passes: it describes a method without arguments or with an empty reply.
  return g_variant_is_signature(signature.c_str()) && completeTypes(signature).size() <= 255;
}

}  // namespace

std::string introspectionXml(const std::string& path, const interfaceDescription& iface) {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
  out += "<node";
  appendAttribute(out, "name", path);
  out += ">\n  <interface";
  appendAttribute(out, "name", iface.name);
  out += ">\n";
  for (const auto& m : iface.methods) {
    out += "    <method";
    appendAttribute(out, "name", m.name);
    out += ">\n";
    appendArgs(out, m.inSignature, "in");
    appendArgs(out, m.outSignature, "out");
    out += "    </method>\n";
  }
  for (const auto& s : iface.signals) {
    out += "    <signal";
    appendAttribute(out, "name", s.name);
    out += ">\n";
    for (const auto& a : s.args) {
      out += "      <arg";
      appendAttribute(out, "name", a.name);
      appendAttribute(out, "type", a.type);
      out += "/>\n";
    }
    out += "    </signal>\n";
  }
  out += "  </interface>\n  <interface";
  appendAttribute(out, "name", introspectableInterface);
  out +=
      ">\n"
      "    <method name=\"Introspect\">\n"
      "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n"
      "</node>\n";
  return out;
}

result<void> validateDescription(const interfaceDescription& iface) {
  if (!g_dbus_is_interface_name(iface.name.c_str())) return fail("invalid interface name \"" + iface.name + "\"");
  // introspectionXml appends this interface to the node itself, so a description of the same name
  // would appear twice.
  if (iface.name == introspectableInterface) return fail("interface name " + iface.name + " is reserved");
  std::set<std::string> seen;
  for (const auto& m : iface.methods) {
    if (!g_dbus_is_member_name(m.name.c_str())) return fail("invalid method name \"" + m.name + "\"");
    if (!seen.insert(m.name).second) return fail("duplicate method " + m.name);
    if (!validSignature(m.inSignature) || !validSignature(m.outSignature)) {
      return fail("invalid signature of method " + m.name);
    }
    // Calling an empty std::function throws, so a missing implementation is refused here and not
    // at the first call.
    if (!m.invoke) return fail("method " + m.name + " has no implementation");
  }
  // Methods and signals are compared only among themselves, so a method and a signal may share a
  // name.
  seen.clear();
  for (const auto& s : iface.signals) {
    if (!g_dbus_is_member_name(s.name.c_str())) return fail("invalid signal name \"" + s.name + "\"");
    if (!seen.insert(s.name).second) return fail("duplicate signal " + s.name);
    for (const auto& a : s.args) {
      // A signal argument is exactly one complete type: "as" counts one and passes, while "ss"
      // counts two and "" counts none.
      if (!g_variant_is_signature(a.type.c_str()) || completeTypes(a.type).size() != 1) {
        return fail("invalid argument type of signal " + s.name);
      }
    }
  }
  return {};
}

}  // namespace qiro::bus
