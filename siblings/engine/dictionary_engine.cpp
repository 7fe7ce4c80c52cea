#include "siblings/engine/dictionary_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "siblings/engine/word_text.h"

namespace qiro::engine {

namespace {

// The acceptance rule of CORRECT: the keyboard's middle correction setting.
struct threshold {
  int32_t minScore;
  int32_t minMargin;
};
threshold correctThreshold(size_t length) {
  const int32_t minScore = length == 3 ? 155 : length == 4 ? 115 : 75;
  return {minScore, length <= 4 ? 10 : 7};
}

// Word a is preferred to word b at equal score: more frequent, then earlier in the table.
bool moreFrequent(const dictionaryIndex& index, uint32_t a, uint32_t b) {
  const uint32_t fa = index.word(a).frequency, fb = index.word(b).frequency;
  return fa != fb ? fa > fb : a < b;
}

// Neighbouring keys on a QWERTY keyboard: same row, or the two touching keys of the rows above
// and below.
struct neighbourTable {
  bool near[26][26] = {};
  neighbourTable() {
    constexpr std::string_view rows[3] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    auto link = [&](char a, char b) { near[a - 'a'][b - 'a'] = near[b - 'a'][a - 'a'] = true; };
    for (int r = 0; r < 3; ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        if (c + 1 < rows[r].size()) link(rows[r][c], rows[r][c + 1]);
        if (r + 1 < 3) {  // the keys below: same column and the one before it
          if (c < rows[r + 1].size()) link(rows[r][c], rows[r + 1][c]);
          if (c >= 1 && c - 1 < rows[r + 1].size()) link(rows[r][c], rows[r + 1][c - 1]);
        }
      }
    }
  }
};

bool neighbourKeys(char32_t a, char32_t b) {
  static const neighbourTable table;
  if (a < 'a' || a > 'z' || b < 'a' || b > 'z') return false;
  return table.near[a - 'a'][b - 'a'];
}

int32_t substitutionCost(char32_t a, char32_t b) {
  if (a == b) return 0;
  if (a < 0x80 && b < 0x80) return neighbourKeys(a, b) ? 7 : 10;
  const char32_t baseA = baseLetter(a), baseB = baseLetter(b);
  if (baseA == baseB) return 4;
  return neighbourKeys(baseA, baseB) ? 7 : 10;
}

}  // namespace

