#pragma once
// The record of the assistant this run spawned (radezer-child.json, beside the
// feature-module file): the child's pid, start time and image path, written when it is
// spawned and removed once it is known to have ended. An assistant that outlived the run
// that spawned it (which the child's own end with the application should prevent) is found
// by it at the next start and ended, but only while the process of that pid still has that
// start time and image.

#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/radezer_process.h"

namespace quelto::app::assistant {

// The record file's name.
inline constexpr const char* kChildRecordFileName = "radezer-child.json";
// What is read of the record at most: far more than a pid, a start time and a path.
inline constexpr std::size_t kChildRecordCap = 64 * 1024;

// {"pid":…,"startTime":…,"imagePath":"…"}: the identity as the record holds it.
std::string child_record_text(const AssistantProcessIdentity& child);

// The identity a record names; none for anything but exactly those three members with a
// pid above zero, a start time and an absolute image path.
std::optional<AssistantProcessIdentity> parse_child_record(std::string_view text);

}  // namespace quelto::app::assistant
