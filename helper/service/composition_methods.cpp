// Chinese and Japanese conversion: the editor that starts a session owns it (by its unique bus
// name) until it ends it, starts another or leaves the bus.

#include "helper/composition/composition_options.h"
#include "helper/service/service.h"

namespace qiro {

result<std::string> service::StartComposition(const bus::caller& caller, std::string language, std::string layout,
                                              bool privateSession) {
  return composition_.start(caller.name, language, layout, privateSession);
}

result<std::string> service::StartCompositionWithOptions(const bus::caller& caller, std::string language,
                                                         std::string layout, bool privateSession,
                                                         std::string options) {
  auto parsed = parseCompositionOptions(options);
  if (!parsed) return fail(parsed.error());
  return composition_.startOptions(caller.name, language, layout, privateSession, *parsed, /*mozcFlags=*/true);
}

result<std::string> service::UpdateComposition(const bus::caller& caller, std::string session, uint32_t revision,
                                               std::string command, std::string argument) {
  return composition_.update(caller.name, session, revision, command, argument);
}

result<bool> service::EndComposition(const bus::caller& caller, std::string session) {
  return composition_.end(caller.name, session);
}

}  // namespace qiro
