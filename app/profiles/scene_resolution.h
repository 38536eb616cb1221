#pragma once
// How a profile's scenes are chosen and kept: the rules that pick a scene for the
// foreground application, application schemes that take the global scheme's cells except
// those they override (stored with their effective actions filled in), edits of the
// current scene, and the normalisation of a profile before it replaces the stored one.
// Everything works on a value the caller holds; no file, lock or platform here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "quelto-model/link_state.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::profiles {

// The scene the rules pick for a foreground program (its image file name, lower-cased, and
// its window's class): none while the profile is locked or has no enabled rule; else a
// window-class rule, then a whole-program rule (first in list order each), else the
// fallback scene.
std::optional<std::string_view> scene_for_foreground(const model::Profile& profile, std::string_view exe,
                                                     std::string_view window_class);

// The engine model of a profile model id: "rc003" → rc003, "g10" → g10, else rc001.
model::RemoteModel engine_model_for(std::string_view model_id);
// Whether two profile models share one mapping engine (the G10 engine, or the Xiaomi one).
bool shares_engine(std::string_view a, std::string_view b);

// The current scene's mappings. The profile has passed validate_profile.
const model::ButtonMappings& validated_scene(const model::Profile& profile);

// Sets one cell of a scene (an application scheme then owns that cell). "按键场景不存在".
base::Expected<void, std::string> set_scene_action(model::Profile& profile, std::string_view scene_id,
                                                   model::RemoteButton button, model::ButtonTrigger trigger,
                                                   model::ButtonAction action);

// The application scheme of a program, created (with its rule) when it has none yet:
// (scene id, created). "应用方案不存在" when the base scene is missing.
base::Expected<std::pair<std::string, bool>, std::string> ensure_app_scheme(model::Profile& profile,
                                                                            std::string_view exe,
                                                                            std::string_view display_name);

// Replaces the current scene's mappings; in an application scheme every changed cell is
// recorded as overridden (never removed). "当前场景不存在".
base::Expected<void, std::string> set_active_scene_mappings(model::Profile& profile, model::ButtonMappings mappings);

// Brings `next`, about to replace `stored`, into stored form: validated, every scene's
// bindings checked and normalised, one `enabled` for all scenes (a scene switch keeps the
// old current scene's, and takes its picked applications along), inheritance resolved.
// The revision is not touched. "场景不存在" or the check's text.
base::Expected<void, std::string> normalize_profile(model::Profile& next, const model::Profile& stored);

// Fills every application scheme's actions from the global scheme, keeping its own cells.
void resolve_inherited_scenes(model::Profile& profile);

}  // namespace quelto::app::profiles
