/*
 * Registers the two component commands over one shared copy of the dependencies, with every call
 * rebuilding its download environment through env_of. The listing answers at once with the
 * catalogue rows; the install runs the download job for the given id on the blocking pool, then
 * answers with the refreshed listing. When the id is "remote" and that component was absent before
 * the job, a successful install calls start_enhanced_keys before answering.
 */
#include "app/commands/component_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "app/components/download_state.h"

namespace quelto::app::commands {

namespace {

BodyResult download_components_json(const components::DownloadJobEnv& env) {
  // Without a state in the environment, the process-wide download state is read.
  components::ComponentDownloadState& state =
      env.installer.state != nullptr ? *env.installer.state : components::component_download_state();
  return json_result(components::get_download_components(env.installer.paths, state));
}

}  // namespace

void register_component_commands(CommandRegistry& registry, ComponentCommandDeps deps) {
  // The lambdas below, and the install's completion, share this one copy rather than each copying
  // both functions.
  auto shared = std::make_shared<const ComponentCommandDeps>(std::move(deps));
  auto env_of = [shared]() -> components::DownloadJobEnv {
    // Without job_env, a default-constructed environment is used.
    return shared->job_env ? shared->job_env() : components::DownloadJobEnv{};
  };

  registry.add_call("get_download_components",
                    [env_of](const CommandCall&) -> BodyResult { return download_components_json(env_of()); });

  registry.add_typed_deferred<std::string>(
      "install_download_component", [shared, env_of](const CommandCall& call, Responder reply, std::string id) {
        components::DownloadJobEnv env = env_of();
        // Read before the job runs, because afterwards "remote" would always be installed on
        // success.
        const bool remote_was_installed = id == "remote" && components::is_component_installed("remote", env.installer.paths);
        call.blocking(
            std::move(reply),
            [env, id] { return components::run_component_download_job(id, env); },
            [shared, env, id, remote_was_installed](base::Expected<void, std::string> done, Responder reply) {
              // A failed job rejects with its own text, skipping the start and the listing.
              if (!done) return reply.reject(done.error());
              if (id == "remote" && !remote_was_installed && shared->start_enhanced_keys) shared->start_enhanced_keys();
              reply.answer(download_components_json(env));
            });
      });
}

}  // namespace quelto::app::commands
