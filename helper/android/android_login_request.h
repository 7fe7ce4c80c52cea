#pragma once

// One login request of the Android companion application, and the JSON it sends the bridge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/clock.h"
#include "helper/base/error.h"

namespace qiro {

struct androidLoginRequest {
  std::string id;           // 32 lower-case hexadecimal characters
  std::string packageName;  // the Android package that asked
  std::string origin;       // verified: app://<package> or a web origin
  std::string label;        // display label for a saved login
  std::string mode;         // "fill" or "save"
  std::string username;     // save: to store; fill: as sent, then the chosen login's
  std::string password;     // save: to store; fill: the chosen login's once approved
  bool approved = false;
  bool finished = false;
  bool presented = false;   // the companion showed its save prompt and the user accepted
  bool directSave = false;  // saved in the background after device authentication
  std::string error;        // user-facing failure text of a save
  std::function<void()> cancel;  // ends the background save's context
  bootClock::time_point expires{};
  std::string owner;  // unique bus name of the process that claimed the request
  bool keyboardVisible = false;
  int64_t keyboardRevision = 0;

  // Wipes the user name and password.
  void wipeSecrets() noexcept;
};

// The record /v1/result hands the companion, followed by a newline:
// {"id","packageName","origin","mode",["username"],["password"],"approved","finished",["error"]}
// with the bracketed keys left out when empty. It may hold a password: the caller wipes it.
result<std::string> encodeAndroidLoginRequest(const androidLoginRequest& request);

// What a request body may carry; every key is optional and unknown keys are ignored.
struct androidBridgeBody {
  std::string packageName;
  std::string origin;
  std::string id;
  std::string mode;
  std::string username;
  std::string password;
  std::optional<bool> active;  // absent (or null) and false are told apart

  ~androidBridgeBody();
  // Wipes the user name and password.
  void wipeSecrets() noexcept;
};

// Decodes one JSON object (keys matched as Go matches struct fields, case-insensitively after
// an exact match). Anything else, an empty body included, is an error. JSON null decodes as an
// empty object. Every decoded byte that is not kept is wiped.
result<void> decodeAndroidBridgeBody(std::string_view text, androidBridgeBody& out);

}  // namespace qiro
