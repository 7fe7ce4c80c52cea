#pragma once

// How many logins are saved per origin, in a small file of its own so that the question can be
// answered while the vault is locked. The file holds only origins and counts.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/storage/secure_file_codec.h"
#include "helper/vault/credential_entry.h"

namespace qiro {

class credentialMatchIndex {
 public:
  // Starts empty and reads the file once. A missing file is normal; any other failure is logged
  // ("ignoring invalid credential match index: ...") and the index stays empty. codec is the
  // learned-data codec; it must outlive the index.
  credentialMatchIndex(std::string path, secureFileCodec& codec);
  credentialMatchIndex(const credentialMatchIndex&) = delete;
  credentialMatchIndex& operator=(const credentialMatchIndex&) = delete;

  // Reads the file into a new map; the old map stays on failure.
  result<void> reload();
  // Counts the normalised origins of the listing, writes them, and installs them only when the
  // write succeeded. generation is the vault's (vaultListing): listings taken concurrently can
  // arrive here in any order, and one older than a listing already given is ignored, so the
  // newest listing is always the last one written.
  result<void> replace(const std::vector<credentialMetadata>& listing, uint64_t generation = 0);
  // Empties the memory and leaves the file alone, for a file being deleted by someone else
  // (the uninstall): the next change writes a new file without what was there before.
  void forget();
  // The logins saved for the origin; a web origin counts its http and https forms together.
  int64_t count(std::string_view origin);
  // The logins with a usable origin.
  int64_t total();

  const std::string& filePath() const { return path; }

 private:
  std::mutex mu;
  const std::string path;
  secureFileCodec& codec;
  std::map<std::string, int64_t> origins;
  // The newest generation given to replace.
  uint64_t newest = 0;
};

// The index document (an object of integer counts; null is empty), read as json.Unmarshal
// reads a map[string]int: members in document order, a repeated origin's last count staying.
result<std::map<std::string, int64_t>> decodeCredentialMatchCounts(const jsonDocument::value& value);

}  // namespace qiro
