/*
 * Runs two helper programs for filling logins, one that exchanges JSON with the caller and one
 * that moves the focus, and decides which saved origin may go into which page. An editor request
 * is measured, encoded into a single buffer, written to the program's standard input, and its
 * output is decoded into a context. Focus navigation passes one checked word as an argument and
 * keeps a marker file in place during the run. Both kinds of run get a context with a deadline and
 * are judged by runOutcome. Guards declared along the way wipe buffers and remove the marker on
 * early returns as well, so the order of the declarations matters.
 */
#include "helper/vault/native_credential_fill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "helper/base/cancel_at_scope_end.h"
#include "helper/base/context.h"
#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/base/unicode.h"
#include "helper/base/wipe_json.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

// A finished run as Go's cmd.Run reports it: the exit status text ("exit status 1",
// "signal: killed" after a kill at the deadline).
result<void> runOutcome(const processResult& run) {
  // The exit status is looked at before the context, so a program killed at the deadline reports
  // "signal: killed" and not the context's error. The context's error is left for a run whose
  // status is a success.
  if (!run.status.success()) return checkStatus(run.status);
  if (run.contextError) return fail(*run.contextError);
  return {};
}

}  // namespace

// The ordered object writes keys in the order they are added here, so moving a line changes the
// output. The flags are written even when false, and a negative process ID is kept because just 0
// counts as absent.
nlohmann::ordered_json nativeCredentialContextJSON(const nativeCredentialContext& context) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (!context.Reason.empty()) object["reason"] = context.Reason;
  object["available"] = context.Available;
  if (!context.Origin.empty()) object["origin"] = context.Origin;
  if (!context.Field.empty()) object["field"] = context.Field;
  if (!context.Username.empty()) object["username"] = context.Username;
  object["password"] = context.Password;
  object["revealed"] = context.Revealed;
  if (context.ProcessID != 0) object["processId"] = context.ProcessID;
  object["filled"] = context.Filled;
  object["restored"] = context.Restored;
  return object;
}

result<std::string> encodeNativeCredentialContext(const nativeCredentialContext& context) {
  return goJSON(nativeCredentialContextJSON(context));
}

result<nativeCredentialContext> decodeNativeCredentialContext(std::string_view text) {
  auto document = parseJSONDocument(text);
  if (!document) return fail(document.error());
  const jsonDocument::value root = document->root();
  // Without this check a bare null or an array would get as far as the field reader; both have to
  // be errors, not an empty context.
  if (root.type() != jsonDocument::kind::object) {
    return fail("json: cannot unmarshal " + std::string(recordReader::describe(root)) +
                " into Go value of type main.nativeCredentialContext");
  }
  nativeCredentialContext context;
  recordReader r("nativeCredentialContext");
  r.field("reason", context.Reason)
      .field("available", context.Available)
      .field("origin", context.Origin)
      .field("field", context.Field)
      .field("username", context.Username)
      .field("password", context.Password)
      .field("revealed", context.Revealed)
      .field("processId", context.ProcessID)
      .field("filled", context.Filled)
      .field("restored", context.Restored);
  if (auto ok = r.decode(root); !ok) return fail(ok.error());
  return context;
}

std::string nativeCredentialContextReply(const result<nativeCredentialContext>& context) {
  if (!context || !context->Available) return "{}";
  nativeCredentialContext reply = *context;
  reply.Origin = normalizeCredentialOrigin(reply.Origin);
  if (reply.Origin.empty()) return "{}";
  auto encoded = encodeNativeCredentialContext(reply);
  return encoded ? std::move(*encoded) : "{}";
}

bool credentialAutofillOriginMatches(std::string_view saved, std::string_view page) {
  const std::string savedOrigin = normalizeCredentialOrigin(saved);
  const std::string pageOrigin = normalizeCredentialOrigin(page);
  // Must come before the comparison: two unusable origins are both empty and would otherwise count
  // as equal.
  if (savedOrigin.empty() || pageOrigin.empty()) return false;
  if (savedOrigin == pageOrigin) return true;
  constexpr std::string_view http = "http://";
  constexpr std::string_view https = "https://";
  return savedOrigin.starts_with(http) && pageOrigin.starts_with(https) &&
         std::string_view(savedOrigin).substr(http.size()) == std::string_view(pageOrigin).substr(https.size());
}

nativeCredentialEditor::nativeCredentialEditor()
    : nativeCredentialEditor(paths().sibling("qiro-keyboard-editor"), nativeEditorDeadline) {}

nativeCredentialEditor::nativeCredentialEditor(std::string program, std::chrono::nanoseconds deadline)
    : program_(std::move(program)), deadline_(deadline) {}

