/*
 * Collects words and word pairs with their frequencies and turns them into the bytes of a
 * dictionary index. The add methods check each line and store it; build then sorts the words, and
 * a word's position in that order becomes its number in the ranks, trie and pairs. Pairs are
 * resolved only in build, so they may be read before the words they name. Two file helpers read
 * the sources and put the finished index in place, and errors in the input carry the source name
 * and line number.
 */
#include "siblings/engine/index_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <numeric>

#include "siblings/engine/dictionary_index.h"
#include "siblings/engine/word_text.h"

namespace qiro::engine {

namespace {

std::string lineRef(std::string_view name, size_t line) {
  return std::string(name) + ":" + std::to_string(line);
}

// Calls f(lineNumber, line) for every line without its "\n" or "\r\n".
template <class F>
result<void> forEachLine(std::string_view text, F&& f) {
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto ok = f(lineNumber, line); !ok) return ok;
  }
  return {};
}

result<uint32_t> parseFrequency(std::string_view text) {
  // Parsing into 64 bits lets 4294967296 reach the range check below. Comparing end with the end
  // of the text refuses "12x", and from_chars itself accepts no sign or leading blank here.
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > UINT32_MAX) {
    return fail("invalid frequency \"" + std::string(text) + "\"");
  }
  return static_cast<uint32_t>(value);
}

// Length is counted in code points, not bytes. Blanks are refused because a space separates the
// two words of a pair in a source line.
result<void> checkWord(std::string_view word) {
  std::vector<char32_t> cps;
  if (!decodeUtf8(word, cps)) return fail("word is not valid UTF-8");
  if (cps.empty() || cps.size() > maxWordCodePoints) {
    return fail("word must have 1 to " + std::to_string(maxWordCodePoints) + " characters");
  }
  for (char32_t c : cps) {
    if (c <= 0x20 || c == 0x7F || c == 0x85 || c == 0xA0 || c == 0x2028 || c == 0x2029) {
      return fail("word \"" + std::string(word) + "\" contains a blank or control character");
    }
  }
  return {};
}

bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Overwrites bytes in place, so the string must already reach past the field. The value goes out
// in the byte order of the machine.
void putU32(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
void putU64(std::string& out, size_t at, uint64_t v) { std::memcpy(out.data() + at, &v, 8); }

// Copies the records as they lie in memory, so their layout is the file format: changing a field
// of a record type changes the file.
template <class T>
void appendRecords(std::string& out, const std::vector<T>& records) {
  const size_t at = out.size();
  out.resize(at + records.size() * sizeof(T));
  if (!records.empty()) std::memcpy(out.data() + at, records.data(), records.size() * sizeof(T));
}

}  // namespace

result<void> indexBuilder::addWord(std::string_view word, uint32_t frequency, std::string_view where) {
  if (auto ok = checkWord(word); !ok) return wrapped(ok.error(), where);
  // try_emplace leaves an existing entry alone, so a word added twice keeps the higher of its
  // frequencies, whatever the order of the sources.
  auto [it, inserted] = frequencies_.try_emplace(std::string(word), frequency);
  if (!inserted) it->second = std::max(it->second, frequency);
  return {};
}

// Takes "word<TAB>frequency" or "first second<TAB>frequency". Empty lines and those starting with
// '#' are skipped.
result<void> indexBuilder::addSource(std::string_view text, std::string_view name) {
  return forEachLine(text, [&](size_t lineNumber, std::string_view line) -> result<void> {
    if (line.empty() || line.front() == '#') return {};
    const std::string where = lineRef(name, lineNumber);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
      return fail(where + ": expected \"word<TAB>frequency\"");
    }
    auto frequency = parseFrequency(line.substr(tab + 1));
    if (!frequency) return wrapped(frequency.error(), where);
    const std::string_view text = line.substr(0, tab);
    // Splits at the first blank only. In "a b c" the second part is "b c", which checkWord
    // refuses, so longer phrases are errors.
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return addWord(text, *frequency, where);
    const std::string_view first = text.substr(0, blank);
    const std::string_view second = text.substr(blank + 1);
    if (auto ok = checkWord(first); !ok) return wrapped(ok.error(), where);
    if (auto ok = checkWord(second); !ok) return wrapped(ok.error(), where);
    // The position is kept so that build can still name the line if a word of the pair turns out
    // to be missing.
    pairs_.push_back({std::string(first), std::string(second), *frequency, where});
    return {};
  });
}

