/*
 * Joins a D-Bus bus over a raw stream, sends at most one method call and hangs up without reading
 * a reply, handing back the unique name the connection held. Authentication comes first as text
 * lines, then Hello and the call follow as binary messages, so the steps depend on their order.
 * The helpers block until their bytes are through and turn a GLib error into a failed result,
 * which ends the sequence at the first problem.
 */
#include "tests/support/leaving_client.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace qiro::testing {

namespace {

// Dropping the last reference to a GIOStream also closes it, so an early return leaves no open
// connection.
struct unrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using objectRef = std::unique_ptr<T, unrefObject>;

// Frees the error through its own copy of the pointer, so the caller's pointer dangles afterwards;
// callers return at once. A null error yields "unknown error".
std::string takeMessage(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

result<void> writeAll(GIOStream* stream, const void* data, gsize size) {
  GError* error = nullptr;
  gsize written = 0;
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream), data, size, &written, nullptr, &error)) {
    return fail("write to the bus: " + takeMessage(error));
  }
  return {};
}

result<void> readExactly(GIOStream* stream, guchar* data, gsize size) {
  GError* error = nullptr;
  gsize read = 0;
  if (!g_input_stream_read_all(g_io_stream_get_input_stream(stream), data, size, &read, nullptr, &error)) {
    return fail("read from the bus: " + takeMessage(error));
  }
  // GLib reports end of stream as success with a short count, so only this comparison notices a
  // hang-up.
  if (read != size) return fail("the bus closed the connection");
  return {};
}

// The first line the bus answers during authentication.
result<std::string> readLine(GIOStream* stream) {
  std::string line;
  // Reading single bytes keeps whatever follows the line in the stream for the next reader. The
  // limit stops a peer that never sends a line end.
  while (line.size() < 512) {
    guchar c = 0;
    if (auto ok = readExactly(stream, &c, 1); !ok) return fail(ok.error());
    line.push_back(static_cast<char>(c));
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return line;
  }
  return fail("authentication line too long");
}

result<objectRef<GDBusMessage>> readMessage(GIOStream* stream) {
  std::vector<guchar> blob(16);
  if (auto ok = readExactly(stream, blob.data(), blob.size()); !ok) return fail(ok.error());
  GError* error = nullptr;
  const gssize needed = g_dbus_message_bytes_needed(blob.data(), blob.size(), &error);
  // The fixed 16-byte header is enough to compute the full length. An error gives -1, which must
  // be caught before the cast to size_t. With 120 needed, the second read fetches the remaining
  // 104 bytes to offset 16.
  if (needed < 16) return fail("bad message header: " + takeMessage(error));
  blob.resize(static_cast<size_t>(needed));
  if (auto ok = readExactly(stream, blob.data() + 16, blob.size() - 16); !ok) return fail(ok.error());
  GDBusMessage* message =
      g_dbus_message_new_from_blob(blob.data(), blob.size(), G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (message == nullptr) return fail("bad message: " + takeMessage(error));
  return objectRef<GDBusMessage>(message);
}

result<void> writeMessage(GIOStream* stream, GDBusMessage* message, guint32 serial) {
  // A serial must be non-zero and unique on the connection, because a reply names the serial it
  // answers: Hello uses 1, the call 2.
  g_dbus_message_set_serial(message, serial);
  GError* error = nullptr;
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (blob == nullptr) return fail("cannot encode message: " + takeMessage(error));
  auto written = writeAll(stream, blob, size);
  g_free(blob);
  return written;
}

}  // namespace

result<std::string> callAndLeave(const std::string& address, const leavingCall& call) {
  // Sinking a floating reference makes this function an owner, so the arguments are released on
  // every return path, even if no message ever takes them.
  GVariant* arguments = call.arguments != nullptr ? g_variant_ref_sink(call.arguments) : nullptr;
  std::unique_ptr<GVariant, void (*)(GVariant*)> argumentsRef(arguments, [](GVariant* v) {
    if (v != nullptr) g_variant_unref(v);
  });
  GError* error = nullptr;
  objectRef<GIOStream> stream(g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, &error));
  if (!stream) return fail("connect to the bus: " + takeMessage(error));

  // EXTERNAL authentication with our user id, as hexadecimal digits of its decimal text.
  std::string uid = std::to_string(::getuid());
  // Each character becomes two hex digits: user id 1000 is "1000" in text and "31303030" here.
  std::string hex;
  for (const char c : uid) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    hex += digits;
  }
  // The protocol demands a single NUL byte before the first command. It is built separately
  // because a literal starting with NUL would convert to an empty string.
  const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  if (auto ok = writeAll(stream.get(), auth.data(), auth.size()); !ok) return fail(ok.error());
  auto answer = readLine(stream.get());
  if (!answer) return fail(answer.error());
  if (answer->compare(0, 3, "OK ") != 0) return fail("authentication refused: " + *answer);
  const std::string begin = "BEGIN\r\n";
  if (auto ok = writeAll(stream.get(), begin.data(), begin.size()); !ok) return fail(ok.error());

  objectRef<GDBusMessage> hello(g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "Hello"));
  if (auto ok = writeMessage(stream.get(), hello.get(), 1); !ok) return fail(ok.error());
  std::string uniqueName;
  // The Hello reply, then the NameAcquired signal for the new name: both read, so that nothing
  // is left unread when the socket closes.
  for (bool acquired = false; uniqueName.empty() || !acquired;) {
    auto message = readMessage(stream.get());
    if (!message) return fail(message.error());
    GDBusMessage* m = message->get();
    if (g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        g_dbus_message_get_reply_serial(m) == 1) {
      GVariant* body = g_dbus_message_get_body(m);
      if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return fail("bad Hello reply");
      const gchar* name = nullptr;
      g_variant_get(body, "(&s)", &name);
      // The "&s" format only borrows the text from the message body, so it is copied before the
      // message is freed at the end of this pass.
      uniqueName = name;
    } else if (g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
               g_strcmp0(g_dbus_message_get_member(m), "NameAcquired") == 0) {
      acquired = true;
    } else if (g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_ERROR) {
      return fail("Hello refused");
    }
  }

  // With an empty method the client merely joins the bus and leaves.
  if (!call.method.empty()) {
    objectRef<GDBusMessage> message(g_dbus_message_new_method_call(call.destination.c_str(), call.path.c_str(),
                                                                    call.iface.c_str(), call.method.c_str()));
    if (arguments != nullptr) g_dbus_message_set_body(message.get(), arguments);
    if (auto ok = writeMessage(stream.get(), message.get(), 2); !ok) return fail(ok.error());
  }
  if (!g_io_stream_close(stream.get(), nullptr, &error)) return fail("close: " + takeMessage(error));
  return uniqueName;
}

}  // namespace qiro::testing
