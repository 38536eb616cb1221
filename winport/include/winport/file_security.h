#pragma once
// The volume and file queries a component folder's maintenance makes, over the real file
// system: GetDiskFreeSpaceExW, GetFileAttributesW of an entry itself (opened with
// FILE_FLAG_OPEN_REPARSE_POINT), the user's SID text and SetFileSecurityW with an
// owner-only access list. A symbolic link stands for a reparse point. The world can set
// the free-space figure and records each access list set (system_sim.h); the calls follow
// its failure rules (`port.fail`) with Win32 codes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "winport/shell_execute.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
// ERROR_INVALID_SECURITY_DESCR.
inline constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;

// GetDiskFreeSpaceExW(path, &free_bytes_available_to_caller, nullptr, nullptr): statvfs's
// blocks available to unprivileged users times the fragment size, or the figure the world
// was given. The path must exist (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND otherwise).
Win32Result<std::uint64_t> get_disk_free_space_ex(const std::filesystem::path& path, World& w = world());

// GetFileAttributesW of the entry itself, never following a link: a symbolic link reports
// kFileAttributeReparsePoint (with kFileAttributeDirectory when it names a folder, as a
// junction does); otherwise kFileAttributeDirectory or kFileAttributeArchive.
Win32Result<std::uint32_t> get_entry_attributes(const std::filesystem::path& path, World& w = world());

// ConvertSidToStringSidW of the process token's user: "S-1-5-21-0-0-0-<uid>".
std::string current_user_sid_string();

// "D:P(A;OICI;FA;;;<current user's SID>)(A;OICI;FA;;;SY)": a protected list granting full
// access to the current user and LocalSystem only, inherited by files and subfolders.
std::string owner_only_security_descriptor();

// SetFileSecurityW(path, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
// descriptor of `sddl`). The stand-in knows one list, owner_only_security_descriptor(),
// and applies it as mode 0700 on a folder and 0600 on a file (owner and group unchanged);
// any other text is ERROR_INVALID_SECURITY_DESCR and changes nothing. A link is never
// followed: it is refused with the code of ELOOP, the entry it names left as it was.
Win32Result<void> set_file_security(const std::filesystem::path& path, std::string_view sddl, World& w = world());

}  // namespace quelto::winport
