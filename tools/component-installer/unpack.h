#pragma once
// Unpacking a component archive (zip) into a fresh folder, refusing every entry that could
// write outside it or that is not a plain file or folder: absolute names, drive letters,
// backslashes, "." and ".." steps, empty steps, links, devices, and names that another entry
// already claims, as a file or as a folder on its path (compared without letter case, as
// Windows' file system does). The entry count and the total unpacked size are capped. Every
// entry is checked before the first byte is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::installer {

struct UnpackLimits {
  std::uint64_t max_entries = 50000;
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entry_bytes = std::uint64_t{2} << 30;
};

// Why an entry name is refused; none when it is acceptable. A trailing "/" marks a folder.
std::optional<std::string> entry_name_refusal(std::string_view name);

// Unpacks `archive` into `into`, an existing empty folder. Files are created 0600 without
// following links, folders 0700. On failure the folder may hold part of the archive; the
// caller removes it.
base::Expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& into, const UnpackLimits& limits = {});

}  // namespace quelto::installer
