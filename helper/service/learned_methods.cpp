// Bus methods of the personal dictionary, the prediction history's learning and the learned-data
// encryption lifecycle.

#include <algorithm>

#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/service/service.h"
#include "helper/typing/languages.h"

namespace qiro {

result<bool> service::Accept(std::string language, std::string word) {
  const auto code = normalizeLanguage(language);
  // An unknown language or an unfit word is answered with false, not with an error; errors are
  // kept for a failing store.
  if (!code || !validWord(word)) return false;
  if (auto accepted = learned_->accept(*code, word); !accepted) return fail(accepted.error());
  return true;
}

// The language argument is ignored: the word is filed under the shared multi-language key.
result<bool> service::AcceptMulti(std::string, std::string word) {
  if (!validWord(word)) return false;
  if (auto accepted = learned_->accept(multiLanguageKey, word); !accepted) return fail(accepted.error());
  return true;
}

result<bool> service::AcceptContext(std::string languages, std::string context, std::string word,
                                    std::string language) {
  const std::vector<std::string> codes = normalizeLanguages(languages);
  if (!validWord(word)) return false;
  // The first code is the fallback, so the list must hold at least one. With codes en and nl, a
  // language of nl is used, while de is not among them and leaves en.
  std::string code = codes.front();
  if (const auto chosen = normalizeLanguage(language);
      chosen && std::find(codes.begin(), codes.end(), *chosen) != codes.end()) {
    code = *chosen;
  }
  if (auto accepted = learned_->accept(code, word); !accepted) return fail(accepted.error());
  // The word has already gone to the dictionary at this point. An error from the history is
  // returned, but nothing here takes the word back.
  if (auto learnedContext = history_->accept(context, word, code); !learnedContext) {
    return fail(learnedContext.error());
  }
  return true;
}

result<std::string> service::ListPersonalWords() { return personalWordsJSON(learned_->list()); }

result<bool> service::AddPersonalWord(std::string word) {
  // A view into word, which stays valid because the parameter lives until the method returns.
  const std::string_view trimmed = trimSpace(word);
  if (!validWord(trimmed)) return false;
  if (auto added = learned_->addTrusted(trimmed); !added) return fail(added.error());
  return true;
}

result<bool> service::RemovePersonalWord(std::string word) {
  if (!validWord(word)) return false;
  return learned_->removeWord(word);
}

result<bool> service::ClearPersonalWords() {
  // Read before clearing, since afterwards the list could no longer tell whether there was
  // anything to remove.
  const bool hadWords = !learned_->list().empty();
  if (auto cleared = learned_->clear(); !cleared) return fail(cleared.error());
  return hadWords;
}

result<bool> service::ForgetWord(std::string word) {
  if (!validWord(word)) return false;
  // Unlocking comes before both removals, so a failed unlock leaves the dictionary and the history
  // untouched.
  if (auto unlocked = encryption_.unlockForExplicitWrite(); !unlocked) return fail(unlocked.error());
  const auto removed = learned_->removeWord(word);
  if (!removed) return fail(removed.error());
  const auto suppressed = history_->suppressWord(word);
  if (!suppressed) return fail(suppressed.error());
  // The history is asked even when the dictionary did not hold the word; true means that at least
  // one of them reported a change.
  return *removed || *suppressed;
}

result<bool> service::RecordURL(std::string address) { return urls_->accept(address); }

result<std::string> service::SuggestURLs(std::string prefix, int32_t limit) {
  return suggestedURLsJSON(urls_->suggest(prefix, limit));
}

result<std::string> service::ListURLs() { return urlHistoryListJSON(urls_->list()); }

result<bool> service::RemoveURL(std::string address) {
  // The same unlock as in ForgetWord; if it fails, the URL history is not touched.
  if (auto unlocked = encryption_.unlockForExplicitWrite(); !unlocked) return fail(unlocked.error());
  return urls_->remove(address);
}

result<bool> service::ClearURLs() {
  // Taken before the clear for the same reason as in ClearPersonalWords: the result tells whether
  // entries existed.
  const bool hadEntries = !urls_->snapshot().empty();
  if (auto cleared = urls_->clear(); !cleared) return fail(cleared.error());
  return hadEntries;
}

result<std::string> service::LearnedEncryptionStatus() { return encryption_.status(); }

result<bool> service::InitializeLearnedEncryption() {
  if (auto activated = encryption_.activate("ensure", /*persist=*/true); !activated) return fail(activated.error());
  return true;
}

result<bool> service::PrepareLearnedEncryptionFromAuthenticatedSettings(const bus::caller& caller) {
  // The caller is checked before anything is activated, so a refused caller causes no change in
  // the encryption state.
  if (!trust_.settings(caller)) return fail("authenticated Settings access required");
  if (auto activated = encryption_.activate("prepare", /*persist=*/true); !activated) {
    // Logged as well as returned, so a failed unlock leaves a trace in the helper's own log even
    // if the caller drops the error.
    logf("authenticated learned-data unlock failed: {}", activated.error().message());
    return fail(activated.error());
  }
  return true;
}

}  // namespace qiro
