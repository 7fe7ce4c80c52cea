/*
 * Turns recorded speech into one line of text with pocketsphinx, and checks the language codes and
 * the audio file beforehand. The descriptor returned by openAudioFile goes to transcribe, which
 * builds a decoder for that one call, feeds it the samples block by block and takes the hypothesis
 * after the utterance has ended. The language codes do not reach the decoder; the model alone
 * decides what is recognised. quietDecoderLog has to run before transcribe so that messages from
 * loading the model pass the filter too.
 */
#include "siblings/voice/voice_transcriber.h"

#include <fcntl.h>
#include <sphinxbase/err.h>
#include <pocketsphinx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qiro::voice {

result<std::vector<std::string>> parseLanguageCodes(std::string_view codes) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = codes.find(',');
    // Without a comma left, substr takes the rest, so the last code passes the same check.
    // "de,,fr" gives "de" and then an empty code, which fails the length test, as does the end of
    // "de,".
    const std::string_view code = codes.substr(0, comma);
    bool letters = code.size() >= 2 && code.size() <= 3;
    for (char c : code) letters = letters && c >= 'a' && c <= 'z';
    if (!letters) return fail("malformed language code \"" + std::string(code) + "\"");
    out.emplace_back(code);
    if (comma == std::string_view::npos) break;
    codes.remove_prefix(comma + 1);
  }
  return out;
}

result<int> openAudioFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  struct stat st {};
  // The check is made on the open descriptor and not on the path, so it concerns the very file
  // that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + ": not a regular file");
  }
  return fd;
}

namespace {

// pocketsphinx calls this for every piece of every log message; errors go to standard error.
void decoderLog(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

struct configDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct decoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

// The hypothesis with runs of white space folded to one space and control characters dropped,
// so that it is one line.
std::string oneLine(const char* hyp) {
  std::string out;
  if (hyp == nullptr) return out;
  bool space = false;
  for (const char* p = hyp; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A space is only noted here and written before the next printable character, so " a \t b "
      // becomes "a b" with nothing at either end.
      space = !out.empty();
    } else if (c >= 0x20 && c != 0x7f) {
      if (space) out += ' ';
      space = false;
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void quietDecoderLog() {
  // The configuration dump goes straight to the log stream: no stream at all, and messages
  // through the filter.
  err_set_logfp(nullptr);
  err_set_callback(decoderLog, nullptr);
}

result<std::string> transcribe(const voiceModelDescriptor& model, int fd) {
  const bool grammar = model.lm.empty();
  // The argument list is read up to the null pointer, and values are passed as text, the sample
  // rate included. Declared before the decoder, the configuration is released after it.
  std::unique_ptr<cmd_ln_t, configDeleter> config(
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.hmm.c_str(), "-dict", model.dict.c_str(),
                  grammar ? "-jsgf" : "-lm", grammar ? model.jsgf.c_str() : model.lm.c_str(),
                  "-samprate", "16000", nullptr));
  if (!config) return fail("pocketsphinx refused the model configuration");
  std::unique_ptr<ps_decoder_t, decoderDeleter> decoder(ps_init(config.get()));
  if (!decoder) return fail("pocketsphinx could not load the model");
  if (ps_start_utt(decoder.get()) < 0) return fail("pocketsphinx could not start an utterance");

  std::array<unsigned char, 16384> bytes{};
  std::array<int16, bytes.size() / 2> samples{};
  size_t carried = 0;  // a byte of a sample split across two reads
  for (;;) {
    // A carried byte sits at bytes[0] and new data lands behind it. A read of 5 bytes gives two
    // samples and carries one byte; the next read then starts at bytes[1].
    const ssize_t n = ::read(fd, bytes.data() + carried, bytes.size() - carried);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("reading the audio: ") + std::strerror(errno));
    }
    if (n == 0) break;
    const size_t available = carried + static_cast<size_t>(n);
    const size_t count = available / 2;
    for (size_t i = 0; i < count; ++i) {
      // Putting the low byte first by hand makes the result independent of the host's byte order;
      // 0xff 0xff becomes -1.
      samples[i] = static_cast<int16>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    carried = available % 2;
    if (carried != 0) bytes[0] = bytes[available - 1];
    if (count > 0 && ps_process_raw(decoder.get(), samples.data(), count, FALSE, FALSE) < 0) {
      return fail("pocketsphinx could not decode the audio");
    }
  }
  if (ps_end_utt(decoder.get()) < 0) return fail("pocketsphinx could not end the utterance");
  int32 score = 0;
  // The decoder owns the text, so oneLine copies it before the decoder is freed on return, and
  // turns a null hypothesis into an empty string.
  return oneLine(ps_get_hyp(decoder.get(), &score));
}

}  // namespace qiro::voice
