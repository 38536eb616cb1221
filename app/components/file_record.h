#pragma once
// The SHA-256 recorded at build time for every file of the components this build packed,
// for the files that the program hands to a process that raises its own rights (the cable
// installer script, the key helper's runtime and scripts). The copy on disk lies in a folder
// of the user's and may have been replaced after the download was verified, so it is checked
// again right before each run, and the checked bytes are what runs.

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

// The build's records (compiled in): every file of every component archive, by component
// in catalogue order, then in byte order of the paths.
std::span<const RecordedFile> recorded_files();

// A program outside the components that the build fixed by its bytes: its absolute path.
struct RecordedProgram {
  std::string_view path;
  std::string_view sha256;
};

// The interpreter the elevated key helper runs the "remote" component's scripts on (a
// program, never a launcher that starts another one).
RecordedProgram recorded_helper_interpreter();

// The recorded digest of `relative` in `component`, if the build recorded one.
std::optional<std::string_view> recorded_file_sha256(std::string_view component, std::string_view relative,
                                                     std::span<const RecordedFile> records = recorded_files());

// SHA-256 of the regular file at `path` (a link is not followed), in lower-case hex
// (base/sha256.h); the failure is the system's text.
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
