#include "helper/learned/learned_file_state.h"

#include <chrono>
#include <utility>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/log.h"

namespace qiro {

learnedFileState::learnedFileState(std::string path, std::string description, const secureFileCodec& codec)
    : path_(std::move(path)), description_(std::move(description)), codec_(codec) {}

result<void> learnedFileState::load(const installFunction& install) {
  auto raw = readFile(path_);
  if (!raw) {
    if (raw.error().is(errorKind::notExist)) {
      // Nothing on disk that memory could overwrite.
      unread_.reset();
      locked_ = false;
    } else {
      unread_ = raw.error();
      locked_ = false;
    }
    return fail(raw.error());
  }
  // Decoding fails without a key only for an encrypted file; a key is never taken back from a
  // learned codec, but a file is called unreadable only when the key was held throughout.
  const bool keyBefore = codec_.hasKey();
  auto plain = codec_.decode(path_, *raw);
  cleanse(*raw);
  if (!plain && (!keyBefore || !codec_.hasKey())) {
    unread_ = plain.error();
    locked_ = true;
    return fail(plain.error());
  }
  locked_ = false;
  auto installed = plain ? install(plain->view()) : result<void>(fail(plain.error()));
  if (installed) {
    unread_.reset();
    return {};
  }

  const error problem = installed.error();
  auto aside = moveAsideUnreadable(path_, std::chrono::system_clock::now());
  if (!aside) {
    // Kept where it is, and never overwritten.
    logf("could not move aside unreadable {} {}: {}", description_, path_, aside.error().message());
    unread_ = problem;
    return fail(problem);
  }
  logf("moved unreadable {} {} to {}", description_, path_, *aside);
  unread_.reset();
  return fail(problem);
}

void learnedFileState::loadAtStart(const installFunction& install) {
  auto loaded = load(install);
  if (!loaded && !loaded.error().is(errorKind::notExist)) {
    logf("ignoring invalid {}: {}", description_, loaded.error().message());
  }
}

void learnedFileState::catchUp(const installFunction& install) {
  if (!unread_ || (locked_ && !codec_.hasKey())) return;
  (void)load(install);
}

result<void> learnedFileState::writable() const {
  if (unread_) return fail(*unread_);
  return {};
}

}  // namespace qiro
