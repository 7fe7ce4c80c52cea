#include "siblings/swipe/swipe_decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "siblings/engine/dictionary_engine.h"
#include "siblings/engine/word_text.h"

namespace qiro::swipe {

namespace {

constexpr int32_t plainWeight = 1;
constexpr int32_t cornerWeight = 4;
constexpr int32_t lingerWeight = 3;
// A key counts as lingered on from this many milliseconds and twice the median dwell.
constexpr uint32_t lingerMilliseconds = 60;
// Score parts: the share of the path's weight a word explains, its frequency level, and a word
// that often follows the previous one.
constexpr int64_t fitScale = 100000;
constexpr int64_t levelScale = 1000;
constexpr int64_t followerBonus = 20000;

struct point {
  double x, y;
};

// The centre of a letter key on a QWERTY keyboard, rows offset as on the device.
std::optional<point> keyPosition(char32_t key) {
  static constexpr std::string_view rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr double offsets[] = {0.0, 0.5, 1.5};
  for (size_t r = 0; r < 3; ++r) {
    const size_t c = key < 0x80 ? rows[r].find(static_cast<char>(key)) : std::string_view::npos;
    if (c != std::string_view::npos) return point{offsets[r] + static_cast<double>(c), static_cast<double>(r)};
  }
  return std::nullopt;
}

// Letters of a word that a swipe passes over: apostrophes and hyphens are typed separately.
bool skipped(char32_t c) { return c == U'\'' || c == U'\u2019' || c == U'-'; }

}  // namespace

result<gesture> parseGesture(std::string_view keys, std::string_view timing) {
  std::vector<char32_t> cps;
  if (keys.empty() || !engine::decodeUtf8(keys, cps)) return fail("invalid gesture keys");
  for (char32_t& c : cps) {
    if (c <= 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return fail("invalid gesture keys");
    c = engine::foldCodePoint(c);
  }
  std::vector<uint32_t> times;
  while (true) {
    const size_t comma = timing.find(',');
    const std::string_view item = timing.substr(0, comma);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
      return fail("invalid gesture timing");
    }
    times.push_back(value);
    if (comma == std::string_view::npos) break;
    timing.remove_prefix(comma + 1);
  }
  if (times.size() != cps.size()) return fail("invalid gesture timing: one time per key expected");
  gesture g;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (!g.keys.empty() && g.keys.back() == cps[i]) {
      g.dwell.back() = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{g.dwell.back()} + times[i], UINT32_MAX));
    } else {
      g.keys.push_back(cps[i]);
      g.dwell.push_back(times[i]);
    }
  }
  return g;
}

std::vector<int32_t> keyWeights(const gesture& g) {
  const size_t n = g.keys.size();
  std::vector<int32_t> weights(n, plainWeight);
  std::vector<uint32_t> sorted = g.dwell;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(n / 2), sorted.end());
  const uint64_t median = n ? sorted[n / 2] : 0;
  for (size_t i = 0; i < n; ++i) {
    if (g.dwell[i] >= lingerMilliseconds && g.dwell[i] >= 2 * median) weights[i] += lingerWeight;
    if (i == 0 || i + 1 == n) continue;
    const auto a = keyPosition(g.keys[i - 1]), b = keyPosition(g.keys[i]), c = keyPosition(g.keys[i + 1]);
    if (!a || !b || !c) continue;
    const double ux = b->x - a->x, uy = b->y - a->y, vx = c->x - b->x, vy = c->y - b->y;
    const double lengths = std::hypot(ux, uy) * std::hypot(vx, vy);
    // A turn of more than 60 degrees.
    if (lengths > 0 && (ux * vx + uy * vy) / lengths < 0.5) weights[i] += cornerWeight;
  }
  return weights;
}

