// Times ANALYZE requests of six-letter misspellings against the stand-in dictionary engine,
// through its real pipes, and prints the median and tail round-trip times.
//   engine_analyze [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/process.h"

// One request is outstanding at a time: each word is written and its reply line read before the
// next goes out, so a sample is a full round trip with no queueing.
int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi and is raised to 1, so at least one round is measured
  // and the percentiles below have samples.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // Six letters each: swapped, dropped, doubled, wrong and extra letters.
  const std::vector<std::string> words = {"recieve", "beleif", "frined", "peopel", "thnaks", "tommorow",
                                          "wierd", "becuase", "happend", "sholud", "exmaple", "langauge",
                                          "questoin", "pleese", "somthing", "wrting", "helllo", "anwser",
                                          "gratful", "famliy", "buisness", "adress", "sentance", "colleg"};
  std::vector<std::string> sixLetters;
  for (const auto& w : words) {
    // Only 12 of the 24 words pass: "beleif" stays, while "recieve" with seven letters and "wierd"
    // with five are dropped.
    if (w.size() == 6) sixLetters.push_back(w);
  }
  qiro::processSpec invocation{.path = QIRO_ENGINE_PATH,
                         .args = {"--dictionary", std::string("EN=") + QIRO_ENGINE_DICTIONARY}};
  invocation.stderrMode = qiro::outputMode::inherit;
  auto child = qiro::childProcess::start(invocation);
  if (!child) {
    std::fprintf(stderr, "engine_analyze: %s\n", child.error().message().c_str());
    return 1;
  }
  const auto ctx = qiro::context::background();
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds) * sixLetters.size());
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up (index pages, allocations)
    for (const auto& w : sixLetters) {
      // Built before the clock starts, so that assembling the string is not timed.
      const std::string line = "ANALYZE\tEN\t5\t" + w + "\n";
      const auto start = std::chrono::steady_clock::now();
      auto written = (*child)->writeAll(line);
      // A failed write becomes a failed reply without reading, so the one check below covers both
      // directions.
      auto reply = written ? (*child)->readLine(ctx) : qiro::result<std::string>(qiro::fail(written.error()));
      const auto end = std::chrono::steady_clock::now();
      if (!reply || !reply->starts_with("OK\t")) {
        std::fprintf(stderr, "engine_analyze: bad reply for %s: %s\n", w.c_str(),
                     reply ? reply->c_str() : reply.error().message().c_str());
        return 1;
      }
      // The default 200 rounds of 12 words leave 2400 samples.
      if (r >= 0) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  // Needs the sorted samples. The rank is truncated: with 2400 of them the median is index 1199
  // (0.5 * 2399 = 1199.5), with no averaging of the middle pair.
  auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("ANALYZE of %zu six-letter misspellings x %d rounds: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              sixLetters.size(), rounds, at(0.5), at(0.9), at(0.99), micros.back());
  return 0;
}
