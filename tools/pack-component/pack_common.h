#pragma once
// What the packer's modes share.

#include <filesystem>
#include <string>

namespace quelto::tools::pack {

// Reports `text` on standard error; returns the failing exit status.
int fail(const std::string& text);

bool read_file(const std::filesystem::path& path, std::string& out);

// SHA-256 of `bytes`, 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

// Writes `text` to `out` only when it changes, so an unchanged file compiles nothing again.
int write_if_changed(const std::filesystem::path& out, const std::string& text);

}  // namespace quelto::tools::pack
