#pragma once
// Launching a program through the shell (ShellExecuteExW, with the "runas" verb for an
// elevated launch behind the user's consent prompt), giving a process handle
// (process_handle.h), and what the caller needs to name a system tool: the system
// directory (GetSystemDirectoryW) and file attributes (GetFileAttributesW). Failures are the Win32 error code GetLastError gives.
//
// Windows paths here are simulated: the system directory is the world's
// (docs/simulation.md), and a path with a drive letter is looked up among the world's files.
// Nothing real is started: every launch is recorded in the world and answered as scripted.
// Waits run on the world's clock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "winport/process_handle.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

// GetSystemDirectoryW: "C:\Windows\System32" on a standard installation.
Win32Result<std::string> get_system_directory(World& w = world());

// GetWindowsDirectoryW: "C:\Windows" on a standard installation.
Win32Result<std::string> get_windows_directory(World& w = world());

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;

// GetFileAttributesW: the attributes, or ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND.
// A path with a drive letter ("C:\...") is one of the world's files; any other path is
// looked up on the real file system.
Win32Result<std::uint32_t> get_file_attributes(std::string_view path, World& w = world());

// SHELLEXECUTEINFOW's fMask bits.
inline constexpr std::uint32_t kSeeMaskNoCloseProcess = 0x00000040;
inline constexpr std::uint32_t kSeeMaskNoAsync = 0x00000100;
inline constexpr std::uint32_t kSeeMaskFlagNoUi = 0x00000400;

// ShowWindow commands.
inline constexpr std::int32_t kSwHide = 0;
inline constexpr std::int32_t kSwShowNormal = 1;

// sizeof(SHELLEXECUTEINFOW) on 64-bit Windows.
inline constexpr std::uint32_t kShellExecuteInfoSize = 112;

// The members of SHELLEXECUTEINFOW a caller fills in.
struct ShellExecuteInfo {
  std::uint32_t cb_size = kShellExecuteInfoSize;
  std::uint32_t mask = 0;
  std::uint64_t hwnd = 0;  // owner window; 0: none
  std::string verb;        // "open", "runas", ... ; empty: the default verb
  std::string file;
  std::string parameters;
  std::string directory;  // empty: none
  std::int32_t show = kSwShowNormal;

  friend bool operator==(const ShellExecuteInfo&, const ShellExecuteInfo&) = default;
};

// ShellExecuteExW(info): hProcess (with every access right), an empty handle when SEE_MASK_NOCLOSEPROCESS was not
// asked or no process was started (a launch handed to a running instance); or the error
// code: ERROR_CANCELLED when the user declined the elevation prompt,
// ERROR_FILE_NOT_FOUND for a file that is not there.
Win32Result<ProcessHandle> shell_execute_ex(const ShellExecuteInfo& info, World& w = world());

// ShellExecuteW's answer: the instance value (above 32 on success, else an SE_ERR_ code)
// and GetLastError right after the call.
struct ShellExecuteOutcome {
  std::intptr_t instance = 0;
  std::uint32_t last_error = 0;

  bool succeeded() const { return instance > 32; }
};

// ShellExecuteW(hwnd, verb, file, parameters, directory, show) for a program of this
// machine's own file system (the elevated key helpers). The stand-in has no elevation: a
// "runas" start asks the world's scripted answer to the consent prompt and, when allowed,
// starts `file` unelevated with `parameters` split as the Windows parser splits them
// (docs/simulation.md, "Elevation").
ShellExecuteOutcome shell_execute(const ShellExecuteInfo& info, World& w = world());

}  // namespace quelto::winport
