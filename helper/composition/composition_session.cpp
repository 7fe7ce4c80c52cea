/*
 * Runs one conversion session at a time through a worker process, with one line per command on its
 * stdin and one JSON line per answer on its stdout. startOptions picks the engine, fills a private
 * directory, starts the worker and a reader thread, and takes the worker's first answer as the
 * state. update checks a command against that state, sends it and stores the answer. Answers pass
 * through a one-place queue. mu_ serialises the session's methods, and those ending in Locked need
 * it held. closeLocked ends a session and may save what was learned before it removes the
 * directory.
 */
#include "helper/composition/composition_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/utf8.h"
#include "helper/composition/conversion_profile.h"
#include "helper/composition/rime_preparation.h"
#include "helper/content/content_paths.h"

namespace qiro {
namespace {

// Limit for one worker line, 1 MiB; a longer one ends the worker.
constexpr size_t maxLineBytes = 1 << 20;
// Limit for a single answer; the list merged from several pages may grow beyond it.
constexpr size_t maxCandidates = 256;
// Applies to commit and preedit together, in bytes.
constexpr size_t maxShownTextBytes = 65536;
// Counted before hex encoding, which doubles it to at most 8192 characters on the wire.
constexpr size_t maxTextBytes = 4096;
// Compared with the number of candidates, not pages: a list of 2047 may still ask for more and
// reach 2047 + 256 = 2303.
constexpr size_t maxCandidatePages = 2048;  // no further page once the list holds this many

// The keys a worker understands: space, BackSpace, Return, Escape, Left, Right.
constexpr std::string_view workerKeys[] = {"32", "65288", "65293", "65307", "65361", "65363"};

// A decimal integer as Go's strconv.Atoi reads it (an optional sign, digits, no overflow).
std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Keeps value * 10 + digit at or below 2^63, one more than INT64_MAX, so that the smallest
    // int64 can be read. With 922337203685477580 so far, a next digit of 8 passes and a 9 is
    // refused.
    if (value > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // A magnitude of 2^63 is valid only with a minus sign.
  if (!negative && value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Subtracting in unsigned arithmetic avoids overflow: 5 wraps to 2^64 - 5 and is cast to -5, and
  // 2^63 maps to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace

// Checks JSON shape and types only; ranges, UTF-8 and duplicate ids are left to
// checkCompositionState, which readLocked calls afterwards.
result<compositionState> decodeCompositionState(std::string_view line) {
  auto document = parseJSONDocument(line);
  if (!document) return fail(document.error());
  compositionState state;
  std::optional<error> candidateError;
  recordReader reader("compositionState");
  reader.field("session", state.session)
      .field("revision", state.revision)
      .field("consumed", state.consumed)
      .field("commit", state.commit)
      .field("preedit", state.preedit)
      .field("input", state.input)
      .field("cursor", state.cursor, "int")
      .custom("candidates",
              [&state](const nlohmann::json& value, recordReader::scope& s) {
                // Null means no list, which is kept apart from an empty list up to the encoded
                // answer.
                if (value.is_null()) {
                  state.candidates.reset();
                  return;
                }
                if (!value.is_array()) {
                  s.typeError(recordReader::describe(value), "[]main.compositionCandidate");
                  return;
                }
                // Filled aside and moved into the state only when every element has decoded, so an
                // error leaves no partial list there.
                std::vector<compositionCandidate> list;
                list.reserve(value.size());
                for (const nlohmann::json& element : value) {
                  compositionCandidate& c = list.emplace_back();
                  recordReader candidate("compositionCandidate");
                  candidate.field("id", c.id, "int").field("text", c.text).field("comment", c.comment);
                  if (auto ok = candidate.decode(element); !ok) {
                    s.typeError(recordReader::describe(element), "main.compositionCandidate");
                    return;
                  }
                }
                state.candidates = std::move(list);
              })
      .field("hasMore", state.hasMore)
      .field("appendCandidates", state.appendCandidates);
  if (auto ok = reader.decode(*document); !ok) return fail(ok.error());
  return state;
}

// Guards the session against an answer that decodes but makes no sense; readLocked passes on no
// state that fails here.
result<void> checkCompositionState(const compositionState& state) {
  const bool textValid = validUTF8(state.preedit) && validUTF8(state.commit) && validUTF8(state.input);
  // Counted in characters, not bytes: with 2 in preedit and 3 in input, a cursor from 0 to 5 is
  // accepted.
  const int64_t characters = static_cast<int64_t>(runeCount(state.preedit) + runeCount(state.input));
  const size_t candidates = state.candidates ? state.candidates->size() : 0;
  if (!textValid || state.cursor < 0 || state.cursor > characters || candidates > maxCandidates ||
      state.commit.size() + state.preedit.size() > maxShownTextBytes) {
    return fail("invalid conversion response");
  }
  if (state.candidates) {
    std::set<int64_t> ids;
    for (const compositionCandidate& c : *state.candidates) {
      // insert reports false for an id already seen. Ids must be unique because select names a
      // candidate by id alone.
      if (!validUTF8(c.text) || !validUTF8(c.comment) || !ids.insert(c.id).second) {
        return fail("invalid conversion candidate");
      }
    }
  }
  return {};
}

result<std::string> encodeCompositionState(const compositionState& state) {
  // The ordered type writes keys in the order they are assigned, so moving these lines changes the
  // output text.
  nlohmann::ordered_json out;
  out["session"] = state.session;
  out["revision"] = state.revision;
  out["consumed"] = state.consumed;
  out["commit"] = state.commit;
  out["preedit"] = state.preedit;
  out["input"] = state.input;
  out["cursor"] = state.cursor;
  if (state.candidates) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const compositionCandidate& c : *state.candidates) {
      nlohmann::ordered_json candidate;
      candidate["id"] = c.id;
      candidate["text"] = c.text;
      candidate["comment"] = c.comment;
      list.push_back(std::move(candidate));
    }
    out["candidates"] = std::move(list);
  } else {
    out["candidates"] = nullptr;
  }
  out["hasMore"] = state.hasMore;
  out["appendCandidates"] = state.appendCandidates;
  auto text = goJSON(out);
  if (!text) return fail("cannot encode conversion response");
  return text;
}

// Matches names exactly. The Pinyin scheme matters only for the Chinese qwerty layout: ZH with
// FlyPY gives double_pinyin_flypy, while ZH with stroke gives stroke whatever the scheme.
result<compositionEngine> chooseCompositionEngine(const std::string& language, const std::string& layout,
                                                  const compositionOptions& options) {
  if (language == "JA" &&
      (layout == "qwerty" || layout == "12key" || layout == "12key-latin" || layout == "12key-number")) {
    return compositionEngine{"mozc", ""};
  }
  if (language == "ZH" || language == "ZH_HANT") {
    if (layout == "stroke") return compositionEngine{"rime", "stroke"};
    if (layout == "qwerty") {
      const auto scheme = pinyinSchemeSchema(options.pinyinScheme);
      // FullPinyin has an empty schema and an unknown scheme has none; both fall through to the
      // language's own default.
      if (scheme && !scheme->empty()) return compositionEngine{"rime", *scheme};
      return compositionEngine{"rime", language == "ZH" ? "luna_pinyin_simp" : "luna_pinyin"};
    }
  }
  return fail("unsupported conversion language or layout");
}

// The worker's answers: the reader task offers each one without waiting; the session takes it.
struct compositionSession::replyQueue {
  // The reader fills exactly one of the two members.
  struct reply {
    std::optional<compositionState> state;
    std::optional<error> failure;  // a line that did not decode, or the end of the output
  };

