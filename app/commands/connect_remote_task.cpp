#include "app/commands/connect_remote_task.h"

#include <filesystem>
#include <utility>

#include "app/commands/remote_commands.h"

namespace quelto::app::commands {

namespace model = quelto::model;

namespace {

constexpr std::string_view kRc001 = "rc001";

bool multi_remote_mode_on(const quelto::model::MultiRemoteSnapshot& pool) { return pool.enabled; }

}  // namespace

base::Expected<model::ConnectionSnapshot, std::string> connect_remote_step(const ConnectRemoteStep& step,
                                                                           const std::string& device_id) {
  PlatformBackend& platform = *step.platform;
  services::ConnectRemoteServices& sv = *step.services;

  if (auto paired = sv.run_remote_pairing(device_id); !paired) return base::fail(paired.error().display_text());
  auto model = sv.resolve_remote_model(device_id);
  if (!model) return base::fail(model.error().display_text());
  // Refused by the command itself, so the bare text (not the platform's protocol form).
  if (*model != model::RemoteModel::rc001) return base::fail(std::string(kOnlyRc001Text));

  // Loaded for its migration of older mapping files; the mappings are not used here.
  if (auto mappings = sv.load_button_mappings_for_model(step.store); !mappings) {
    return base::fail(std::move(mappings).error());
  }

  // Single-remote mode: the remote connected so far goes before the new one comes.
  if (!multi_remote_mode_on(platform.remote_pool_snapshot())) {
    if (auto released = platform.disconnect_remotes(); !released) return base::fail(released.error().display_text());
  }

  const std::filesystem::path folder =
      step.store.path.has_parent_path() ? step.store.path.parent_path() : std::filesystem::path(".");
  auto scene = sv.active_scene_mappings(folder, kRc001);
  if (!scene) return base::fail(std::move(scene).error());
  SceneCompletion record_scene = [services = step.services, folder]() -> MessageResult<void> {
    return services->apply_scene_mapping(folder, kRc001);
  };
  if (auto applied = platform.apply_scene_for_model(model::RemoteModel::rc001, std::move(*scene),
                                                    std::move(record_scene));
      !applied) {
    return base::fail(std::move(applied).error());
  }

  if (auto saved = settings::save_selected_remote(step.store, device_id); !saved) {
    return base::fail(std::move(saved).error());
  }
  auto connected = platform.connect_device(device_id);
  if (!connected) return base::fail(connected.error().display_text());
  if (auto recorded = record_remote_pool(platform, step.store); !recorded) {
    // The remote is connected; only its pool setting is missing. Support reads this line to
    // tell the two apart, the reply being the writer's text either way.
    if (step.log) {
      step.log("connect_remote phase=save_multi_remote terminal_result=failed error_domain=settings "
               "error_code=multi_remote_save_failed reason=connected_remote_not_recorded retryable=true detail=" +
               recorded.error());
    }
    return base::fail(std::move(recorded).error());
  }
  return std::move(*connected);
}

void register_connect_remote_command(CommandRegistry& registry, ConnectRemoteDeps deps) {
  auto shared = std::make_shared<const ConnectRemoteDeps>(std::move(deps));

  // The component job and the step both block (a download can take minutes), so both go to
  // the blocking pool; the job comes first, and its failure is the reply before any pairing.
  struct Outcome {
    base::Expected<model::ConnectionSnapshot, std::string> result;
    bool component_was_installed = true;
  };
  registry.add_typed_deferred<std::string>(
      "connect_remote", [shared](const CommandCall& call, Responder reply, std::string device_id) {
        std::shared_ptr<PlatformBackend> platform = shared->platform ? shared->platform() : nullptr;
        std::optional<settings::SettingsStore> store =
            shared->settings_store ? shared->settings_store() : std::nullopt;
        if (!platform || !store || !shared->services) return reply.reject(kStateNotReady);

        ConnectRemoteStep step{
            .platform = std::move(platform), .store = std::move(*store), .services = shared->services, .log = shared->log};
        call.blocking(
            std::move(reply),
            [step = std::move(step), device_id = std::move(device_id)]() -> Outcome {
              services::ConnectRemoteServices& sv = *step.services;
              const bool was_installed = sv.is_component_installed(kRemoteComponent);
              // The job's own text, without the task-failure prefix.
              if (auto job = sv.run_component_job(kRemoteComponent); !job) {
                return Outcome{.result = base::fail(std::move(job).error()), .component_was_installed = was_installed};
              }
              return Outcome{.result = connect_remote_step(step, device_id), .component_was_installed = was_installed};
            },
            [shared](Outcome outcome, Responder reply) {
              if (!outcome.result) return reply.reject(outcome.result.error());
              // A component that came with this connect still needs its keys prepared; the
              // reply does not wait for that.
              if (!outcome.component_was_installed) shared->services->start_enhanced_keys_preparation(shared->app);
              reply.answer(json_result(*outcome.result));
            });
      });
}

}  // namespace quelto::app::commands
