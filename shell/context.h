#pragma once
// The compiled-in context record the shell is built from: configuration, resolved command
// permissions, embedded front-end files, default window icon and package information.

#include <optional>

#include "shell/assets.h"
#include "shell/command_grant.h"
#include "shell/config.h"

namespace quelto::shell {

struct Context {
  AppConfig config;
  CommandGrant grant;
  const AssetTable* assets = nullptr;  // outlives the shell (static data)
  std::optional<Icon> default_window_icon;
  PackageInfo package;
};

// Builds the record from the embedded asset table. The record is assembled in one step;
// start-up runs this on a thread with a large stack.
Context generate_context(const AssetTable& assets);

}  // namespace quelto::shell
