#pragma once

// Emoji search: the keyword index installed with the package is a gzip-compressed JSON array of
// entries {"c": emoji, "n": English keywords, "l": {language: keywords}}, in the order emoji are
// listed when nothing is searched. A search decodes it one entry at a time (the index is never
// held whole), scores every entry against the query and returns the hits best first.
//
// What the bus method calls:
//
//   SearchEmoji(query, languages)   searchEmojiIndex(the installed index path, query, languages):
//                                   an error is the bus error, else the codes as a JSON array of
//                                   strings ("[]" when nothing matches).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// One element of the index.
struct emojiSearchEntry {
  std::string code;                              // "c": the text to insert; empty entries are skipped
  std::string names;                             // "n": English keywords
  std::map<std::string, std::string> languages;  // "l": keywords per normalised language code
};

struct emojiScore {
  int score = 0;
  bool matched = false;
};

// The longest query searched, in code points after trimming.
inline constexpr size_t maxEmojiQueryRunes = 128;

// Full Unicode lower-casing (for "TR" after mapping 'I' to dotless 'ı' and 'İ' to 'i'), with
// every U+0307 combining dot above removed. Invalid bytes become U+FFFD, one per byte.
std::string foldEmojiSearch(std::string_view text, std::string_view language);

// The folded text split into maximal runs of letters and numbers; everything else separates.
std::vector<std::string> emojiSearchTokens(std::string_view text, std::string_view language);

// The entry's best score over the languages (already normalised): per language the query's
// tokens must all match within one field, 4 for an equal token and 2 for a token they begin,
// giving 2 x the sum; the English names ("EN", "EN_GB") score one more than the localised ones.
emojiScore emojiEntryScore(const emojiSearchEntry& entry, std::string_view query,
                           const std::vector<std::string>& languages);

// Which reader a search takes. Normally (automatic) the index written by the package's generator
// is read as a series of gzip members, several at a time, and any other gzip file, or one whose
// members do not check out, is streamed; both give the same results and errors. Tests and the
// benchmark can ask for one of them: members fails with "emoji search index: not read by
// members" where the member reader declines.
enum class emojiIndexReader { automatic, streaming, members };

// Searches the index file. languages is a comma-separated list of keyboard languages. A blank
// query lists every entry in index order; otherwise the matches come sorted by score, ties in
// index order. Errors: "emoji search query is too long", "emoji search index is not an array",
// and the texts of file, decompression and JSON errors.
result<std::vector<std::string>> searchEmojiIndex(const std::string& indexPath, std::string_view query,
                                                  std::string_view languages,
                                                  emojiIndexReader reader = emojiIndexReader::automatic);

// The same over the compressed bytes of an index held in memory.
result<std::vector<std::string>> searchEmojiIndexData(std::string_view compressed, std::string_view query,
                                                      std::string_view languages,
                                                      emojiIndexReader reader = emojiIndexReader::automatic);

}  // namespace qiro
