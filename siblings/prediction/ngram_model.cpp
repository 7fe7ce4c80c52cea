/*
 * Reads word, pair and triple frequencies from text and ranks next words, completions and
 * corrections with them. ngramCounts gathers the lines of one or more inputs, and modelText()
 * writes them back as one sorted model. ngramModel::load() parses that same format through
 * ngramCounts, merges spellings that differ in case, and numbers the words; the numbers index
 * words_ and key the follower tables. predict() turns the context into such numbers, looks up
 * their followers once, and then scores candidates with probability(). checkGrams() has to wait
 * until the inputs are complete, because a pair may name a word that a later line defines.
 */
#include "siblings/prediction/ngram_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "siblings/engine/dictionary_engine.h"
#include "siblings/engine/word_text.h"

namespace qiro::prediction {

namespace {

// Stands for a context token that the model does not know. It keeps the token's place in the
// context, so that the words around it are not taken for neighbours.
constexpr uint32_t noWord = UINT32_MAX;
// Stupid backoff: a pair counts this much of a triple, a single word this much of a pair.
constexpr double backoff = 0.4;
// A partial word is scanned against at most this many completions.
constexpr size_t maxCompletionScan = 20000;
// A correction must lead the next one by this much confidence.
constexpr double correctionMargin = 0.5;

std::string lineRef(std::string_view name, size_t line) {
  return std::string(name) + ":" + std::to_string(line);
}

// Numbers lines from 1 and stops at the first error f returns. A last line without a newline is
// still visited, while a newline at the very end adds no empty line: "a\nb" and "a\nb\n" both give
// two calls.
template <class F>
result<void> forEachLine(std::string_view text, F&& f) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto ok = f(number, line); !ok) return ok;
  }
  return {};
}

// Blanks and tabs separate the fields of a model line, so a word containing one could not be read
// back. The empty parts that splitBlanks() yields for doubled blanks are refused here too.
result<void> checkWord(std::string_view word) {
  std::vector<char32_t> cps;
  if (!engine::decodeUtf8(word, cps)) return fail("invalid UTF-8 in \"" + std::string(word) + "\"");
  if (cps.empty() || cps.size() > engine::maxWordCodePoints) {
    return fail("word \"" + std::string(word) + "\" must have 1 to 48 characters");
  }
  for (const char32_t c : cps) {
    if (c <= 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      return fail("word \"" + std::string(word) + "\" contains a blank or control character");
    }
  }
  return {};
}

// The whole text must be digits: from_chars takes no leading blank or plus sign, and the end check
// refuses a tail such as "12x". Reading into 64 bits lets 4294967296 be seen as too large instead
// of being cut to 0.
result<uint32_t> parseFrequency(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > UINT32_MAX) {
    return fail("invalid frequency \"" + std::string(text) + "\"");
  }
  return static_cast<uint32_t>(value);
}

// Returns one part more than there are blanks, empty ones included: "a  b" gives "a", "" and "b",
// and an empty text gives one empty part. The views point into text.
std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t blank = text.find(' ');
    parts.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return parts;
    text.remove_prefix(blank + 1);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Punctuation that clings to a word in running text.
bool isClinging(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '"' ||
         c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Four significant digits are plenty for a ranking and keep the reply short.
double rounded(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", p);
  return std::strtod(buf, nullptr);
}

}  // namespace

// A repeated spelling keeps its highest frequency, so the order of the inputs does not matter.
// Case still counts here; "The" and "the" stay two entries until load() folds them.
result<void> ngramCounts::addWord(std::string_view word, uint32_t frequency, std::string_view where) {
  if (auto ok = checkWord(word); !ok) return wrapped(ok.error(), where);
  auto [it, inserted] = words_.try_emplace(std::string(word), frequency);
  if (!inserted) it->second = std::max(it->second, frequency);
  return {};
}

