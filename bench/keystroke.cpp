// Keystroke benchmark: AnalyzeContext through the bus, with the stand-in dictionary engine and
// the typed prediction worker, for every keystroke of a typed text, each call followed by a Ping
// so that both see the same machine load; then Suggest and NextWords the same way. Prints the
// medians, p99 and the ratios to Ping, and the service's memory idle and after the typing.
//
//   keystroke [--keystrokes N] [--rounds M]     (defaults: 10000 keystrokes, 2000 rounds)
//
// Starts its own private bus, the service binary and the stand-in workers below a temporary home,
// like the whole-service tests. Exit status 1 when a call failed.

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/service_harness.h"

namespace {

using namespace qiro::bench;

// Typed word by word, with the slips a thumb makes; cycled until the keystrokes are done.
constexpr const char* passage =
    "thank you for the lovely evening yesterday it was great to see everyone again after such a long time "
    "i hope the weather stays nice for the weekend because we are planning to go hiking in the mountains "
    "let me know if you would like to come with us we will leave early in the morning and be back "
    "before dinner the kids are really excited abuot it and keep asking when we can go "
    "please tell your sister that i recieved her message and will call her tomorrow afternoon "
    "by the way do you still have the recipe for that chocolate cake it was absolutely delicious "
    "see you soon and tkae care";

std::vector<std::string> passageWords() {
  std::vector<std::string> out;
  std::istringstream in(passage);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct options {
  int keystrokes = 10000;
  int rounds = 2000;
};

bool parseOptions(int argc, char** argv, options& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value < 1) return false;
    if (arg == "--keystrokes") {
      out.keystrokes = value;
    } else if (arg == "--rounds") {
      out.rounds = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

// Samples of a method and of the Ping that followed each call.
struct pairedSamples {
  std::vector<double> method;
  std::vector<double> ping;
  size_t failures = 0;
};

bool pairedCall(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType,
                pairedSamples& out) {
  const timedReply reply = timedCall(connection, method, arguments, replyType);
  const timedReply ping = timedCall(connection, "Ping", nullptr, "(s)");
  for (const auto* r : {&reply, &ping}) {
    if (!r->ok) {
      if (out.failures++ == 0) std::fprintf(stderr, "%s\n", r->failure.c_str());
      return false;
    }
  }
  out.method.push_back(reply.micros);
  out.ping.push_back(ping.micros);
  return true;
}

// Prints the comparison; returns whether the targets (when given) are met.
bool report(const char* method, const pairedSamples& samples, double medianTarget, double p99Target) {
  const latencySummary m = summarize(samples.method);
  const latencySummary p = summarize(samples.ping);
  const double medianRatio = m.median / p.median;
  const double p99Ratio = m.p99 / p.p99;
  std::printf("%-15s %6zu calls: median %7.1f us, p90 %7.1f us, p99 %7.1f us, max %8.1f us\n", method, m.count, m.median,
              m.p90, m.p99, m.max);
  std::printf("%-15s %6zu calls: median %7.1f us, p90 %7.1f us, p99 %7.1f us, max %8.1f us\n", "  Ping beside it",
              p.count, p.median, p.p90, p.p99, p.max);
  std::printf("  ratio to Ping: median %.2f, p99 %.2f", medianRatio, p99Ratio);
  if (medianTarget <= 0) {
    std::printf("\n");
    return true;
  }
  const bool medianMet = medianRatio <= medianTarget, p99Met = p99Ratio <= p99Target;
  std::printf("  (target median %.1fx: %s, p99 %.1fx: %s)\n", medianTarget, medianMet ? "met" : "NOT met", p99Target,
              p99Met ? "met" : "NOT met");
  return medianMet && p99Met;
}

void printMemory(const char* label, const processFigures& f, long targetKb) {
  printFigures(label, f);
  if (f.privateDirtyKb) {
    std::printf("  private dirty %.2f MB, target under %.0f MB: %s\n", static_cast<double>(*f.privateDirtyKb) / 1024.0,
                static_cast<double>(targetKb) / 1024.0, *f.privateDirtyKb < targetKb ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fprintf(stderr, "usage: keystroke [--keystrokes N] [--rounds M]\n");
    return 2;
  }

  qiro::testing::serviceHarness harness;
  harness.installEngine();
  harness.installPredictionAndSwipe();
  harness.installKeyring(/*ensureLearned=*/true);
  auto service = harness.start();
  const pid_t pid = service->pid();
  GDBusConnection* connection = connectBus(harness.busAddress());
  if (connection == nullptr) return 1;

  // Idle: started and answering, no typing yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  printMemory("idle", readFigures(pid), 2048);

  // Warm-up: the engine and the prediction worker start on first use.
  pairedSamples warm;
  for (int i = 0; i < 50; ++i) {
    pairedCall(connection, "AnalyzeContext", g_variant_new("(sssiibbb)", "en", "hel", "see you", 5, 1, TRUE, TRUE, TRUE),
               "(s)", warm);
    pairedCall(connection, "NextWords", g_variant_new("(ssibb)", "en", "thank", 5, FALSE, TRUE), "(s)", warm);
  }
  if (warm.failures > 0) return 1;

  // Typing: every keystroke of a word asks for its analysis with the text before it; a finished
  // word is committed as the keyboard does (not timed).
  const std::vector<std::string> words = passageWords();
  pairedSamples analyze;
  std::string typed;
  size_t failures = 0;
  for (int keystroke = 0, w = 0; keystroke < opts.keystrokes; w = (w + 1) % static_cast<int>(words.size())) {
    const std::string& word = words[w];
    const std::string context = typed.size() > 120 ? typed.substr(typed.size() - 120) : typed;
    for (size_t length = 1; length <= word.size() && keystroke < opts.keystrokes; ++length, ++keystroke) {
      pairedCall(connection, "AnalyzeContext",
                 g_variant_new("(sssiibbb)", "en", word.substr(0, length).c_str(), context.c_str(), 5, 1, TRUE, TRUE,
                               TRUE),
                 "(s)", analyze);
    }
    const timedReply committed = timedCall(
        connection, "AcceptContext", g_variant_new("(ssss)", "en", context.c_str(), word.c_str(), "en"), "(b)");
    if (!committed.ok && failures++ == 0) std::fprintf(stderr, "%s\n", committed.failure.c_str());
    typed += word + " ";
    ++keystroke;  // the space
  }
  const processFigures afterTyping = readFigures(pid);

  pairedSamples suggest, next;
  for (int i = 0; i < opts.rounds; ++i) {
    const std::string& word = words[i % words.size()];
    const std::string prefix = word.substr(0, std::min<size_t>(word.size(), 1 + i % 4));
    pairedCall(connection, "Suggest", g_variant_new("(ssi)", "en", prefix.c_str(), 5), "(as)", suggest);
  }
  for (int i = 0; i < opts.rounds; ++i) {
    std::string context;
    for (size_t k = 0; k < 6; ++k) context += words[(i + k) % words.size()] + " ";
    pairedCall(connection, "NextWords", g_variant_new("(ssibb)", "en", context.c_str(), 5, FALSE, TRUE), "(s)", next);
  }
  const processFigures atEnd = readFigures(pid);
  closeBus(connection);

  std::printf("keystrokes %d (AnalyzeContext calls %zu, words committed with AcceptContext), rounds %d\n",
              opts.keystrokes, analyze.method.size(), opts.rounds);
  const bool analyzeMet = report("AnalyzeContext", analyze, 1.5, 4.0);
  report("Suggest", suggest, 0, 0);
  report("NextWords", next, 0, 0);
  printMemory("after typing", afterTyping, 4096);
  printFigures("after all rounds", atEnd);

  failures += analyze.failures + suggest.failures + next.failures;
  std::printf("failed calls %zu; AnalyzeContext targets %s\n", failures, analyzeMet ? "met" : "NOT met");
  return failures == 0 ? 0 : 1;
}
