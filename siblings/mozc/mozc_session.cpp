/*
 * Runs a composition as a cycle: `handle` empties `commit_`, lets the command edit the pending
 * letters, the reading or the chosen candidates, then calls `refresh` and prints `stateLine`. A
 * changed reading reaches anthy in `refresh`, which also rebuilds `candidates_`, so code that
 * reads segments depends on the context still holding the current reading. On the qwerty layout,
 * letters pass through the romaji composer into `reading_` at the cursor. A commit moves the
 * reading, or the chosen candidates of its segments, into `commit_`, which is reported only by the
 * command that filled it.
 */
#include "siblings/mozc/mozc_session.h"

#include <anthy/anthy.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "helper/base/hex.h"
#include "helper/base/json_writer.h"
#include "helper/base/utf8.h"

namespace qiro::mozc {
namespace {

constexpr long keySpace = 32;
constexpr long keyBackSpace = 65288;
constexpr long keyReturn = 65293;
constexpr long keyEscape = 65307;
constexpr long keyLeft = 65361;
constexpr long keyRight = 65363;

// A non-negative decimal number without sign or spaces.
bool parseNumber(std::string_view text, size_t& value) {
  // from_chars takes no sign for an unsigned type and reports overflow through `ec`. The end check
  // refuses trailing characters: "12a" has already stored 12 in `value` when it is refused, so
  // callers must test the result before using the number.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Full-width forms of the punctuation typed on the Latin keyboard.
char32_t japanesePunctuation(char32_t c) {
  // "-" has no case here because the romaji composer accepts it and turns it into ー before this
  // mapping is reached.
  switch (c) {
    case U',': return U'、';
    case U'.': return U'。';
    case U'[': return U'「';
    case U']': return U'」';
    case U'~': return U'〜';
    default: return c;
  }
}

// Whether anthy is given this reading. anthy 0.4 loses memory on every reading that holds
// characters outside plain hiragana (katakana, kanji, full-width letters, symbols), so such a
// reading is kept as typed and not converted.
bool engineReads(std::u32string_view reading) {
  for (const char32_t c : reading) {
    // The range ends at ん, so ゔ, ゕ and ゖ, which the composer can produce, also keep a reading from
    // being converted.
    const bool hiragana = c >= U'\u3041' && c <= U'\u3093';
    // ASCII has to pass because letters that form no syllable stay in the reading, as in "qあ".
    const bool ascii = c >= 0x20 && c < 0x7f;
    const bool punctuation = (c >= U'\u3000' && c <= U'\u3003') || (c >= U'\u300c' && c <= U'\u300f') ||
                             c == U'\u30fb' || c == U'\u30fc';
    if (!hiragana && !ascii && !punctuation) return false;
  }
  return true;
}

}  // namespace

mozcSession::mozcSession(anthy_context* context, sessionOptions options)
    : context_(context), options_(std::move(options)) {}

std::string mozcSession::initialState() { return stateLine(true, 0, false); }

std::string mozcSession::handle(std::string_view command, std::string_view argument) {
  // Commits below append to `commit_`, so it must start empty or the previous command's text would
  // be reported again.
  commit_.clear();
  bool consumed = true;
  if (command == "key") {
    size_t keysym = 0;
    // The cap keeps the cast within a 32-bit long. A capped number equals none of the known keys
    // and is therefore not consumed.
    consumed = parseNumber(argument, keysym) && key(static_cast<long>(std::min<size_t>(keysym, 1L << 30)));
  } else if (command == "text") {
    auto bytes = hexDecode(argument);
    // The checks run from left to right, so `text` only receives decoded, non-empty, valid UTF-8.
    consumed = bytes && !bytes->empty() && validUTF8(*bytes) && text(*bytes);
  } else if (command == "more") {
    size_t held = 0;
    // The argument is how many candidates the client already holds, which is also the index of the
    // next one. This command returns before `refresh`, so the list it pages through is the one the
    // earlier pages came from.
    if (!parseNumber(argument, held) || held >= candidates_.size()) return stateLine(false, candidates_.size(), true);
    return stateLine(true, held, true);
  } else if (command == "select") {
    size_t id = 0;
    consumed = parseNumber(argument, id) && select(id);
  } else if (command == "cursor") {
    size_t position = 0;
    consumed = parseNumber(argument, position);
    if (consumed) {
      // The pending letters join the reading before the cursor moves, so the position counts
      // characters of the flushed reading. A position past the end lands at the end.
      cancelConversion();
      flushRomaji();
      cursor_ = std::min(position, reading_.size());
    }
  } else if (command == "commit") {
    // Whether there was something to commit has to be asked first, since `commitAll` empties both
    // the reading and the pending letters.
    consumed = !reading_.empty() || !romaji_.pending().empty();
    commitAll();
  } else if (command == "reset") {
    clear();
  } else if (command == "state" || command == "stop-toggle") {
    // Nothing changes; multi-tap input is not kept between commands, so a toggle has nothing to end.
  } else {
    consumed = false;
  }
  // `stateLine` prints `candidates_` and the segments as they stand, so they must match the edited
  // reading first.
  refresh();
  return stateLine(consumed, 0, false);
}

bool mozcSession::passThrough() const {
  return options_.layout == "12key-latin" || options_.layout == "12key-number";
}

std::string mozcSession::spaceText() const {
  return options_.halfWidthSpace || passThrough() ? std::string(" ") : std::string("\u3000");
}

bool mozcSession::key(long keysym) {
  const bool composing = !reading_.empty() || !romaji_.pending().empty();
  switch (keysym) {
    case keySpace:
      if (!composing) {
        commit_ += spaceText();
        return true;
      }
      // The first space converts and the later ones step through the focused segment's candidates.
      // If the engine yields no segments, the reading stays as typed and the key still counts as
      // consumed.
      if (!converting_) {
        startConversion();
      } else if (focus_ < segments_) {
        struct anthy_segment_stat stat {};
        // The count must be positive because it is the divisor. With 3 candidates the choice runs
        // 0, 1, 2 and then 0 again.
        if (anthy_get_segment_stat(context_, focus_, &stat) == 0 && stat.nr_candidate > 0) {
          choice_[focus_] = (choice_[focus_] + 1) % stat.nr_candidate;
        }
      }
      return true;
    case keyReturn:
      if (!composing) return false;
      commitAll();
      return true;
    case keyBackSpace:
      if (!composing) return false;
      // Backspace undoes one layer at a time: a conversion goes back to its reading with nothing
      // deleted, then pending letters go, then the character before the cursor. With か and a
      // pending "k", the first press drops "k" and the second drops か.
      if (converting_) {
        cancelConversion();
      } else if (!romaji_.backspace() && cursor_ > 0) {
        reading_.erase(--cursor_, 1);
      }
      return true;
    case keyEscape:
      if (!composing) return false;
      // The first Escape returns to the reading, and the next one discards the composition.
      if (converting_) {
        cancelConversion();
      } else {
        clear();
      }
      return true;
    case keyLeft:
    case keyRight: {
      if (!composing) return false;
      const int step = keysym == keyLeft ? -1 : 1;
      if (converting_) {
        // The inner max keeps the upper bound from falling below 0, as std::clamp needs ordered
        // bounds. Focus stops at the first and last segment instead of wrapping.
        focus_ = std::clamp(focus_ + step, 0, std::max(segments_ - 1, 0));
        return true;
      }
      // Pending letters become part of the reading first, so a step to the left of a pending "n"
      // moves over the ん it turned into.
      flushRomaji();
      if (step < 0 && cursor_ > 0) --cursor_;
      if (step > 0 && cursor_ < reading_.size()) ++cursor_;
      return true;
    }
    default:
      return false;
  }
}

bool mozcSession::text(std::string_view bytes) {
  bool consumed = false;
  for (const char32_t c : toRunes(bytes)) {
    // The composition is committed before the character is appended, which keeps the output in
    // typing order.
    if (c < 0x20 || c == 0x7f || passThrough()) {
      // Control characters and the Latin and number keyboards bypass the composition.
      commitAll();
      appendRune(commit_, c);
      consumed = true;
      continue;
    }
    if (c == U' ' && reading_.empty() && romaji_.pending().empty()) {
      // A space typed with nothing composed is the space key's.
      commit_ += spaceText();
      consumed = true;
      continue;
    }
    // Typing during a conversion accepts it as shown, and the new character starts a fresh
    // reading.
    if (converting_) commitAll();
    if (options_.layout == "qwerty" && c < 0x80 && romajiComposer::accepts(c)) {
      // Stopping before `push` keeps a refused letter out of the composer. `consumed` still
      // reports characters of the same text that were taken earlier.
      if (reading_.size() >= maxReading) break;
      const std::u32string kana = toRunes(romaji_.push(static_cast<char>(c)));
      if (!insert(kana)) {
        romaji_.clear();
        break;
      }
      consumed = true;
      continue;
    }
    // The letters typed earlier must land first: "n" followed by "," gives ん、 on the qwerty
    // layout.
    flushRomaji();
    const char32_t typed = options_.layout == "qwerty" ? japanesePunctuation(c) : c;
    if (!insert(std::u32string_view(&typed, 1))) break;
    consumed = true;
  }
  return consumed;
}

bool mozcSession::insert(std::u32string_view kana) {
  // Kana go in whole or not at all: with 255 characters held, きゃ would make 257 and is refused.
  if (reading_.size() + kana.size() > maxReading) return false;
  reading_.insert(cursor_, kana);
  cursor_ += kana.size();
  return true;
}

void mozcSession::flushRomaji() {
  // Flushing empties the composer whether or not the letters fit, so letters that would pass
  // `maxReading` are not kept.
  const std::u32string rest = toRunes(romaji_.flush());
  if (reading_.size() + rest.size() <= maxReading) {
    reading_.insert(cursor_, rest);
    cursor_ += rest.size();
  }
}

void mozcSession::startConversion() {
  // The engine must see the pending letters too, and `refresh` sets `segments_` for the completed
  // reading. With no segments, because the reading is empty or was not converted, the session
  // stays in typing mode.
  flushRomaji();
  refresh();
  if (segments_ == 0) return;
  converting_ = true;
  focus_ = 0;
}

void mozcSession::cancelConversion() {
  converting_ = false;
  focus_ = 0;
  std::fill(choice_.begin(), choice_.end(), 0);
}

bool mozcSession::select(size_t id) {
  if (id >= candidates_.size()) return false;
  const candidate chosen = candidates_[id];
  // The entry for the whole conversion shows candidate 0 of every segment, so the choices are
  // reset to 0 to commit exactly that text.
  if (chosen.segmentCandidate < 0) {
    std::fill(choice_.begin(), choice_.end(), 0);
    commitSegments(segments_ - 1);
    return true;
  }
  // This must name the same segment that `refresh` listed: the focused one while converting,
  // otherwise the first.
  const int segment = converting_ ? focus_ : 0;
  if (segment >= segments_) return false;
  choice_[segment] = chosen.segmentCandidate;
  commitSegments(segment);
  return true;
}

void mozcSession::commitSegments(int last) {
  refresh();
  last = std::min(last, segments_ - 1);
  std::string rest;
  // The later segments are read back as unconverted text before `reading_` is replaced. With three
  // segments and `last` 0, the first is committed and the readings of the other two become the new
  // reading.
  for (int s = last + 1; s < segments_; ++s) rest += segmentText(s, NTH_UNCONVERTED_CANDIDATE);
  for (int s = 0; s <= last; ++s) {
    commit_ += segmentText(s, choice_[s]);
    if (options_.learn) anthy_commit_segment(context_, s, choice_[s]);
  }
  const bool wasConverting = converting_;
  reading_ = toRunes(rest);
  cursor_ = reading_.size();
  // An empty record makes the next `refresh` hand the remaining reading to the engine as a new
  // one.
  engineReading_.clear();
  choice_.clear();
  converting_ = false;
  // A conversion goes on with what is left. A candidate picked while only typing leaves the rest
  // as plain reading.
  if (wasConverting && !reading_.empty()) startConversion();
}

void mozcSession::commitAll() {
  flushRomaji();
  if (reading_.empty()) return;
  // Without a conversion the kana are committed as typed. The candidates on offer are not applied
  // by themselves.
  if (converting_) {
    commitSegments(segments_ - 1);
    return;
  }
  commit_ += fromRunes(reading_);
  clear();
}

void mozcSession::clear() {
  // `commit_` is left alone, so text that this command has already committed is still reported.
  romaji_.clear();
  reading_.clear();
  cursor_ = 0;
  converting_ = false;
  focus_ = 0;
  choice_.clear();
}

std::string mozcSession::segmentText(int segment, int candidate) const {
  std::string buffer(4096, '\0');
  const int length = anthy_get_segment(context_, segment, candidate, buffer.data(), static_cast<int>(buffer.size()));
  // A failed lookup yields an empty string. A length that is too large is cut to one byte less
  // than the buffer.
  if (length < 0) return {};
  buffer.resize(std::min(static_cast<size_t>(length), buffer.size() - 1));
  return buffer;
}

void mozcSession::refresh() {
  candidates_.clear();
  if (reading_.empty()) {
    segments_ = 0;
    converting_ = false;
    choice_.clear();
    engineReading_.clear();
    return;
  }
  const std::string text = fromRunes(reading_);
  if (text != engineReading_) {
    // The text is recorded before the engine is tried, so a reading it fails on is not offered
    // again at every command. Such a reading has no segments and no candidates.
    engineReading_ = text;
    struct anthy_conv_stat stat {};
    if (!engineReads(reading_) || anthy_set_string(context_, text.c_str()) != 0 ||
        anthy_get_stat(context_, &stat) != 0) {
      segments_ = 0;
    } else {
      segments_ = std::max(stat.nr_segment, 0);
    }
    choice_.assign(static_cast<size_t>(segments_), 0);
    focus_ = 0;
  }
  if (segments_ == 0) return;
  const int segment = converting_ ? std::min(focus_, segments_ - 1) : 0;
  // With two or more segments the list opens with the whole conversion, marked -1, followed by the
  // first segment's own candidates. List ids and engine candidate numbers therefore differ by at
  // least one.
  if (!converting_ && segments_ > 1) {
    std::string whole;
    for (int s = 0; s < segments_; ++s) whole += segmentText(s, 0);
    candidates_.push_back({whole, text, -1});
  }
  struct anthy_segment_stat stat {};
  if (anthy_get_segment_stat(context_, segment, &stat) != 0) return;
  const std::string reading = segmentText(segment, NTH_UNCONVERTED_CANDIDATE);
  for (int c = 0; c < stat.nr_candidate; ++c) {
    std::string word = segmentText(segment, c);
    if (!word.empty()) candidates_.push_back({std::move(word), reading, c});
  }
}

std::string mozcSession::stateLine(bool consumed, size_t firstCandidate, bool append) {
  std::string preedit;
  std::string input;
  size_t cursor = 0;
  if (converting_) {
    for (int s = 0; s < segments_; ++s) preedit += segmentText(s, choice_[s]);
    input = fromRunes(reading_);
    cursor = reading_.size();
  } else {
    // Pending letters are shown at the cursor: かき with cursor 1 and pending "k" prints かkき with
    // cursor 2. The letters are ASCII, so their byte count equals their character count.
    input = fromRunes(reading_.substr(0, cursor_)) + romaji_.pending() + fromRunes(reading_.substr(cursor_));
    preedit = input;
    cursor = cursor_ + romaji_.pending().size();
  }
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["session"] = "";
  state["revision"] = 0;
  state["consumed"] = consumed;
  state["commit"] = commit_;
  state["preedit"] = preedit;
  state["input"] = input;
  state["cursor"] = cursor;
  // With 23 candidates and a first index of 20, `end` is 23, ids 20 to 22 are listed and `hasMore`
  // is false. An id is the index into `candidates_` that `select` expects.
  const size_t end = std::min(candidates_.size(), firstCandidate + pageSize);
  if (firstCandidate >= end) {
    state["candidates"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = firstCandidate; i < end; ++i) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["id"] = i;
      entry["text"] = candidates_[i].text;
      entry["comment"] = candidates_[i].comment;
      list.push_back(std::move(entry));
    }
    state["candidates"] = std::move(list);
  }
  state["hasMore"] = end < candidates_.size();
  state["appendCandidates"] = append;
  auto line = goJSON(state);
  return line ? *line : std::string();
}

}  // namespace qiro::mozc
