/*
 * Registers the assistant's configuration and lifecycle commands; each body hands its work to
 * call.blocking and answers from the continuation. The configuration deps and the lifecycle deps
 * are each moved into one shared, const holder, so every command captures a pointer instead of a
 * copy. app_radezer_command_deps builds both from the application: the shell's origin, the stored
 * module switch, the capsule file sync, the clock and the log.
 */
#include "app/commands/radezer_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "app/assistant/capsule_files.h"
#include "app/settings/feature_modules.h"
#include "base/json/writer.h"

namespace quelto::app::commands {
namespace {

using Answer = base::Expected<base::json::Value, std::string>;

// A failed answer becomes the failure text; a successful value is written as compact JSON.
BodyResult value_result(const Answer& answer) {
  if (!answer) return base::fail(answer.error());
  return base::json::to_compact(*answer);
}

}  // namespace

void register_radezer_commands(CommandRegistry& registry, RadezerCommandDeps deps) {
  // Moved in once; every lambda shares these holders, and nothing changes them after registration.
  auto config = std::make_shared<const assistant::ConfigDeps>(std::move(deps.config));
  auto lifecycle = std::make_shared<const assistant::LifecycleDeps>(std::move(deps.lifecycle));

  // The window rule (main window, module and power on) is checked before the bodies run.
  registry.add_typed_deferred("get_radezer_config", [config](const CommandCall& call, Responder reply) {
    call.blocking(
        std::move(reply), [config] { return assistant::get_radezer_config(*config); },
        [](Answer result, Responder r) { r.answer(value_result(result)); });
  });

  registry.add_typed_deferred<base::json::Value>(
      "set_radezer_config", [config](const CommandCall& call, Responder reply, base::json::Value updates) {
        // Updates that are not a JSON object are rejected before any blocking work, with an
        // argument error that names the command, the "updates" argument and the kind received.
        const base::json::Object* object = updates.as_object();
        if (object == nullptr) {
          return reply.reject(base::json::detail::arg_error_text(
              call.command(), "updates",
              "invalid type: " + std::string(base::json::kind_name(updates.kind())) + ", expected a map"));
        }
        call.blocking(
            std::move(reply), [config, object = *object] { return assistant::set_radezer_config(object, *config); },
            [](Answer result, Responder r) { r.answer(value_result(result)); });
      });

  registry.add_typed_deferred("start_radezer", [lifecycle](const CommandCall& call, Responder reply) {
    call.blocking(
        std::move(reply), [lifecycle] { return assistant::start_radezer(*lifecycle); },
        [](base::Expected<std::string, std::string> result, Responder r) {
          // Start and restart answer their result string as JSON, or reject with the error text.
          if (!result) return r.reject(result.error());
          r.answer(json_result(*result));
        });
  });

  registry.add_typed_deferred("restart_radezer", [lifecycle](const CommandCall& call, Responder reply) {
    call.blocking(
        std::move(reply), [lifecycle] { return assistant::restart_radezer(*lifecycle); },
        [](base::Expected<std::string, std::string> result, Responder r) {
          if (!result) return r.reject(result.error());
          r.answer(json_result(*result));
        });
  });

  registry.add_typed_deferred<bool>("set_radezer_enabled", [lifecycle](const CommandCall& call, Responder reply,
                                                                        bool enabled) {
    call.blocking(
        std::move(reply), [lifecycle, enabled] { return assistant::set_radezer_enabled(enabled, *lifecycle); },
        [](base::Expected<bool, std::string> result, Responder r) {
          // Answers the boolean the lifecycle returns, which need not equal the requested
          // `enabled`.
          if (!result) return r.reject(result.error());
          r.answer(json_result(*result));
        });
  });
}

RadezerCommandDeps app_radezer_command_deps(const AppHandle& app, std::function<void(std::string)> log) {
  RadezerCommandDeps deps;
  // The origin is read each time it is needed, and is empty while there is no shell.
  deps.config = assistant::default_config_deps(log, [app] { return app.has_shell() ? app.shell().origin() : std::string(); });
  deps.lifecycle.module_on = [] {
    // Reads the stored radezer module switch each time it is called, not once at setup.
    return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.radezer; });
  };
  deps.lifecycle.sync_capsule = [app] { return assistant::sync_capsule_display_files(app); };
  // Points into the application's environment, which must outlive these deps.
  deps.lifecycle.clock = &app.env().clock_ref();
  deps.lifecycle.log = std::move(log);
  return deps;
}

}  // namespace quelto::app::commands
