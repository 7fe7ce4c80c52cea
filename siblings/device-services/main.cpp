// qiro-standin-device-services [--only=apkd|privacyswitch]: development stand-in for two services
// of the device that the keyboard helper calls on the session bus: the Android application daemon
// (com.jolla.apkd) and the privacy switch (org.sailfishos.privacyswitch). Every call is appended
// as one line to the log; the answers come from small files the developer edits (README.md).
// Prints "READY" once it owns its names; ends on SIGTERM, SIGINT or when the bus goes away.
#include <fcntl.h>
#include <glib-unix.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Callers reach a service by its bus name plus the object path. The XML below repeats the bus name
// as the interface name, so a change here has to be made there as well.
constexpr const char* apkdName = "com.jolla.apkd";
constexpr const char* apkdPath = "/com/jolla/apkd";
constexpr const char* privacyName = "org.sailfishos.privacyswitch";
constexpr const char* privacyPath = "/privacyswitch";

// GDBus checks an incoming call against this description before apkdCall runs, so the handlers can
// rely on six strings followed by a dictionary. Replies are bound to it too: queryIntent has to
// return a(sssss).
constexpr const char* apkdXml = R"xml(<node>
  <interface name="com.jolla.apkd">
    <method name="launchIntent">
      <arg name="action" type="s" direction="in"/>
      <arg name="uri" type="s" direction="in"/>
      <arg name="mimeType" type="s" direction="in"/>
      <arg name="packageName" type="s" direction="in"/>
      <arg name="className" type="s" direction="in"/>
      <arg name="category" type="s" direction="in"/>
      <arg name="extras" type="a{sv}" direction="in"/>
    </method>
    <method name="queryIntent">
      <arg name="action" type="s" direction="in"/>
      <arg name="uri" type="s" direction="in"/>
      <arg name="mimeType" type="s" direction="in"/>
      <arg name="packageName" type="s" direction="in"/>
      <arg name="className" type="s" direction="in"/>
      <arg name="category" type="s" direction="in"/>
      <arg name="extras" type="a{sv}" direction="in"/>
      <arg name="activities" type="a(sssss)" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* privacyXml = R"xml(<node>
  <interface name="org.sailfishos.privacyswitch">
    <method name="privacyModeActive">
      <arg name="active" type="b" direction="out"/>
    </method>
  </interface>
</node>)xml";

// What the application list holds when the developer has not written one.
constexpr const char* demoApps = "com.example.mail\tExample Mail\n";

// An empty HOME counts as unset.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

// A variable that is set and not empty is taken as it is. Otherwise the path is built from the
// home directory: with HOME=/home/user the log goes to /home/user/.cache/qiro-standins.
std::string dirFromEnv(const char* variable, const char* underHome) {
  const char* dir = std::getenv(variable);
  if (dir && *dir) return dir;
  return homeDir() + "/" + underHome;
}

std::string logDir() { return dirFromEnv("QIRO_STANDIN_LOG_DIR", ".cache/qiro-standins"); }
std::string configDir() { return dirFromEnv("QIRO_STANDIN_CONFIG_DIR", ".config/qiro-standins"); }

// Appends one line. Control characters in the call's arguments never reach the file raw: the
// line is built from GVariant's printed form, which escapes them.
void record(const std::string& line) {
  // The log is a side record: if it cannot be written, the problem goes to standard error and the
  // caller still gets its answer. A directory that already exists is no error for
  // g_mkdir_with_parents.
  const std::string dir = logDir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "qiro-standin-device-services: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return;
  }
  const std::string path = dir + "/device-services.log";
  // Opened anew for each line, so a log deleted while the program runs is created again by the
  // next call.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "qiro-standin-device-services: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const std::string text = line + "\n";
  // One write with O_APPEND keeps lines whole.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "qiro-standin-device-services: cannot write %s\n", path.c_str());
  }
  close(fd);
}

