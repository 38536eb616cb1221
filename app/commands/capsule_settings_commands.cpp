/*
 * Maps the capsule settings commands onto the assistant's capsule file functions. Reading and
 * writing both answer with the whole settings, encoded by capsule_settings_json through one
 * helper. The writing bodies capture `deps` and pass them through unchanged.
 */
#include "app/commands/capsule_settings_commands.h"

#include <string>
#include <utility>

#include "app/commands/command_call.h"

namespace quelto::app::commands {

namespace {

// Turns either outcome into a body result, so every command here answers with the same settings
// encoding.
BodyResult settings_result(MessageResult<model::AiCapsuleSettings> settings) {
  if (!settings) return base::fail(std::move(settings).error());
  return assistant::capsule_settings_json(*settings);
}

}  // namespace

void register_capsule_settings_commands(CommandRegistry& registry, const AppHandle& app,
                                        assistant::CapsuleFilesDeps deps) {
  registry.add_typed<>("get_ai_capsule_settings", [app](const CommandCall&) -> BodyResult {
    return settings_result(assistant::get_ai_capsule_settings(app));
  });

  registry.add_typed<model::SettingsPatch>(
      "set_ai_capsule_settings", [app, deps](const CommandCall&, model::SettingsPatch patch) -> BodyResult {
        return settings_result(assistant::apply_capsule_settings(app, patch, deps));
      });

  registry.add_typed<bool>("set_subtitle_enabled", [app, deps](const CommandCall&, bool enabled) -> BodyResult {
    // A patch with only `enabled` set, applied the same way as set_ai_capsule_settings applies its
    // patch.
    model::SettingsPatch patch;
    patch.enabled = enabled;
    auto settings = assistant::apply_capsule_settings(app, patch, deps);
    if (!settings) return base::fail(std::move(settings).error());
    // Answers with the enabled value the applied settings report, not the argument, as a bare JSON
    // boolean.
    return std::string(settings->enabled ? "true" : "false");
  });

  registry.add_typed<model::Position>(
      "save_ai_capsule_position", [app, deps](const CommandCall&, model::Position position) -> BodyResult {
        if (auto saved = assistant::save_ai_capsule_position(app, position, deps); !saved) {
          return base::fail(std::move(saved).error());
        }
        // A saved position answers JSON null.
        return null_result();
      });
}

}  // namespace quelto::app::commands
