/*
 * Reads a small text descriptor that names the files of a speech model and returns their paths.
 * readVoiceModelDescriptor() gets the text through readSmallFile(), which limits its size, passes
 * it to parseVoiceModelDescriptor(), which does not touch the disk, and then has checkExists()
 * look at each named path. The first problem ends the work. A parsed result holds hmm, dict and
 * exactly one of lm and jsgf; the other one is an empty path.
 */
#include "siblings/voice/voice_model_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace qiro::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view formatLine = "format qiro-voice 1";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return is dropped only at the end, which covers CRLF line ends. One further inside
// stays and is later refused as a control character.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lineError(size_t number, const std::string& message) {
  return "line " + std::to_string(number) + ": " + message;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

result<voiceModelDescriptor> parseVoiceModelDescriptor(std::string_view text,
                                                       const fs::path& folder) {
  // Comment lines skip the control character test below, so a NUL inside one would go unnoticed
  // without this search of the whole text.
  if (text.find('\0') != std::string_view::npos) return fail("descriptor holds a NUL byte");
  struct entry {
    std::string_view key;
    // Without a value until the key has been seen, which is also how repeated and missing keys are
    // found.
    std::optional<fs::path> value;
    size_t line = 0;
  };
  std::array<entry, 4> entries{{{"hmm", {}, 0}, {"dict", {}, 0}, {"lm", {}, 0}, {"jsgf", {}, 0}}};
  bool sawFormat = false;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // The last line may lack its line feed. Then end is npos, end + 1 wraps to 0, and substr(0)
    // would return the same text again without end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up are negative; without the cast, paths with UTF-8
      // letters would be refused.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return fail(lineError(number, "control character"));
      }
    }
    if (!sawFormat) {
      if (line != formatLine) {
        return fail(lineError(number, "expected " + quoted(formatLine) + " before anything else"));
      }
      sawFormat = true;
      continue;
    }
    // The key ends at the first blank and the rest is the value, so a path may hold blanks itself:
    // "dict my words.dict" names "my words.dict".
    size_t split = 0;
    while (split < line.size() && !isBlank(line[split])) ++split;
    const std::string_view key = line.substr(0, split);
    const std::string_view value = trim(line.substr(split));
    // The entries do not list "format", so without this test the message would speak of an unknown
    // key.
    if (key == "format") return fail(lineError(number, "second format line"));
    entry* slot = nullptr;
    for (auto& e : entries) {
      if (e.key == key) slot = &e;
    }
    if (slot == nullptr) return fail(lineError(number, "unknown key " + quoted(key)));
    if (slot->value) {
      return fail(lineError(number, quoted(key) + " repeats line " + std::to_string(slot->line)));
    }
    if (value.empty()) return fail(lineError(number, quoted(key) + " needs a path"));
    fs::path path{std::string(value)};
    // A relative path counts from the given folder: "en.lm" with folder "/models" becomes
    // "/models/en.lm".
    slot->value = path.is_absolute() ? path : folder / path;
    slot->line = number;
  }
  if (!sawFormat) return fail("descriptor is empty: " + quoted(formatLine) + " is missing");
  // The names are bound by position and must keep the order of the array above.
  const auto& [hmm, dict, lm, jsgf] = entries;
  if (!hmm.value) return fail("\"hmm\" is missing");
  if (!dict.value) return fail("\"dict\" is missing");
  if (lm.value && jsgf.value) return fail("\"lm\" and \"jsgf\" exclude each other: name one");
  if (!lm.value && !jsgf.value) return fail("\"lm\" or \"jsgf\" is missing");
  return voiceModelDescriptor{
      .hmm = *hmm.value,
      .dict = *dict.value,
      .lm = lm.value.value_or(fs::path{}),
      .jsgf = jsgf.value.value_or(fs::path{}),
  };
}

namespace {

result<std::string> readSmallFile(const fs::path& file) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(file.string() + ": " + std::strerror(errno));
  // Closes the descriptor on each of the returns below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(file.string() + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > maxDescriptorBytes) {
    return fail(file.string() + ": larger than " + std::to_string(maxDescriptorBytes) + " bytes");
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
    // Checked again because the file may have grown since fstat. The text exceeds the limit by at
    // most one buffer before this stops it.
    if (text.size() > maxDescriptorBytes) {
      return fail(file.string() + ": larger than " + std::to_string(maxDescriptorBytes) + " bytes");
    }
  }
  return text;
}

result<void> checkExists(std::string_view key, const fs::path& path, bool directory) {
  std::error_code ec;
  // Follows symbolic links, so a link to the right kind of file passes. With ec a failure is
  // reported as missing and does not throw.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return fail(std::string(key) + " " + path.string() + ": missing");
  if (directory ? !fs::is_directory(status) : !fs::is_regular_file(status)) {
    return fail(std::string(key) + " " + path.string() + ": not " +
                (directory ? "a directory" : "a regular file"));
  }
  return {};
}

}  // namespace

result<voiceModelDescriptor> readVoiceModelDescriptor(const fs::path& file) {
  auto text = readSmallFile(file);
  if (!text) return fail(text.error());
  // Relative paths count from the descriptor's own directory, not from where the program was
  // started.
  auto parsed = parseVoiceModelDescriptor(*text, file.parent_path());
  if (!parsed) return fail(parsed.error().wrap(file.string()));
  const auto& d = *parsed;
  if (auto ok = checkExists("hmm", d.hmm, true); !ok) return fail(ok.error());
  if (auto ok = checkExists("dict", d.dict, false); !ok) return fail(ok.error());
  // The parser lets exactly one of lm and jsgf through, so an empty lm means that jsgf is set.
  if (!d.lm.empty()) {
    if (auto ok = checkExists("lm", d.lm, false); !ok) return fail(ok.error());
  } else if (auto ok = checkExists("jsgf", d.jsgf, false); !ok) {
    return fail(ok.error());
  }
  return parsed;
}

}  // namespace qiro::voice
