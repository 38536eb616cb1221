/*
 * Registers configuration import and export and the application picker. Import and export each
 * build their file dependencies per call and run the read or write on the blocking pool. The
 * finish step then runs on the completion side with the diagnostic log. Export first checks its
 * text and refuses it before any work. The picker's body returns straight away and answers later
 * from the picker callback.
 */
#include "app/commands/configuration_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/command_call.h"
#include "app/settings/configuration_files.h"
#include "app/settings/file_dialogs.h"

namespace quelto::app::commands {

namespace {

winport::FileDialogHost& dialogs_of(const ConfigurationCommandDeps& deps) {
  return deps.dialogs != nullptr ? *deps.dialogs : winport::file_dialog_host();
}

// A pick_path is set only when a dialog host was given; otherwise the field keeps its default. The
// clock is passed on as is, null included.
settings::ConfigurationFileDeps file_deps(const ConfigurationCommandDeps& deps) {
  settings::ConfigurationFileDeps d;
  winport::FileDialogHost* host = deps.dialogs;
  if (host != nullptr) d.pick_path = [host](bool save) { return settings::pick_configuration_file_path(save, *host); };
  d.clock = deps.clock;
  return d;
}

}  // namespace

void register_configuration_commands(CommandRegistry& registry, ConfigurationCommandDeps deps) {
  registry.add_deferred("import_configuration_file", [deps](const CommandCall& call, Responder reply) {
    // The dependencies are built when the call arrives, so each import gets its own copy.
    call.blocking(
        std::move(reply), [d = file_deps(deps)] { return settings::read_configuration_file(d); },
        [log = deps.log](settings::ConfigurationRead read, Responder reply) {
          reply.answer(settings::finish_configuration_import(std::move(read), log));
        });
  });

  registry.add_typed_deferred<std::string>(
      "export_configuration_file", [deps](const CommandCall& call, Responder reply, std::string text) {
        // A text that would not import again is refused before any dialog opens, unlogged.
        if (auto checked = settings::check_configuration_file_json(text); !checked) {
          // The refusal carries the checker's error text.
          return reply.reject(checked.error());
        }
        call.blocking(
            std::move(reply),
            [d = file_deps(deps), text = std::move(text)]() mutable {
              return settings::write_configuration_file(std::move(text), d);
            },
            [log = deps.log](settings::ConfigurationWrite written, Responder reply) {
              reply.answer(settings::finish_configuration_export(std::move(written), log));
            });
      });

  registry.add_deferred("pick_custom_app", [deps](const CommandCall&, Responder reply) {
    // The callback must be copyable; the responder is not.
    auto shared = std::make_shared<Responder>(std::move(reply));
    // Without an injected host, the process-wide dialog host serves the picker.
    settings::pick_custom_app_async(
        [shared](std::optional<quelto::model::CustomAppPick> pick) {
          // Nothing picked, for whatever reason, is null; the command never fails.
          shared->answer(pick ? json_result(*pick) : null_result());
        },
        dialogs_of(deps));
  });
}

}  // namespace quelto::app::commands