std::string printed(GVariant* value) {
  // TRUE asks for type annotations, which is why empty extras appear as @a{sv} {}. The text is
  // allocated by GLib and must be released with g_free after the copy.
  gchar* text = g_variant_print(value, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

// Missing and unreadable are kept apart because a missing file has a default answer, while an
// unreadable one becomes a call error.
enum class fileState { read, missing, unreadable };

// The whole file, or why not.
fileState readConfig(const char* name, std::string& text, std::string& problem) {
  const std::string path = configDir() + "/" + name;
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  // text is filled on success and problem on failure; the other one stays as the caller passed it.
  if (g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    text.assign(contents, length);
    g_free(contents);
    return fileState::read;
  }
  // Both the code and the message have to be taken from the error before it is freed.
  const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
  problem = error->message;
  g_error_free(error);
  return missing ? fileState::missing : fileState::unreadable;
}

// The members stand in the order of the reply's (sssss) record. The file has another order, with
// the label before the activity, so parseApps maps them by name.
struct application {
  std::string package;
  std::string activity;
  std::string label;
  std::string icon;
  std::string apkPath;
};

// Lines "package<TAB>label[<TAB>activity[<TAB>icon[<TAB>APK path]]]"; blank lines and lines
// starting with '#' are skipped. A line without a tab is a package with an empty label.
std::vector<application> parseApps(std::string_view text) {
  std::vector<application> apps;
  while (!text.empty()) {
    // A last line without a line break is accepted: end is then npos, substr takes the rest and
    // text becomes empty, which ends the loop.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Files saved with CRLF line ends would otherwise carry the carriage return in their last
    // field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    // Splits at each tab and keeps empty fields, so their positions hold: "org.foo<TAB>" gives
    // "org.foo" and "".
    while (true) {
      size_t tab = line.find('\t');
      fields.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line = line.substr(tab + 1);
    }
    // Pads short lines with empty strings and cuts off surplus fields, so that indexes 0 to 4
    // exist for any line.
    fields.resize(5);
    application app{.package = fields[0], .activity = fields[2], .label = fields[1], .icon = fields[3],
                    .apkPath = fields[4]};
    // A line that starts with a tab has no package and is dropped.
    if (app.package.empty()) continue;
    // Omitted and empty fields get the same defaults: org.foo becomes org.foo.MainActivity and
    // /data/app/org.foo/base.apk.
    if (app.activity.empty()) app.activity = app.package + ".MainActivity";
    if (app.apkPath.empty()) app.apkPath = "/data/app/" + app.package + "/base.apk";
    apps.push_back(std::move(app));
  }
  return apps;
}

void returnFailure(GDBusMethodInvocation* invocation, const std::string& message) {
  // This answers the call and gives up the invocation, so the handler must return without replying
  // again.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", message.c_str());
}

// Reads the list afresh, keeps the entries whose package is the wanted one, then logs the outcome
// and replies. Each path through it sends exactly one reply.
void queryIntent(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string call = "queryIntent " + printed(parameters);
  std::string text;
  std::string problem;
  switch (readConfig("android-apps.conf", text, problem)) {
    case fileState::read:
      break;
    case fileState::missing:
      text = demoApps;
      break;
    case fileState::unreadable:
      record(call + " -> error: " + problem);
      returnFailure(invocation, problem);
      return;
  }
  // "&s" borrows the string from parameters instead of copying it, so it must not be freed. Index
  // 3 is packageName.
  const gchar* wanted = nullptr;
  g_variant_get_child(parameters, 3, "&s", &wanted);
  GVariantBuilder builder;
  // Set up after the error return above, so no path leaves a started builder behind.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sssss)"));
  size_t count = 0;
  for (const auto& app : parseApps(text)) {
    // An empty package asks for every application.
    if (*wanted && app.package != wanted) continue;
    g_variant_builder_add(&builder, "(sssss)", app.package.c_str(), app.activity.c_str(), app.label.c_str(),
                          app.icon.c_str(), app.apkPath.c_str());
    ++count;
  }
  // Logged before the reply goes out, so a caller that has its answer also finds the line in the
  // log.
  record(call + " -> " + std::to_string(count) + (count == 1 ? " record" : " records"));
  // GDBus expects a tuple as the reply value, hence the outer parentheses around the array.
  // g_variant_new uses up the builder, and the reply takes over the new value.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sssss))", &builder));
}

void apkdCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string_view name = method;
  if (name == "launchIntent") {
    // As in queryIntent, the line is written before the reply. Nothing is launched.
    record("launchIntent " + printed(parameters));
    // A null value sends an empty reply, which fits a method without out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "queryIntent") {
    queryIntent(parameters, invocation);
  } else {
    // GDBus itself turns away methods that the XML does not name, so this branch catches one that
    // was added there without a handler here.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void privacyCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  if (std::string_view(method) != "privacyModeActive") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  std::string text;
  std::string problem;
  const fileState state = readConfig("privacy-mode", text, problem);
  // A missing file passes this check with empty text and ends up as false; just a read failure is
  // reported to the caller.
  if (state == fileState::unreadable) {
    record("privacyModeActive () -> error: " + problem);
    returnFailure(invocation, problem);
    return;
  }
  // g_strstrip works in place and returns the pointer it was given, so it gets a copy, and that
  // same pointer can be freed.
  gchar* trimmed = g_strstrip(g_strdup(text.c_str()));
  // Exact and case-sensitive after trimming: "  true \n" is on, "TRUE" and "true false" are off.
  const bool active = state == fileState::read && std::string_view(trimmed) == "true";
  g_free(trimmed);
  record(std::string("privacyModeActive () -> ") + (active ? "true" : "false"));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", active));
}

// The interfaces declare no properties, so both property handlers stay null.
const GDBusInterfaceVTable apkdTable{.method_call = apkdCall, .get_property = nullptr, .set_property = nullptr, .padding = {}};
const GDBusInterfaceVTable privacyTable{.method_call = privacyCall, .get_property = nullptr, .set_property = nullptr, .padding = {}};

bool serve(GDBusConnection* connection, const char* xml, const char* path, const GDBusInterfaceVTable* table) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!node) {
    std::fprintf(stderr, "qiro-standin-device-services: interface description: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // Registers the first interface of the node, so each XML text above holds a single one. The
  // registration keeps its own reference to the description, which allows the node to be released
  // right after. An id of 0 means failure, with error set.
  const guint id = g_dbus_connection_register_object(connection, path, node->interfaces[0], table, nullptr,
                                                     nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    std::fprintf(stderr, "qiro-standin-device-services: register %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

// Takes a name that nobody else holds, or fails: two stand-ins, or a stand-in and a real
// service, on one bus would make every answer a guess.
bool own(GDBusConnection* connection, const char* name) {
  GError* error = nullptr;
  // With this flag the bus refuses a taken name at once instead of queueing the request behind its
  // owner.
  constexpr guint32 doNotQueue = 4;
  // Runs synchronously, as the main loop has not started yet; -1 selects the default timeout.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name, doNotQueue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "qiro-standin-device-services: request %s: %s\n", name, error->message);
    g_error_free(error);
    return false;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  constexpr guint32 primaryOwner = 1;
  // A refusal arrives as an ordinary reply, not as an error, so the number has to be checked too.
  if (answer != primaryOwner) {
    std::fprintf(stderr, "qiro-standin-device-services: %s is already owned on this bus\n", name);
    return false;
  }
  return true;
}

// Exit code 2 sets wrong arguments apart from the 1 of a failed start.
int usage() {
  std::fprintf(stderr, "usage: qiro-standin-device-services [--only=apkd|--only=privacyswitch]\n");
  return 2;
}

}  // namespace

// Parses the options, connects, installs the ways to stop, then registers objects and takes names.
// The first step of that set-up to fail skips the rest and the main loop, and the program exits
// with 1.
int main(int argc, char** argv) {
  bool apkd = true;
  bool privacy = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option switches the other service off, so giving both leaves none, which is refused
    // below.
    if (arg == "--only=apkd") {
      privacy = false;
    } else if (arg == "--only=privacyswitch") {
      apkd = false;
    } else {
      return usage();
    }
  }
  if (!apkd && !privacy) return usage();

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    std::fprintf(stderr, "qiro-standin-device-services: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // The message-bus flag makes GDBus introduce itself to the bus, which has to happen before a
  // name can be requested.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    std::fprintf(stderr, "qiro-standin-device-services: connect to the session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // Losing the bus must not end the process from inside GLib; the "closed" handler below stops the
  // loop, and main returns normally.
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  // Installed before the names are taken, so a signal sent as soon as READY appears ends the
  // program through the loop. GLib runs these callbacks from the main loop rather than in signal
  // context, so they may call g_main_loop_quit.
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_signal_connect(connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                     std::fprintf(stderr, "qiro-standin-device-services: the bus went away\n");
                     g_main_loop_quit(static_cast<GMainLoop*>(data));
                   }),
                   loop);

  // Objects first, then names: a caller that sees a name always finds its object.
  bool ok = (!apkd || serve(connection, apkdXml, apkdPath, &apkdTable)) &&
            (!privacy || serve(connection, privacyXml, privacyPath, &privacyTable)) &&
            (!apkd || own(connection, apkdName)) && (!privacy || own(connection, privacyName));
  if (ok) {
    std::printf("READY\n");
    // Standard output is buffered in full when it is a pipe. Without the flush, a parent waiting
    // for READY would get nothing while the loop runs.
    std::fflush(stdout);
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  // Dropping the connection also gives up the names and objects, so a start that failed halfway
  // needs no undoing of its own.
  g_object_unref(connection);
  // A signal and a lost bus both count as a normal end and give 0.
  return ok ? 0 : 1;
}
