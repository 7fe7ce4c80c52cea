/*
 * Turns a login request into one newline-terminated JSON line, and a JSON request body into a
 * struct. Both directions pass through an intermediate JSON tree that can hold a password, so that
 * tree is wiped as soon as it has been read, whether or not the step succeeded.
 */
#include "helper/android/android_login_request.h"

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/wipe_json.h"

namespace qiro {

void androidLoginRequest::wipeSecrets() noexcept {
  cleanse(username);
  cleanse(password);
}

result<std::string> encodeAndroidLoginRequest(const androidLoginRequest& request) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["id"] = request.id;
  record["packageName"] = request.packageName;
  record["origin"] = request.origin;
  record["mode"] = request.mode;
  if (!request.username.empty()) record["username"] = request.username;
  if (!request.password.empty()) record["password"] = request.password;
  record["approved"] = request.approved;
  record["finished"] = request.finished;
  if (!request.error.empty()) record["error"] = request.error;
  auto size = goJSONLength(record);
  if (!size) {
    wipeJSON(record);
    return fail(size.error());
  }
  // Sized once with room for the newline, so that the buffer never grows and leaves no copy.
  std::string text;
  // A measured length of 200 reserves at least 201 bytes, so the push_back at the end still fits.
  text.reserve(*size + 1);
  auto appended = appendGoJSON(text, record);
  wipeJSON(record);
  if (!appended) {
    // A failed append may already have written part of the password.
    cleanse(text);
    return fail(appended.error());
  }
  text.push_back('\n');
  return text;
}

// Early returns in a caller need no wipe of their own; androidLoginRequest has no such destructor,
// so its holder must call wipeSecrets.
androidBridgeBody::~androidBridgeBody() { wipeSecrets(); }

void androidBridgeBody::wipeSecrets() noexcept {
  cleanse(username);
  cleanse(password);
}

result<void> decodeAndroidBridgeBody(std::string_view text, androidBridgeBody& out) {
  auto document = parseJSONDocument(text);
  if (!document) return fail(document.error());
  recordReader reader("androidBridgeBody");
  reader.field("packageName", out.packageName)
      .field("origin", out.origin)
      .field("id", out.id)
      .field("mode", out.mode)
      .field("username", out.username)
      .field("password", out.password)
      .custom("active", [&out](const jsonDocument::value& value, recordReader::scope& s) {
        // Null leaves active untouched, so in a fresh struct it stays unset as for an absent key,
        // whereas false stores a value.
        if (value.type() == jsonDocument::kind::null) return;
        if (value.type() != jsonDocument::kind::boolean) {
          s.typeError(recordReader::describe(value), "bool");
          return;
        }
        out.active = value.boolean();
      });
  auto decoded = reader.decode(*document);
  document->wipe();
  if (!decoded) {
    // Fields decoded before the failing one may already be filled.
    out.wipeSecrets();
    return fail(decoded.error());
  }
  return {};
}

}  // namespace qiro
