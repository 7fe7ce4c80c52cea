// Load and soak run: many concurrent clients, each on its own bus connection, interleave the
// keyboard's everyday calls (AnalyzeContext, Suggest, Accept, RecordClipboard,
// CredentialMatchCount) for a bounded time. Prints calls per second, median and p99 latency per
// method, failed calls, and the service's threads, open descriptors and memory before, during
// and after the load; then waits for the call pool to shrink and says whether the thread and
// descriptor counts came back to the idle figure.
//
//   load_test [--clients N[,N...]] [--seconds S] [--service-env NAME=VALUE ...] [--hold S]
//
// Defaults: 64 and 256 clients, 20 s each. --service-env adds a variable to the service's
// environment (for example MALLOC_ARENA_MAX=2, to compare memory figures); --hold keeps the
// service running S seconds after the report, so that its /proc files can be looked at.
//
// Starts its own private bus, the service binary and the stand-in workers below a temporary home,
// like the whole-service tests. Exit status 1 when a call failed or a figure did not come back.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/service_harness.h"
#include "tests/support/start_gate.h"

namespace {

using namespace qiro::bench;
using clock_type = std::chrono::steady_clock;

constexpr const char* methods[] = {"AnalyzeContext", "Suggest", "Accept", "RecordClipboard", "CredentialMatchCount"};
constexpr size_t methodCount = std::size(methods);

// Words typed, accepted and looked up; a fixed set so the personal dictionary stays bounded.
const std::vector<std::string> words = {"hello", "thw",     "recieve", "people", "because", "weather", "tomorrow",
                                        "quick", "brwon",   "jumps",   "lazy",   "keyboard", "morning", "thanks",
                                        "house", "freind",  "little",  "world",  "example", "question"};
const std::vector<std::string> contexts = {"", "see you", "thank you for the", "I will be home", "the"};
const std::vector<std::string> origins = {"https://mail.example", "https://shop.example/cart", "https://none.example"};

struct options {
  std::vector<int> clients = {64, 256};
  int seconds = 20;
  std::map<std::string, std::string> serviceEnvironment;  // extra variables for the service
  int holdSeconds = 0;  // the service keeps running this long after the report
};

bool parseOptions(int argc, char** argv, options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--clients") {
      out.clients.clear();
      size_t pos = 0;
      while (pos <= value.size()) {
        const size_t comma = std::min(value.find(',', pos), value.size());
        const int n = std::atoi(value.substr(pos, comma - pos).c_str());
        if (n < 1 || n > 1000) return false;
        out.clients.push_back(n);
        pos = comma + 1;
      }
    } else if (arg == "--service-env") {
      const size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0) return false;
      out.serviceEnvironment[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (arg == "--hold") {
      out.holdSeconds = std::max(0, std::atoi(value.c_str()));
    } else if (arg == "--seconds") {
      out.seconds = std::atoi(value.c_str());
      if (out.seconds < 1) return false;
    } else {
      return false;
    }
  }
  return !out.clients.empty();
}

// The arguments of the n-th call of a method by a client.
GVariant* argumentsFor(size_t method, size_t client, size_t n) {
  const std::string& word = words[(client + n) % words.size()];
  switch (method) {
    case 0:
      return g_variant_new("(sssiibbb)", "en", word.c_str(), contexts[n % contexts.size()].c_str(), 5, 1, TRUE, TRUE,
                           TRUE);
    case 1:
      return g_variant_new("(ssi)", "en", word.substr(0, 1 + n % 3).c_str(), 5);
    case 2:
      return g_variant_new("(ss)", "en", word.c_str());
    case 3: {
      const std::string text = "copied text " + std::to_string(client) + " " + std::to_string(n);
      return g_variant_new("(si)", text.c_str(), 3600);
    }
    default:
      return g_variant_new("(s)", origins[n % origins.size()].c_str());
  }
}

constexpr const char* replyTypes[] = {"(s)", "(as)", "(b)", "(b)", "(i)"};

struct clientResult {
  std::vector<double> micros[methodCount];
  size_t failures = 0;
  std::string firstFailure;
};

// Credentials saved before the run: CredentialMatchCount of each origin must answer this.
const std::map<std::string, int> expectedMatches = {
    {"https://mail.example", 2}, {"https://shop.example/cart", 1}, {"https://none.example", 0}};

