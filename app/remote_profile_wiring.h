#pragma once
// The profile work that runs outside the command bodies, over the running application: what
// key presets and the Q5 custom-keys switch reach of the platform, the settings, the voice
// permissions, the foreground application, the launcher and the front end.

#include <memory>

#include "app/app_state.h"
#include "app/profiles/key_presets.h"
#include "app/profiles/q5_auto_mapping.h"

namespace quelto::app {

// For the button-map request thread, with its own platform handle.
profiles::KeyPresetDeps app_key_preset_deps(const AppHandle& app, std::shared_ptr<PlatformBackend> platform);

profiles::Q5MappingControl app_q5_mapping_control(const AppHandle& app);

}  // namespace quelto::app