int32_t weightedDistanceWithin(std::span<const char32_t> a, std::span<const char32_t> b, int32_t limit,
                               std::vector<int32_t>& d) {
  const size_t n = a.size(), m = b.size(), w = m + 1;
  d.assign((n + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> int32_t& { return d[i * w + j]; };
  auto deletion = [&](size_t i) { return i >= 2 && a[i - 2] == a[i - 1] ? 6 : 10; };
  auto insertion = [&](size_t j) {
    if (b[j - 1] == U'\'' || b[j - 1] == U'\u2019' || b[j - 1] == U'-') return 3;  // often left out
    return j >= 2 && b[j - 2] == b[j - 1] ? 6 : 10;
  };
  for (size_t i = 1; i <= n; ++i) at(i, 0) = at(i - 1, 0) + deletion(i);
  for (size_t j = 1; j <= m; ++j) at(0, j) = at(0, j - 1) + insertion(j);
  bool previousRowAbove = false;
  for (size_t i = 1; i <= n; ++i) {
    int32_t rowMin = at(i, 0);
    for (size_t j = 1; j <= m; ++j) {
      int32_t v = at(i - 1, j - 1) + substitutionCost(a[i - 1], b[j - 1]);
      v = std::min(v, at(i - 1, j) + deletion(i));
      v = std::min(v, at(i, j - 1) + insertion(j));
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && a[i - 1] != a[i - 2]) {
        v = std::min(v, at(i - 2, j - 2) + 6);
      }
      at(i, j) = v;
      rowMin = std::min(rowMin, v);
    }
    // Costs only grow along a path, and every path crosses one of two neighbouring rows.
    const bool above = rowMin > limit;
    if (above && previousRowAbove) return rowMin;
    previousRowAbove = above;
  }
  return at(n, m);
}

int32_t weightedDistance(std::span<const char32_t> a, std::span<const char32_t> b, std::vector<int32_t>& d) {
  return weightedDistanceWithin(a, b, std::numeric_limits<int32_t>::max(), d);
}

int32_t frequencyLevel(uint32_t frequency) {
  return static_cast<int32_t>(std::floor(8.0 * std::log10(1.0 + static_cast<double>(frequency))));
}

dictionaryEngine::dictionaryEngine(std::shared_ptr<const dictionaryIndex> index) : index_(std::move(index)) {
  typed_.reserve(maxWordCodePoints * 2);
  candidates_.reserve(1024);
}

bool dictionaryEngine::prepare(std::string_view word) {
  if (word.size() > maxWordCodePoints * 4 || !decodeUtf8(word, typed_)) {
    typed_.clear();
    folded_.clear();
    return false;
  }
  foldCodePoints(typed_, folded_);
  return typed_.size() <= maxWordCodePoints;
}

std::optional<uint32_t> dictionaryEngine::findNode() const {
  const auto nodes = index_->nodes();
  uint32_t node = 0;
  for (char32_t c : typed_) {
    const nodeRecord& n = nodes[node];
    const auto first = nodes.begin() + n.firstChild;
    const auto last = first + n.childCount;
    const auto it = std::lower_bound(first, last, c,
                                     [](const nodeRecord& r, char32_t v) { return r.codePoint < v; });
    if (it == last || it->codePoint != c) return std::nullopt;
    node = static_cast<uint32_t>(it - nodes.begin());
  }
  return node;
}

void dictionaryEngine::bestInRange(uint32_t begin, uint32_t end, size_t limit,
                                   std::vector<scoredText>& out) const {
  out.clear();
  const dictionaryIndex& index = *index_;
  auto push = [&](uint32_t id) {
    out.push_back({index.spelling(id), static_cast<int64_t>(index.word(id).frequency)});
  };
  // A wide range is served from the frequency order, a narrow one by scanning it.
  if (static_cast<uint64_t>(end - begin) * 8 > index.wordCount()) {
    for (uint32_t id : index.ranks()) {
      if (out.size() >= limit) break;
      if (id >= begin && id < end) push(id);
    }
    return;
  }
  thread_local std::vector<uint32_t> best;
  best.clear();
  for (uint32_t id = begin; id < end; ++id) {
    if (best.size() == limit && !moreFrequent(index, id, best.back())) continue;
    auto at = std::upper_bound(best.begin(), best.end(), id,
                               [&](uint32_t a, uint32_t b) { return moreFrequent(index, a, b); });
    best.insert(at, id);
    if (best.size() > limit) best.pop_back();
  }
  for (uint32_t id : best) push(id);
}

void dictionaryEngine::suggest(std::string_view prefix, size_t limit, std::vector<scoredText>& out) {
  out.clear();
  if (!prepare(prefix) || typed_.empty()) return;
  const auto node = findNode();
  if (!node) return;
  const nodeRecord& n = index_->nodes()[*node];
  bestInRange(n.wordBegin, n.wordEnd, limit, out);
}

void dictionaryEngine::top(size_t limit, std::vector<scoredText>& out) {
  bestInRange(0, index_->wordCount(), limit, out);
}

uint64_t dictionaryEngine::matchMask(char32_t letter) const {
  if (letter < asciiMatches_.size()) return asciiMatches_[letter];
  for (const auto& [c, mask] : otherMatches_) {
    if (c == letter) return mask;
  }
  return 0;
}

void dictionaryEngine::walk(uint32_t nodeIndex, size_t depth, char32_t parentLabel) {
  // The rows of the edit distance table are kept as bit sets, one per distance e up to the limit
  // (at most two): bit j of level e is set when the typed prefix of length j is within e edits of
  // the node's path. A child's levels follow from its parent's in a few word operations: a
  // matching letter keeps a cell (shift and match mask), a substitution or an extra letter in
  // either word costs one level, and an exchange of two neighbours reaches back two rows.
  const nodeRecord* const nodes = index_->nodes().data();
  const nodeRecord& parent = nodes[nodeIndex];
  const size_t n = typed_.size();
  const size_t limit = maxDistance_;
  const uint64_t* const prev = &levels_[(depth - 1) * levelStride];
  const uint64_t* const prevPrev = depth >= 2 ? &levels_[(depth - 2) * levelStride] : nullptr;
  uint64_t* const row = &levels_[depth * levelStride];
  const uint64_t width = (uint64_t{2} << n) - 1;  // bits 0..n
  const uint64_t last = uint64_t{1} << n;
  const bool deeper = depth < maxDepth_;
  // Cells reached through a matching letter from a cell at the limit; when no cell of the parent
  // is below the limit, that is the only way for a child to stay in range (an exchange in range
  // passes through such a cell as well), so any other child is skipped unread.
  const uint64_t reachable = prev[limit] << 1;
  const bool onlyMatches = prev[limit - 1] == 0;
  // Positions j where an exchange can end: the typed letter at j-1 is the parent's.
  const uint64_t exchangeEnds = prevPrev != nullptr ? matchMask(parentLabel) << 1 : 0;

  const uint32_t firstChild = parent.firstChild, childCount = parent.childCount;
  for (uint32_t childIndex = firstChild; childIndex < firstChild + childCount; ++childIndex) {
    const nodeRecord& child = nodes[childIndex];
    const char32_t label = child.codePoint;
    const uint64_t letter = matchMask(label);
    const uint64_t matches = letter << 1;  // bit j: the typed letter at j-1 is this one
    if (onlyMatches && (reachable & matches) == 0) continue;
    // Bit j: an exchange of the parent's letter and this one ends at typed position j.
    const uint64_t exchanges = exchangeEnds != 0 && label != parentLabel ? exchangeEnds & (letter << 2) : 0;
    uint64_t level = (prev[0] << 1) & matches;
    row[0] = level;
    for (size_t e = 1; e <= limit; ++e) {
      level = ((prev[e] << 1) & matches) | (prev[e - 1] << 1) | prev[e - 1] | (level << 1) |
              (prevPrev != nullptr ? exchanges & (prevPrev[e - 1] << 2) : 0) | (depth <= e ? 1 : 0);
      level &= width;
      row[e] = level;
    }
    if (child.exactCount > 0 && (row[0] & last) == 0 && (row[limit] & last) != 0) {
      const uint32_t word = child.wordBegin;  // the most frequent spelling of the key
      decodeUtf8(index_->key(word), candidateText_);
      const int32_t tenths = weightedDistance(typed_, candidateText_, weights_);
      const int32_t bonus = std::min(frequencyLevel(index_->word(word).frequency), maxFrequencyBonus);
      candidates_.push_back({word, correctionBase - costPerTenth * tenths + bonus});
    }
    // Deeper rows never drop below this row's minimum, except through an exchange, and that
    // passes through a cell of this row within the limit.
    if (deeper && child.childCount > 0 && row[limit] != 0) walk(childIndex, depth + 1, label);
  }
}

void dictionaryEngine::corrections(size_t limit, std::vector<scoredText>& out) {
  out.clear();
  candidates_.clear();
  const size_t n = typed_.size();
  if (n == 0 || n > maxWordCodePoints) return;
  maxDistance_ = n <= 4 ? 1 : 2;
  maxDepth_ = n + maxDistance_;
  asciiMatches_.fill(0);
  otherMatches_.clear();
  for (size_t j = 0; j < n; ++j) {
    const char32_t c = typed_[j];
    if (c < asciiMatches_.size()) {
      asciiMatches_[c] |= uint64_t{1} << j;
      continue;
    }
    auto it = std::find_if(otherMatches_.begin(), otherMatches_.end(), [c](const auto& m) { return m.first == c; });
    if (it == otherMatches_.end()) it = otherMatches_.insert(otherMatches_.end(), {c, 0});
    it->second |= uint64_t{1} << j;
  }
  // The empty path: the typed prefix of length j is j edits away.
  levels_.assign((maxDepth_ + 1) * levelStride, 0);
  for (size_t e = 0; e <= maxDistance_; ++e) levels_[e] = (uint64_t{2} << e) - 1;
  walk(0, 1, 0);
  const dictionaryIndex& index = *index_;
  auto better = [&](const candidate& a, const candidate& b) {
    return a.score != b.score ? a.score > b.score : moreFrequent(index, a.word, b.word);
  };
  const size_t keep = std::min(limit, candidates_.size());
  std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<ptrdiff_t>(keep),
                    candidates_.end(), better);
  for (size_t i = 0; i < keep; ++i) {
    out.push_back({index.spelling(candidates_[i].word), candidates_[i].score});
  }
}

