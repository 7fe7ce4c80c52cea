// Flood benchmark: one connection sends a flood of AnalyzeContext calls as fast as the bus takes
// them and never reads a reply, while a second client calls Ping one after the other. Prints the
// second client's worst (and median) Ping during the flood, for the service and, in the same run
// on the same bus, for a trivial service that answers every call at once on its main loop
// (flood_floor_service: the bus daemon itself queues a flood, so that is the floor), and their
// ratio (target: within 3x of the floor). Then the service's private memory (Private_Dirty of
// /proc/<pid>/smaps_rollup) idle, some seconds after the floods and some seconds after a burst of
// concurrent clients (target: within 1.5x of idle).
//
//   flood [--calls 30000] [--floods 1] [--clients 256] [--settle 10] [--service-env NAME=VALUE ...]
//
// --floods runs that many floods one after the other before memory is read; --clients is the
// size of the burst (each client connects, makes ten AnalyzeContext calls and a Ping, and
// leaves); --settle the seconds waited before each memory reading; --service-env adds a variable
// to the service's environment. Exit status 1 when a call
// failed or the service or the floor could not be started.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/service_harness.h"
#include "tests/support/tied_child.h"

extern char** environ;

namespace {

using namespace qiro::bench;
using clock_type = std::chrono::steady_clock;

constexpr const char* floorName = "org.zell.QiroFloodFloor1";

struct options {
  int calls = 30000;
  int floods = 1;
  int clients = 256;
  int settleSeconds = 10;
  std::map<std::string, std::string> serviceEnvironment;  // extra variables for the service
};

bool parseOptions(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string text = argv[++i];
    const int value = std::atoi(text.c_str());
    if (arg == "--service-env") {
      const size_t equals = text.find('=');
      if (equals == std::string::npos || equals == 0) return false;
      out.serviceEnvironment[text.substr(0, equals)] = text.substr(equals + 1);
    } else if (arg == "--calls" && value >= 1) {
      out.calls = value;
    } else if (arg == "--floods" && value >= 1) {
      out.floods = value;
    } else if (arg == "--clients" && value >= 1 && value <= 1000) {
      out.clients = value;
    } else if (arg == "--settle" && value >= 0) {
      out.settleSeconds = value;
    } else {
      return false;
    }
  }
  return true;
}

// The unix socket path of a bus address ("unix:path=/x/y,guid=..."); "" when it has none.
std::string socketPath(const std::string& address) {
  const std::string key = "unix:path=";
  const size_t at = address.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return address.substr(start, address.find_first_of(",;", start) - start);
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void appendMessage(std::string& out, GDBusMessage* message, guint32 serial) {
  g_dbus_message_set_serial(message, serial);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  if (blob != nullptr) out.append(reinterpret_cast<const char*>(blob), size);
  g_free(blob);
  g_object_unref(message);
}

// A bus connection on a plain socket that authenticates, says Hello, sends its calls and never
// reads again: the replies pile up wherever the bus keeps them.
class flooder {
 public:
  ~flooder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string& address) {
    const std::string path = socketPath(address);
    sockaddr_un where{};
    if (path.empty() || path.size() >= sizeof(where.sun_path)) return false;
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path.c_str(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) return false;
    char uid[32];
    std::string hex;
    std::snprintf(uid, sizeof(uid), "%u", static_cast<unsigned>(::getuid()));
    for (const char* c = uid; *c != '\0'; ++c) {
      char byte[3];
      std::snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned char>(*c));
      hex += byte;
    }
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (!writeAll(fd_, auth.data(), auth.size())) return false;
    std::string line;
    char c = 0;
    while (line.size() < 512 && ::read(fd_, &c, 1) == 1) {
      line += c;
      if (line.ends_with("\r\n")) break;
    }
    if (!line.starts_with("OK ")) return false;
    std::string begin = "BEGIN\r\n";
    appendMessage(begin,
                  g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "Hello"),
                  1);
    return writeAll(fd_, begin.data(), begin.size());
  }
  // Serialises `count` AnalyzeContext calls to `destination` (before any is sent).
  void prepare(const char* destination, int count) {
    calls_.clear();
    for (int i = 0; i < count; ++i) {
      GDBusMessage* call =
          g_dbus_message_new_method_call(destination, servicePath, serviceName, "AnalyzeContext");
      g_dbus_message_set_body(call, g_variant_new("(sssiibbb)", "en", i % 2 ? "hel" : "thw", "see you", 5, 1, TRUE,
                                                  TRUE, TRUE));
      appendMessage(calls_, call, static_cast<guint32>(2 + i));
    }
  }
  bool send() { return writeAll(fd_, calls_.data(), calls_.size()); }

 private:
  int fd_ = -1;
  std::string calls_;
};