const engine::nodeRecord* swipeDecoder::findNode(std::u32string_view key) const {
  const auto nodes = index_->nodes();
  const engine::nodeRecord* node = &nodes[0];
  for (const char32_t c : key) {
    const auto first = nodes.begin() + node->firstChild;
    const auto last = first + node->childCount;
    const auto it = std::lower_bound(first, last, c, [](const engine::nodeRecord& r, char32_t v) {
      return r.codePoint < v;
    });
    if (it == last || it->codePoint != c) return nullptr;
    node = &*it;
  }
  return node;
}

std::vector<swipeCandidate> swipeDecoder::decode(const gesture& g, std::string_view previousWord,
                                                 size_t limit) const {
  std::vector<swipeCandidate> out;
  const size_t n = g.keys.size();
  if (n == 0 || index_->nodes().empty()) return out;
  const engine::nodeRecord* start = findNode(std::u32string_view(&g.keys[0], 1));
  if (start == nullptr) return out;
  const std::vector<int32_t> weights = keyWeights(g);
  int64_t totalWeight = 0;
  for (const int32_t w : weights) totalWeight += w;

  // Words that often follow the previous word.
  std::unordered_set<uint32_t> followers;
  std::vector<char32_t> prev;
  if (!previousWord.empty() && engine::decodeUtf8(previousWord, prev)) {
    std::string folded;
    engine::foldCodePoints(prev, folded);
    if (const auto* node = findNode(std::u32string_view(prev.data(), prev.size()))) {
      const auto bigrams = index_->bigrams();
      for (uint32_t w = node->wordBegin; w < node->wordBegin + node->exactCount; ++w) {
        auto it = std::lower_bound(bigrams.begin(), bigrams.end(), w,
                                   [](const engine::bigramRecord& r, uint32_t v) { return r.firstWord < v; });
        for (; it != bigrams.end() && it->firstWord == w; ++it) followers.insert(it->secondWord);
      }
    }
  }

  std::vector<char32_t> letters;
  std::vector<int64_t> row, next;
  std::string_view lastKey;
  for (uint32_t w = start->wordBegin; w < start->wordEnd; ++w) {
    const std::string_view key = index_->key(w);
    if (key == lastKey) continue;  // another spelling of the word just scored
    if (!engine::decodeUtf8(key, letters)) continue;
    std::erase_if(letters, skipped);
    if (letters.empty() || letters.back() != g.keys.back()) continue;
    // Quick test: the letters are passed over in order (a doubled letter on one key).
    size_t at = 0;
    bool passes = true;
    for (size_t j = 0; j < letters.size() && passes; ++j) {
      if (j > 0 && letters[j] == letters[j - 1]) continue;
      while (at < n && g.keys[at] != letters[j]) ++at;
      passes = at < n;
    }
    if (!passes) continue;
    // The alignment that explains the most path weight: letter j on key i, keys nondecreasing,
    // first letter on the first key, last letter on the last key. row[i] is the best weight
    // with the current letter on key i.
    constexpr int64_t none = -1;
    row.assign(n, none);
    row[0] = weights[0];
    for (size_t j = 1; j < letters.size(); ++j) {
      next.assign(n, none);
      int64_t bestBefore = none;  // max of row[0 .. i-1]
      for (size_t i = 0; i < n; ++i) {
        if (g.keys[i] == letters[j]) {
          int64_t best = bestBefore == none ? none : bestBefore + weights[i];
          if (letters[j] == letters[j - 1] && row[i] != none) best = std::max(best, row[i]);
          next[i] = best;
        }
        bestBefore = std::max(bestBefore, row[i]);
      }
      row.swap(next);
    }
    const int64_t explained = row[n - 1];
    if (explained == none) continue;
    lastKey = key;
    const uint32_t frequency = index_->word(w).frequency;
    int64_t score = explained * fitScale / totalWeight + levelScale * engine::frequencyLevel(frequency);
    if (followers.contains(w)) score += followerBonus;
    out.push_back({std::string(index_->spelling(w)), score});
  }
  std::stable_sort(out.begin(), out.end(), [](const swipeCandidate& a, const swipeCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.word.size() < b.word.size();
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace qiro::swipe
