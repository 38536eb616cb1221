#pragma once
// Checks of the installed assistant before the fixed runtime package may touch it: where its
// runtime lives and that it is the program's own "ai" component with the known interpreter,
// which of the three known states the installed edge-tts files are in, whether every source
// file is a version the package knows; the fingerprint of a source tree; and the recovery
// record state.json. Nothing here changes a file. Errors are invalid data with the messages
// below; those of path safety and of the OS pass through.
//
//   radezer/                        the assistant folder (of the installed "ai" component)
//   radezer/app                     the app folder the callers pass
//   radezer/app/src                 the assistant sources
//   radezer/runtime                 the interpreter files
//   radezer/runtime/Lib/site-packages   the edge-tts package folders

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/components/install_state.h"
#include "app/components/runtime_error.h"
#include "quelto-model/runtime_package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kUnknownMetadataText = "发现未知edge-tts metadata，原文件保留";
inline constexpr std::string_view kUnknownRuntimeStateText =
    "edge-tts文件不是完整已知旧版、已知局部版或精确目标，原文件保留";
inline constexpr std::string_view kComponentFolderMissingText = "组件目录缺失";
inline constexpr std::string_view kOnlyOwnAssistantText = "只允许自有岚宝组件目录";
inline constexpr std::string_view kOtherComponentText = "不维护其他组件或外置岚宝";
inline constexpr std::string_view kVenvInterpreterText = "不维护外置或venv解释器";
inline constexpr std::string_view kPthOverrideText = "解释器路径覆盖未知，原文件保留";
inline constexpr std::string_view kInterpreterMismatchPrefix = "岚宝运行组件校验失败：";
inline constexpr std::string_view kSourceParentMissingText = "启动源码父目录缺失";
inline constexpr std::string_view kSourceSizeOrTypeText = "启动源码大小或类型未知，原文件保留";
inline constexpr std::string_view kSourceNotBaselineText = "启动源码不属于已知基线，原文件保留";
inline constexpr std::string_view kJournalEncodeFailedText = "恢复记录编码失败";
inline constexpr std::string_view kJournalInvalidText = "恢复记录无效，禁止启动";
inline constexpr std::string_view kBackupJournalInvalidText = "既有备份状态无效";

// A source file larger than this is of no known version.
inline constexpr std::uint64_t kMaxSourceFileBytes = 8388608;

using FileMap = std::map<std::string, model::runtime_package::FileSpec>;

struct RuntimePaths {
  std::filesystem::path assistant_dir;  // radezer
  std::filesystem::path site_packages;  // radezer/runtime/Lib/site-packages
};

// Verifies the app folder: plain folders all the way up, named app inside radezer, radezer
// is the installed "ai" component's (both canonical), site-packages plain folders, no
// runtime/pyvenv.cfg, no "._pth" file in runtime, every interpreter file of the layout
// matching ("岚宝运行组件校验失败：" and the name).
RuntimeResult<RuntimePaths> locate_fixed_runtime(const std::filesystem::path& app,
                                                 const model::runtime_package::Layout& layout,
                                                 const ComponentPaths& paths = current_component_paths());

// Old (exactly the layout's `old`), Target (exactly `target`) or Partial (target with the
// old edge_playback files), tested in the order Target, Old, Partial; an unknown edge-tts
// metadata folder or any other tree is refused.
RuntimeResult<model::runtime_package::JournalInitial> classify_installed_runtime(
    const std::filesystem::path& site_packages, const model::runtime_package::Layout& layout);

// The file map of a state: `old`, `target`, or `target` with every "edge_playback/" path
// taken from `old` (those of target dropped, those of old joined).
FileMap expected_runtime_files(const model::runtime_package::Layout& layout,
                               model::runtime_package::JournalInitial initial);

// Every `source` file of the layout in app/src is absent where `before` allows it, already
// the new version, or one of the `before` versions.
RuntimeResult<void> check_source_baseline(const std::filesystem::path& app, const model::runtime_package::Layout& layout);

// SHA-256 over the source files in order of relative path (part by part): the path with "\"
// between parts, a zero byte, the length as 64-bit little-endian, the bytes. "__pycache__"
// and ".pyc" left out; an empty tree gives the digest of nothing.
RuntimeResult<std::string> source_tree_digest(const std::filesystem::path& root);

// state.json: the five members in order as compact JSON ("恢复记录编码失败" if it cannot be
// written).
RuntimeResult<std::string> encode_journal(const model::runtime_package::Journal& journal);

// Reads state.json (never through a link); any failure, reading or parsing, is
// "恢复记录无效，禁止启动" for the transaction in progress and "既有备份状态无效" for a kept
// backup.
RuntimeResult<model::runtime_package::Journal> read_transaction_journal(const std::filesystem::path& state_json);
RuntimeResult<model::runtime_package::Journal> read_backup_journal(const std::filesystem::path& state_json);
// The record from its text, without a message of its own (the reader's description).
base::Expected<model::runtime_package::Journal, std::string> decode_journal(std::string_view text);

}  // namespace quelto::app::components
