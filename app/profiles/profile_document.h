#pragma once
// remote-profiles-v2.json: the one store of button bindings of a settings store folder.
// It is read whole and checked on every use and replaced whole with base::write_file_atomic;
// nothing keeps it in memory. Callers hold the scene store lock (scene_store.h) from their
// read to their write.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::profiles {

// The models that have a profile, in the order the reader checks them.
inline constexpr std::array<std::string_view, 4> kProfileModels = {"rc001", "rc003", "g10", "vox3"};
bool is_profile_model(std::string_view model);

// The largest document read or written.
inline constexpr std::size_t kMaxProfileDocumentBytes = 8388608;

inline constexpr std::string_view kProfileDocumentName = "remote-profiles-v2.json";

// The document's exact bytes: pretty, two-space indentation, keys in declaration order,
// profiles in byte order of their ids, no line break at the end.
base::Expected<std::string, std::string> encode_remote_profiles(const model::ProfileStore& store);

// Reads and checks the document of `folder`: "无法读取设备场景配置", "设备场景配置过大",
// "设备场景配置损坏，原文件已保留", "设备场景格式版本无效", "缺少设备配置", or the profile
// check's own text. The file is read bounded: never more than the limit and one buffer.
base::Expected<model::ProfileStore, std::string> read_remote_profiles(const std::filesystem::path& folder);

// Writes the whole document: the folder is created first, an encoding over the limit is
// refused before any file is touched, and the document is replaced atomically
// (base/atomic_write.h), owner-only. A failure is the system's text as write_file_atomic
// words it; after any failure the old document stays as it was.
base::Expected<void, std::string> write_remote_profiles(const std::filesystem::path& folder,
                                                        const model::ProfileStore& store);

// Whether the document's metadata can be read.
bool remote_profiles_exist(const std::filesystem::path& folder);

}  // namespace quelto::app::profiles
