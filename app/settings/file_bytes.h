#pragma once
// Whole-file reads for the small settings files, with OS failures in the program's terms.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::app::settings {

// The whole contents of `path`. A failure carries the Windows condition and strerror's text
// (see base/os_error.h): a missing file or folder is kErrorFileNotFound / kErrorPathNotFound.
base::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Whether `bytes` is well-formed UTF-8 as a whole (no overlongs, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace quelto::app::settings
