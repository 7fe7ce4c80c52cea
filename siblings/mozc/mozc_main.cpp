// qiro-keyboard-mozc: the Japanese conversion worker stand-in on the anthy kana-kanji library.
//   qiro-keyboard-mozc <dictionaryFile> <privateDir> <learn|private> <layout> [flags]
// Reads one "<command>\t<argument>" line per command on standard input and answers each with one
// JSON state line; at the end of input it saves what it learned into privateDir and exits 0.

#include <anthy/anthy.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "siblings/mozc/mozc_session.h"

namespace {

namespace fs = std::filesystem;

struct descriptor {
  std::string dictionary;
};

// The descriptor file: "key value" lines, "#" comments; "engine" must be "anthy", "dictionary"
// names the anthy system dictionary.
std::optional<descriptor> readDescriptor(const std::string& path, std::string& problem) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 65536 || ec) {
    problem = "dictionary descriptor is missing or too large: " + path;
    return std::nullopt;
  }
  std::ifstream in(path);
  descriptor result;
  bool anthy = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::string value;
    if (!(fields >> key) || key.starts_with("#")) continue;
    std::getline(fields >> std::ws, value);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (key == "engine") anthy = value == "anthy";
    if (key == "dictionary") result.dictionary = value;
  }
  if (!anthy) {
    problem = "dictionary descriptor does not name the anthy engine: " + path;
    return std::nullopt;
  }
  if (!result.dictionary.empty() && !fs::is_regular_file(result.dictionary, ec)) {
    problem = "anthy dictionary is missing: " + result.dictionary;
    return std::nullopt;
  }
  return result;
}

bool writeLine(const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fputc('\n', stdout) != EOF &&
         std::fflush(stdout) == 0;
}

int usage(const std::string& problem) {
  std::cerr << "qiro-keyboard-mozc: " << problem << "\n"
            << "usage: qiro-keyboard-mozc <dictionaryFile> <privateDir> <learn|private> "
               "<qwerty|12key|12key-latin|12key-number> [flick|toggle][,half]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 5 || argc > 6) return usage("wrong number of arguments");
  const std::string privateDir = argv[2];
  const std::string mode = argv[3];
  qiro::mozc::sessionOptions options{.layout = argv[4]};
  if (mode != "learn" && mode != "private") return usage("learning mode must be learn or private");
  options.learn = mode == "learn";
  if (options.layout != "qwerty" && options.layout != "12key" && options.layout != "12key-latin" &&
      options.layout != "12key-number") {
    return usage("unknown layout " + options.layout);
  }
  if (argc == 6) {
    std::istringstream flags(argv[5]);
    for (std::string flag; std::getline(flags, flag, ',');) {
      if (flag == "half") options.halfWidthSpace = true;
      // "flick" and "toggle" choose how the 12-key layout's kana arrive; they come as text either way.
    }
  }
  std::error_code ec;
  if (!fs::is_directory(privateDir, ec)) return usage("private directory is missing: " + privateDir);
  std::string problem;
  const auto described = readDescriptor(argv[1], problem);
  if (!described) return usage(problem);

  // anthy keeps what it learns below "<HOME>/.anthy". A private session gets a scratch home that
  // goes away at the end, and commits nothing to it.
  std::string home = privateDir;
  if (!options.learn) {
    std::string scratch = privateDir + "/.scratch-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) return usage("cannot create a scratch directory in " + privateDir);
    home = scratch;
  }
  umask(077);
  anthy_conf_override("HOME", home.c_str());
  if (!described->dictionary.empty()) anthy_conf_override("DIC_FILE", described->dictionary.c_str());
  int status = 0;
  if (anthy_init() != 0) {
    std::cerr << "qiro-keyboard-mozc: anthy could not start\n";
    status = 1;
  } else {
    anthy_context_t context = anthy_create_context();
    anthy_context_set_encoding(context, ANTHY_UTF8_ENCODING);
    {
      qiro::mozc::mozcSession session(context, options);
      if (writeLine(session.initialState())) {
        for (std::string line; std::getline(std::cin, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const size_t tab = line.find('\t');
          const std::string_view view(line);
          const std::string_view command = view.substr(0, tab);
          const std::string_view argument = tab == std::string::npos ? std::string_view() : view.substr(tab + 1);
          if (!writeLine(session.handle(command, argument))) {
            status = 1;
            break;
          }
        }
      } else {
        status = 1;
      }
    }
    anthy_release_context(context);
    anthy_quit();
  }
  if (!options.learn) fs::remove_all(home, ec);
  return status;
}
