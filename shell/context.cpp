/*
 * Assembles the shell's context: the compiled configuration, the command grant built from its
 * opener URL scope, the assets, icon and package.
 */
#include "shell/context.h"

namespace quelto::shell {

Context generate_context(const AssetTable& assets) {
  Context c;
  c.config = app_config();
  c.grant = build_command_grant(c.config.opener_url_scope);
  c.assets = &assets;
  c.default_window_icon = default_window_icon();
  c.package = c.config.package;
  return c;
}

}  // namespace quelto::shell
