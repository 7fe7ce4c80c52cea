// Times searchEmojiIndex over the generated emoji search index, and over one holding the
// keywords of ten languages besides English: each round searches every query once; prints the
// median and tail times per index and query kind. The last row is the one-word query in ten
// languages with the streaming reader alone, which every gzip file takes.
//   emoji_search [ROUNDS] [INDEX...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/aids/emoji_search.h"

namespace {

struct benchCase {
  const char* name;
  std::string query;
  std::string languages;
  qiro::emojiIndexReader reader = qiro::emojiIndexReader::automatic;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<std::string> indexes(argv + std::min(argc, 2), argv + argc);
  if (indexes.empty()) indexes = {QIRO_EMOJI_SEARCH_INDEX, QIRO_EMOJI_TEN_LANGUAGES};
  const std::string tenLanguages = "EN,DE,FR,ES,IT,PT_BR,RU,PL,NL,TR";
  const std::vector<benchCase> cases = {
      {"one word, ten languages", "cat", tenLanguages},
      {"one word, EN", "cat", "EN"},
      {"two words, ten languages", "red heart", tenLanguages},
      {"blank query (every entry)", "", "EN"},
      {"one word, ten, streaming", "cat", tenLanguages, qiro::emojiIndexReader::streaming},
  };
  for (const std::string& index : indexes) {
    std::printf("%s\n", index.c_str());
    std::vector<std::vector<double>> millis(cases.size());
    for (int r = -1; r < rounds; ++r) {  // round -1 warms the page cache and the allocator
      for (size_t c = 0; c < cases.size(); ++c) {
        const auto start = std::chrono::steady_clock::now();
        auto hits = qiro::searchEmojiIndex(index, cases[c].query, cases[c].languages, cases[c].reader);
        const auto end = std::chrono::steady_clock::now();
        if (!hits) {
          std::fprintf(stderr, "emoji_search: %s: %s\n", cases[c].name, hits.error().message().c_str());
          return 1;
        }
        if (r < 0) {
          std::printf("  %-28s %zu hits\n", cases[c].name, hits->size());
        } else {
          millis[c].push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
      }
    }
    for (size_t c = 0; c < cases.size(); ++c) {
      std::printf("  %-28s median %.2f ms  p90 %.2f ms  max %.2f ms  (%d rounds)\n", cases[c].name,
                  percentile(millis[c], 0.5), percentile(millis[c], 0.9), percentile(millis[c], 1.0), rounds);
    }
  }
  return 0;
}