// Skipping lines that start with '#' also skips the model header, which is why load() can pass its
// whole text here. On an error the entries of the earlier lines stay in the counts.
result<void> ngramCounts::addSource(std::string_view text, std::string_view name) {
  return forEachLine(text, [&](size_t number, std::string_view line) -> result<void> {
    if (line.empty() || line.front() == '#') return {};
    const std::string where = lineRef(name, number);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
      return fail(where + ": expected \"words<TAB>frequency\"");
    }
    auto frequency = parseFrequency(line.substr(tab + 1));
    if (!frequency) return wrapped(frequency.error(), where);
    const auto parts = splitBlanks(line.substr(0, tab));
    if (parts.size() == 1) return addWord(parts[0], *frequency, where);
    if (parts.size() > 3) return fail(where + ": at most three words a line");
    // The line reference is stored with the gram because checkGrams() runs later and still has to
    // name the place.
    gram g{{}, *frequency, where};
    for (const auto part : parts) {
      if (auto ok = checkWord(part); !ok) return wrapped(ok.error(), where);
      g.words.emplace_back(part);
    }
    grams_.push_back(std::move(g));
    return {};
  });
}

result<void> ngramCounts::addWordList(std::string_view text, uint32_t frequency, std::string_view name) {
  return forEachLine(text, [&](size_t number, std::string_view line) -> result<void> {
    if (line.empty()) return {};
    return addWord(line, frequency, lineRef(name, number));
  });
}

// A word passes with its exact spelling or with a folded one, so "thank You" is accepted when only
// "you" is listed. load() relies on this check when it looks up each gram word with at().
result<void> ngramCounts::checkGrams() const {
  std::unordered_set<std::string> folded;
  for (const auto& [w, f] : words_) {
    if (auto key = engine::foldText(w)) folded.insert(std::move(*key));
  }
  for (const gram& g : grams_) {
    for (const std::string& w : g.words) {
      const auto key = engine::foldText(w);
      if (!words_.contains(w) && (!key || !folded.contains(*key))) {
        return fail(g.where + ": \"" + w + "\" is not a word of the inputs");
      }
    }
  }
  return {};
}

// The ordered maps make the text independent of hash order, so equal counts give equal bytes. A
// gram listed twice in the same spelling is written once, with the higher frequency.
result<std::string> ngramCounts::modelText() const {
  if (auto ok = checkGrams(); !ok) return fail(ok.error());
  std::string out(modelHeader);
  out += '\n';
  const std::map<std::string, uint32_t> sortedWords(words_.begin(), words_.end());
  for (const auto& [w, f] : sortedWords) out += w + "\t" + std::to_string(f) + "\n";
  std::map<std::vector<std::string>, uint32_t> sortedGrams;
  for (const gram& g : grams_) {
    uint32_t& f = sortedGrams[g.words];
    f = std::max(f, g.frequency);
  }
  // Two passes are needed because the map orders grams by their words, which mixes pairs with
  // triples.
  for (size_t n = 2; n <= 3; ++n) {
    for (const auto& [ws, f] : sortedGrams) {
      if (ws.size() != n) continue;
      for (size_t i = 0; i < ws.size(); ++i) out += (i ? " " : "") + ws[i];
      out += "\t" + std::to_string(f) + "\n";
    }
  }
  return out;
}

