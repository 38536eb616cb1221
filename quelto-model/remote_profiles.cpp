/*
 * Scans the scenes in order and reports true at the first scene whose id matches and whose
 * overrides are present.
 */
#include "quelto-model/remote_profiles.h"

namespace quelto::model {

bool scene_inherits(const std::vector<Scene>& scenes, std::string_view id) {
  for (const Scene& s : scenes) {
    if (s.id == id && s.overrides.has_value()) return true;
  }
  return false;
}

}  // namespace quelto::model
