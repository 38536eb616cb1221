#pragma once
// The one-time copy of settings from the configuration folder of the application's earlier
// identifier, for the first start of the standalone build. It runs before the settings
// store is opened and only while the configuration folder holds no settings.json, so it
// never overwrites settings this build has written. The legacy files stay in place.

#include <filesystem>

#include "app/output.h"

namespace quelto::app::settings {

// The earlier application identifier, whose folder lies beside the configuration folder.
inline constexpr const char* kLegacyApplicationIdentifier = "app.tolvenard.narvelo.windows";

// Copies settings.json and button-mappings.json from the legacy folder into `config_folder`
// when the legacy folder has a settings.json and `config_folder` has none. Each copy, and
// each failure, is one line on `error_output` (null: standard error); nothing fails the
// caller.
void migrate_standalone_legacy_config(const std::filesystem::path& config_folder, const TextSink& error_output = {});

}  // namespace quelto::app::settings
