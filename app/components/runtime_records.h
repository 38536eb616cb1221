#pragma once
// The record files of a transaction or backup folder (capsule.json, layout.json, state.json,
// committed) as the recovery and the backup checks read them: each looked up without following
// a link, each a file within its limit, before any of them is read.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/components/runtime_error.h"

namespace quelto::app::components {

inline constexpr std::uint64_t kCapsuleRecordLimit = 1048576;
inline constexpr std::uint64_t kLayoutRecordLimit = 65536;
inline constexpr std::uint64_t kStateRecordLimit = 4096;
inline constexpr std::uint64_t kBackupMarkerLimit = 16;
// The content of every commit marker.
inline constexpr std::string_view kCommittedMarkerText = "ok";

struct RecordLimit {
  std::string_view name;
  std::uint64_t max_bytes;
};

// Looks every record of `folder` up in order (a missing one: the OS's error; a link:
// "固定运行包路径含重解析点"), then refuses with `invalid_text` any that is not a file (a
// folder, a FIFO) or is over its limit, then reads them, never through a link. The texts in
// the order of `records`.
RuntimeResult<std::vector<std::string>> read_record_files(const std::filesystem::path& folder,
                                                          std::span<const RecordLimit> records,
                                                          std::string_view invalid_text);

}  // namespace quelto::app::components
