// Bus methods whose subsystems are not built yet. Each answers "not implemented" until its
// subsystem lands and replaces the definition here with the real one.
#include "helper/service/service.h"

namespace qiro {

namespace {
std::unexpected<error> notImplemented() { return fail("not implemented"); }
}  // namespace

result<void> service::UninstallKeyboard(bool, bool, bool, bool) { return notImplemented(); }
result<void> service::CloseSettings() { return notImplemented(); }

}  // namespace qiro
