#pragma once
// The detached start of a Windows program (a path with a drive letter): one of the world's
// files, started as a launch of the world (recorded, listed by launch.list, never run).

#include <cstdint>

#include "winport/create_process.h"

namespace quelto::winport {

class World;

// CreateProcessW of `request.application` in `w`: the new process's id, or the Win32 code
// (the file's lookup failure, or the world's scripted launch outcome).
Win32Result<std::uint32_t> start_world_program(const DetachedProcessRequest& request, World& w);

// Whether `path` starts with a drive letter ("C:...").
bool is_drive_letter_path(std::string_view path);

}  // namespace quelto::winport