// Processor time the process used so far (user and system), in clock ticks; -1 when unreadable.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::atol(field.c_str());
    if (i == 15) system = std::atol(field.c_str());
  }
  return user + system;
}

struct floodResult {
  bool ok = true;
  latencySummary ping;
  double floodSeconds = 0;  // from the first call written until the target went quiet
};

double pingOnce(GDBusConnection* connection, const char* destination, bool& ok) {
  const auto start = clock_type::now();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, servicePath, serviceName, "Ping", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
                                                &error);
  const double micros = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
  if (reply == nullptr) {
    std::fprintf(stderr, "Ping: %s\n", error->message);
    g_error_free(error);
    ok = false;
    return micros;
  }
  g_variant_unref(reply);
  return micros;
}

// One flood against `destination` (served by process `pid`) with Pings from `pinger` until the
// whole flood is written and the target has gone quiet.
floodResult flood(const std::string& address, const char* destination, pid_t pid, GDBusConnection* pinger,
                  int calls) {
  floodResult out;
  flooder source;
  if (!source.connect(address)) {
    std::fprintf(stderr, "flooder: cannot connect to %s\n", address.c_str());
    out.ok = false;
    return out;
  }
  source.prepare(destination, calls);
  std::atomic<bool> written{false};
  const auto start = clock_type::now();
  std::thread writer([&] {
    if (!source.send()) std::fprintf(stderr, "flooder: the bus stopped reading\n");
    written = true;
  });
  // The target counts as done with the flood once it has used less than a tenth of a processor
  // for half a second (the Pings themselves cost it a little).
  std::vector<double> pings;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  long windowTicks = cpuTicks(pid);
  auto windowStart = clock_type::now();
  auto quietAt = clock_type::now();
  while (clock_type::now() - start < std::chrono::minutes(3)) {
    pings.push_back(pingOnce(pinger, destination, out.ok));
    if (!out.ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = clock_type::now();
    if (now - windowStart < std::chrono::milliseconds(500)) continue;
    const long ticks = cpuTicks(pid);
    const bool quiet = (ticks - windowTicks) * 20 < ticksPerSecond;  // under 10% of 500 ms
    if (!quiet || !written) quietAt = now;
    if (quiet && written) break;
    windowTicks = ticks;
    windowStart = now;
  }
  writer.join();
  out.floodSeconds = std::chrono::duration<double>(quietAt - start).count();
  out.ping = summarize(pings);
  return out;  // the flooder's socket closes here: the bus drops the replies it kept for it
}

void printFlood(const char* label, const floodResult& r) {
  std::printf("%-22s %5zu Pings: worst %8.1f ms, median %7.2f ms, p99 %8.1f ms; flood served in %.2f s\n", label,
              r.ping.count, r.ping.max / 1000.0, r.ping.median / 1000.0, r.ping.p99 / 1000.0, r.floodSeconds);
}

// A burst of `clients` concurrent clients, each on its own connection.
bool burst(const std::string& address, int clients) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      GDBusConnection* connection = connectBus(address);
      if (connection == nullptr) {
        ++failures;
        return;
      }
      for (int i = 0; i < 10; ++i) {
        const timedReply r = timedCall(
            connection, "AnalyzeContext",
            g_variant_new("(sssiibbb)", "en", (c + i) % 2 ? "hel" : "recieve", "see you", 5, 1, TRUE, TRUE, TRUE),
            "(s)");
        if (!r.ok) ++failures;
      }
      if (!timedCall(connection, "Ping", nullptr, "(s)").ok) ++failures;
      closeBus(connection);
    });
  }
  for (auto& t : threads) t.join();
  if (failures > 0) std::fprintf(stderr, "burst: %d failed calls\n", failures.load());
  return failures == 0;
}

