// Key sounds and emoji search through the bus: PlayKeySound with the real paplay on a PulseAudio
// null sink (the call returns once the player runs, not when it has played), and SearchEmoji over
// the packaged index; each call followed by a Ping so that both see the same machine load.
// Prints medians, p90 and the ratio to Ping (targets: PlayKeySound within 2x of Ping, a
// one-word SearchEmoji in ten languages under 15 ms).
//
//   aids_calls [--presses N] [--searches N] [--interval MS]
//                                   (defaults: 400 presses 60 ms apart, 100 searches)
//
// Starts its own private bus, PulseAudio daemon and service below a temporary home, like the
// whole-service tests. Presses are spaced apart (60 ms: faster than a typist), so the four player
// slots are free. Exit status 1 when a call failed.

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/service_harness.h"

namespace {

using namespace qiro::bench;

void print(const char* name, const latencySummary& s, const latencySummary& ping) {
  std::printf("%-13s %5zu calls: median %8.1f us, p90 %8.1f us, p99 %8.1f us; Ping beside it median %6.1f us; "
              "ratio %.2f\n",
              name, s.count, s.median, s.p90, s.p99, ping.median, s.median / ping.median);
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 400, searches = 100, interval = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0 || (flag != "--presses" && flag != "--searches" && flag != "--interval")) {
      std::fprintf(stderr, "usage: aids_calls [--presses N] [--searches N] [--interval MS]\n");
      return 2;
    }
    (flag == "--presses" ? presses : flag == "--searches" ? searches : interval) = value;
  }
  qiro::testing::serviceHarness harness;
  auto pulse = harness.startPulseAudio();
  if (!pulse) {
    std::fprintf(stderr, "PulseAudio cannot start: %s\n", pulse.error().message().c_str());
    return 1;
  }
  harness.installKeySounds();
  harness.installEmojiIndex();
  auto service = harness.start();
  GDBusConnection* connection = connectBus(harness.busAddress());
  if (connection == nullptr) return 1;

  std::vector<double> play, playPing, search, searchPing;
  size_t refused = 0;
  for (int i = 0; i < presses; ++i) {
    const timedReply reply = timedCall(connection, "PlayKeySound", g_variant_new("(si)", "letter", 50), "(b)", true);
    const timedReply beside = timedCall(connection, "Ping", nullptr, "(s)");
    if (!reply.ok || !beside.ok) {
      std::fprintf(stderr, "%s\n", (!reply.ok ? reply.failure : beside.failure).c_str());
      return 1;
    }
    gboolean started = FALSE;
    g_variant_get(reply.body, "(b)", &started);
    g_variant_unref(reply.body);
    if (!started) ++refused;
    play.push_back(reply.micros);
    playPing.push_back(beside.micros);
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  const char* queries[] = {"cat", "heart", "smile", "car", "sun", "hand", "fire", "tree"};
  for (int i = 0; i < searches; ++i) {
    const timedReply reply =
        timedCall(connection, "SearchEmoji",
                  g_variant_new("(ss)", queries[i % std::size(queries)], "EN,DE,FR,ES,IT,PT_BR,RU,PL,NL,TR"), "(s)");
    const timedReply beside = timedCall(connection, "Ping", nullptr, "(s)");
    if (!reply.ok || !beside.ok) {
      std::fprintf(stderr, "%s\n", (!reply.ok ? reply.failure : beside.failure).c_str());
      return 1;
    }
    search.push_back(reply.micros);
    searchPing.push_back(beside.micros);
  }
  closeBus(connection);
  const latencySummary p = summarize(play), pp = summarize(playPing);
  const latencySummary s = summarize(search), sp = summarize(searchPing);
  print("PlayKeySound", p, pp);
  std::printf("  refused (four sounds playing): %zu\n", refused);
  print("SearchEmoji", s, sp);
  return 0;
}
