/*
 * Repairs an AppSettings in place, so that code reading it later can rely on its schema version,
 * its gain range and each day's voice seconds.
 */
#include "quelto-model/app_settings.h"

#include <cmath>

namespace quelto::model {

void normalize_settings(AppSettings& settings) {
  settings.schema_version = kSettingsSchemaVersion;
  if (!std::isfinite(settings.gain_db)) {
    settings.gain_db = 0.0f;
  } else if (settings.gain_db < 0.0f) {
    settings.gain_db = 0.0f;
  } else if (settings.gain_db > 24.0f) {
    settings.gain_db = 24.0f;
  }
  for (auto& [day, usage] : settings.usage_statistics.days) {
    // Negating the whole test also catches NaN, which fails every comparison and so would pass a
    // plain `< 0.0` check.
    if (!(std::isfinite(usage.voice_seconds) && usage.voice_seconds > 0.0)) usage.voice_seconds = 0.0;
  }
}

}  // namespace quelto::model
