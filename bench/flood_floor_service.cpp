// The floor for the flood benchmark: a bus service that answers Ping and AnalyzeContext at once
// on its main loop, with no work and no threads of its own. Whatever latency a flood gives its
// Ping comes from the bus daemon and the bus library alone.
//
//   flood_floor_service NAME
//
// Connects to DBUS_SESSION_BUS_ADDRESS, exports the service's path and interface with those two
// methods, owns NAME and runs until SIGTERM or SIGINT.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

constexpr const char* introspection =
    "<node><interface name='org.zell.QiroKeyboard1'>"
    "<method name='Ping'><arg type='s' direction='out'/></method>"
    "<method name='AnalyzeContext'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='b' direction='in'/>"
    "<arg type='b' direction='in'/><arg type='b' direction='in'/><arg type='s' direction='out'/>"
    "</method></interface></node>";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(s)", g_str_equal(method, "Ping") ? "0.9.1" : "{}"));
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: flood_floor_service NAME\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "connect: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {nullptr}};
  if (g_dbus_connection_register_object(bus, "/org/zell/QiroKeyboard1", node->interfaces[0], &vtable, nullptr,
                                        nullptr, &error) == 0) {
    std::fprintf(stderr, "export: %s\n", error->message);
    return 1;
  }
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", argv[1], 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}
