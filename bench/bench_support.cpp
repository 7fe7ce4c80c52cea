/*
 * Times blocking D-Bus calls, turns their latencies into median and tail figures, and reads a
 * process's resource counts from /proc. A connection from connectBus carries the calls of
 * timedCall until closeBus ends it; callers collect the times themselves and hand them to
 * summarize. readFigures gives one snapshot, which can be printed or kept as the baseline that
 * waitForIdle polls against. Nothing is kept here between calls, and failures come back in the
 * results, not as exceptions.
 */
#include "bench/bench_support.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace qiro::bench {

GDBusConnection* connectBus(const std::string& address) {
  GError* error = nullptr;
  // The message-bus flag makes GDBus register with the bus daemon (Hello) while connecting;
  // without it a bus would not route the calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "connect: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void closeBus(GDBusConnection* connection) {
  if (connection == nullptr) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

timedReply timedCall(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType,
                     bool keepBody, int timeoutMs) {
  timedReply out;
  GError* error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  GVariant* reply = g_dbus_connection_call_sync(connection, serviceName, servicePath, serviceName, method, arguments,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr,
                                                &error);
  // Taken before the result is examined, so failed calls carry a time too and error formatting is
  // not counted.
  out.micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (reply == nullptr) {
    out.failure = std::string(method) + ": " + error->message;
    g_error_free(error);
    return out;
  }
  out.ok = true;
  if (keepBody) {
    out.body = reply;
  } else {
    g_variant_unref(reply);
  }
  return out;
}

// Taken by value, so sorting leaves the caller's order of samples alone.
latencySummary summarize(std::vector<double> samples) {
  latencySummary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // Nearest rank: the smallest sample with at least q of all samples at or below it.
  const auto rank = [&](double q) {
    // With 5 samples and q = 0.90, ceil(4.5) = 5 picks the fifth smallest, index 4. The clamp
    // keeps the rank within 1 to n.
    const auto index = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
    return samples[std::clamp<size_t>(index, 1, n) - 1];
  };
  // An even count averages the middle pair: 10, 20, 30, 40 gives 25.
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.p90 = rank(0.90);
  s.p99 = rank(0.99);
  s.max = samples.back();
  return s;
}

namespace {

// The number after `key` on the line of `path` that starts with it.
std::optional<long> fieldOf(const std::string& path, const std::string& key, std::vector<std::string>& problems) {
  std::ifstream in(path);
  if (!in) {
    problems.push_back("cannot read " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    try {
      // stol skips the blanks after the key and stops at the unit, so "   1234 kB" gives 1234.
      return std::stol(line.substr(key.size()));
    } catch (const std::exception&) {
      break;
    }
  }
  problems.push_back("no " + key + " figure in " + path);
  return std::nullopt;
}

}  // namespace

// Each figure is read on its own, so one unreadable file leaves the others usable. The two memory
// figures come from separate reads of smaps_rollup and may differ slightly in time.
processFigures readFigures(pid_t pid) {
  processFigures f;
  const std::string base = "/proc/" + std::to_string(pid);
  f.threads = fieldOf(base + "/status", "Threads:", f.problems);
  f.privateDirtyKb = fieldOf(base + "/smaps_rollup", "Private_Dirty:", f.problems);
  f.anonymousKb = fieldOf(base + "/smaps_rollup", "Anonymous:", f.problems);
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; descriptor entries are plain numbers.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    f.descriptors = count;
  } else {
    f.problems.push_back("cannot list " + base + "/fd: " + std::strerror(errno));
  }
  return f;
}

std::string figureText(const std::optional<long>& value, const char* unit) {
  return value ? std::to_string(*value) + unit : std::string("unreadable");
}

void printFigures(const char* label, const processFigures& figures) {
  std::printf("%-22s threads %s, descriptors %s, private dirty %s, anonymous %s\n", label,
              figureText(figures.threads).c_str(), figureText(figures.descriptors).c_str(),
              figureText(figures.privateDirtyKb, " kB").c_str(), figureText(figures.anonymousKb, " kB").c_str());
  for (const auto& problem : figures.problems) std::printf("  (%s)\n", problem.c_str());
}

processFigures waitForIdle(pid_t pid, const processFigures& idle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    processFigures now = readFigures(pid);
    // Both counts must be readable now: two missing values would compare equal and pass for idle.
    // If the baseline lacks one, the loop runs until the limit.
    const bool settled = now.threads && now.descriptors && now.threads == idle.threads &&
                         now.descriptors == idle.descriptors;
    if (settled || std::chrono::steady_clock::now() >= until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qiro::bench
