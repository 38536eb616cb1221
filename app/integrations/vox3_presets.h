#pragma once
// The VOX3 B-key presets in force: the `vox` of the active scene of the "vox3" profile,
// read from and saved to the profile store, so a change made elsewhere between the read and
// the save is refused by the store's revision check instead of being overwritten.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/remote_profiles.h"
#include "quelto-model/vox3_bindings.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::integrations {

inline constexpr std::string_view kVox3ProfileModel = "vox3";
inline constexpr std::string_view kSceneMissing = "场景不存在";

using ProfileRead = base::Expected<model::ProfileSnapshot, std::string>;

struct Vox3PresetStore {
  // Loads the mappings (creating the profile document on first use), then the "vox3"
  // profile's snapshot.
  std::function<ProfileRead()> snapshot;
  // Saves the changed "vox3" profile read at `revision` (validation, the recording and
  // held-key refusals and the revision check are the store's).
  std::function<ProfileRead(std::uint64_t revision, model::Profile profile)> save;
};

// The running application's store.
Vox3PresetStore app_vox3_preset_store(const AppHandle& app);

base::Expected<model::vox3::Bindings, std::string> get_vox3_bindings(const Vox3PresetStore& store);
// Checks the presets first ("VOX3 B 键预设无效": nothing read or written), then replaces the
// active scene's `vox` alone; answers the presets given.
base::Expected<model::vox3::Bindings, std::string> set_vox3_bindings(const Vox3PresetStore& store,
                                                                     const model::vox3::Bindings& bindings);

}  // namespace quelto::app::integrations
