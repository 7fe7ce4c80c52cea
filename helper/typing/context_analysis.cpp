/*
 * Merges what several sources say about one typed word into a ranked list of suggestions, one
 * correction and a best language. analyzeContext asks the dictionary engine once per language and
 * gathers words, phrases and corrections, then adds the prediction model, a capital I, completions
 * of compounds and the personal dictionary. Large base scores keep the sources in tiers, while the
 * history removes suppressed words and adds bonuses along the way. An engine error ends the
 * analysis, whereas a failing model is only logged. combinedAnalysisJSON turns the result into
 * JSON text.
 */
#include "helper/typing/context_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/typing/context_words.h"
#include "helper/typing/correction.h"
#include "helper/typing/languages.h"
#include "helper/typing/prediction_model.h"
#include "helper/typing/ranking.h"

namespace qiro {
namespace {

// Base scores of the candidate sources, largest first.
constexpr int64_t multiWordPhraseBase = 7100000000;
// Taken off for each place down the engine's phrase list: index 2 starts from 7100000000 -
// 20000000 = 7080000000.
constexpr int64_t phrasePositionStep = 10000000;
// A probability adds at most 1000000000, so model words end at 7000000000, below the bases of
// multi-word phrases at index 0 to 9.
constexpr int64_t modelWordBase = 6000000000;
constexpr int64_t capitalIBase = 5000000000;
constexpr int64_t singleWordPhraseBase = 3900000000;
// A compound completed through its tail ranks just below the tail's own completions.
constexpr int64_t compoundPenalty = 50000000;

// Language score of a word the engine knows: this plus 1000000 per point of its known score.
constexpr int64_t knownLanguageBase = 1000000000;
constexpr int64_t knownScoreStep = 1000000;

// A language bonus of one learned use, and a character bonus of one characteristic character.
constexpr int64_t languageBonusStep = 25000000;
constexpr int64_t runeBonusStep = 350000000;

constexpr int minLimit = 1;
constexpr int maxLimit = 20;

bool englishCode(std::string_view code) noexcept { return code == "EN" || code == "EN_GB" || code == "EN_IN"; }

// Two's-complement addition: engine scores are taken as they come, and an absurd one must not
// make the sum undefined.
int64_t addScores(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The bonus is clamped before the addition, so the 64-bit sum cannot overflow, and the sum is
// clamped again: 2147483647 plus a bonus of 5 stays 2147483647.
int32_t addCorrectionScore(int32_t score, int64_t bonus) noexcept {
  const int64_t sum = std::clamp<int64_t>(bonus, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()) +
                      score;
  return static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Whether text holds two or more context words (the word rule of the history).
bool multipleContextWords(std::string_view text) noexcept {
  int words = 0;
  bool inWord = false;
  while (!text.empty()) {
    const decodedRune d = decodeRune(text);
    text.remove_prefix(d.size);
    const bool wordRune = contextWordRune(d.rune);
    // A word counts at its first rune, so "good day" returns at the d without reading the rest.
    if (wordRune && !inWord && ++words >= 2) return true;
    inWord = wordRune;
  }
  return false;
}

// The history as the analysis reads it; without one nothing is suppressed and no bonus is given.
class historyReader {
 public:
  explicit historyReader(const historySignals* history) noexcept : history_(history) {}

  bool suppressed(std::string_view word) const { return history_ != nullptr && history_->isSuppressed(word); }
  int64_t languageBonus(std::string_view previous, std::string_view language) const {
    return history_ != nullptr ? history_->languageBonus(previous, language) : 0;
  }
  int64_t phraseBonus(std::string_view start, std::string_view phrase) const {
    return history_ != nullptr ? history_->phraseBonus(start, phrase) : 0;
  }

 private:
  // Borrowed, may be null, and must outlive the reader.
  const historySignals* history_;
};

result<engineAnalysis> askEngine(const typingSources& sources, std::string_view language, std::string_view word,
                                 int limit) {
  // Checked before the call, so an unset callback becomes an ordinary error that ends the
  // analysis.
  if (!sources.analyze) return fail("dictionary engine is unavailable");
  return sources.analyze(language, word, limit);
}

}  // namespace

double contextDecisionValue(int aggressiveness) noexcept {
  switch (aggressiveness) {
    case 1:
      return 4.0;
    case 2:
      return 3.0;
    // Any other level lands here, 0, 3 and negative ones included, and gets the largest of the
    // three values.
    default:
      return 5.0;
  }
}

int64_t modelCandidateScore(double probability, size_t position) noexcept {
  // clamp would let NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(probability)) probability = 0;
  probability = std::clamp(probability, -1.0, 1.0);
  // The conversion truncates toward zero.
  const auto scaled = static_cast<int64_t>(probability * 1000000000.0);
  // The position orders words of equal probability: 0.25 at position 2 gives 6000000000 +
  // 250000000 - 2 = 6249999998.
  return modelWordBase + scaled - static_cast<int64_t>(position);
}

result<combinedAnalysis> analyzeContext(const typingSources& sources, const analysisRequest& request) {
  combinedAnalysis out;
  const std::string_view word = request.word;
  // An invalid word is not an error: the result is empty and no source is asked.
  if (!validWord(word)) return out;

  const int limit = std::clamp(request.limit, minLimit, maxLimit);
  const bool multilingual = request.multilingual;
  std::vector<std::string> languages = normalizeLanguages(request.languages);
  // Outside multilingual mode only the first language is asked, so it is also the best one.
  if (!multilingual) languages.resize(1);
  const std::string previous = lastContextWord(request.context);
  const historyReader history(sources.history);

  std::vector<scoredWord> candidates;
  std::vector<correctionWord> corrections;
  // Kept per language because the compound pass further down needs them again.
  std::vector<int64_t> languageBonuses(languages.size());
  bool known = false;
  bool multiWordPhraseSeen = false;
  std::string bestPhrase;  // the best multi-word phrase; phrases are never empty
  int64_t bestPhraseScore = 0;
  std::string contraction;
  size_t best = 0;
  // The first language with a score of 0 or more replaces this start value; later ones must score
  // strictly higher, so a tie goes to the earlier language.
  int64_t bestScore = -1;

  // The typed prediction model answers for English only. When the best language is English
  // whatever the engine says (only English languages are asked), the model's request goes out
  // before the engine's, so that both workers compute at once.
  std::unique_ptr<pendingPrediction> earlyPrediction;
  if (request.model && sources.predict && sources.beginPredict && sources.predictionModelInstalled &&
      std::all_of(languages.begin(), languages.end(), [](const std::string& code) { return englishCode(code); }) &&
      sources.predictionModelInstalled()) {
    // The reply is collected after the engine loop; an engine error returns before that and drops
    // the request unread.
    earlyPrediction = sources.beginPredict(compactPredictionContext(request.context), word,
                                           contextDecisionValue(request.aggressiveness));
  }

  for (size_t i = 0; i < languages.size(); ++i) {
    const std::string& language = languages[i];
    auto analysis = askEngine(sources, language, word, limit);
    if (!analysis) return fail(std::move(analysis.error()));
    const engineAnalysis& a = *analysis;
    known = known || a.known;

    const int64_t lb = history.languageBonus(previous, language);
    const int64_t rb = languageRuneBonus(language, word);
    const int64_t u = lb + rb;
    languageBonuses[i] = lb;

    int64_t languageScore = 0;
    if (multilingual) {
      languageScore = u;
      if (a.known) {
        // A negative known score counts as 0. A score of 500 gives 1000000000 + 500000000 =
        // 1500000000 on top of the bonuses.
        languageScore += knownLanguageBase + knownScoreStep * std::max<int64_t>(a.knownScore, 0);
      } else if (!a.suggestions.empty()) {
        // A word the engine does not know is judged by its first suggestion at a tenth of the
        // score, so 900000000 counts as 90000000.
        languageScore = addScores(languageScore, a.suggestions.front().score / 10);
      }
    }
    if (languageScore > bestScore) {
      best = i;
      bestScore = languageScore;
    }

    candidates.reserve(candidates.size() + a.suggestions.size() + a.phrases.size());
    for (const scoredWord& s : a.suggestions) {
      if (history.suppressed(s.word)) continue;
      candidates.push_back({matchTypedCase(s.word, word), multilingual ? addScores(s.score, u) : s.score, language});
    }

    // Correction scores are 32-bit and take small steps, so the bonuses are turned back into
    // counts: a language bonus of 50000000 and a character bonus of 350000000 give 2 + 25 * 1 =
    // 27.
    const int64_t correctionBonus = lb / languageBonusStep + 25 * (rb / runeBonusStep);
    corrections.reserve(corrections.size() + a.corrections.size());
    for (const correctionWord& c : a.corrections) {
      if (history.suppressed(c.word)) continue;
      corrections.push_back({matchTypedCase(c.word, word),
                             multilingual ? addCorrectionScore(c.score, correctionBonus) : c.score, language});
    }

    for (size_t k = 0; k < a.phrases.size(); ++k) {
      std::string phrase = matchTypedCase(a.phrases[k], word);
      // A phrase that differs from the typed word in case only offers nothing new. Empty ones must
      // go as well, because an empty bestPhrase means that none has been found.
      if (phrase.empty() || equalFold(phrase, word) || history.suppressed(phrase)) continue;
      const bool multiWord = multipleContextWords(phrase);
      // Single-word phrases share one base whatever their place in the list, which keeps them
      // below model words before bonuses.
      const int64_t base =
          multiWord ? multiWordPhraseBase - phrasePositionStep * static_cast<int64_t>(k) : singleWordPhraseBase;
      const int64_t score = addScores(base + u, history.phraseBonus(previous, phrase));
      if (multiWord) {
        multiWordPhraseSeen = true;
        if (bestPhrase.empty() || score > bestPhraseScore) {
          bestPhrase = phrase;
          bestPhraseScore = score;
        }
      }
      // The first phrase that yields a contraction settles it, across languages too.
      if (contraction.empty()) contraction = englishContractionCorrection(language, word, phrase);
      // Moves phrase away, so this must stay after the lines that read it.
      candidates.push_back({std::move(phrase), score, language});
    }
  }
  const std::string& bestLanguage = languages[best];

  // The typed prediction model, for English only.
  std::string modelCorrection;
  // Empty when the model was not asked, which differs from a failed reply.
  std::optional<result<predictionModelResponse>> modelReply;
  if (earlyPrediction) {
    modelReply = earlyPrediction->collect();
  } else if (request.model && englishCode(bestLanguage) && sources.predict && sources.predictionModelInstalled &&
             sources.predictionModelInstalled()) {
    // Reached when the early request was not made, for example with a mixed language list, where
    // the best language is known only after the loop.
    modelReply = sources.predict(compactPredictionContext(request.context), word,
                                 contextDecisionValue(request.aggressiveness));
  }
  if (modelReply) {
    const result<predictionModelResponse>& reply = *modelReply;
    if (!reply) {
      logf("typed prediction model unavailable: {}", reply.error().message());
    } else {
      const std::vector<predictionModelSuggestion> modelWords =
          predictionModelWords(reply->mode, reply->suggestions);
      candidates.reserve(candidates.size() + modelWords.size());
      for (size_t k = 0; k < modelWords.size(); ++k) {
        std::string w = matchTypedCase(modelWords[k].word, word);
        if (history.suppressed(w)) continue;
        candidates.push_back({std::move(w), modelCandidateScore(modelWords[k].probability, k), bestLanguage});
      }
      // Outside autocorrect mode, or once any language gave a multi-word phrase, the model adds
      // candidates but does not set the correction.
      if (reply->mode == "autocorrect" && !modelWords.empty() && !multiWordPhraseSeen) {
        std::string w = matchTypedCase(modelWords.front().word, word);
        // Typing "i" is corrected to "I" even when the user made the history forget "i".
        const bool suppressed = !(word == "i" && w == "I") && history.suppressed(w);
        // A mere change of case is no correction, except to "I": "hello" to "Hello" is dropped,
        // "i" to "I" is kept.
        if (w != word && (!equalFold(w, word) || w == "I") && !suppressed) modelCorrection = std::move(w);
      }
    }
  }

  if (word == "i") {
    const auto english = std::find_if(languages.begin(), languages.end(),
                                      [](const std::string& code) { return englishCode(code); });
    // One English language anywhere in the list is enough, even if another scored best, and the
    // history is not asked.
    if (english != languages.end()) candidates.push_back({"I", capitalIBase, *english});
  }

  // A compound the engine does not know is completed through its tail ("l'" + completions).
  if (!known) {
    const compoundSplit parts = compoundParts(word);
    // A one-rune tail is not looked up: with the head "l'", "l'a" is skipped and "l'ar" is
    // completed.
    if (!parts.head.empty() && runeCount(parts.tail) >= 2) {
      std::string joined;
      for (size_t i = 0; i < languages.size(); ++i) {
        const std::string& language = languages[i];
        auto analysis = askEngine(sources, language, parts.tail, limit);
        if (!analysis) return fail(std::move(analysis.error()));
        // The language bonus depends on the previous word and is reused; the character bonus is
        // taken anew from the tail. Without bonuses a completion scored 60000000 becomes 10000000.
        const int64_t bonus = languageBonuses[i] + languageRuneBonus(language, parts.tail) - compoundPenalty;
        candidates.reserve(candidates.size() + analysis->suggestions.size());
        for (const scoredWord& completion : analysis->suggestions) {
          joined.assign(parts.head);
          joined.append(completion.word);
          // The history is asked about the whole compound, not about the completed tail.
          if (history.suppressed(joined)) continue;
          candidates.push_back({matchTypedCase(joined, word), addScores(completion.score, bonus), language});
        }
      }
    }
  }

  // The personal dictionary; "MULTI" words only when the history allows them in these languages.
  personalWordFilter allowed;
  // The lambda refers to sources and the local languages, so the filter must not outlive this
  // call. Without a history it stays unset.
  if (sources.history != nullptr) {
    allowed = [&sources, &languages](const std::string& w) {
      return sources.history->wordAllowedInLanguages(w, languages);
    };
  }
  std::vector<std::string> learned;
  bool learnedKnown = false;
  if (sources.dictionary != nullptr) {
    learned = sources.dictionary->matchesLanguages(languages, word, limit, allowed);
    // The lookup has already applied the limit, so fewer words than that may remain.
    std::erase_if(learned, [&history](const std::string& w) { return history.suppressed(w); });
    for (std::string& w : learned) w = matchTypedCase(w, word);
    learnedKnown = sources.dictionary->containsLanguages(languages, word, allowed);
  }

  out.suggestions = mergeRankedSuggestions(word, request.includeTyped, learned, candidates, limit);
  // A model correction wins outright; the contraction, the best phrase and the engine's
  // corrections are weighed only without one.
  out.correction = modelCorrection.empty()
                       ? chooseContextCorrection(known, learnedKnown, contraction, bestPhrase, corrections, word,
                                                 request.aggressiveness)
                       : std::move(modelCorrection);
  out.language = bestLanguage;
  return out;
}

result<std::string> combinedAnalysisJSON(const combinedAnalysis& analysis) {
  // The fixed text takes 44 characters and the quotes around correction and language 4 more; each
  // suggestion adds two quotes and a comma. Escapes can exceed this estimate, and the string then
  // grows.
  size_t size = 48 + analysis.correction.size() + analysis.language.size();
  for (const std::string& s : analysis.suggestions) size += s.size() + 3;
  std::string out;
  out.reserve(size);
  out += "{\"suggestions\":[";
  for (size_t i = 0; i < analysis.suggestions.size(); ++i) {
    if (i > 0) out += ',';
    appendGoJSONString(out, analysis.suggestions[i]);
  }
  out += "],\"correction\":";
  appendGoJSONString(out, analysis.correction);
  out += ",\"language\":";
  appendGoJSONString(out, analysis.language);
  out += '}';
  return out;
}

}  // namespace qiro
