// Latency of starting a key sound: keySoundPlayer::play against a stand-in paplay that "plays"
// for PLAYBACK_MS milliseconds, with a stand-in pactl naming the default sink. play() starts the
// player and returns; the playback time must not show in the call. Calls refused because four
// sounds are playing are timed separately and retried after a short pause. With INTERVAL_MS the
// key presses come that many milliseconds apart, as from a typist; by default as fast as the four
// slots allow.
//   key_sound [PLAYS] [PLAYBACK_MS] [INTERVAL_MS]

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/aids/key_sounds.h"

namespace {

using clock_type = std::chrono::steady_clock;

void writeScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

void report(const char* what, std::vector<double> micros) {
  if (micros.empty()) {
    std::printf("%s: none\n", what);
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("%s: %zu calls, median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", what, micros.size(),
              at(0.5), at(0.9), at(0.99), micros.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int playbackMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;
  const int intervalMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;

  char pattern[] = "/tmp/qiro-key-sound-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("key_sound: mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  writeScript(dir + "/pactl", "#!/bin/sh\n[ \"$1\" = info ] && echo 'Default Sink: bench_output'\n");
  writeScript(dir + "/paplay", "#!/bin/sh\nexec sleep " + std::to_string(playbackMs / 1000.0) + "\n");

  std::vector<double> accepted;
  std::vector<double> refused;
  {
    qiro::keySoundPlayer player({.soundsDir = dir, .pactl = dir + "/pactl", .paplay = dir + "/paplay"});
    (void)player.outputSink();  // the first look-up runs pactl; later calls use the cache
    const auto begin = clock_type::now();
    while (static_cast<int>(accepted.size()) < plays) {
      const auto start = clock_type::now();
      const bool played = player.play("letter", 50);
      const double micros = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
      (played ? accepted : refused).push_back(micros);
      std::this_thread::sleep_for(std::chrono::milliseconds(played ? intervalMs : 2));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    std::printf("key_sound: %d sounds of %d ms in %.2f s (at most four at a time)\n", plays, playbackMs, seconds);
    const auto closing = clock_type::now();
    player.close();
    std::printf("key_sound: close() with sounds still playing took %.1f ms\n",
                std::chrono::duration<double, std::milli>(clock_type::now() - closing).count());
  }
  report("play() started a sound", accepted);
  report("play() refused (four playing)", refused);
  std::filesystem::remove_all(dir);
  return 0;
}
