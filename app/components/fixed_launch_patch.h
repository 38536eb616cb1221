#pragma once
// The assistant sources the fixed runtime package carries: a signed source patch checked
// against the sources in place before the fixed runtime's transaction stages it.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/components/fixed_runtime_recovery.h"
#include "app/components/package_key.h"
#include "base/result.h"
#include "quelto-model/package_records.h"

namespace quelto::app::components {

inline constexpr std::string_view kFixedLaunchFamilyMismatchText = "固定启动源码族不匹配";
inline constexpr std::string_view kFixedLaunchSourcesNewerText = "当前源码版本较新，固定启动更新需要重新协调，原文件保留";

// The verified patch of `envelope` when it is made for `expected_family` and brings a
// revision above the one of `src` in `root`; otherwise the message of the first failing
// check (the envelope's own message, the family's, the revision record's display text, or
// that the sources in place are as new or newer).
base::Expected<quelto::model::source_patch::Patch, std::string> check_fixed_launch_patch(
    const std::filesystem::path& root, std::string_view envelope, std::string_view expected_family,
    std::string_view public_key = package_public_key_text());

// The same check, reporting only its outcome.
base::Expected<void, std::string> precheck_fixed_launch_patch(const std::filesystem::path& root,
                                                              std::string_view envelope,
                                                              std::string_view expected_family,
                                                              std::string_view public_key = package_public_key_text());

// The check, then the staging of its patch (apply_assistant_update_package).
base::Expected<void, std::string> apply_fixed_launch_patch(
    const std::filesystem::path& root, std::string_view envelope, std::string_view expected_family,
    FixedRuntimeRecovery& recovery = current_fixed_runtime_recovery(),
    std::string_view public_key = package_public_key_text());

}  // namespace quelto::app::components
