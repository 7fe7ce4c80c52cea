#pragma once

// A vault in memory for the import targets: it takes rows as the vault store's upsert does
// (label and user name cleaned, origin normalised, the same rows refused) and keeps one login per
// origin and user name, without the store's file, clock or key. checkStored() checks what every
// kept login must satisfy.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/vault/credential_import.h"
#include "helper/vault/credential_text.h"
#include "helper/vault/vault_store.h"

namespace qiro::fuzz {

struct storedLogin {
  std::string label, origin, username, password;
  auto operator<=>(const storedLogin&) const = default;
};

class memoryVault {
 public:
  vaultChange upsert(std::string_view label, std::string_view origin, std::string_view username,
                     std::string_view password) {
    ++calls;
    std::string cleanLabel = cleanCredentialText(label, maxCredentialLabel);
    std::string cleanUsername = cleanCredentialText(username, maxCredentialUsername);
    std::string cleanOrigin = normalizeCredentialOrigin(origin);
    if (!acceptableCredentialPassword(password)) return {};
    if (cleanLabel.empty()) {
      if (cleanOrigin.empty()) return {};
      cleanLabel = credentialLabelFromOrigin(cleanOrigin, maxCredentialLabel);
    }
    ++changes;
    for (storedLogin& login : logins) {
      if (equalFold(login.origin, cleanOrigin) && login.username == cleanUsername) {
        login.label = std::move(cleanLabel);
        login.password = password;
        return {true, std::nullopt};
      }
    }
    logins.push_back({std::move(cleanLabel), std::move(cleanOrigin), std::move(cleanUsername), std::string(password)});
    return {true, std::nullopt};
  }

  credentialUpsert upserter() {
    return [this](std::string_view label, std::string_view origin, std::string_view username,
                  std::string_view password) { return upsert(label, origin, username, password); };
  }

  // Every kept login: label and user name valid UTF-8 without control characters within their
  // lengths in characters, the label never empty; the origin empty or a web or application
  // origin of a host only; the password 1 to 4096 bytes without control
  // characters.
  void checkStored() const {
    for (const storedLogin& login : logins) {
      FUZZ_CHECK(!login.label.empty(), "a login without a label");
      for (const auto& [text, limit] : {std::tuple{std::string_view(login.label), maxCredentialLabel},
                                        std::tuple{std::string_view(login.username), maxCredentialUsername}}) {
        FUZZ_CHECK(validUTF8(text), text);
        FUZZ_CHECK(!containsControlCharacter(text), text);
        FUZZ_CHECK(runeCount(text) <= limit, text);
      }
      if (!login.origin.empty()) {
        const std::string_view origin = login.origin;
        FUZZ_CHECK(validUTF8(origin), origin);
        const size_t separator = origin.find("://");
        const std::string_view scheme = origin.substr(0, separator);
        FUZZ_CHECK(scheme == "https" || scheme == "http" || scheme == "app", origin);
        // Only the host (and port) is kept, lower-cased. It need not normalise to itself: a host
        // such as "http:sx" (from "http:sx:/") is taken as URL parsing takes it, but reads as a
        // bad port when parsed again.
        const std::string_view host = origin.substr(separator + 3);
        FUZZ_CHECK(!host.empty(), origin);
        for (const char c : host) {
          FUZZ_CHECK(c != '/' && c != '?' && c != '#' && c != '@' && !(c >= 'A' && c <= 'Z'), origin);
        }
        FUZZ_CHECK(!containsControlCharacter(host), origin);
      }
      FUZZ_CHECK(!login.password.empty() && login.password.size() <= maxCredentialPassword, "password length");
      FUZZ_CHECK(!containsControlCharacter(login.password), "a control character in a password");
    }
  }

  std::vector<storedLogin> logins;
  int64_t calls = 0;    // rows handed to upsert
  int64_t changes = 0;  // rows that stored or updated a login
};

}  // namespace qiro::fuzz
