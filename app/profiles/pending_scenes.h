#pragma once
// Scenes another program stages for the front end: pending-remote-scenes.json in the
// configuration folder is offered as text until the front end, having taken the scenes
// into its own library, completes the import with its id; the file is then archived as
// remote-scenes-imported-<id>.json. Nothing here activates a scene or touches the profile
// document.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/result.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kPendingScenesName = "pending-remote-scenes.json";
inline constexpr std::string_view kImportedScenesPrefix = "remote-scenes-imported-";
inline constexpr std::size_t kMaxPendingScenesBytes = 2097152;

// Whether `id` has the form of an import id: 36 bytes of hexadecimal digits and "-".
bool is_import_id(std::string_view id);

// With `complete` none: the staged text exactly as read, or none without a staged file.
// With an import id: archives the staged file once its "importId" equals the id (none
// replied), writing "remote_scene phase=staged_import result=saved_not_activated".
base::Expected<std::optional<std::string>, std::string> pending_remote_scenes(
    const std::filesystem::path& folder, const std::optional<std::string>& complete, const LogSink& log);

}  // namespace quelto::app::profiles
