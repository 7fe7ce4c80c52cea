/*
 * Copies, wipes, serializes, decodes and searches credential entries. Stored JSON becomes entries
 * through the decoder, and entries go back out either whole, password included, or reduced to
 * metadata without it. Assignment and destruction both go through one password wipe, so an entry
 * does not release or overwrite its old password unwiped. The search wipes its lowercased copies
 * for the same reason.
 */
#include "helper/vault/credential_entry.h"

#include "helper/base/crypto.h"
#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"

namespace qiro {

// The self-check must come first: wiping before copying would otherwise destroy the very password
// about to be copied.
credentialEntry& credentialEntry::operator=(const credentialEntry& other) {
  if (this == &other) return *this;
  dropPassword();
  ID = other.ID;
  Label = other.Label;
  // The old password is already wiped here, because string assignment may free or only partly
  // overwrite its buffer.
  Origin = other.Origin;
  Username = other.Username;
  Password = other.Password;
  CreatedAt = other.CreatedAt;
  UpdatedAt = other.UpdatedAt;
  return *this;
}

credentialEntry& credentialEntry::operator=(credentialEntry&& other) noexcept {
  if (this == &other) return *this;
  dropPassword();
  ID = std::move(other.ID);
  Label = std::move(other.Label);
  Origin = std::move(other.Origin);
  Username = std::move(other.Username);
  Password = std::move(other.Password);
  other.dropPassword();  // a short password may leave its bytes in the moved-from buffer
  CreatedAt = other.CreatedAt;
  UpdatedAt = other.UpdatedAt;
  return *this;
}

credentialEntry::~credentialEntry() { dropPassword(); }

void credentialEntry::dropPassword() noexcept { cleanse(Password); }

credentialMetadata metadataOf(const credentialEntry& entry) {
  return credentialMetadata{entry.ID, entry.Label, entry.Origin, entry.Username};
}

// Holds the password in plain text, so the caller must treat the result as secret. An empty origin
// or username is left out, while an empty password is still written. Keys keep their insertion
// order.
nlohmann::ordered_json credentialEntryJSON(const credentialEntry& entry) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = entry.ID;
  object["label"] = entry.Label;
  if (!entry.Origin.empty()) object["origin"] = entry.Origin;
  if (!entry.Username.empty()) object["username"] = entry.Username;
  object["password"] = entry.Password;
  object["createdAt"] = entry.CreatedAt;
  object["updatedAt"] = entry.UpdatedAt;
  return object;
}

nlohmann::ordered_json credentialMetadataJSON(const credentialMetadata& metadata) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = metadata.ID;
  object["label"] = metadata.Label;
  if (!metadata.Origin.empty()) object["origin"] = metadata.Origin;
  if (!metadata.Username.empty()) object["username"] = metadata.Username;
  return object;
}

result<std::string> credentialMetadataListJSON(const std::vector<credentialMetadata>& list) {
  // Starting from an explicit array makes an empty list serialize as [] rather than null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& metadata : list) array.push_back(credentialMetadataJSON(metadata));
  return goJSON(array);
}

// JSON null gives an empty list; any other non-array is an error.
result<std::vector<credentialEntry>> decodeCredentialEntries(const jsonDocument::value& value) {
  std::vector<credentialEntry> entries;
  if (value.type() == jsonDocument::kind::null) return entries;
  if (value.type() != jsonDocument::kind::array) {
    return fail("json: cannot unmarshal " + std::string(recordReader::describe(value)) +
                " into Go value of type []main.credentialEntry");
  }
  // Reserving first keeps emplace_back from reallocating while entries already hold passwords.
  entries.reserve(value.size());
  std::optional<error> firstError;
  value.forEach([&](const jsonDocument::value& item) {
    credentialEntry& entry = entries.emplace_back();
    recordReader r("credentialEntry");
    r.field("id", entry.ID)
        .field("label", entry.Label)
        .field("origin", entry.Origin)
        .field("username", entry.Username)
        .field("password", entry.Password)
        .field("createdAt", entry.CreatedAt)
        .field("updatedAt", entry.UpdatedAt);
    // A bad item does not end the loop; the first error is kept and later fails the whole list.
    if (auto ok = r.decode(item); !ok && !firstError) firstError = ok.error();
  });
  if (firstError) return fail(std::move(*firstError));
  return entries;
}

namespace {

// Expects loweredQuery already lowercased. The field may be a password, so its copy is wiped
// before returning.
bool containsLower(const std::string& field, const std::string& loweredQuery) {
  std::string lowered = goToLower(field);
  bool found = lowered.find(loweredQuery) != std::string::npos;
  cleanse(lowered);
  return found;
}

}  // namespace

bool credentialMatchesSearch(const credentialEntry& entry, std::string_view query) {
  std::string lowered = goToLower(trimSpace(query));
  // A blank query matches every entry. Otherwise " BANK " becomes "bank" and matches the label "My
  // Bank"; passwords are searched too.
  bool matched = lowered.empty() || containsLower(entry.Label, lowered) || containsLower(entry.Origin, lowered) ||
                 containsLower(entry.Username, lowered) || containsLower(entry.Password, lowered);
  cleanse(lowered);
  return matched;
}

}  // namespace qiro
