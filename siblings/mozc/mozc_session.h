#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "siblings/mozc/romaji_composer.h"

struct anthy_context;

namespace qiro::mozc {

struct sessionOptions {
  std::string layout;           // "qwerty", "12key", "12key-latin" or "12key-number"
  bool halfWidthSpace = false;  // a committed space is U+0020 rather than U+3000
  bool learn = false;           // committed conversions teach the engine
};

// One Japanese composition on an anthy conversion context: the reading typed so far (kana, with
// the Latin letters that do not yet make a syllable), the conversion of that reading into
// segments while converting, and the candidate list offered for it. Answers each command of the
// worker's line protocol with one JSON state line.
class mozcSession {
 public:
  // The context stays owned by the caller and must outlive the session.
  mozcSession(anthy_context* context, sessionOptions options);

  // The state line before any command.
  std::string initialState();
  // Runs one command with its (already split) argument and returns the state line.
  std::string handle(std::string_view command, std::string_view argument);

  // Candidates per page, and the longest reading kept (further characters are refused).
  static constexpr size_t pageSize = 10;
  static constexpr size_t maxReading = 256;

 private:
  struct candidate {
    std::string text;
    std::string comment;
    int segmentCandidate;  // the candidate of the first listed segment, or -1: the whole best conversion
  };

  bool key(long keysym);
  bool text(std::string_view bytes);
  bool select(size_t id);
  bool insert(std::u32string_view kana);
  void flushRomaji();
  void startConversion();
  void cancelConversion();
  // Commits the segments up to and including `last` with their chosen candidates; the reading of
  // the later segments stays as the new reading.
  void commitSegments(int last);
  void commitAll();
  void clear();
  // Hands the reading to the engine when it changed, and rebuilds the candidate list.
  void refresh();
  std::string segmentText(int segment, int candidate) const;
  std::string spaceText() const;
  bool passThrough() const;

  std::string stateLine(bool consumed, size_t firstCandidate, bool append);

  anthy_context* context_;
  sessionOptions options_;
  romajiComposer romaji_;
  std::u32string reading_;
  size_t cursor_ = 0;  // in the reading's characters, before the pending letters
  std::string engineReading_;  // what the context was last given
  bool converting_ = false;
  int segments_ = 0;
  int focus_ = 0;
  std::vector<int> choice_;
  std::vector<candidate> candidates_;
  std::string commit_;  // committed by the command being handled
};

}  // namespace qiro::mozc
