// Conversion benchmark: UpdateComposition through the bus with the real Rime worker, one "text"
// key at a time (a pinyin syllable typed letter by letter, then the composition reset), each call
// followed by a Ping so that both see the same machine load. Prints both medians, p99 and the
// ratio; the target is a median within 3x of Ping.
//
//   composition [--keys N]     (default: 2000 keys)
//
// Starts its own private bus, the service binary and the Rime worker below a temporary home, like
// the whole-service tests; the first start compiles the dictionary (not measured). Exit status 1
// when a call failed.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "tests/support/service_harness.h"

namespace {

using namespace qiro::bench;

// The reading typed, letter by letter; the composition is reset after each word.
constexpr const char* words[] = {"nihao", "women", "zhongguo", "xiexie", "pengyou", "shijie", "diannao", "xuexi"};

struct session {
  std::string id;
  uint32_t revision = 0;
};

bool remember(const timedReply& reply, session& s) {
  if (!reply.ok) return false;
  const char* text = nullptr;
  g_variant_get(reply.body, "(&s)", &text);
  const auto state = nlohmann::json::parse(text);
  s.id = state["session"];
  s.revision = state["revision"];
  g_variant_unref(reply.body);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 2000;
  if (argc == 3 && std::string(argv[1]) == "--keys" && std::atoi(argv[2]) > 0) {
    keys = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: composition [--keys N]\n");
    return 2;
  }
#ifndef QIRO_RIME_BINARY
  std::fprintf(stderr, "this build has no qiro-keyboard-rime (librime-dev is missing)\n");
  return 1;
#endif
  qiro::testing::serviceHarness harness;
  harness.installRime();
  harness.installKeyring(/*ensureLearned=*/true);
  auto service = harness.start();
  GDBusConnection* connection = connectBus(harness.busAddress());
  if (connection == nullptr) return 1;

  session s;
  const timedReply started = timedCall(connection, "StartComposition", g_variant_new("(ssb)", "ZH", "qwerty", FALSE),
                                       "(s)", /*keepBody=*/true, /*timeoutMs=*/300000);
  if (!remember(started, s)) {
    std::fprintf(stderr, "StartComposition failed: %s\n", started.failure.c_str());
    return 1;
  }
  std::printf("StartComposition (with the dictionary compiled): %.1f ms\n", started.micros / 1000.0);

  std::vector<double> update, ping;
  size_t failures = 0;
  size_t word = 0, letter = 0;
  for (int i = 0; i < keys && failures == 0; ++i) {
    const std::string w = words[word % std::size(words)];
    const bool reset = letter == w.size();
    const std::string key = reset ? std::string() : w.substr(letter, 1);
    const timedReply reply =
        timedCall(connection, "UpdateComposition",
                  g_variant_new("(suss)", s.id.c_str(), s.revision, reset ? "reset" : "text", key.c_str()), "(s)",
                  /*keepBody=*/true);
    const timedReply beside = timedCall(connection, "Ping", nullptr, "(s)");
    if (!reply.ok || !beside.ok) {
      std::fprintf(stderr, "%s\n", (!reply.ok ? reply.failure : beside.failure).c_str());
      ++failures;
      break;
    }
    if (!reset) update.push_back(reply.micros);
    ping.push_back(beside.micros);
    remember(reply, s);
    if (reset) {
      letter = 0;
      ++word;
    } else {
      ++letter;
    }
  }
  closeBus(connection);
  if (failures != 0) return 1;

  const latencySummary u = summarize(update);
  const latencySummary p = summarize(ping);
  std::printf("UpdateComposition %6zu text keys: median %7.1f us, p90 %7.1f us, p99 %7.1f us, max %8.1f us\n", u.count,
              u.median, u.p90, u.p99, u.max);
  std::printf("  Ping beside it  %6zu calls:     median %7.1f us, p90 %7.1f us, p99 %7.1f us, max %8.1f us\n", p.count,
              p.median, p.p90, p.p99, p.max);
  const double ratio = u.median / p.median;
  std::printf("  ratio to Ping: median %.2f, p99 %.2f (target median 3x: %s)\n", ratio, u.p99 / p.p99,
              ratio <= 3.0 ? "met" : "NOT met");
  return 0;
}
