// Writes the key-press sounds the service plays: for each kind of key a short click, at the ten
// volumes 10, 20, ..., 100, as <stem>-<volume>.wav (16-bit PCM, mono, 44.1 kHz).
//   qiro-key-sound-writer OUTPUT_DIR
//
// keyboard_letter     a bright 25 ms tick of filtered noise
// keyboard_option     a duller, lower 30 ms tick
// pulldown_highlight  a 60 ms blip of two rising tones
//
// The output depends on nothing but this program: the noise comes from a generator with a fixed
// starting state, so the same build writes the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr uint32_t sampleRate = 44100;
// The loudest sample at volume 100, as a fraction of full scale: some headroom for the mixer.
constexpr double fullVolumePeak = 0.85;

size_t samples(double milliseconds) { return static_cast<size_t>(milliseconds * sampleRate / 1000.0); }
double seconds(size_t sample) { return static_cast<double>(sample) / sampleRate; }

// xorshift32 mapped to -1..1.
class noise {
 public:
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<double>(state_) / 2147483648.0 - 1.0;
  }

 private:
  uint32_t state_ = 0x9e3779b9;
};

// Linear ramps from and to silence at both ends, so that playback starts and stops without a pop.
void fade(std::vector<double>& wave, size_t begin, size_t end, double inMs, double outMs) {
  const size_t in = std::min(samples(inMs), (end - begin) / 2);
  const size_t out = std::min(samples(outMs), (end - begin) / 2);
  for (size_t i = 0; i < in; ++i) wave[begin + i] *= static_cast<double>(i) / static_cast<double>(in);
  for (size_t i = 0; i < out; ++i) wave[end - 1 - i] *= static_cast<double>(i) / static_cast<double>(out);
}

// A tick: noise through a one-pole filter (a high-pass for a bright tick, a low-pass for a dull
// one) plus a tone, under an exponential decay.
std::vector<double> tick(double milliseconds, bool bright, double toneHz, double decayMs) {
  std::vector<double> wave(samples(milliseconds));
  noise source;
  double previousInput = 0;
  double filtered = 0;
  for (size_t i = 0; i < wave.size(); ++i) {
    const double input = source.next();
    if (bright) {
      filtered = 0.7 * (filtered + input - previousInput);
    } else {
      filtered += 0.25 * (input - filtered);
    }
    previousInput = input;
    const double t = seconds(i);
    const double tone = std::sin(2 * std::numbers::pi * toneHz * t);
    wave[i] = (0.7 * filtered + 0.5 * tone) * std::exp(-t * 1000.0 / decayMs);
  }
  fade(wave, 0, wave.size(), 0.5, 3);
  return wave;
}

// Two tones one after the other, each faded in and out.
std::vector<double> blip(double toneMs, double lowHz, double highHz) {
  const size_t each = samples(toneMs);
  std::vector<double> wave(2 * each);
  for (size_t i = 0; i < wave.size(); ++i) {
    const double hz = i < each ? lowHz : highHz;
    wave[i] = std::sin(2 * std::numbers::pi * hz * seconds(i % each));
  }
  fade(wave, 0, each, 3, 3);
  fade(wave, each, wave.size(), 3, 3);
  return wave;
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// The wave scaled so that its loudest sample is peak (0..1 of full scale), as a WAV file.
std::string wavFile(const std::vector<double>& wave, double peak) {
  double loudest = 0;
  for (double s : wave) loudest = std::max(loudest, std::abs(s));
  const double gain = loudest > 0 ? peak * 32767.0 / loudest : 0;
  const auto dataBytes = static_cast<uint32_t>(wave.size() * 2);
  std::string out;
  out.reserve(44 + dataBytes);
  out += "RIFF";
  put32(out, 36 + dataBytes);
  out += "WAVE";
  out += "fmt ";
  put32(out, 16);              // chunk size
  put16(out, 1);               // PCM
  put16(out, 1);               // mono
  put32(out, sampleRate);
  put32(out, sampleRate * 2);  // bytes per second
  put16(out, 2);               // bytes per frame
  put16(out, 16);              // bits per sample
  out += "data";
  put32(out, dataBytes);
  for (double s : wave) {
    const long v = std::lround(std::clamp(s * gain, -32767.0, 32767.0));
    put16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qiro-key-sound-writer OUTPUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  struct kind {
    const char* stem;
    std::vector<double> wave;
  };
  const kind kinds[] = {
      {"keyboard_letter", tick(25, true, 3800, 5)},
      {"keyboard_option", tick(30, false, 1400, 7)},
      {"pulldown_highlight", blip(30, 880, 1320)},
  };
  for (const kind& k : kinds) {
    for (int volume = 10; volume <= 100; volume += 10) {
      const std::string path = dir + "/" + k.stem + "-" + std::to_string(volume) + ".wav";
      const std::string bytes = wavFile(k.wave, fullVolumePeak * volume / 100.0);
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      file.close();
      if (!file) {
        std::fprintf(stderr, "qiro-key-sound-writer: cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
