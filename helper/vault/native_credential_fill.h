#pragma once

// Filling saved logins into the native browser: the editor program that reaches into the page,
// the rule that decides whether a saved login may go into a page, and the focus program that
// moves the focus between the fields of a login form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/base/error.h"

namespace qiro {

// The longest request the editor accepts, in bytes of JSON (the line feed after it not counted).
inline constexpr size_t maxNativeEditorRequest = 32760;
inline constexpr std::chrono::seconds nativeEditorDeadline{2};
inline constexpr std::chrono::seconds credentialFocusDeadline{2};
// The file in the data directory that exists while the focus program runs.
inline constexpr std::string_view credentialFocusMarker = "autofill-focus-active";

// What the editor reports about the login form focused in a browser page.
struct nativeCredentialContext {
  std::string Reason = {};  // why no form is available; may be empty
  bool Available = false;
  std::string Origin = {};  // the page origin
  std::string Field = {};  // the focused field, handed back in later requests
  std::string Username = {};  // the user name found in the form
  bool Password = false;
  bool Revealed = false;
  int32_t ProcessID = 0;  // the browser process the request went to
  bool Filled = false;
  bool Restored = false;

  bool operator==(const nativeCredentialContext&) const = default;
};

// {"reason"?,"available","origin"?,"field"?,"username"?,"password","revealed","processId"?,
// "filled","restored"}: reason, origin, field and username are left out when empty, processId
// when 0.
nlohmann::ordered_json nativeCredentialContextJSON(const nativeCredentialContext& context);
result<std::string> encodeNativeCredentialContext(const nativeCredentialContext& context);
// One JSON object read as json.Unmarshal reads it (case-insensitive keys, checked numbers,
// unknown keys ignored); anything else is an error.
result<nativeCredentialContext> decodeNativeCredentialContext(std::string_view text);

// The reply of a context query of the native browser: "{}" when the editor failed, reports no
// form or no usable origin; otherwise the context with its origin normalised, as JSON.
std::string nativeCredentialContextReply(const result<nativeCredentialContext>& context);

// Whether a login saved for the origin saved may be filled into a page of the origin page. Both
// are normalised; an empty one never matches. Equal origins match, and a login saved for
// "http://host[:port]" also fills "https://host[:port]"; never the other way round, and never
// across ports or hosts.
bool credentialAutofillOriginMatches(std::string_view saved, std::string_view page);

// Runs the editor program, one run per request, any number at a time.
class nativeCredentialEditor {
 public:
  // The editor under the libexec directory, with its 2-second deadline.
  nativeCredentialEditor();
  nativeCredentialEditor(std::string program, std::chrono::nanoseconds deadline);

  // Sends request (a JSON object; its keys go out in ascending order) to the editor for the
  // browser process processId: the program runs with the process ID as its one argument and
  // gets the JSON and a line feed on its standard input, never on its command line or in its
  // environment. The reply on its standard output is the context, whose ProcessID is set to
  // processId. Errors: "invalid editor process" (processId below 1), "invalid editor request"
  // (not encodable, or longer than maxNativeEditorRequest; nothing runs), a failure to start,
  // a non-zero exit or a kill at the deadline ("signal: killed"), "invalid editor response".
  // The encoded request and the captured output are wiped on every path.
  result<nativeCredentialContext> nativeEditorRequest(int32_t processId, const nlohmann::json& request) const;

  // {"operation":"context"}.
  result<nativeCredentialContext> requestContext(int32_t processId) const;
  // {"field","operation":"restore","origin"}: origin and field as the caller gave them.
  result<nativeCredentialContext> requestRestore(int32_t processId, std::string_view origin,
                                                 std::string_view field) const;
  // {"field","operation":"fill","origin","secret","username"}; every copy of the secret made
  // here is wiped before returning.
  result<nativeCredentialContext> requestFill(int32_t processId, std::string_view origin, std::string_view field,
                                              std::string_view username, std::string_view secret) const;

 private:
  std::string program_;
  std::chrono::nanoseconds deadline_;
};

// The direction trimmed and lower-cased when it is "next", "previous", "restore" or
// "select-all"; nullopt otherwise.
std::optional<std::string> normalizeFocusDirection(std::string_view direction);

// Runs the focus program, one run at a time.
class credentialFocusNavigator {
 public:
  // The focus program under the libexec directory, with its 2-second deadline.
  explicit credentialFocusNavigator(std::string dataDirectory);
  credentialFocusNavigator(std::string dataDirectory, std::string program, std::chrono::nanoseconds deadline);
  credentialFocusNavigator(const credentialFocusNavigator&) = delete;
  credentialFocusNavigator& operator=(const credentialFocusNavigator&) = delete;

  // Runs the program with the normalised direction as its one argument, output discarded. While
  // it runs, the empty file credentialFocusMarker (mode 0600) exists in the data directory; it
  // is removed when the call ends, whatever the outcome. Errors: "invalid focus direction",
  // "could not prepare focus navigation" (the marker could not be created; nothing runs), and
  // "focus navigation failed" for a failed start, a non-zero exit or the deadline, with a log
  // line that says why.
  result<void> navigate(std::string_view direction);

 private:
  std::string dataDirectory_;
  std::string program_;
  std::chrono::nanoseconds deadline_;
  std::mutex credentialFocusMu;  // one navigation at a time
};

}  // namespace qiro
