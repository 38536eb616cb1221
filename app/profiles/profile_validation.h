#pragma once
// Whether one profile of the profile document may be stored or used: counts, scene ids and
// names, each scene's VOX3 presets and bindings, the current and fallback scenes, and the
// rules. Pure; the first broken rule's text is the answer.

#include <string>

#include "base/result.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::profiles {

inline constexpr std::size_t kMaxScenes = 30;
inline constexpr std::size_t kMaxRules = 30;

base::Expected<void, std::string> validate_profile(const model::Profile& profile);

}  // namespace quelto::app::profiles
