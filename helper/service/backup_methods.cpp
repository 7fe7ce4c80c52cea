// Bus methods of the learned-data backup: export, import and clearing.

#include <chrono>

#include "helper/learned/learned_backup.h"
#include "helper/service/service.h"

namespace qiro {

result<std::string> service::ExportUserData() {
  // learnedData bundles the codec and the three stores by dereferencing the service's members, so
  // all of them must exist before this call.
  return exportUserData(learnedData{*codec_, *learned_, *history_, *urls_},
                        learnedBackupDirectory(directories_.backupDirectory, directories_.backupPath),
                        std::chrono::system_clock::now());
}

result<bool> service::ImportUserDataFromFile(std::string path) {
  // From here on only the path that selectedLearnedBackupPath returns is used; the caller's own
  // string never reaches the import.
  auto selected = selectedLearnedBackupPath(path);
  if (!selected) return fail(selected.error());
  return importUserDataFromPath(learnedData{*codec_, *learned_, *history_, *urls_}, *selected);
}

result<bool> service::ClearPersonalDictionary() {
  // The conversion engine's learning is cleared through a callback, so clearLearnedData decides
  // when it runs.
  auto cleared = clearLearnedData(learnedData{*codec_, *learned_, *history_, *urls_},
                                  [this] { return composition_.clearLearning(directories_.dataDirectory); });
  if (!cleared) return fail(cleared.error());
  return true;
}

}  // namespace qiro