result<ngramModel> ngramModel::load(std::string_view text, std::string_view name) {
  const size_t firstEnd = text.find('\n');
  std::string_view first = text.substr(0, firstEnd);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first != modelHeader) return fail(std::string(name) + ": not a prediction model (bad header)");
  ngramCounts counts;
  if (auto ok = counts.addSource(text, name); !ok) return fail(ok.error());
  if (auto ok = counts.checkGrams(); !ok) return fail(ok.error());
  if (counts.words().empty()) return fail(std::string(name) + ": the model has no words");

  ngramModel model;
  // Spellings in byte order, so that ties between spellings of one key are settled the same way
  // on every load.
  const std::map<std::string, uint32_t> spellings(counts.words().begin(), counts.words().end());
  for (const auto& [spelling, frequency] : spellings) {
    auto key = engine::foldText(spelling);
    if (!key) continue;  // checked above
    // A word's number is its position in words_, so entries must not be moved or removed once
    // numbered. Spellings of one key share the highest frequency rather than the sum: "US" at 500
    // and "us" at 900 become one word "us" at 900.
    auto [it, inserted] = model.byKey_.try_emplace(*key, static_cast<uint32_t>(model.words_.size()));
    if (inserted) {
      model.words_.push_back({std::move(*key), spelling, frequency});
    } else if (frequency > model.words_[it->second].frequency) {
      model.words_[it->second].spelling = spelling;
      model.words_[it->second].frequency = frequency;
    }
  }
  const auto n = static_cast<uint32_t>(model.words_.size());
  for (uint32_t i = 0; i < n; ++i) {
    model.sorted_.push_back(i);
    model.byRank_.push_back(i);
    model.total_ += model.words_[i].frequency;
    // frequent_ and frequentLetters_ grow together, since predict() reads both with the same
    // index. Decoding the letters now saves doing it for every correction request.
    if (model.words_[i].frequency >= frequentWord) {
      model.frequent_.push_back(i);
      std::vector<char32_t> letters;
      engine::decodeUtf8(model.words_[i].key, letters);
      model.frequentLetters_.push_back(std::move(letters));
    }
  }
  std::sort(model.sorted_.begin(), model.sorted_.end(),
            [&](uint32_t a, uint32_t b) { return model.words_[a].key < model.words_[b].key; });
  std::stable_sort(model.byRank_.begin(), model.byRank_.end(), [&](uint32_t a, uint32_t b) {
    return model.words_[a].frequency > model.words_[b].frequency;
  });
  // With only zero frequencies the sum would be 0, and probability() would divide by it.
  if (model.total_ <= 0) model.total_ = 1;

  for (const auto& g : counts.grams()) {
    std::vector<uint32_t> ids;
    for (const std::string& w : g.words) ids.push_back(model.byKey_.at(*engine::foldText(w)));
    // A triple is keyed by its first two words, the earlier one in the upper 32 bits: words 1 and
    // 2 give 0x100000002. after() must pack them the same way.
    followerSet& set = ids.size() == 2
                           ? model.pairs_[ids[0]]
                           : model.triples_[(static_cast<uint64_t>(ids[0]) << 32) | ids[1]];
    // Grams that become equal after folding add up, unlike word frequencies: "thank you" at 3 and
    // "Thank you" at 2 give 5.
    set.next[ids.back()] += g.frequency;
    set.total += g.frequency;
  }
  return model;
}

// Returns the numbers of at most the last two tokens, the older first. Blanks are ASCII only.
std::vector<uint32_t> ngramModel::contextWords(std::string_view context) const {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < context.size()) {
    while (i < context.size() && isSpace(context[i])) ++i;
    const size_t start = i;
    while (i < context.size() && !isSpace(context[i])) ++i;
    if (i > start) tokens.push_back(context.substr(start, i - start));
  }
  std::vector<uint32_t> out;
  if (tokens.empty()) return out;
  // Looks at the token before its punctuation is stripped, since stripping would remove the full
  // stop: "thank." gives an empty context, while "thank," still gives "thank".
  const char last = tokens.back().back();
  if (last == '.' || last == '?' || last == '!') return out;  // a new sentence starts
  const size_t from = tokens.size() >= 2 ? tokens.size() - 2 : 0;
  for (size_t t = from; t < tokens.size(); ++t) {
    std::string_view token = tokens[t];
    while (!token.empty() && isClinging(token.front())) token.remove_prefix(1);
    while (!token.empty() && isClinging(token.back())) token.remove_suffix(1);
    const auto key = engine::foldText(token);
    const auto it = key ? byKey_.find(*key) : byKey_.end();
    // An unknown token is kept as noWord. If it were dropped after "thank", the followers of
    // "thank" would be offered although another word stands between.
    out.push_back(it == byKey_.end() ? noWord : it->second);
  }
  return out;
}

