#pragma once
// Requests to the simulated remotes that name a file ("wav" of remote.voice and
// remote.voice_press): the simulation opens it from its own working folder, so the client
// makes a relative path absolute against the folder it was started in.

#include <filesystem>

#include "base/json/value.h"

namespace quelto::sim_client {

void resolve_client_paths(base::json::Object& request, const std::filesystem::path& working_folder);

}  // namespace quelto::sim_client
