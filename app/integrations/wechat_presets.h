#pragma once
// The assistant's WeChat files in the user's home folder: the contact presets
// (.radezer_wechat_contacts.json, kept as the caller's text) and the send policy
// (.radezer_wechat_policy.json, {"mode":"auto"} or {"mode":"strict"}).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"

namespace quelto::app::integrations {

// The presets' path in the home folder, or "无法定位用户主目录: {}".
base::Expected<std::filesystem::path, std::string> wechat_contacts_path(const base::EnvLookup& env);

// The presets' text as stored ("{}" while there is none).
base::Expected<std::string, std::string> read_wechat_contacts(const base::EnvLookup& env);
// Stores `json` byte for byte once it parses as JSON.
base::Expected<void, std::string> write_wechat_contacts(const base::EnvLookup& env, std::string_view json);
// "auto" or "strict" ("strict" while there is no policy file).
base::Expected<std::string, std::string> read_wechat_send_mode(const base::EnvLookup& env);
// Stores the mode, "auto" or "strict" only.
base::Expected<void, std::string> write_wechat_send_mode(const base::EnvLookup& env, std::string_view mode);

}  // namespace quelto::app::integrations