// n is the number of context words used: 2 looks in triples_, 1 in pairs_. Null means that the
// context is too short, holds an unknown word, or was never followed by anything in the model. The
// pointer refers into the model's own tables.
const ngramModel::followerSet* ngramModel::after(const std::vector<uint32_t>& ctx, size_t n) const {
  if (ctx.size() < n) return nullptr;
  if (n == 1) {
    if (ctx.back() == noWord) return nullptr;
    const auto it = pairs_.find(ctx.back());
    return it == pairs_.end() ? nullptr : &it->second;
  }
  const uint32_t a = ctx[ctx.size() - 2], b = ctx.back();
  if (a == noWord || b == noWord) return nullptr;
  const auto it = triples_.find((static_cast<uint64_t>(a) << 32) | b);
  return it == triples_.end() ? nullptr : &it->second;
}

ngramModel::contextFollowers ngramModel::followersOf(const std::vector<uint32_t>& ctx) const {
  return {.triple = after(ctx, 2), .pair = after(ctx, 1)};
}

double ngramModel::probability(const contextFollowers& ctx, uint32_t candidate) const {
  if (const followerSet* t = ctx.triple) {
    if (const auto it = t->next.find(candidate); it != t->next.end()) return it->second / t->total;
  }
  if (const followerSet* p = ctx.pair) {
    if (const auto it = p->next.find(candidate); it != p->next.end()) {
      return backoff * it->second / p->total;
    }
  }
  return backoff * backoff * words_[candidate].frequency / total_;
}

