#pragma once

// A saved login, its listing form without the secret, their JSON forms, and the search rule.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/error.h"
#include "helper/base/json_decode.h"

namespace qiro {

// One saved login, as the vault file holds it. The password is wiped when the entry is
// destroyed or assigned over.
struct credentialEntry {
  std::string ID;
  std::string Label;
  std::string Origin;    // normalised origin, or empty
  std::string Username;  // may be empty
  std::string Password;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;

  credentialEntry() = default;
  credentialEntry(const credentialEntry& other) = default;
  credentialEntry(credentialEntry&& other) noexcept = default;
  credentialEntry& operator=(const credentialEntry& other);
  credentialEntry& operator=(credentialEntry&& other) noexcept;
  ~credentialEntry();

  // Overwrites the password with zeros and empties it.
  void dropPassword() noexcept;
};

// A login without its secret, as listings return it.
struct credentialMetadata {
  std::string ID;
  std::string Label;
  std::string Origin;
  std::string Username;

  bool operator==(const credentialMetadata&) const = default;
};

credentialMetadata metadataOf(const credentialEntry& entry);

// {"id","label","origin"?,"username"?,"password","createdAt","updatedAt"}: origin and username
// are left out when empty.
nlohmann::ordered_json credentialEntryJSON(const credentialEntry& entry);
// {"id","label","origin"?,"username"?}.
nlohmann::ordered_json credentialMetadataJSON(const credentialMetadata& metadata);
// The compact array of a listing; an empty listing is "[]".
result<std::string> credentialMetadataListJSON(const std::vector<credentialMetadata>& list);

// The entries of a vault document (a JSON array of entries; null is an empty list), read as
// json.Unmarshal reads them: keys in document order, the last one matching a field winning.
result<std::vector<credentialEntry>> decodeCredentialEntries(const jsonDocument::value& value);

// Whether the trimmed, lower-cased query is part of the lower-cased label, origin, user name or
// password; an empty query matches every entry.
bool credentialMatchesSearch(const credentialEntry& entry, std::string_view query);

}  // namespace qiro
