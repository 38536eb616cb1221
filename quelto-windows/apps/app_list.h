#pragma once
// Lists of application entries ({name, path}): the registered applications of the shell
// and the applications of a button mapping set. The normaliser validates, trims,
// de-duplicates and orders such a list; the target rules here are shared with the
// launcher.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quelto-model/button_mappings.h"

namespace quelto::windows {

using AppList = std::vector<model::CustomAppPick>;
using AppListResult = base::Expected<AppList, std::string>;

inline constexpr std::size_t kMaxAppListEntries = 2000;
inline constexpr std::string_view kAppsFolderTargetPrefix = "shell:AppsFolder\\";

// Text order without regard to case: both texts lower-cased with full Unicode lower-casing,
// the UTF-8 bytes compared, a prefix before the longer text.
bool case_insensitive_less(std::string_view a, std::string_view b);
// The entry order: by name, then by path, each through case_insensitive_less.
bool application_entry_less(const model::CustomAppPick& a, const model::CustomAppPick& b);

// A control character: U+0000–U+001F or U+007F–U+009F.
bool is_control_char(char32_t c);
// A character of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// "shell:AppsFolder\" (exact case) followed by 1 to 4,096 bytes with no control character,
// double quote, '/' or '\'.
bool is_apps_folder_target(std::string_view text);
// Contains '\' or '/' and ends with ".exe" or ".lnk" without regard to ASCII case.
bool is_app_path(std::string_view text);

// Validates, trims, de-duplicates (by the ASCII-lower-cased target, the first kept) and
// sorts a list: "应用列表最多支持 2000 项" beyond 2,000 entries, "应用列表包含无效的名称或启动目标"
// for the first invalid entry.
AppListResult normalize_app_list(AppList apps);

}  // namespace quelto::windows