void printMemory(const char* label, const processFigures& f, const processFigures& idle) {
  printFigures(label, f);
  if (f.privateDirtyKb && idle.privateDirtyKb && *idle.privateDirtyKb > 0) {
    const double ratio = static_cast<double>(*f.privateDirtyKb) / static_cast<double>(*idle.privateDirtyKb);
    std::printf("  private dirty %.2f MB, %.2fx idle (target 1.5x: %s)\n",
                static_cast<double>(*f.privateDirtyKb) / 1024.0, ratio, ratio <= 1.5 ? "met" : "NOT met");
  }
}

pid_t startFloor(const qiro::testing::serviceHarness& harness) {
  std::vector<std::string> command = qiro::testing::tiedToTestProgram({QIRO_FLOOD_FLOOR_SERVICE, floorName});
  std::vector<char*> argv = qiro::testing::argvOf(command);
  std::vector<std::string> variables;
  for (const auto& [name, value] : harness.baseEnvironment()) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  const auto until = clock_type::now() + std::chrono::seconds(20);
  while (!harness.nameHasOwner(floorName)) {
    if (clock_type::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fprintf(stderr, "usage: flood [--calls N] [--floods N] [--clients N] [--settle S] [--service-env NAME=VALUE]\n");
    return 2;
  }

  qiro::testing::serviceHarness harness;
  harness.installEngine();
  harness.installPredictionAndSwipe();
  harness.installKeyring(/*ensureLearned=*/true);
  for (const auto& [name, value] : opts.serviceEnvironment) harness.environment[name] = value;
  auto service = harness.start();
  const pid_t pid = service->pid();
  const pid_t floor = startFloor(harness);
  if (floor < 0) {
    std::fprintf(stderr, "the floor service did not start\n");
    return 1;
  }
  GDBusConnection* pinger = connectBus(harness.busAddress());
  if (pinger == nullptr) return 1;

  // Warm-up: the engine and the prediction worker start on first use.
  bool ok = true;
  for (int i = 0; i < 20; ++i) {
    ok &= timedCall(pinger, "AnalyzeContext", g_variant_new("(sssiibbb)", "en", "hel", "see you", 5, 1, TRUE, TRUE, TRUE),
                    "(s)")
              .ok;
    pingOnce(pinger, floorName, ok);
  }
  if (!ok) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(opts.settleSeconds));
  const processFigures idle = readFigures(pid);

  std::printf("flood of %d AnalyzeContext calls from one connection that reads no reply, Ping from another\n",
              opts.calls);
  floodResult floorRun = flood(harness.busAddress(), floorName, floor, pinger, opts.calls);
  printFlood("trivial service", floorRun);
  ok &= floorRun.ok;
  floodResult first;
  for (int f = 0; f < opts.floods; ++f) {
    floodResult run = flood(harness.busAddress(), serviceName, pid, pinger, opts.calls);
    const std::string label = "service, flood " + std::to_string(f + 1);
    printFlood(label.c_str(), run);
    ok &= run.ok;
    if (f == 0) first = run;
  }
  if (floorRun.ping.max > 0) {
    const double ratio = first.ping.max / floorRun.ping.max;
    std::printf("worst Ping, service to trivial service: %.2fx (target 3x: %s)\n", ratio,
                ratio <= 3.0 ? "met" : "NOT met");
  }

  printMemory("idle", idle, idle);
  std::this_thread::sleep_for(std::chrono::seconds(opts.settleSeconds));
  const std::string afterFlood = std::to_string(opts.settleSeconds) + " s after the flood";
  printMemory(afterFlood.c_str(), readFigures(pid), idle);

  ok &= burst(harness.busAddress(), opts.clients);
  std::this_thread::sleep_for(std::chrono::seconds(opts.settleSeconds));
  const std::string afterBurst =
      std::to_string(opts.settleSeconds) + " s after " + std::to_string(opts.clients) + " clients";
  printMemory(afterBurst.c_str(), readFigures(pid), idle);

  closeBus(pinger);
  ::kill(floor, SIGTERM);
  ::waitpid(floor, nullptr, 0);
  return ok ? 0 : 1;
}