void runClient(GDBusConnection* connection, size_t client, clock_type::time_point until, qiro::startGate& start,
               clientResult& out) {
  for (auto& m : out.micros) m.reserve(4096);
  start.arriveAndWait();
  for (size_t n = 0; clock_type::now() < until; ++n) {
    const size_t method = (client + n) % methodCount;
    const bool checkCount = method == 4;
    timedReply reply =
        timedCall(connection, methods[method], argumentsFor(method, client, n), replyTypes[method], checkCount, 60000);
    if (reply.ok && checkCount) {
      int32_t count = -1;
      g_variant_get(reply.body, "(i)", &count);
      g_variant_unref(reply.body);
      const int expected = expectedMatches.at(origins[n % origins.size()]);
      if (count != expected) {
        reply.ok = false;
        reply.failure = "CredentialMatchCount: " + std::to_string(count) + " matches, expected " +
                        std::to_string(expected);
      }
    }
    if (!reply.ok) {
      if (out.failures++ == 0) out.firstFailure = reply.failure;
      continue;
    }
    out.micros[method].push_back(reply.micros);
  }
}

// Runs `clients` clients for `seconds`; returns the number of failed calls.
size_t runLoad(const std::string& address, pid_t service, int clientCount, int seconds, bool report = true) {
  std::vector<GDBusConnection*> connections;
  for (int i = 0; i < clientCount; ++i) {
    GDBusConnection* c = connectBus(address);
    if (c == nullptr) {
      for (auto* open : connections) closeBus(open);
      return 1;
    }
    connections.push_back(c);
  }

  std::vector<clientResult> results(clientCount);
  qiro::startGate start(clientCount + 1);
  const auto begin = clock_type::now() + std::chrono::milliseconds(200);
  const auto until = begin + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clientCount; ++i) {
    threads.emplace_back(runClient, connections[i], static_cast<size_t>(i), until, std::ref(start),
                         std::ref(results[i]));
  }

  // Peak figures while the load runs.
  processFigures peak;
  start.arriveAndWait();
  const auto high = [](std::optional<long>& kept, const std::optional<long>& seen) {
    if (seen && (!kept || *seen > *kept)) kept = seen;
  };
  while (clock_type::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const processFigures now = readFigures(service);
    high(peak.threads, now.threads);
    high(peak.descriptors, now.descriptors);
    high(peak.privateDirtyKb, now.privateDirtyKb);
    high(peak.anonymousKb, now.anonymousKb);
    if (peak.problems.empty()) peak.problems = now.problems;
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - begin).count();
  for (auto* c : connections) closeBus(c);

  size_t failures = 0, calls = 0;
  for (const auto& r : results) {
    if (r.failures > 0 && failures == 0) std::printf("%d clients, a failure: %s\n", clientCount, r.firstFailure.c_str());
    failures += r.failures;
  }
  if (!report) return failures;
  std::vector<double> all;
  std::printf("%d clients, %.1f s\n", clientCount, elapsed);
  std::printf("  %-22s %9s %10s %10s %10s\n", "method", "calls", "median us", "p99 us", "max us");
  for (size_t m = 0; m < methodCount; ++m) {
    std::vector<double> samples;
    for (const auto& r : results) samples.insert(samples.end(), r.micros[m].begin(), r.micros[m].end());
    all.insert(all.end(), samples.begin(), samples.end());
    const latencySummary s = summarize(samples);
    std::printf("  %-22s %9zu %10.0f %10.0f %10.0f\n", methods[m], s.count, s.median, s.p99, s.max);
  }
  const latencySummary total = summarize(all);
  calls = total.count + failures;
  std::printf("  %-22s %9zu %10.0f %10.0f %10.0f\n", "all", total.count, total.median, total.p99, total.max);
  std::printf("  calls per second %.0f, failed calls %zu of %zu\n", static_cast<double>(total.count) / elapsed, failures,
              calls);
  printFigures("  peak during load", peak);
  return failures;
}

// One call of every method so that the workers run and the stores exist before the idle figure.
bool warmUp(GDBusConnection* connection) {
  for (size_t m = 0; m < methodCount; ++m) {
    timedReply reply = timedCall(connection, methods[m], argumentsFor(m, 0, m), replyTypes[m]);
    if (!reply.ok) {
      std::fprintf(stderr, "warm-up failed: %s\n", reply.failure.c_str());
      return false;
    }
  }
  return true;
}

