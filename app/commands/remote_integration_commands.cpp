/*
 * Registers the location and VOX3 commands over one app handle. The two deferred commands pass the
 * reply to call.blocking along with a work function and a completion; the completion turns the
 * work's Expected into a reject carrying its message, or into a JSON answer. The other three
 * commands answer directly from the VOX3 controller or from the preset store taken from the
 * handle. The only state kept is what the lambdas capture.
 */
#include "app/commands/remote_integration_commands.h"

#include <utility>

#include "app/integrations/location.h"
#include "app/integrations/vox3_helper.h"
#include "app/integrations/vox3_presets.h"

namespace quelto::app::commands {

void register_remote_integration_commands(CommandRegistry& registry, const AppHandle& app) {
  registry.add_typed_deferred<>("authorize_current_location", [app](const CommandCall& call, Responder reply) {
    integrations::LocationAccessDeps deps;
    // Main-thread work is posted through the shell. When the handle has no shell, the post reports
    // false and the task never runs.
    deps.post_to_main = [app](std::function<void()> task) {
      return app.has_shell() && app.shell().post(std::move(task));
    };
    // deps keeps raw pointers into the handle's environment. The blocking task captures deps, not
    // the handle.
    deps.world = &app.env().world_ref();
    deps.clock = &app.env().clock_ref();
    // This failure text is used when the blocking task itself fails, as opposed to returning an
    // error string. It is sent without a description.
    call.blocking(
        std::move(reply), TaskFailureText{.text = integrations::kLocationTaskFailed, .with_description = false},
        [deps] { return integrations::authorize_current_location(deps); },
        [](base::Expected<model::LocationFix, std::string> done, Responder reply) {
          if (!done) return reply.reject(done.error());
          reply.answer(json_result(*done));
        });
  });

  registry.add_typed<>("get_vox3_status", [](const CommandCall&) -> BodyResult {
    return json_result(integrations::vox3_controller().status());
  });

  registry.add_typed_deferred<bool>("set_vox3_running", [](const CommandCall& call, Responder reply, bool enabled) {
    call.blocking(
        std::move(reply),
        [enabled] {
          integrations::Vox3Controller& vox3 = integrations::vox3_controller();
          // True starts the guard and false stops the helper. Either way, the completion reads the
          // status again instead of using a value from the task.
          return enabled ? vox3.start_guard() : vox3.stop_helper();
        },
        [](base::Expected<void, std::string> done, Responder reply) {
          if (!done) return reply.reject(done.error());
          reply.answer(json_result(integrations::vox3_controller().status()));
        });
  });

  registry.add_typed<>("get_vox3_bindings", [app](const CommandCall&) -> BodyResult {
    // Each call builds the preset store from the handle again. Reads and writes therefore always
    // go to the handle's current store.
    auto bindings = integrations::get_vox3_bindings(integrations::app_vox3_preset_store(app));
    if (!bindings) return base::fail(std::move(bindings.error()));
    return json_result(*bindings);
  });

  registry.add_typed<model::vox3::Bindings>(
      "set_vox3_bindings", [app](const CommandCall&, model::vox3::Bindings bindings) -> BodyResult {
        auto saved = integrations::set_vox3_bindings(integrations::app_vox3_preset_store(app), bindings);
        if (!saved) return base::fail(std::move(saved.error()));
        return json_result(*saved);
      });
}

}  // namespace quelto::app::commands
