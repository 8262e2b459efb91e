// The application's own update: the bodies live with the application, which owns the update
// settings and the installation's host.
#include "desktop/commands/bodies.h"

namespace quorlane::desktop::commands {

Outcome update_check(Context& ctx, const Args&) { return ctx.app.check_update(); }

Outcome update_install(Context& ctx, const Args& args) { return ctx.app.install_update(args.text("version")); }

}  // namespace quorlane::desktop::commands
