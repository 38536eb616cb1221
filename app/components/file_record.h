#pragma once
// The SHA-256 recorded at build time for the component files that the program hands to a
// process that raises its own rights (the cable installer script). The copy on disk lies in
// a folder of the user's and may have been replaced after the download was verified, so it
// is checked again right before each run, and the checked bytes are what runs.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/components/install_state.h"
#include "base/result.h"

namespace quelto::app::components {

struct RecordedFile {
  std::string_view component;
  std::string_view relative;  // "/"-separated, relative to the copy's folder
  std::string_view sha256;    // 64 lower-case hexadecimal digits
};

// The build's records (compiled in).
std::span<const RecordedFile> recorded_files();

// The recorded digest of `relative` in `component`, if the build recorded one.
std::optional<std::string_view> recorded_file_sha256(std::string_view component, std::string_view relative,
                                                     std::span<const RecordedFile> records = recorded_files());

// SHA-256 of `bytes`, in lower-case hex.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of the regular file at `path` (a link is not followed), in lower-case hex; the
// failure is the system's text.
base::Expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// The bytes of the file that resolve_component_file names for (`component`, `relative`)
// when they have the recorded digest: read once, from a regular file (a link is not
// followed, a FIFO is not waited on), so the caller runs exactly the bytes checked. None
// when they differ or cannot be read so; the failure only when the build recorded no
// digest for the file.
base::Expected<std::optional<std::string>, std::string> read_recorded_file(
    std::string_view component, std::string_view relative, const ComponentPaths& paths = current_component_paths(),
    std::span<const RecordedFile> records = recorded_files());

}  // namespace quelto::app::components
