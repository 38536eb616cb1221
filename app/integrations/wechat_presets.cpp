/*
 * Keeps two files side by side in the home folder found by winport::known_folder_profile. One
 * holds contact presets, stored byte for byte once they parse as JSON; the other is a send policy
 * holding one mode word. Writers go through write_file_atomic, and readers answer "{}" and
 * "strict" when file_metadata_readable reports no file.
 */
#include "app/integrations/wechat_presets.h"

#include <system_error>
#include <utility>

#include "app/integrations/mcp_client.h"
#include "base/atomic_write.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "winport/shell.h"

namespace quelto::app::integrations {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr const char* kPolicyFileName = ".radezer_wechat_policy.json";

// Built from the contacts path, so both files share a folder and the same home error.
base::Expected<fs::path, std::string> policy_path(const base::EnvLookup& env) {
  auto contacts = wechat_contacts_path(env);
  if (!contacts) return contacts;
  return contacts->parent_path() / kPolicyFileName;
}

}  // namespace

base::Expected<fs::path, std::string> wechat_contacts_path(const base::EnvLookup& env) {
  auto home = winport::known_folder_profile(env);
  if (!home) return base::fail("无法定位用户主目录: " + home.error().message);
  return *home / ".radezer_wechat_contacts.json";
}

base::Expected<std::string, std::string> read_wechat_contacts(const base::EnvLookup& env) {
  auto path = wechat_contacts_path(env);
  if (!path) return base::fail(std::move(path).error());
  if (!file_metadata_readable(*path)) return std::string("{}");
  auto text = read_utf8_text(*path);
  if (!text) return base::fail("读取微信预设文件失败: " + text.error());
  // Returned as read, with no mark stripping and no parse.
  return text;
}

base::Expected<void, std::string> write_wechat_contacts(const base::EnvLookup& env, std::string_view text) {
  // Parsed only to validate; a failure stops before the path lookup, so nothing is written.
  if (auto doc = json::parse(text); !doc) return base::fail("内容不是合法 JSON: " + doc.error());
  auto path = wechat_contacts_path(env);
  if (!path) return base::fail(std::move(path).error());
  auto written = base::write_file_atomic(*path, text);
  if (!written) return base::fail("写入微信预设文件失败: " + written.error().message);
  return {};
}

base::Expected<std::string, std::string> read_wechat_send_mode(const base::EnvLookup& env) {
  auto path = policy_path(env);
  if (!path) return base::fail(std::move(path).error());
  if (!file_metadata_readable(*path)) return std::string("strict");
  auto text = read_utf8_text(*path);
  if (!text) return base::fail("读取微信发送权限失败: " + text.error());
  auto doc = json::parse(json::strip_leading_feff(*text));
  // Each step may yield null: a failed parse, a non-object, a missing "mode" or a non-string such
  // as true all end in the invalid text below.
  const json::Value* mode = doc && doc->as_object() != nullptr ? doc->get("mode") : nullptr;
  const std::string* word = mode != nullptr ? mode->as_string() : nullptr;
  // Exact, case-sensitive match, so "Auto" is invalid.
  if (word == nullptr || (*word != "auto" && *word != "strict")) {
    return base::fail(std::string("微信发送权限配置无效，请重新选择模式"));
  }
  return *word;
}

base::Expected<void, std::string> write_wechat_send_mode(const base::EnvLookup& env, std::string_view mode) {
  // Checked before the home lookup, so a bad mode is reported even without HOME.
  if (mode != "auto" && mode != "strict") return base::fail(std::string("不支持的微信发送模式"));
  auto path = policy_path(env);
  if (!path) return base::fail(std::move(path).error());
  // Only the two plain words reach here, so no escaping is needed: "auto" gives {"mode":"auto"}.
  const std::string text = "{\"mode\":\"" + std::string(mode) + "\"}";
  auto written = base::write_file_atomic(*path, text);
  if (!written) return base::fail("保存微信发送权限失败: " + written.error().message);
  return {};
}

}  // namespace quelto::app::integrations