result<nativeCredentialContext> nativeCredentialEditor::nativeEditorRequest(int32_t processId,
                                                                            const nlohmann::json& request) const {
  if (processId < 1) return fail("invalid editor process");
  if (!request.is_object()) return fail("invalid editor request");
  // The length is worked out before anything is encoded, so an oversized request never reaches a
  // buffer. 32760 bytes pass and 32761 are refused.
  auto length = goJSONLength(request);
  if (!length || *length > maxNativeEditorRequest) return fail("invalid editor request");

  processSpec command;
  command.path = program_;
  command.args = {std::to_string(processId)};
  command.stdoutMode = outputMode::capture;
  command.stderrMode = outputMode::discard;
  command.sensitive = true;
  // The request may carry a password: it is written once into a buffer of its final size, so no
  // partial copy is freed along the way, and wiped with the captured output on every path.
  struct wipeInput {
    // Declared before the buffer is filled, so a failed append wipes what was already written. The
    // guard refers to command, which is declared earlier and therefore outlives it.
    processSpec& command;
    ~wipeInput() { cleanse(command.input); }
  } wipeRequest{command};
  // The extra byte is for the line feed; without it, push_back could reallocate and leave the old
  // buffer unwiped.
  command.input.reserve(*length + 1);
  if (auto ok = appendGoJSON(command.input, request); !ok) return fail("invalid editor request");
  command.input.push_back('\n');

  // The deadline starts counting here, after the request has been encoded.
  const context ctx = context::background().withTimeout(deadline_);
  const cancelAtScopeEnd release(ctx);
  auto ran = runProcess(ctx, command);
  if (!ran) return fail(ran.error());
  // Declared after ran, so it is destroyed first, while the captured buffers still exist. The wipe
  // happens after decoding, on the way out of the function.
  struct wipeOutput {
    processResult& run;
    ~wipeOutput() {
      cleanse(run.stdoutData);
      cleanse(run.stderrData);
    }
  } wipeReply{*ran};
  // Checked before the output is read, so a non-zero exit is an error even when a valid reply was
  // printed.
  if (auto ok = runOutcome(*ran); !ok) return fail(ok.error());

  auto decoded = decodeNativeCredentialContext(ran->stdoutData);
  if (!decoded) return fail("invalid editor response");
  // Overwrites whatever process ID the reply named, so the caller gets back the one it asked
  // about.
  decoded->ProcessID = processId;
  return decoded;
}

result<nativeCredentialContext> nativeCredentialEditor::requestContext(int32_t processId) const {
  const nlohmann::json request = {{"operation", "context"}};
  return nativeEditorRequest(processId, request);
}

result<nativeCredentialContext> nativeCredentialEditor::requestRestore(int32_t processId, std::string_view origin,
                                                                       std::string_view field) const {
  nlohmann::json request = nlohmann::json::object();
  request["operation"] = "restore";
  request["origin"] = origin;
  request["field"] = field;
  return nativeEditorRequest(processId, request);
}

result<nativeCredentialContext> nativeCredentialEditor::requestFill(int32_t processId, std::string_view origin,
                                                                    std::string_view field, std::string_view username,
                                                                    std::string_view secret) const {
  nlohmann::json request = nlohmann::json::object();
  // The JSON object holds its own copy of the secret. The guard is in place before that copy is
  // made and runs after nativeEditorRequest has returned; the caller's own secret is left to the
  // caller.
  struct wipeRequest {
    nlohmann::json& request;
    ~wipeRequest() { wipeJSON(request); }
  } wipe{request};
  request["operation"] = "fill";
  request["origin"] = origin;
  request["field"] = field;
  request["username"] = username;
  request["secret"] = secret;
  return nativeEditorRequest(processId, request);
}

std::optional<std::string> normalizeFocusDirection(std::string_view direction) {
  // Blanks are removed at the ends alone: " NEXT " becomes "next", but "select all" stays as it is
  // and is refused.
  std::string normalized = goToLower(trimSpace(direction));
  if (normalized == "next" || normalized == "previous" || normalized == "restore" || normalized == "select-all") {
    return normalized;
  }
  return std::nullopt;
}

credentialFocusNavigator::credentialFocusNavigator(std::string dataDirectory)
    : credentialFocusNavigator(std::move(dataDirectory), paths().sibling("qiro-keyboard-focus"),
                               credentialFocusDeadline) {}

credentialFocusNavigator::credentialFocusNavigator(std::string dataDirectory, std::string program,
                                                   std::chrono::nanoseconds deadline)
    : dataDirectory_(std::move(dataDirectory)), program_(std::move(program)), deadline_(deadline) {}

result<void> credentialFocusNavigator::navigate(std::string_view requested) {
  const std::optional<std::string> direction = normalizeFocusDirection(requested);
  if (!direction) return fail("invalid focus direction");

  // Taken after the direction check, so a bad direction is refused without waiting. It is declared
  // before the marker guard and so released after it; the other way round, this call could delete
  // the marker of the next one.
  std::lock_guard lock(credentialFocusMu);
  // A marker left by a run that never finished (the service was killed) is replaced; a symbolic
  // link in its place is removed, never followed.
  const std::string marker = joinPath(dataDirectory_, credentialFocusMarker);
  // A missing marker is the normal case. A missing data directory also gives ENOENT here and is
  // caught by the open that follows.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fail("could not prepare focus navigation");
  // O_EXCL makes the open fail if something has taken the name since the unlink, so the file is
  // known to be new and empty.
  fileDescriptor created(openRetry(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created.get() < 0) return fail("could not prepare focus navigation");
  // Set up once the file exists, so it also cleans up when the fchmod or the close below fails.
  struct removeMarker {
    const std::string& path;
    ~removeMarker() { ::unlink(path.c_str()); }
  } remove{marker};
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(created.get(), 0600) != 0 || created.close() != 0) return fail("could not prepare focus navigation");

  processSpec command;
  command.path = program_;
  command.args = {*direction};
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  const context ctx = context::background().withTimeout(deadline_);
  const cancelAtScopeEnd release(ctx);
  auto ran = runProcess(ctx, command);
  // Folds a failed start and a failed run into one outcome. The details go to the log, and the
  // caller gets one fixed text for both.
  result<void> outcome = ran ? runOutcome(*ran) : result<void>(fail(ran.error()));
  if (!outcome) {
    logf("focus navigation {} failed: {}", *direction, outcome.error().message());
    return fail("focus navigation failed");
  }
  return {};
}

}  // namespace qiro
