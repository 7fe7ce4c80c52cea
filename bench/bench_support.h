#pragma once

// Shared pieces of the bus benchmarks: timed calls on a private bus connection, latency
// summaries, and the service process' resource figures read from /proc.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qiro::bench {

inline constexpr const char* serviceName = "org.zell.QiroKeyboard1";
inline constexpr const char* servicePath = "/org/zell/QiroKeyboard1";

// A connection of its own to the bus at `address`; nullptr (and a line on standard error) when
// it cannot be made.
GDBusConnection* connectBus(const std::string& address);
void closeBus(GDBusConnection* connection);

// One method call on the service's interface. `arguments` is a tuple (a floating one is
// consumed) or nullptr. The reply must have `replyType`. On failure the message is kept in
// `failure`.
struct timedReply {
  bool ok = false;
  double micros = 0;
  std::string failure;
  GVariant* body = nullptr;  // owned by the caller when ok and asked for; else nullptr
};
timedReply timedCall(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType,
                     bool keepBody = false, int timeoutMs = 30000);

// Median and tail of a set of samples (microseconds).
struct latencySummary {
  size_t count = 0;
  double median = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};
latencySummary summarize(std::vector<double> samples);

// What the service process holds. A figure that could not be read is nullopt, with the reason
// in `problems`.
struct processFigures {
  std::optional<long> threads;         // /proc/<pid>/status Threads
  std::optional<long> descriptors;     // entries of /proc/<pid>/fd
  std::optional<long> privateDirtyKb;  // /proc/<pid>/smaps_rollup Private_Dirty
  std::optional<long> anonymousKb;     // /proc/<pid>/smaps_rollup Anonymous
  std::vector<std::string> problems;
};
processFigures readFigures(pid_t pid);

// "1234 kB" style text of a figure, or "unreadable".
std::string figureText(const std::optional<long>& value, const char* unit = "");
// One line with all figures, then a line per problem.
void printFigures(const char* label, const processFigures& figures);

// Polls the figures until the thread and descriptor counts equal `idle`'s, or `limit` passes.
// Returns the last figures read.
processFigures waitForIdle(pid_t pid, const processFigures& idle, std::chrono::milliseconds limit);

}  // namespace qiro::bench
