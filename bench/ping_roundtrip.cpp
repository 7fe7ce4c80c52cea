// Bus round-trip benchmark: the median time of a Ping call to the service, next to the median of
// the bus daemon's own GetId (the floor any method call pays), measured interleaved in one run.
//
//   ping_roundtrip [iterations]
//
// Starts a private bus and the service binary below a temporary home, like the whole-service tests.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/service_harness.h"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

bool timedCall(GDBusConnection* connection, const char* destination, const char* path, const char* iface,
               const char* method, double& micros) {
  GError* error = nullptr;
  const auto start = clock_type::now();
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, iface, method, nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  micros = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
  if (reply == nullptr) {
    std::fprintf(stderr, "%s failed: %s\n", method, error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  qiro::testing::serviceHarness harness;
  auto service = harness.start();

  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      harness.busAddress().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "connect: %s\n", error->message);
    return 1;
  }

  std::vector<double> ping, getId;
  ping.reserve(iterations);
  getId.reserve(iterations);
  double micros = 0;
  // Warm up both paths, then interleave so both see the same machine load.
  for (int i = 0; i < 50; ++i) {
    timedCall(connection, "org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1", "org.zell.QiroKeyboard1", "Ping", micros);
  }
  for (int i = 0; i < iterations; ++i) {
    if (!timedCall(connection, "org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1", "org.zell.QiroKeyboard1",
                   "Ping", micros)) {
      return 1;
    }
    ping.push_back(micros);
    if (!timedCall(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                   micros)) {
      return 1;
    }
    getId.push_back(micros);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);

  const double pingMedian = median(ping);
  const double getIdMedian = median(getId);
  std::printf("iterations        %d\n", iterations);
  std::printf("Ping median       %.1f us\n", pingMedian);
  std::printf("GetId median      %.1f us\n", getIdMedian);
  std::printf("ratio Ping/GetId  %.2f\n", pingMedian / getIdMedian);
  return 0;
}