std::string_view dictionaryEngine::correct(std::string_view word) {
  thread_local std::vector<scoredText> found;
  if (!prepare(word) || typed_.empty()) return {};
  if (const auto node = findNode(); node && index_->nodes()[*node].exactCount > 0) return {};
  corrections(2, found);
  if (found.empty()) return {};
  const threshold t = correctThreshold(typed_.size());
  if (found[0].score < t.minScore) return {};
  if (found.size() > 1 && found[0].score - found[1].score < t.minMargin) return {};
  return found[0].word;
}

void dictionaryEngine::phrases(std::optional<uint32_t> node, size_t limit,
                               std::vector<std::string>& out) const {
  out.clear();
  const dictionaryIndex& index = *index_;
  limit = std::min(limit, maxPhrases);
  if (node && index.nodes()[*node].exactCount > 0) {
    // Continuations: pairs whose first word is this word (any of its spellings).
    const nodeRecord& n = index.nodes()[*node];
    const uint32_t begin = n.wordBegin, end = n.wordBegin + n.exactCount;
    const auto bigrams = index.bigrams();
    auto it = std::lower_bound(bigrams.begin(), bigrams.end(), begin,
                               [](const bigramRecord& b, uint32_t v) { return b.firstWord < v; });
    thread_local std::vector<bigramRecord> found;
    found.clear();
    for (; it != bigrams.end() && it->firstWord < end; ++it) found.push_back(*it);
    std::stable_sort(found.begin(), found.end(), [](const bigramRecord& a, const bigramRecord& b) {
      return a.frequency > b.frequency;
    });
    for (size_t i = 0; i < found.size() && out.size() < limit; ++i) {
      std::string text(index.spelling(found[i].firstWord));
      text += ' ';
      text += index.spelling(found[i].secondWord);
      out.push_back(std::move(text));
    }
    return;
  }
  // An unknown word may be a pair typed without its blank or a word without its apostrophe.
  const auto joined = index.joined();
  auto it = std::lower_bound(joined.begin(), joined.end(), std::string_view(folded_),
                             [&](const joinedRecord& r, std::string_view v) { return index.joinedKey(r) < v; });
  for (; it != joined.end() && index.joinedKey(*it) == folded_ && out.size() < limit; ++it) {
    out.emplace_back(index.joinedText(*it));
  }
}

void dictionaryEngine::analyze(std::string_view word, size_t limit, wordAnalysis& out) {
  out.known = false;
  out.knownScore = 0;
  out.suggestions.clear();
  out.corrections.clear();
  out.phrases.clear();
  if (!prepare(word) || typed_.empty()) return;
  const auto node = findNode();
  if (node) {
    const nodeRecord& n = index_->nodes()[*node];
    bestInRange(n.wordBegin, n.wordEnd, limit, out.suggestions);
    if (n.exactCount > 0) {
      out.known = true;
      out.knownScore = frequencyLevel(index_->word(n.wordBegin).frequency);
    }
  }
  // Enough corrections for the keyboard to judge the margin between the first two.
  if (!out.known) corrections(std::max<size_t>(limit, 3), out.corrections);
  phrases(node, limit, out.phrases);
}

}  // namespace qiro::engine
