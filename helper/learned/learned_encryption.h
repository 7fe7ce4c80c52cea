#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/crypto.h"
#include "helper/base/error.h"
#include "helper/learned/learned_file_store.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// When the learned-data key is fetched or created, what is reloaded and rewritten once it is
// installed, and how the state is reported. The stores are taken in their file order
// (personal dictionary, prediction history, URL history, clipboard history).
class learnedEncryption {
 public:
  // Asks the device key store for a key: (operation, name) as secretToolKey takes them.
  using keyStore = std::function<result<secretBytes>(std::string_view operation, std::string_view name)>;

  learnedEncryption(secureFileCodec& codec, std::vector<learnedFileStore*> stores, keyStore keys);

  // "encrypted" with the key held, "locked" when a learned file is encrypted but no key is held,
  // "not_initialized" otherwise.
  std::string status() const;

  // Fetches the key with `operation`, installs it, reloads every store whose file was encrypted
  // before or has not been read yet (all of them, also when one fails: the first failure is
  // returned and nothing is persisted then), and with `persist` rewrites all stores. A store
  // written to between the key's installation and its reload reads its file first (see
  // learned_file_state.h), so no write lands memory from before the key over the file.
  result<void> activate(std::string_view operation, bool persist);

  // Makes sure the key is installed before a user-requested deletion: "get", then "unlock";
  // then reloads the stores as activate does.
  result<void> unlockForExplicitWrite();

  // Writes every store through the codec, in file order; the first failure stops.
  result<void> persistAll();

  // Whether a store's file exists and is not yet encrypted (start-up migrates then).
  bool plainFileExists() const;

 private:
  result<void> installKey(result<secretBytes> key);
  // Per store, in file order: whether its file is in the encrypted format now.
  std::vector<bool> encryptedFiles() const;
  // Reloads, in file order, the stores whose file was encrypted or is still unread.
  result<void> reloadStores(const std::vector<bool>& encrypted);

  secureFileCodec& codec_;
  std::vector<learnedFileStore*> stores_;
  keyStore keys_;
};

}  // namespace qiro
