#pragma once
// The record of the assistant this run spawned (radezer-child.json, beside the
// feature-module file): the child's pid, start time and image path, and the same of the
// application that spawned it, written when it is spawned and removed once it is known to
// have ended. An assistant that outlived the run that spawned it (which the child's own end
// with the application should prevent) is found by it at the next start and ended, but only
// while the process of that pid still has that start time and image, that image is this
// installation's assistant interpreter, and the application that spawned it has ended.

#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/radezer_process.h"

namespace quelto::app::assistant {

// The record file's name.
inline constexpr const char* kChildRecordFileName = "radezer-child.json";
// What is read of the record at most: far more than two pids, start times and paths.
inline constexpr std::size_t kChildRecordCap = 64 * 1024;

// What a record names: the child, and the application that spawned it (none in a record
// written before the application was recorded too).
struct ChildRecordContents {
  AssistantProcessIdentity child;
  std::optional<AssistantProcessIdentity> owner;

  friend bool operator==(const ChildRecordContents&, const ChildRecordContents&) = default;
};

// {"pid":…,"startTime":…,"imagePath":"…","owner":{"pid":…,"startTime":…,"imagePath":"…"}}:
// the identities as the record holds them (without "owner" when it is not known).
std::string child_record_text(const AssistantProcessIdentity& child,
                              const std::optional<AssistantProcessIdentity>& owner);

// What a record names; none for anything but exactly the child's three members, and the
// owner's three, with a pid above zero, a start time and an absolute image path each. A
// record without the owner still names its child.
std::optional<ChildRecordContents> parse_child_record(std::string_view text);

}  // namespace quelto::app::assistant
