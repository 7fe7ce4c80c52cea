/*
 * Converts Latin letters to kana by looking up the pending letters in one sorted table of
 * spellings, built on first use from the consonant rows and a list of extra spellings. Each pushed
 * letter extends `pending_`, which is then either replaced by its kana, kept because a longer
 * spelling begins with it, or settled one letter at a time. `flush` ends the input and resolves
 * what no further letter will complete.
 */
#include "siblings/mozc/romaji_composer.h"

#include <array>
#include <string_view>
#include <map>
#include <string>

namespace qiro::mozc {
namespace {

struct spelling {
  std::string_view romaji;
  std::string_view kana;
};

// Each consonant row: the spellings of its five vowels a, i, u, e, o.
struct row {
  std::string_view consonant;
  std::array<std::string_view, 5> kana;
};

// The order must match the five kana of each row, since both are read with the same index.
constexpr std::string_view vowels = "aiueo";

constexpr std::array rows = {
    row{"", {"あ", "い", "う", "え", "お"}},
    row{"k", {"か", "き", "く", "け", "こ"}},
    row{"s", {"さ", "し", "す", "せ", "そ"}},
    row{"t", {"た", "ち", "つ", "て", "と"}},
    row{"n", {"な", "に", "ぬ", "ね", "の"}},
    row{"h", {"は", "ひ", "ふ", "へ", "ほ"}},
    row{"m", {"ま", "み", "む", "め", "も"}},
    row{"y", {"や", "い", "ゆ", "いぇ", "よ"}},
    row{"r", {"ら", "り", "る", "れ", "ろ"}},
    row{"w", {"わ", "うぃ", "う", "うぇ", "を"}},
    row{"g", {"が", "ぎ", "ぐ", "げ", "ご"}},
    row{"z", {"ざ", "じ", "ず", "ぜ", "ぞ"}},
    row{"d", {"だ", "ぢ", "づ", "で", "ど"}},
    row{"b", {"ば", "び", "ぶ", "べ", "ぼ"}},
    row{"p", {"ぱ", "ぴ", "ぷ", "ぺ", "ぽ"}},
    row{"v", {"ゔぁ", "ゔぃ", "ゔ", "ゔぇ", "ゔぉ"}},
    row{"f", {"ふぁ", "ふぃ", "ふ", "ふぇ", "ふぉ"}},
    row{"j", {"じゃ", "じ", "じゅ", "じぇ", "じょ"}},
    row{"ky", {"きゃ", "きぃ", "きゅ", "きぇ", "きょ"}},
    row{"sy", {"しゃ", "しぃ", "しゅ", "しぇ", "しょ"}},
    row{"sh", {"しゃ", "し", "しゅ", "しぇ", "しょ"}},
    row{"ty", {"ちゃ", "ちぃ", "ちゅ", "ちぇ", "ちょ"}},
    row{"ch", {"ちゃ", "ち", "ちゅ", "ちぇ", "ちょ"}},
    row{"cy", {"ちゃ", "ちぃ", "ちゅ", "ちぇ", "ちょ"}},
    row{"ts", {"つぁ", "つぃ", "つ", "つぇ", "つぉ"}},
    row{"th", {"てゃ", "てぃ", "てゅ", "てぇ", "てょ"}},
    row{"dh", {"でゃ", "でぃ", "でゅ", "でぇ", "でょ"}},
    row{"ny", {"にゃ", "にぃ", "にゅ", "にぇ", "にょ"}},
    row{"hy", {"ひゃ", "ひぃ", "ひゅ", "ひぇ", "ひょ"}},
    row{"my", {"みゃ", "みぃ", "みゅ", "みぇ", "みょ"}},
    row{"ry", {"りゃ", "りぃ", "りゅ", "りぇ", "りょ"}},
    row{"gy", {"ぎゃ", "ぎぃ", "ぎゅ", "ぎぇ", "ぎょ"}},
    row{"zy", {"じゃ", "じぃ", "じゅ", "じぇ", "じょ"}},
    row{"jy", {"じゃ", "じぃ", "じゅ", "じぇ", "じょ"}},
    row{"dy", {"ぢゃ", "ぢぃ", "ぢゅ", "ぢぇ", "ぢょ"}},
    row{"by", {"びゃ", "びぃ", "びゅ", "びぇ", "びょ"}},
    row{"py", {"ぴゃ", "ぴぃ", "ぴゅ", "ぴぇ", "ぴょ"}},
    row{"fy", {"ふゃ", "ふぃ", "ふゅ", "ふぇ", "ふょ"}},
    row{"x", {"ぁ", "ぃ", "ぅ", "ぇ", "ぉ"}},
    row{"l", {"ぁ", "ぃ", "ぅ", "ぇ", "ぉ"}},
    row{"xy", {"ゃ", "ぃ", "ゅ", "ぇ", "ょ"}},
    row{"ly", {"ゃ", "ぃ", "ゅ", "ぇ", "ょ"}},
};

constexpr std::array extra = {
    spelling{"shi", "し"}, spelling{"chi", "ち"}, spelling{"tsu", "つ"},
    spelling{"nn", "ん"},  spelling{"n'", "ん"},  spelling{"xn", "ん"},
    spelling{"xtu", "っ"}, spelling{"ltu", "っ"}, spelling{"xtsu", "っ"},
    spelling{"ltsu", "っ"}, spelling{"xwa", "ゎ"}, spelling{"lwa", "ゎ"},
    spelling{"xka", "ゕ"}, spelling{"xke", "ゖ"}, spelling{"-", "ー"},
};

using spellingTable = std::map<std::string, std::string_view, std::less<>>;

const spellingTable& table() {
  // The table is built once, on the first call. Its values are views of string literals and stay
  // valid, while its keys are owned strings because they are put together here. std::less<> allows
  // lookups by string_view without a copy.
  static const spellingTable built = [] {
    spellingTable map;
    for (const row& r : rows) {
      // Row "ky" with vowel index 2 gives the key "kyu" and the value きゅ.
      for (size_t v = 0; v < vowels.size(); ++v) map.emplace(std::string(r.consonant) + vowels[v], r.kana[v]);
    }
    // Assignment lets an extra spelling replace one from the rows, whereas `emplace` above keeps
    // the first entry.
    for (const spelling& s : extra) map[std::string(s.romaji)] = s.kana;
    return map;
  }();
  return built;
}

// Whether some longer spelling begins with text.
bool isPrefix(std::string_view text) {
  // Keys that begin with `text` sort directly after it, so the first greater key answers for the
  // whole table: for "ky" it is "kya".
  auto it = table().upper_bound(text);
  return it != table().end() && it->first.size() > text.size() && std::string_view(it->first).starts_with(text);
}

bool isVowel(char c) { return vowels.find(c) != std::string_view::npos; }

}  // namespace

bool romajiComposer::accepts(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'-' || c == U'\'';
}

std::string romajiComposer::push(char letter) {
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  pending_.push_back(letter);
  std::string out;
  // Each pass either stops or removes one letter, so the loop ends. One new letter can settle
  // several old ones when what remains begins no spelling either.
  while (!pending_.empty()) {
    // No spelling in the table begins another one, so a full match can be settled at once without
    // waiting for more letters.
    if (auto it = table().find(pending_); it != table().end()) {
      out += it->second;
      pending_.clear();
      break;
    }
    if (isPrefix(pending_)) break;
    // The letters so far begin no spelling: settle the first one and look at the rest again.
    const char first = pending_[0];
    const char second = pending_.size() > 1 ? pending_[1] : '\0';
    // After "kan" and then "j", "nj" begins no spelling: "n" becomes ん and "j" stays pending. "nn"
    // and "n'" are table entries and were matched above. "ny" followed by a consonant leaves the
    // "n" as a letter.
    if (first == 'n' && second != '\0' && !isVowel(second) && second != 'y') {
      out += "ん";
    } else if (first == second && !isVowel(first) && first != 'n' && first != '-' && first != '\'') {
      out += "っ";
    } else {
      // A letter that fits nothing passes through unchanged, like the "q" of "qa".
      out.push_back(first);
    }
    pending_.erase(0, 1);
  }
  return out;
}

std::string romajiComposer::flush() {
  // Only a single "n" is resolved. Longer remains such as "ny" come back as letters.
  std::string out = pending_ == "n" ? std::string("ん") : pending_;
  pending_.clear();
  return out;
}

bool romajiComposer::backspace() {
  if (pending_.empty()) return false;
  // One byte is one letter here, as `accepts` admits only ASCII.
  pending_.pop_back();
  return true;
}

}  // namespace qiro::mozc
