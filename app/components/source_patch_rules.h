#pragma once
// The rules an assistant source patch is held to in the assistant's application folder (the
// root, the folder `app` of the assistant folder): which paths a patch may write below
// `src`, and the record of the revision the sources are at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::app::components {

// The live sources, the revision record in them and the transaction folder beside them.
inline constexpr std::string_view kSourceFolderName = "src";
inline constexpr std::string_view kPatchRevisionFileName = ".mivora-patch-revision";
inline constexpr std::string_view kSourceUpdateFolderName = ".mivora-src-update";
// Entries of the transaction folder.
inline constexpr std::string_view kStagedTreeName = "next";
inline constexpr std::string_view kPreviousTreeName = "old";
inline constexpr std::string_view kCommittedMarkerName = "committed";
inline constexpr std::string_view kRejectedTreeName = "failed";

// A `.py` path may be this long in bytes at most.
inline constexpr std::size_t kMaxPatchPathBytes = 200;
// The only file other than Python sources a patch may replace.
inline constexpr std::string_view kOfficialBindingPath = "utils/official_binding_public.json";

inline constexpr std::string_view kRevisionRecordInvalidText = "岚宝更新版本记录无效";

// `path` when it is a "/"-separated path a patch may write below `src`: a `.py` file of at
// most 200 bytes, or the official binding file; every folder and the file's stem made of
// ASCII letters, digits and "_" only (so exactly one dot), none of them a device name of
// Windows (con, prn, aux, nul, com0-9, lpt0-9, in any case) or `__pycache__`.
std::optional<std::string> validate_patch_path(std::string_view path);
bool is_valid_patch_path(std::string_view path);

// The revision a record's text names: trimmed, an unsigned 64-bit decimal with an optional
// "+"; none otherwise.
std::optional<std::uint64_t> parse_patch_revision(std::string_view text);

// The revision of the sources in `src_folder`: 0 without a record. A link at the record is
// refused ("岚宝源码目录含有链接"), a text that does not parse gives
// "岚宝更新版本记录无效", any other failure its display text.
base::Result<std::uint64_t> read_patch_revision(const std::filesystem::path& src_folder);

}  // namespace quelto::app::components