// Owns the trusted names and saves the logins that CredentialMatchCount counts.
bool prepareVault(GDBusConnection* owner) {
  for (const char* name : {"com.jolla.settings", "com.jolla.keyboard"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      std::fprintf(stderr, "RequestName %s: %s\n", name, error->message);
      g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
  }
  timedReply session = timedCall(owner, "InitializeVaultFromAuthenticatedSettings", nullptr, "(s)", true);
  if (!session.ok) {
    std::fprintf(stderr, "%s\n", session.failure.c_str());
    return false;
  }
  const char* token = nullptr;
  g_variant_get(session.body, "(&s)", &token);
  const char* logins[][3] = {{"Mail", "https://mail.example/login", "anna"},
                             {"Mail old", "http://mail.example", "bert"},
                             {"Shop", "https://shop.example", "anna"}};
  bool ok = true;
  for (const auto& login : logins) {
    timedReply saved = timedCall(owner, "SaveCredential",
                                 g_variant_new("(sssss)", token, login[0], login[1], login[2], "pw-for-load"), "(b)");
    if (!saved.ok) {
      std::fprintf(stderr, "%s\n", saved.failure.c_str());
      ok = false;
    }
  }
  g_variant_unref(session.body);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fprintf(stderr, "usage: load_test [--clients N[,N...]] [--seconds S] [--service-env NAME=VALUE ...] [--hold S]\n");
    return 2;
  }

  qiro::testing::serviceHarness harness;
  harness.installEngine();
  harness.installPredictionAndSwipe();
  harness.installKeyring(/*ensureLearned=*/true);
  harness.writeStandIn("/usr/libexec/qiro-keyboard-device-auth", "#!/bin/sh\nexit 0\n");
  for (const auto& [name, value] : opts.serviceEnvironment) harness.environment[name] = value;
  auto service = harness.start();
  const pid_t pid = service->pid();
  printFigures("at start", readFigures(pid));

  GDBusConnection* owner = connectBus(harness.busAddress());
  if (owner == nullptr || !prepareVault(owner) || !warmUp(owner)) return 1;

  // The idle figure: the workers started, the stores written, and the call pool back to the
  // idle threads it keeps after concurrent calls (a short burst of a few clients grows it past
  // that first).
  if (runLoad(harness.busAddress(), pid, 8, 1, /*report=*/false) > 0) return 1;
  const processFigures idle = readFigures(pid);
  printFigures("idle after warm-up", idle);
  if (!idle.threads || !idle.descriptors) {
    std::fprintf(stderr, "the service's thread and descriptor counts cannot be read (run as root or as its user)\n");
  }

  bool ok = true;
  for (const int clients : opts.clients) {
    const size_t failures = runLoad(harness.busAddress(), pid, clients, opts.seconds);
    printFigures("  right after load", readFigures(pid));
    const auto settleStart = clock_type::now();
    const processFigures settled = waitForIdle(pid, idle, std::chrono::seconds(30));
    const double settleSeconds = std::chrono::duration<double>(clock_type::now() - settleStart).count();
    printFigures("  settled", settled);
    const bool threadsBack = settled.threads && settled.threads == idle.threads;
    const bool descriptorsBack = settled.descriptors && settled.descriptors == idle.descriptors;
    std::printf("  back to idle after %.1f s: threads %s (%s, idle %s), descriptors %s (%s, idle %s)\n", settleSeconds,
                threadsBack ? "yes" : "NO", figureText(settled.threads).c_str(), figureText(idle.threads).c_str(),
                descriptorsBack ? "yes" : "NO", figureText(settled.descriptors).c_str(),
                figureText(idle.descriptors).c_str());
    if (failures > 0 || !threadsBack || !descriptorsBack) ok = false;
  }
  closeBus(owner);

  if (service->waitExit(std::chrono::milliseconds(0))) {
    std::printf("the service exited during the run:\n%s\n", service->log().c_str());
    ok = false;
  }
  std::printf("result: %s\n", ok ? "passed" : "FAILED");
  if (opts.holdSeconds > 0) {
    std::printf("service process %d kept for %d s\n", static_cast<int>(pid), opts.holdSeconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(opts.holdSeconds));
  }
  return ok ? 0 : 1;
}
