/*
 * Scans UTF-8 text once for runs of word characters and hands each run to a callback, so
 * collecting all the words and keeping just the last one follow the same splitting rule. A
 * separate pair of functions trims and lower-cases a single word, one of them returning a view
 * when there is nothing to lower.
 */
#include "helper/typing/context_words.h"

#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

bool contextWordRune(char32_t r) noexcept {
  return r == U'\'' || r == U'-' || r == U'\u2019' || r == U'\u200C' || isLetter(r);
}

namespace {

// Calls emit(word) for each context word of text, in order.
template <class Emit>
void eachContextWord(std::string_view text, Emit&& emit) {
  // Byte offset where the open word began, or npos between words. For "ab cd" it is 0, then npos
  // at the space, then 3.
  size_t start = std::string_view::npos;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    char32_t r;
    size_t size;
    if (byte < 0x80) {
      r = byte;
      size = 1;
    } else {
      const decodedRune d = decodeRune(text.substr(at));
      r = d.rune;
      size = d.size;
      // A bad byte decodes as U+FFFD, which is no letter, so it separates words like any
      // other symbol.
    }
    if (contextWordRune(r)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      emit(text.substr(start, at - start));
      start = std::string_view::npos;
    }
    at += size;
  }
  // A word that runs to the end of text has no separator after it to trigger the emit in the loop.
  if (start != std::string_view::npos) emit(text.substr(start));
}

}  // namespace

std::vector<std::string_view> contextWords(std::string_view text) {
  std::vector<std::string_view> words;
  eachContextWord(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

std::string lastContextWord(std::string_view text) {
  std::string_view last;
  eachContextWord(text, [&](std::string_view word) { last = word; });
  return std::string(last);
}

std::string normalizedHistoryWord(std::string_view word) { return goToLower(trimSpace(word)); }

std::string_view normalizedHistoryWord(std::string_view word, std::string& buffer) {
  const std::string_view trimmed = trimSpace(word);
  for (const char c : trimmed) {
    // A byte from 0x80 up may be part of a capital outside ASCII, so it takes the full path too.
    // The buffer is written only here; the returned view then lasts no longer than its contents.
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) {
      buffer = goToLower(trimmed);
      return buffer;
    }
  }
  return trimmed;
}

}  // namespace qiro
