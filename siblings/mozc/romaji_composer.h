#pragma once

#include <string>
#include <string_view>

namespace qiro::mozc {

// Turns typed Latin letters into hiragana with the usual Hepburn and Kunrei spellings: "nn" and
// "n'" give ん, a doubled consonant gives a small っ before its syllable, "x"/"l" prefixes give
// small kana ("xtu", "ltsu", "xya"), and "-" gives the long-vowel mark ー.
class romajiComposer {
 public:
  // Adds one letter (or "-" or "'"); returns the kana completed by it, possibly empty. Letters
  // that begin no syllable come back unchanged.
  std::string push(char letter);
  // The letters typed that do not yet make a syllable.
  const std::string& pending() const { return pending_; }
  // Ends the letters typed: a lone "n" becomes ん, anything else comes back as it was typed.
  std::string flush();
  // Drops the last pending letter; false when there is none.
  bool backspace();
  void clear() { pending_.clear(); }

  // Whether the composer takes this character (ASCII letters, "-" and "'").
  static bool accepts(char32_t c);

 private:
  std::string pending_;
};

}  // namespace qiro::mozc