// Takes one word per line, all with the same frequency. Unlike addSource it has no comment lines,
// so '#' starts a word.
result<void> indexBuilder::addWordList(std::string_view text, uint32_t frequency, std::string_view name) {
  return forEachLine(text, [&](size_t lineNumber, std::string_view line) -> result<void> {
    if (line.empty()) return {};
    return addWord(line, frequency, lineRef(name, lineNumber));
  });
}

// Leaves the collected words and pairs unchanged. The steps depend on each other: the sort fixes
// the word numbers, and everything after it refers to them.
result<std::string> indexBuilder::build() const {
  struct entry {
    std::string key;
    std::string spelling;
    uint32_t frequency;
  };
  std::vector<entry> entries;
  entries.reserve(frequencies_.size());
  for (const auto& [spelling, frequency] : frequencies_) {
    entries.push_back({*foldText(spelling), spelling, frequency});
  }
  // Spellings that fold to the same key become neighbours, the most frequent first. Spellings are
  // distinct, so the last comparison settles all ties and the result does not depend on the order
  // of frequencies_.
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.spelling < b.spelling;
  });
  if (entries.size() >= UINT32_MAX) return fail("too many words");
  const auto wordCount = static_cast<uint32_t>(entries.size());

  // Both maps hold views into entries, which must not be changed or moved from here on.
  std::unordered_map<std::string_view, uint32_t> bySpelling;
  std::unordered_map<std::string_view, uint32_t> byKey;  // the most frequent spelling of a key
  for (uint32_t i = 0; i < wordCount; ++i) {
    bySpelling.emplace(entries[i].spelling, i);
    // emplace keeps the first entry for a key, which the sort has made the most frequent one.
    byKey.emplace(entries[i].key, i);
  }

  // Word numbers by falling frequency. The stable sort leaves equally frequent words in key order.
  std::vector<uint32_t> ranks(wordCount);
  std::iota(ranks.begin(), ranks.end(), 0u);
  std::stable_sort(ranks.begin(), ranks.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].frequency > entries[b].frequency;
  });

  // The trie, built from the sorted keys, then numbered breadth first so that every node's
  // children are contiguous and come after it.
  struct buildNode {
    char32_t codePoint;
    std::vector<uint32_t> children;
    // begin and end bound the words below a node, end excluded; exact counts those whose key stops
    // at it, which come first in the range. For the keys "a", "ab" and "b", node "a" has the range
    // 0 to 2 and exact 1.
    uint32_t begin, end, exact;
  };
  std::vector<buildNode> tree;
  tree.push_back({0, {}, 0, wordCount, 0});
  std::vector<char32_t> cps;
  for (uint32_t i = 0; i < wordCount; ++i) {
    decodeUtf8(entries[i].key, cps);
    uint32_t node = 0;
    for (char32_t c : cps) {
      auto& children = tree[node].children;
      // Checking the last child is enough: keys are sorted, so a code point that differs from it
      // has not occurred under this node before.
      if (!children.empty() && tree[children.back()].codePoint == c) {
        node = children.back();
      } else {
        // The child is linked before push_back, which may move the nodes and leave the children
        // reference dangling. That is why the walk carries node numbers and not references.
        const auto child = static_cast<uint32_t>(tree.size());
        tree[node].children.push_back(child);
        tree.push_back({c, {}, i, i, 0});
        node = child;
      }
      // Each word widens the range of the nodes on its path; begin was set by the first word to
      // reach them.
      tree[node].end = i + 1;
    }
    if (node != 0) ++tree[node].exact;
  }
  std::vector<nodeRecord> nodes;
  nodes.reserve(tree.size());
  std::vector<uint32_t> order{0};
  // order grows while it is walked, which gives the breadth-first numbering. For "a", "ab" and "b"
  // the root is 0, "a" 1, "b" 2 and "ab" 3.
  for (size_t k = 0; k < order.size(); ++k) {
    const buildNode& n = tree[order[k]];
    // The children are appended right after this, so the present size of order is the number the
    // first of them will get.
    nodes.push_back({n.codePoint, static_cast<uint32_t>(order.size()),
                     static_cast<uint32_t>(n.children.size()), n.begin, n.end, n.exact});
    if (n.children.empty()) nodes.back().firstChild = 0;
    order.insert(order.end(), n.children.begin(), n.children.end());
  }

  // Prefers the exact spelling and falls back to the most frequent spelling with the same folded
  // key, so a pair may differ from the word list in ways that folding removes.
  auto resolve = [&](const std::string& word) -> std::optional<uint32_t> {
    if (auto it = bySpelling.find(word); it != bySpelling.end()) return it->second;
    if (auto it = byKey.find(*foldText(word)); it != byKey.end()) return it->second;
    return std::nullopt;
  };
  std::vector<bigramRecord> bigrams;
  for (const pendingPair& p : pairs_) {
    const auto first = resolve(p.first);
    const auto second = resolve(p.second);
    if (!first || !second) {
      return fail(p.where + ": word \"" + (first ? p.second : p.first) + "\" of the pair is not in the word list");
    }
    bigrams.push_back({*first, *second, p.frequency});
  }
  // Puts repeats of a pair side by side with the highest frequency first, because unique below
  // keeps the first of each run.
  std::sort(bigrams.begin(), bigrams.end(), [](const bigramRecord& a, const bigramRecord& b) {
    if (a.firstWord != b.firstWord) return a.firstWord < b.firstWord;
    if (a.secondWord != b.secondWord) return a.secondWord < b.secondWord;
    return a.frequency > b.frequency;
  });
  bigrams.erase(std::unique(bigrams.begin(), bigrams.end(),
                            [](const bigramRecord& a, const bigramRecord& b) {
                              return a.firstWord == b.firstWord && a.secondWord == b.secondWord;
                            }),
                bigrams.end());
  // Sorts again, now by falling frequency within each first word. From (3,7,10), (3,7,25) and
  // (3,9,40) the result is (3,9,40), (3,7,25).
  std::stable_sort(bigrams.begin(), bigrams.end(), [](const bigramRecord& a, const bigramRecord& b) {
    if (a.firstWord != b.firstWord) return a.firstWord < b.firstWord;
    return a.frequency > b.frequency;
  });

  // Run-together forms: words with an apostrophe, and word pairs without their blank.
  struct joinedEntry {
    std::string key;
    std::string text;
    uint32_t frequency;
  };
  std::vector<joinedEntry> joined;
  // The key loses its apostrophes while the text keeps its spelling: "c'est" can be found under
  // "cest".
  for (const entry& e : entries) {
    decodeUtf8(e.key, cps);
    if (std::none_of(cps.begin(), cps.end(), isApostrophe)) continue;
    std::string key;
    for (char32_t c : cps) {
      if (!isApostrophe(c)) appendUtf8(key, c);
    }
    // A word made only of apostrophes would leave an empty key.
    if (!key.empty()) joined.push_back({std::move(key), e.spelling, e.frequency});
  }
  // "of" and "the" are entered under "ofthe" with the text "of the" and the frequency of the pair.
  for (const bigramRecord& b : bigrams) {
    joined.push_back({entries[b.firstWord].key + entries[b.secondWord].key,
                      entries[b.firstWord].spelling + " " + entries[b.secondWord].spelling, b.frequency});
  }
  std::sort(joined.begin(), joined.end(), [](const joinedEntry& a, const joinedEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.text < b.text;
  });

  // The string pool holds every distinct text once.
  std::string pool;
  std::unordered_map<std::string, uint32_t> pooled;
  // Returns the offset of the text in the pool. Nothing marks where a text ends, so records store
  // its length as well. Offsets are cut to 32 bits here, and the size check below refuses a pool
  // that is too large before they are written.
  auto intern = [&](const std::string& s) -> uint32_t {
    auto [it, inserted] = pooled.try_emplace(s, static_cast<uint32_t>(pool.size()));
    if (inserted) pool += s;
    return it->second;
  };
  std::vector<wordRecord> words;
  words.reserve(wordCount);
  uint32_t maxFrequency = 0;
  for (const entry& e : entries) {
    words.push_back({intern(e.key), static_cast<uint32_t>(e.key.size()), intern(e.spelling),
                     static_cast<uint32_t>(e.spelling.size()), e.frequency});
    maxFrequency = std::max(maxFrequency, e.frequency);
  }
  std::vector<joinedRecord> joinedRecords;
  joinedRecords.reserve(joined.size());
  for (const joinedEntry& j : joined) {
    joinedRecords.push_back({intern(j.key), static_cast<uint32_t>(j.key.size()), intern(j.text),
                             static_cast<uint32_t>(j.text.size()), j.frequency});
  }
  if (pool.size() >= UINT32_MAX) return fail("string pool too large");

  // The header starts as zeros and is filled in along the way. Each offset is taken from
  // out.size() just before its section is appended, so each pair of lines must stay in this order.
  std::string out(indexHeaderSize, '\0');
  std::memcpy(out.data(), indexMagic, sizeof indexMagic);
  putU32(out, headerField::version, indexVersion);
  putU32(out, headerField::headerSize, indexHeaderSize);
  putU32(out, headerField::wordCount, wordCount);
  putU32(out, headerField::nodeCount, static_cast<uint32_t>(nodes.size()));
  putU32(out, headerField::bigramCount, static_cast<uint32_t>(bigrams.size()));
  putU32(out, headerField::joinedCount, static_cast<uint32_t>(joinedRecords.size()));
  putU32(out, headerField::stringBytes, static_cast<uint32_t>(pool.size()));
  putU32(out, headerField::maxFrequency, maxFrequency);
  putU64(out, headerField::wordsOffset, out.size());
  appendRecords(out, words);
  putU64(out, headerField::ranksOffset, out.size());
  appendRecords(out, ranks);
  putU64(out, headerField::nodesOffset, out.size());
  appendRecords(out, nodes);
  putU64(out, headerField::bigramsOffset, out.size());
  appendRecords(out, bigrams);
  putU64(out, headerField::joinedOffset, out.size());
  appendRecords(out, joinedRecords);
  putU64(out, headerField::stringsOffset, out.size());
  out += pool;
  putU64(out, headerField::fileSize, out.size());
  // Goes in last, as it is computed from the finished bytes; its own field is still zero at that
  // moment. A change to out after this would no longer match it.
  putU64(out, headerField::checksum,
         indexChecksum(std::span(reinterpret_cast<const std::byte*>(out.data()), out.size())));
  return out;
}

result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a neighbouring ".new" file and renames it at the end, so a failed write leaves an
// existing index at path untouched. Failures after the file is created remove it again.
result<void> writeIndexFile(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create " + temporary + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail("write " + temporary + ": " + std::strerror(err));
    }
    // write may take fewer bytes than offered; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps the final name from pointing at data that has not reached the
  // disk.
  const bool synced = ::fsync(fd) == 0;
  const int syncErr = errno;
  // close stands first so that it runs even when the sync failed. In that case the sync error is
  // reported, not that of close.
  if (::close(fd) != 0 || !synced) {
    const int err = synced ? errno : syncErr;
    ::unlink(temporary.c_str());
    return fail("write " + temporary + ": " + std::strerror(err));
  }
  // Within one directory rename replaces the old file in a single step, so a reader opening path
  // finds either the old index or the new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail("rename " + temporary + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace qiro::engine
