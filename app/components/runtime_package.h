#pragma once
// The fixed runtime package check: a capsule envelope and a layout text are proved to be the
// one package this program knows (the embedded layout, family, wheel digest and package
// signing key), every file the package brings is decoded and checked against the layout,
// and the result goes to the transaction as a CheckedPackage. Also the rules that tie a
// source revision to a host version and decide which kept package a newer one may follow.
// Errors are invalid data with the messages below; those of the envelope check and of path
// safety pass through. Pure: no file is touched.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/components/runtime_error.h"
#include "quelto-model/runtime_package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kHostVersion = "0.4.130";
inline constexpr std::uint64_t kLatestSourceRevision = 17;
inline constexpr std::string_view kRetiredMetadataName = "edge_tts-7.2.8.dist-info";
// The four package folders every `old` and `target` path lies in; also the four runtime
// entries of site-packages, in the order the transaction moves them.
inline constexpr std::array<std::string_view, 4> kPackageFolders = {
    "edge_tts", "edge_playback", "edge_tts-7.2.8.dist-info", "edge_tts-7.3.1.dist-info"};
inline constexpr std::string_view kSourceBackupPrefix = ".mivora-edge731-source-backup-";

inline constexpr std::string_view kEmbeddedLayoutInvalidText = "固定运行包内置布局无效";
inline constexpr std::string_view kLayoutInvalidText = "固定运行包布局无效";
inline constexpr std::string_view kLayoutMismatchText = "固定运行包布局不符";
inline constexpr std::string_view kOutsidePackageText = "固定运行包超出唯一包范围";
inline constexpr std::string_view kCapsulePayloadInvalidText = "固定运行包载荷无效";
inline constexpr std::string_view kCapsuleVersionMismatchText = "固定运行包版本或布局签名不符";
inline constexpr std::string_view kSourcePackageInvalidText = "启动源码包无效";
inline constexpr std::string_view kSourceFamilyMismatchText = "启动源码族不符";
inline constexpr std::string_view kSourceFieldsInvalidText = "启动源码字段无效";
inline constexpr std::string_view kSourceCountInvalidText = "启动源码版本或文件数量无效";
inline constexpr std::string_view kSourcePathInvalidText = "启动源码路径无效";
inline constexpr std::string_view kSourcePathRuleText = "启动源码路径不符合原schema1规则";
inline constexpr std::string_view kSourceNotListedText = "启动源码不在固定清单";
inline constexpr std::string_view kSourceRepeatedText = "启动源码重复或哈希不符";
inline constexpr std::string_view kSourceBeforeInvalidText = "启动源码基线无效";
inline constexpr std::string_view kSourceBeforeMismatchText = "启动源码前置清单不符";
inline constexpr std::string_view kSourceDataInvalidText = "启动源码数据无效";
inline constexpr std::string_view kSourceEncodingInvalidText = "启动源码编码无效";
inline constexpr std::string_view kSourceDataMismatchText = "启动源码数据校验失败";
inline constexpr std::string_view kSourceFileMissingText = "启动源码文件缺失";
inline constexpr std::string_view kRuntimeFileNotListedText = "运行文件不在固定清单";
inline constexpr std::string_view kRuntimeFileRepeatedText = "运行文件重复或非差量文件";
inline constexpr std::string_view kRuntimeFileEncodingText = "运行文件编码无效";
inline constexpr std::string_view kRuntimeFileMismatchText = "运行文件哈希不符";
inline constexpr std::string_view kRuntimeDeltaMissingText = "运行差量文件缺失";
inline constexpr std::string_view kSuccessorRecordInvalidText = "后继源码记录无效";
inline constexpr std::string_view kUnknownRevisionText = "固定宿主与源码版本组合未知，原记录保留";
inline constexpr std::string_view kSuccessorRefusedText = "仅允许已知固定版本的后继源码事务，原记录保留";

// A layout and capsule that passed every check.
struct CheckedPackage {
  model::runtime_package::Layout layout;
  model::runtime_package::Capsule capsule;
  // One entry for every `target` path without `reuse_from`: its decoded bytes.
  std::map<std::string, std::string> delta_files;
};

// What a package is checked against. The program's own is embedded_package_binding(); tests
// bind packages they make with their own key and layout.
struct PackageBinding {
  std::string_view embedded_layout;  // the layout text compiled into the program
  std::string_view family;           // layout family digest
  std::string_view wheel_sha256;
  std::string_view public_key;  // the package signing key's text (package_key.h)
};
PackageBinding embedded_package_binding();

// The check of the capsule envelope bytes and the layout text, in the order of its steps.
// The apply and the recovery give the embedded capsule, the embedded layout and true; the
// commit and backup checks give capsule.json and layout.json of a folder and false (the
// capsule's host version is then not required to be this program's).
RuntimeResult<CheckedPackage> load_fixed_runtime_package(std::string_view capsule_envelope, std::string_view layout_text,
                                                         bool require_host_version);
RuntimeResult<CheckedPackage> load_fixed_runtime_package(const PackageBinding& binding,
                                                         std::string_view capsule_envelope,
                                                         std::string_view layout_text, bool require_host_version);

// The capsule's source revision (9 to 17), tied to its host version by the fixed table; the
// source envelope is verified again each time.
RuntimeResult<std::uint64_t> source_revision(const model::runtime_package::Capsule& capsule);
RuntimeResult<std::uint64_t> source_revision(const model::runtime_package::Capsule& capsule,
                                             std::string_view public_key);

// A newer package may follow a kept one when its revision is greater and at most 17.
RuntimeResult<void> check_successor_revision(const model::runtime_package::Capsule& kept,
                                             const model::runtime_package::Capsule& newer);
RuntimeResult<void> check_successor_revision(const model::runtime_package::Capsule& kept,
                                             const model::runtime_package::Capsule& newer,
                                             std::string_view public_key);

// folder / (".mivora-edge731-source-backup-" + SHA-256 of the envelope bytes).
std::filesystem::path source_backup_path(const std::filesystem::path& folder, std::string_view capsule_envelope);

}  // namespace quelto::app::components
