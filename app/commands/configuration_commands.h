#pragma once
// The bodies of configuration import and export and of the application picker:
//   import_configuration_file, export_configuration_file, pick_custom_app.
//
// The two configuration commands run their dialog and file work as one blocking step and
// answer from the task pool. pick_custom_app is a sync command whose dialog may stay open
// for minutes: its body returns at once and answers from the picker thread, so the command
// executor stays free for other calls meanwhile.

#include "app/commands/command_registry.h"
#include "base/clock.h"
#include "base/log.h"
#include "winport/dialogs.h"

namespace quelto::app::commands {

struct ConfigurationCommandDeps {
  // The dialogs; null: the process-wide dialog host.
  winport::FileDialogHost* dialogs = nullptr;
  // Paces the atomic write's retries; null: the process-wide clock.
  base::Clock* clock = nullptr;
  // Null: the process-wide diagnostic log.
  base::DiagnosticLog* log = nullptr;
};

void register_configuration_commands(CommandRegistry& registry, ConfigurationCommandDeps deps = {});

}  // namespace quelto::app::commands