  // False when the previous reply was not taken yet.
  bool offer(reply r) {
    std::lock_guard lock(mu);
    // An answer still waiting is not overwritten; the refusal tells the reader that the worker
    // spoke out of turn.
    if (slot) return false;
    slot = std::move(r);
    changed.notify_all();
    return true;
  }

  // Guards slot, finished and cleanExit. changed is signalled both for a new reply and for the
  // reader's end, so each waiter tests its own condition.
  std::mutex mu;
  std::condition_variable changed;
  std::optional<reply> slot;
  context stop = context::background().withCancel();  // ends the reader's wait for output
  bool finished = false;   // the reader task has ended
  bool cleanExit = false;  // the worker exited with status 0; read once finished
};

// The codec may be null, which turns learning off.
compositionSession::compositionSession(const secureFileCodec* codec, compositionSettings settings)
    : codec_(codec), settings_(std::move(settings)) {}

// Blocks until the reader thread is joined; destroying a joinable std::thread would terminate the
// program.
compositionSession::~compositionSession() { close(); }

// Starts with default options apart from flickOnly. As mozcFlags is false, a Japanese worker gets
// no flags argument.
result<std::string> compositionSession::start(const std::string& owner, const std::string& language,
                                              const std::string& layout, bool privateSession) {
  compositionOptions defaults;
  defaults.flickOnly = true;
  return startOptions(owner, language, layout, privateSession, defaults, false);
}

// Replaces the same owner's running session but refuses while another owner has one. An
// unsupported language or layout is refused before anything is touched, so a running session
// survives that error.
result<std::string> compositionSession::startOptions(const std::string& owner, const std::string& language,
                                                     const std::string& layout, bool privateSession,
                                                     const compositionOptions& options, bool mozcFlags) {
  auto engine = chooseCompositionEngine(language, layout, options);
  if (!engine) return fail(engine.error());

  std::lock_guard lock(mu_);
  // An empty owner is refused because an empty owner_ stands for "no session" elsewhere.
  if (owner.empty() || (worker_ && owner != owner_)) return fail("conversion session belongs to another editor");
  // Its departure may have been handled while this start waited for the lock; it would never
  // come again to end the session. One that comes after this check waits for the lock and then
  // ends what this start made.
  if (settings_.ownerConnected && !settings_.ownerConnected(owner)) {
    closeLocked();  // its own earlier session, if any
    return fail("conversion session belongs to another editor");
  }
  // The members hold the resources of one session, so the old one must be gone before they are
  // filled again. From here on a failure leaves no session at all.
  closeLocked();

  // Without learning no history is restored, and historyPath_ stays empty, so none is saved
  // either.
  const bool learn = !privateSession && codec_ != nullptr && codec_->hasKey();
  std::string dataRoot = settings_.dataRoot;
  if (dataRoot.empty()) {
    const std::string contentRoot = optionalContentRoot();
    if (!contentRoot.empty()) dataRoot = joinPath(contentRoot, "composition");
  }
  const bool mozc = engine->name == "mozc";
  const std::string dictionary = joinPath(dataRoot, mozc ? "japanese/mozc.data" : "chinese");
  struct stat st {};
  // The kind must match as well: Japanese needs something other than a directory, Chinese needs a
  // directory. An empty root is refused before stat is tried.
  const bool present = !dataRoot.empty() && ::stat(dictionary.c_str(), &st) == 0 &&
                       (mozc ? !S_ISDIR(st.st_mode) : S_ISDIR(st.st_mode));
  if (!present) return fail("download the conversion dictionary first");

  auto privateDirectory = conversionRuntimeDirectory(settings_.memoryRoot);
  if (!privateDirectory) return fail(privateDirectory.error());
  // Stored at once so that closeLocked can remove the directory and release its lock on each
  // failure below.
  private_ = std::move(privateDirectory->path);
  privateLock_ = std::move(privateDirectory->lock);

  if (learn) {
    // Gives mozc-history.enc or rime-history.enc, the two names clearLearning deletes. A non-empty
    // path is also what allows closeLocked to save.
    historyPath_ = joinPath(settings_.dataDirectory, "composition", engine->name + "-history.enc");
    if (auto restored = restoreConversionProfile(*codec_, historyPath_, private_); !restored) {
      // No worker has run yet, so closeLocked sees no clean exit and leaves the stored history
      // alone.
      closeLocked();
      return fail("cannot unlock conversion learning");
    }
  }
  const std::string learning = learn ? "learn" : "private";

  processSpec command;
  command.path = joinPath(settings_.workerDirectory, "qiro-keyboard-" + engine->name);
  command.stderrMode = outputMode::discard;
  if (mozc) {
    command.args = {dictionary, private_, learning, layout};
    if (mozcFlags) command.args.push_back(options.mozcFlags());
  } else {
    const bool simplified = options.simplified(language);
    if (auto configured = prepareRimeProfileOptions(private_, engine->schema, simplified, learn, options);
        !configured) {
      closeLocked();
      return fail("cannot configure Chinese conversion");
    }
    // cache_ is filled through the last argument and stays held until closeLocked releases it,
    // after the worker has ended.
    auto build = prepareRimeCache(settings_.workerDirectory, dictionary, settings_.dataDirectory, engine->schema,
                                  simplified, learn, options, nullptr, &cache_);
    if (!build) {
      closeLocked();
      return fail(build.error());
    }
    command.args = {dictionary, private_, engine->schema, learning, *build};
  }

  auto started = childProcess::start(command);
  if (!started) {
    closeLocked();
    return fail("conversion engine is unavailable");
  }
  worker_ = std::move(*started);
  output_ = std::make_shared<replyQueue>();
  // The thread shares the queue but has only a plain pointer to the worker, so it must be joined
  // before worker_ is reset.
  reader_ = std::thread([queue = output_, worker = worker_.get()] {
    for (;;) {
      // Waits without a time limit; a line, the end of the output or a cancelled stop ends the
      // wait.
      auto line = worker->readLine(queue->stop, maxLineBytes);
      if (!line) {
        // A line over the limit (or the reader told to stop) ends the worker now; the end of the
        // output is the reply to wait for only when the output really ended.
        if (line.error().message() != "EOF") {
          worker->kill();
          (void)queue->offer(replyQueue::reply{std::nullopt, line.error()});
        }
        break;
      }
      auto state = decodeCompositionState(*line);
      replyQueue::reply r;
      if (state) {
        r.state = std::move(*state);
      } else {
        r.failure = state.error();
      }
      // A worker that answers twice to one command is out of step with the session.
      if (!queue->offer(std::move(r))) worker->kill();
      // After a line that does not decode, reading stops; the failure in the queue makes the
      // session close the worker.
      if (!state) break;
    }
    // Waits for the exit before taking the queue's lock, so the session can still collect a reply
    // meanwhile.
    const processStatus status = worker->wait();
    std::lock_guard lock(queue->mu);
    queue->cleanExit = status.success();
    // A reply not yet taken is kept. Otherwise this entry wakes a waiting readLocked at once
    // instead of letting it run into its limit.
    if (!queue->slot) queue->slot = replyQueue::reply{std::nullopt, error("end of output")};
    queue->finished = true;
    queue->changed.notify_all();
  });

  // The worker speaks first: its initial state arrives without a command and has its own time
  // limit.
  auto initial = readLocked(settings_.startLimit);
  if (!initial) {
    // Ends through failLocked so that the profile of a worker that misbehaved is not saved.
    failLocked();
    return fail(initial.error());
  }
  auto id = randomBytes(16);
  if (!id) {
    closeLocked();
    return fail("cannot create conversion session");
  }
  state_ = std::move(*initial);
  // Replaces whatever the worker sent with 32 hex digits from 16 random bytes; update and end must
  // present this id.
  state_.session = hexEncode(*id);
  state_.revision = 0;
  // Set only after everything has succeeded, so a failed start leaves no owner behind.
  owner_ = owner;
  return encodeCompositionState(state_);
}

// Takes the next answer or fails after the limit. It does not close the session itself; its
// callers do that through failLocked.
result<compositionState> compositionSession::readLocked(std::chrono::milliseconds limit) {
  if (!output_) return fail("conversion worker stopped");
  std::optional<replyQueue::reply> reply;
  {
    std::unique_lock lock(output_->mu);
    // The lock is released while waiting, which lets the reader offer its answer; one that is
    // already there is taken at once.
    if (!output_->changed.wait_for(lock, limit, [this] { return output_->slot.has_value(); })) {
      return fail("conversion worker did not respond");
    }
    reply = std::move(output_->slot);
    // Moving out of an optional leaves it engaged, so without this reset the next offer would be
    // refused and the worker killed.
    output_->slot.reset();
  }
  if (reply->failure || !reply->state) return fail("conversion worker stopped");
  if (auto ok = checkCompositionState(*reply->state); !ok) return fail(ok.error());
  return std::move(*reply->state);
}

result<std::string> compositionSession::update(const std::string& owner, const std::string& session,
                                               uint32_t revision, const std::string& command,
                                               const std::string& argument) {
  std::lock_guard lock(mu_);
  // The revision must be the one last returned: after an answer with revision 3, a command with 3
  // yields 4, and repeating it with 3 is refused. A refusal here or in the argument checks leaves
  // worker and state unchanged.
  if (!worker_ || owner != owner_ || session != state_.session || revision != state_.revision) {
    return fail("conversion session is no longer current");
  }

  std::string sent;
  const size_t candidateCount = state_.candidates ? state_.candidates->size() : 0;
  if (command == "key") {
    bool known = false;
    for (const std::string_view key : workerKeys) known = known || argument == key;
    if (!known) return fail("unsupported conversion key");
    sent = argument;
  } else if (command == "text") {
    if (argument.empty() || argument.size() > maxTextBytes || !validUTF8(argument) ||
        argument.find('\0') != std::string::npos) {
      return fail("invalid conversion text");
    }
    // Hex keeps tabs and line breaks in the text from splitting the command line.
    sent = hexEncode(argument);
  } else if (command == "more") {
    const auto count = parseDecimal(argument);
    // The argument must equal the number of candidates held now, so a page request made for an
    // older list is refused.
    if (!state_.hasMore || !count || *count != static_cast<int64_t>(candidateCount) ||
        candidateCount >= maxCandidatePages) {
      return fail("invalid candidate page");
    }
    sent = argument;
  } else if (command == "select") {
    const auto id = parseDecimal(argument);
    bool current = false;
    if (id && state_.candidates) {
      for (const compositionCandidate& c : *state_.candidates) current = current || c.id == *id;
    }
    if (!current) return fail("conversion candidate is no longer current");
    // Written anew from the number, so "+7" and "007" both go out as "7".
    sent = std::to_string(*id);
  } else if (command == "cursor") {
    const auto position = parseDecimal(argument);
    // The cursor counts characters of the input, or of the preedit when there is no input; the
    // length itself is allowed and means the end.
    const std::string& reading = state_.input.empty() ? state_.preedit : state_.input;
    if (!position || *position < 0 || *position > static_cast<int64_t>(runeCount(reading))) {
      return fail("invalid reading cursor");
    }
    sent = std::to_string(*position);
  } else if (command == "commit" || command == "reset" || command == "state" || command == "stop-toggle") {
    // These commands take no argument; whatever was passed is dropped, and commit goes out as
    // "commit", a tab and a line break.
    sent.clear();
  } else {
    return fail("unsupported conversion command");
  }

  const std::string line = command + "\t" + sent + "\n";
  // The time limit matters because mu_ is held: a worker that stops reading would otherwise block
  // every other call.
  if (auto written = worker_->writeAll(line, context::background().withTimeout(settings_.commandLimit)); !written) {
    failLocked();
    return fail("conversion input failed");
  }
  auto next = readLocked(settings_.commandLimit);
  if (!next) {
    // The session cannot go on after a missed answer, as a late one would be taken for the reply
    // to the next command.
    failLocked();
    return fail(next.error());
  }
  compositionState state = std::move(*next);
  state.session = session;
  state.revision = state_.revision + 1;
  if (state.appendCandidates) {
    if (!state_.candidates && (!state.candidates || state.candidates->empty())) {
      // Nothing before and nothing added: the list stays absent (null), not an empty list.
      state.candidates.reset();
    } else {
      // Old candidates come first and the new page follows: 20 held and 20 added give 40. The
      // limit of 256 was checked for the page alone.
      std::vector<compositionCandidate> merged = state_.candidates.value_or(std::vector<compositionCandidate>{});
      if (state.candidates) merged.insert(merged.end(), state.candidates->begin(), state.candidates->end());
      // A page that repeats ids of the list would make a selection ambiguous.
      std::set<int64_t> ids;
      for (const compositionCandidate& c : merged) {
        if (!ids.insert(c.id).second) {
          failLocked();
          return fail("invalid conversion candidate");
        }
      }
      state.candidates = std::move(merged);
    }
    // The list is now complete, so a reader that still saw the flag set would append all of it a
    // second time.
    state.appendCandidates = false;
  }
  // Replaced only after every check has passed; the next command is validated against this state.
  state_ = std::move(state);
  return encodeCompositionState(state_);
}

// Returns false, and changes nothing, when no session runs or when owner or id does not match.
bool compositionSession::end(const std::string& owner, const std::string& session) {
  std::lock_guard lock(mu_);
  if (owner_.empty() || owner != owner_ || session.empty() || session != state_.session) return false;
  closeLocked();
  return true;
}

void compositionSession::ownerDisconnected(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!owner_.empty() && name == owner_) closeLocked();
}

// Empty when no session is running.
std::string compositionSession::owner() {
  std::lock_guard lock(mu_);
  return owner_;
}

void compositionSession::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void compositionSession::discardLearning() {
  std::lock_guard lock(mu_);
  // Must come before closeLocked, which saves only when the path is set. The history already
  // stored stays.
  historyPath_.clear();
  closeLocked();
}

result<void> compositionSession::clearLearning(const std::string& dataDirectory) {
  std::lock_guard lock(mu_);
  historyPath_.clear();  // what the running session learned goes too
  closeLocked();
  // Covers both engines, whichever ran last. A missing file counts as removed; another error stops
  // the loop at that file.
  for (const char* name : {"mozc-history.enc", "rime-history.enc"}) {
    const std::string path = joinPath(dataDirectory, "composition", name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  }
  return {};
}

void compositionSession::failLocked() {
  // Read and then reset by closeLocked, where it prevents saving even if the worker exits with
  // status 0.
  failed_ = true;
  closeLocked();
}

// Ends whatever exists and returns the members to the idle state, so it also serves a
// half-finished start or no session at all. It can block for the full finishing time while mu_ is
// held.
void compositionSession::closeLocked() {
  bool cleanExit = false;
  if (worker_) {
    // The end of its input asks the worker to finish by itself. If the reader has not ended within
    // finishLimit the worker is killed, and after readerLimit more the reader is told to stop.
    worker_->closeStdin();
    if (output_) {
      std::unique_lock lock(output_->mu);
      const auto finished = [this] { return output_->finished; };
      if (!output_->changed.wait_for(lock, settings_.finishLimit, finished)) {
        worker_->kill();
        if (!output_->changed.wait_for(lock, settings_.readerLimit, finished)) {
          // The worker is gone but something else holds its output open: the reader stops
          // reading, and our end of the pipe closes with the worker's handle below.
          output_->stop.cancel();
          output_->changed.wait(lock, finished);
        }
      }
      // Valid only now: the reader sets it together with finished, under the same lock.
      cleanExit = output_->cleanExit;
    }
    if (reader_.joinable()) reader_.join();
  }
  // Saves only after an exit with status 0 in a session without failures, and before the directory
  // holding the profile is removed.
  if (cleanExit && !failed_ && !historyPath_.empty() && !private_.empty() && codec_ != nullptr) {
    (void)saveConversionProfile(*codec_, historyPath_, private_);  // the previous profile stays on failure
  }
  if (!private_.empty()) (void)removeAll(private_);
  // Released after the removal, so the directory stays locked while it is being deleted.
  privateLock_.close();
  // Comes after the join, since the reader used this worker through a plain pointer.
  worker_.reset();
  output_.reset();
  cache_.release();
  owner_.clear();
  // Clears the session id and candidates, so nothing from the ended session matches a later call.
  state_ = compositionState{};
  private_.clear();
  historyPath_.clear();
  failed_ = false;
}

}  // namespace qiro