prediction ngramModel::predict(std::string_view context, std::string_view partial, double decision,
                               size_t limit) const {
  prediction out;
  const std::vector<uint32_t> words = contextWords(context);
  const contextFollowers ctx = followersOf(words);
  std::vector<std::pair<uint32_t, double>> scored;
  // Keys are unique, so the last comparison settles every tie and the result does not depend on
  // the iteration order of the hash set below. The second value may be a probability or a
  // confidence.
  auto byProbability = [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (words_[a.first].frequency != words_[b.first].frequency) {
      return words_[a.first].frequency > words_[b.first].frequency;
    }
    return words_[a.first].key < words_[b.first].key;
  };
  // Appends in the given order until limit is reached, skipping words already taken. Rounding
  // happens on output, so the ranking has used full precision.
  auto take = [&](const std::vector<std::pair<uint32_t, double>>& ranked) {
    for (const auto& [w, p] : ranked) {
      if (out.suggestions.size() == limit) return;
      const bool seen = std::any_of(out.suggestions.begin(), out.suggestions.end(),
                                    [&](const suggestion& s) { return s.word == words_[w].spelling; });
      if (!seen) out.suggestions.push_back({words_[w].spelling, rounded(p)});
    }
  };

  const auto folded = engine::foldText(partial);
  // A partial that cannot be folded is treated like an empty one and gets next-word suggestions.
  const std::string key = folded.value_or("");
  if (key.empty()) {
    // The next word: what followed the last two words, the last word, then the commonest words.
    std::unordered_set<uint32_t> candidates;
    for (const followerSet* s : {ctx.pair, ctx.triple}) {
      if (s != nullptr) {
        for (const auto& [w, f] : s->next) candidates.insert(w);
      }
    }
    // Words that follow nothing in this context score by frequency alone, so limit of the
    // commonest are enough to fill the reply.
    for (size_t i = 0; i < byRank_.size() && i < limit; ++i) candidates.insert(byRank_[i]);
    for (const uint32_t w : candidates) scored.emplace_back(w, probability(ctx, w));
    std::sort(scored.begin(), scored.end(), byProbability);
    take(scored);
    return out;
  }

  // Completions of the partial word.
  bool frequentCompletion = false;
  // Keys sharing a prefix lie side by side in sorted_, so the scan starts at the first key not
  // below the partial and stops at the first without the prefix. Completions past the scan limit
  // are neither scored nor counted as frequent.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                             [&](uint32_t w, const std::string& k) { return words_[w].key < k; });
  for (size_t scanned = 0; it != sorted_.end() && scanned < maxCompletionScan; ++it, ++scanned) {
    const word& w = words_[*it];
    if (!w.key.starts_with(key)) break;
    frequentCompletion = frequentCompletion || w.frequency >= frequentWord;
    scored.emplace_back(*it, probability(ctx, *it));
  }
  // Only the best completions can be taken: a short partial has thousands of completions, and
  // sorting all of them (ties compare keys) cost most of the request.
  auto keepBest = [&](std::vector<std::pair<uint32_t, double>>& list, size_t count) {
    if (list.size() > count) {
      std::partial_sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(count), list.end(), byProbability);
      list.resize(count);
    } else {
      std::sort(list.begin(), list.end(), byProbability);
    }
  };

  // Corrections: frequent words close to an unknown partial that starts no frequent word.
  std::vector<char32_t> typed;
  // The order matters: decodeUtf8 fills typed, which the length test after it and the search below
  // both read. A single letter is too little to correct.
  if (byKey_.contains(key) || frequentCompletion || !engine::decodeUtf8(key, typed) || typed.size() < 2) {
    keepBest(scored, limit);
    take(scored);
    return out;
  }
  // Distances are in tenths: up to four letters allow 10, longer words 20.
  const int32_t maxTenths = typed.size() <= 4 ? 10 : 20;
  std::vector<int32_t> scratch;
  std::vector<std::pair<uint32_t, double>> corrections;  // word, confidence
  for (size_t i = 0; i < frequent_.size(); ++i) {
    const auto& cand = frequentLetters_[i];
    // Drops a candidate on length alone before the costlier distance: three typed letters against
    // five give 2 * 10 > 10. The larger size comes first because the subtraction is unsigned.
    const size_t diff = cand.size() > typed.size() ? cand.size() - typed.size() : typed.size() - cand.size();
    if (diff * 10 > static_cast<size_t>(maxTenths)) continue;
    const int32_t tenths = engine::weightedDistanceWithin(typed, cand, maxTenths, scratch);
    if (tenths > maxTenths) continue;
    const uint32_t w = frequent_[i];
    // Each tenfold frequency adds about 1 and each tenth of distance takes 0.2. A word at 999999
    // with distance 10 gets 6 - 2 = 4, or 5 when the context favours it.
    double confidence = std::log10(1.0 + words_[w].frequency) - 0.2 * tenths;
    // The right side repeats the single-word case of probability() in the same order of
    // operations, so a word without context support compares equal and gets no bonus. Change both
    // together.
    if (probability(ctx, w) > backoff * backoff * words_[w].frequency / total_) confidence += 1.0;
    corrections.emplace_back(w, confidence);
  }
  std::sort(corrections.begin(), corrections.end(), byProbability);
  // Merged with the corrections, a completion can repeat one of them; beyond the first limit +
  // corrections completions, limit different words have always been taken.
  keepBest(scored, limit + corrections.size());
  if (!corrections.empty()) {
    // A lone correction has no rival and gets exactly the margin. With two at 5.0 and 4.6 the lead
    // is 0.4, too small to correct.
    const double lead = corrections.size() > 1 ? corrections[0].second - corrections[1].second : correctionMargin;
    out.autocorrect = corrections[0].second >= decision && lead >= correctionMargin;
  }
  std::vector<std::pair<uint32_t, double>> ranked;
  // Confidences are replaced by probabilities here, because values around 4 would outrank every
  // completion. The order by confidence is kept, so the front is still the best correction.
  for (const auto& [w, confidence] : corrections) ranked.emplace_back(w, probability(ctx, w));
  if (out.autocorrect) {
    // The correction first, then the other candidates by probability.
    std::sort(ranked.begin() + 1, ranked.end(), byProbability);
    // Taken before the others are sorted in, because it was chosen by confidence and its
    // probability may be lower than theirs.
    take({ranked.front()});
    ranked.erase(ranked.begin());
    ranked.insert(ranked.end(), scored.begin(), scored.end());
    std::sort(ranked.begin(), ranked.end(), byProbability);
    take(ranked);
  } else {
    // Completions and corrections side by side.
    ranked.insert(ranked.end(), scored.begin(), scored.end());
    std::sort(ranked.begin(), ranked.end(), byProbability);
    take(ranked);
  }
  return out;
}

}  // namespace qiro::prediction
