/*
 * Registers the four updater commands on one registry, and every handler shares one const copy of
 * the dependencies. Each handler first gets the app state through require_ready and rejects or
 * fails at once when it is not ready. The check and install commands are deferred: their work runs
 * in call.blocking, and a completion callback answers the Responder. The preference commands
 * return their body directly.
 */
#include "app/commands/updater_commands.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quelto::app::commands {
namespace {

// The replies of installations that handed over to their installer: kept unanswered until
// the process ends (dropping one would answer it with an error).
void keep_unanswered(Responder reply) {
  // This is allocated once and never freed, so held replies outlive static destruction at exit.
  // The mutex lets concurrent installs add replies without a race.
  static auto* held = new std::pair<std::mutex, std::vector<Responder>>();
  std::lock_guard lock(held->first);
  held->second.push_back(std::move(reply));
}

}  // namespace

void register_updater_commands(CommandRegistry& registry, UpdaterCommandDeps deps) {
  // Every handler owns this copy jointly, so the deps stay alive after this function returns.
  auto shared = std::make_shared<const UpdaterCommandDeps>(std::move(deps));

  registry.add_typed_deferred<>("check_app_update", [shared](const CommandCall& call, Responder reply) {
    auto state = require_ready(shared->state);
    if (!state) return reply.reject(state.error());
    // The first lambda does the blocking work with its own copy of the ready state. The second
    // lambda gets that work's result together with the reply.
    call.blocking(
        std::move(reply),
        [shared, state = *state] { return updater::check_app_update(shared->env(), state->settings, state->pending_update); },
        [](base::Expected<model::AppUpdateCheck, std::string> done, Responder reply) {
          if (!done) return reply.reject(done.error());
          reply.answer(json_result(*done));
        });
  });

  registry.add_typed_deferred<>("install_app_update", [shared](const CommandCall& call, Responder reply) {
    auto state = require_ready(shared->state);
    if (!state) return reply.reject(state.error());
    call.blocking(
        std::move(reply), [shared, state = *state] { return updater::install_app_update(shared->env(), state->pending_update); },
        [shared](updater::InstallResult done, Responder reply) {
          // exiting keeps the reply open, so the caller sees no error while the installer takes
          // over. failed_after_hook rejects first and then calls the exit hook if one is set.
          switch (done.end) {
            case updater::InstallEnd::exiting:
              return keep_unanswered(std::move(reply));
            case updater::InstallEnd::failed:
              return reply.reject(done.reply);
            case updater::InstallEnd::failed_after_hook:
              reply.reject(done.reply);
              if (shared->exit_after_failure) shared->exit_after_failure();
              return;
          }
        });
  });

  registry.add_typed<>("get_app_update_preferences", [shared](const CommandCall&) -> BodyResult {
    auto state = require_ready(shared->state);
    if (!state) return base::fail(state.error());
    auto prefs = updater::get_app_update_preferences(shared->env(), (*state)->settings);
    if (!prefs) return base::fail(prefs.error());
    return json_result(*prefs);
  });

  registry.add_typed<bool>("set_app_update_preferences", [shared](const CommandCall&, bool include) -> BodyResult {
    auto state = require_ready(shared->state);
    if (!state) return base::fail(state.error());
    const updater::UpdateEnv env = shared->env();
    // Any exception from the save is caught here and turned into the task's failure text, built
    // from the same env and include value.
    try {
      auto prefs = updater::set_app_update_preferences(env, (*state)->settings, include);
      if (!prefs) return base::fail(prefs.error());
      return json_result(*prefs);
    } catch (...) {
      // The save ended abnormally: the task's own line and text.
      return base::fail(updater::preference_task_failed(env, include));
    }
  });
}

}  // namespace quelto::app::commands
