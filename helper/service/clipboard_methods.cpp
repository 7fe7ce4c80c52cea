// Bus methods of the clipboard history and its one-shot password guard.

#include "helper/service/service.h"

namespace qiro {

result<bool> service::RecordClipboard(std::string text, int32_t lifetimeSeconds) {
  // The guard sees the text exactly as reported, before the store normalises it.
  if (clipboardGuard_.consume(text)) return false;
  return clipboard_->record(text, lifetimeSeconds);
}

result<std::string> service::ListClipboard() {
  auto entries = clipboard_->list();
  if (!entries) return fail(entries.error());
  return clipboardEntriesJSON(*entries);
}

result<bool> service::SetClipboardPinned(std::string id, bool pinned, int32_t lifetimeSeconds) {
  return clipboard_->setPinned(id, pinned, lifetimeSeconds);
}

result<bool> service::DeleteClipboard(std::string id) { return clipboard_->remove(id); }

result<bool> service::ClearClipboardHistory() {
  if (auto cleared = clipboard_->clear(); !cleared) return fail(cleared.error());
  return true;
}

result<bool> service::SuppressClipboardCapture(const bus::caller& caller, const std::string& sessionToken,
                                               const std::string& text) {
  if (!trust_.settings(caller) || !clipboardGuard::acceptableText(text)) return false;
  if (auto valid = sessions_.validate(caller.name, sessionToken); !valid) return fail(valid.error());
  clipboardGuard_.suppress(text);
  return true;
}

}  // namespace qiro
