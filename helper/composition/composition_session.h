#pragma once

// The conversion session: at most one Chinese or Japanese conversion worker at a time, owned by
// one editor (its unique bus name), driven over a line protocol whose every answer is checked
// before it reaches the editor. Learning sessions keep the worker's learned files encrypted
// between sessions; private sessions learn nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/files.h"
#include "helper/base/process.h"
#include "helper/composition/composition_options.h"
#include "helper/composition/rime_preparation.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

struct compositionCandidate {
  int64_t id = 0;
  std::string text;
  std::string comment;
};

// The state of a conversion as a worker reports it and as the editor receives it.
struct compositionState {
  std::string session;
  uint32_t revision = 0;
  bool consumed = false;
  std::string commit;
  std::string preedit;
  std::string input;
  int64_t cursor = 0;
  std::optional<std::vector<compositionCandidate>> candidates;  // null when the worker sent none
  bool hasMore = false;
  bool appendCandidates = false;
};

// One answer line of a worker decoded into a fresh state; the JSON decoding error otherwise.
result<compositionState> decodeCompositionState(std::string_view line);
// Whether a decoded answer may be passed on: "invalid conversion response" (text that is not
// UTF-8, a cursor outside the reading, more than 256 candidates, more than 64 KiB of commit and
// preedit) or "invalid conversion candidate" (text that is not UTF-8, a repeated id).
result<void> checkCompositionState(const compositionState& state);
// The JSON the editor receives; "cannot encode conversion response" when that fails.
result<std::string> encodeCompositionState(const compositionState& state);

// The worker and schema for a language and keyboard layout.
struct compositionEngine {
  std::string name;    // "rime" or "mozc"
  std::string schema;  // Rime schema id; empty for mozc
};
// "unsupported conversion language or layout" for any other combination.
result<compositionEngine> chooseCompositionEngine(const std::string& language, const std::string& layout,
                                                  const compositionOptions& options);

struct compositionSettings {
  std::string workerDirectory = "/usr/libexec";
  // The conversion data ("chinese" directory, "japanese/mozc.data"); looked up at every start
  // when empty (the content root's "composition" directory).
  std::string dataRoot;
  std::string dataDirectory;  // the service's data directory (learning profiles, dictionary cache)
  std::string memoryRoot = "/dev/shm";
  std::chrono::milliseconds startLimit = std::chrono::seconds(90);
  std::chrono::milliseconds commandLimit = std::chrono::seconds(5);
  std::chrono::milliseconds finishLimit = std::chrono::seconds(3);
  // After the kill, how long the reader may still wait for the end of the output. A helper the
  // worker started outside its process group may keep the pipe open: the reader then gives up.
  std::chrono::milliseconds readerLimit = std::chrono::seconds(1);
  // Whether an editor is still connected, asked once a start holds the session lock: a start
  // that waited for it may come from an editor that has left meanwhile, whose departure found no
  // session to end. Unset: every editor counts as connected.
  std::function<bool(const std::string& owner)> ownerConnected;
};

class compositionSession {
 public:
  // codec encrypts the learning profiles; without one (or without its key) every session is private.
  compositionSession(const secureFileCodec* codec, compositionSettings settings);
  compositionSession(const compositionSession&) = delete;
  compositionSession& operator=(const compositionSession&) = delete;
  ~compositionSession();

  // Starts a worker for owner with the default options; returns the initial state's JSON.
  result<std::string> start(const std::string& owner, const std::string& language, const std::string& layout,
                            bool privateSession);
  // The same with options; with mozcFlags the Japanese worker gets options.mozcFlags() as its
  // fifth argument.
  result<std::string> startOptions(const std::string& owner, const std::string& language, const std::string& layout,
                                   bool privateSession, const compositionOptions& options, bool mozcFlags);
  // One command of the owner's current session at its current revision; the new state's JSON.
  result<std::string> update(const std::string& owner, const std::string& session, uint32_t revision,
                             const std::string& command, const std::string& argument);
  // Ends the owner's session with that id (learning kept); false when it is not the current one.
  bool end(const std::string& owner, const std::string& session);
  // A bus name left the bus: its session ends.
  void ownerDisconnected(const std::string& name);
  // The unique bus name of the running session's editor; "" when idle.
  std::string owner();
  // Ends any session (learning kept when the worker finishes cleanly).
  void close();
  // Ends any session without keeping its learning; the profiles on disk stay.
  void discardLearning();
  // Ends any session without keeping its learning and deletes both learning profiles of
  // dataDirectory; the first error other than a missing file is returned.
  result<void> clearLearning(const std::string& dataDirectory);

 private:
  struct replyQueue;

  void closeLocked();
  result<compositionState> readLocked(std::chrono::milliseconds limit);
  // Closes the session after a failure of its worker: its learning is not kept.
  void failLocked();

  std::mutex mu_;
  const secureFileCodec* codec_;
  const compositionSettings settings_;
  std::string owner_;
  compositionState state_;
  std::unique_ptr<childProcess> worker_;
  std::shared_ptr<replyQueue> output_;
  std::thread reader_;
  std::string private_;
  fileDescriptor privateLock_;  // held while the session uses private_
  std::string historyPath_;
  rimeCacheLease cache_;  // the compiled dictionaries a Chinese worker runs on
  bool failed_ = false;
};

}  // namespace qiro
