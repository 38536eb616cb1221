/*
 * Holds the table of preset applications and decides for each one whether it looks installed.
 * Lookups scan the table in order and return the first match. find_preset_registration matches a
 * preset's display name and executable stems against registered entry names and needs exactly one
 * distinct target. collect_preset_apps combines this with a System32 file check and an App Paths
 * registry check, and retries the registered-application request while another scan is busy.
 */
#include "quelto-windows/apps/preset_apps.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "quelto-windows/apps/registered_apps.h"
#include "winport/registry.h"
#include "winport/shell_execute.h"

namespace quelto::windows {

const std::vector<PresetApp>& preset_apps_table() {
  // The order matters: find_preset_by_id and find_preset_by_name return the first entry that
  // matches, and collect_preset_apps reports presets in this order.
  static const std::vector<PresetApp> table = {
      {"quelto", "岚咏", {"quelto-windows-app.exe"}},
      {"wechat", "微信", {"WeChat.exe", "Weixin.exe"}},
      {"edge", "Edge 浏览器", {"msedge.exe"}},
      {"chrome", "Chrome 浏览器", {"chrome.exe"}},
      {"notepad", "记事本", {"notepad.exe"}},
      {"calc", "计算器", {"calc.exe", "CalculatorApp.exe"}},
      {"explorer", "文件资源管理器", {"explorer.exe"}},
      {"netease_music", "网易云音乐", {"cloudmusic.exe"}},
      {"qq", "QQ", {"QQ.exe"}},
      {"tim", "TIM", {"TIM.exe"}},
      {"dingtalk", "钉钉", {"DingTalk.exe", "DingtalkLauncher.exe"}},
      {"wxwork", "企业微信", {"WXWork.exe"}},
      {"wemeet", "腾讯会议", {"WeMeet.exe", "wemeetapp.exe"}},
      {"wps", "WPS", {"wps.exe"}},
      {"word", "Microsoft Word", {"WINWORD.EXE"}},
      {"excel", "Microsoft Excel", {"EXCEL.EXE"}},
      {"powerpoint", "Microsoft PowerPoint", {"POWERPNT.EXE"}},
      {"vscode", "VS Code", {"Code.exe"}},
      {"qq_browser", "QQ浏览器", {"QQBrowser.exe"}},
      {"browser_360", "360 浏览器", {"360se.exe", "360chrome.exe"}},
      {"sogou_browser", "搜狗浏览器", {"SogouExplorer.exe"}},
      {"qq_music", "QQ音乐", {"QQMusic.exe"}},
      {"kugou_music", "酷狗音乐", {"KuGou.exe"}},
      {"bilibili", "哔哩哔哩", {"哔哩哔哩.exe"}},
      {"tencent_video", "腾讯视频", {"QQLive.exe"}},
      {"iqiyi", "爱奇艺", {"QIYI.exe", "QyClient.exe"}},
      {"potplayer", "PotPlayer", {"PotPlayerMini64.exe", "PotPlayerMini.exe", "PotPlayer64.exe"}},
      {"steam", "Steam", {"steam.exe"}},
      {"mspaint", "画图", {"mspaint.exe"}},
      {"snipping_tool", "截图工具", {"SnippingTool.exe"}},
      {"taskmgr", "任务管理器", {"taskmgr.exe"}},
      {"win_settings", "Windows 设置", {"SystemSettings.exe"}},
      {"baidu_netdisk", "百度网盘", {"BaiduNetdisk.exe"}},
      {"thunder", "迅雷", {"Thunder.exe"}},
  };
  return table;
}

const PresetApp* find_preset_by_id(std::string_view id) {
  for (const PresetApp& p : preset_apps_table()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool names_preset(std::string_view text, const PresetApp& preset) {
  auto same = [&](std::string_view s) { return base::equals_ignoring_ascii_case(text, s); };
  if (same(preset.id) || same(preset.name)) return true;
  for (const std::string& exe : preset.executables) {
    // The stem is cut at the first dot, so PotPlayerMini64.exe also matches potplayermini64. A
    // name with no dot is compared whole. Only ASCII case is ignored.
    if (same(exe) || same(std::string_view(exe).substr(0, exe.find('.')))) return true;
  }
  return false;
}

const PresetApp* find_preset_by_name(std::string_view text) {
  for (const PresetApp& p : preset_apps_table()) {
    if (names_preset(text, p)) return &p;
  }
  return nullptr;
}

std::vector<std::string> sorted_unique_targets(std::vector<std::string> candidates) {
  // Sorting by Unicode-lower-cased text puts targets that differ only in case next to each other.
  // stable_sort keeps the input order among equal keys, so the first of each run is kept.
  std::stable_sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
    return base::unicode_to_lower(a) < base::unicode_to_lower(b);
  });
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    // Only neighbouring entries are compared, with ASCII case ignored, so C:\a.exe and C:\A.EXE
    // collapse to whichever came first.
    if (!out.empty() && base::equals_ignoring_ascii_case(out.back(), c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

base::Expected<std::optional<std::string>, std::string> find_preset_registration(const PresetApp& preset,
                                                                                  const AppList& apps) {
  std::vector<std::string> names{preset.name};
  for (const std::string& exe : preset.executables) {
    std::string_view stem = exe;
    // Only the all-lower and all-upper suffix spellings are stripped: WINWORD.EXE gives WINWORD
    // and WeChat.exe gives WeChat.
    if (stem.ends_with(".exe") || stem.ends_with(".EXE")) stem.remove_suffix(4);
    names.emplace_back(stem);
  }
  std::vector<std::string> candidates;
  for (const model::CustomAppPick& app : apps) {
    const bool matches = std::any_of(names.begin(), names.end(),
                                     [&](const std::string& n) { return base::equals_ignoring_ascii_case(app.name, n); });
    if (matches) candidates.push_back(app.path);
  }
  candidates = sorted_unique_targets(std::move(candidates));
  // No match gives an empty answer and one distinct target is the answer. Two or more targets are
  // an error naming the preset.
  if (candidates.empty()) return std::optional<std::string>();
  if (candidates.size() == 1) return std::optional<std::string>(std::move(candidates.front()));
  return base::fail("找到多个" + preset.name + "入口，请在本机应用中选择准确入口");
}

bool app_paths_has_executable(std::string_view name, const AppsEnv& env) {
  // A missing SystemRoot variable falls back to C:\Windows. A file found in System32 counts as
  // installed without any registry lookup.
  const std::string root = base::process_env("SystemRoot").value_or("C:\\Windows");
  const std::string system_file = root + "\\System32\\" + std::string(name);
  if (winport::get_file_attributes(system_file, env.world_ref())) return true;
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + std::string(name);
  winport::Registry& registry = env.registry_ref();
  // The App Paths key is tried under the local machine hive, then under the current user. Being
  // able to open it is enough.
  for (winport::RegistryRoot hive : {winport::RegistryRoot::local_machine, winport::RegistryRoot::current_user}) {
    if (registry.open_key(hive, key, winport::kKeyQueryValue)) return true;
  }
  return false;
}

std::vector<model::PresetAppEntry> collect_preset_apps(const AppsEnv& env) {
  // Another caller's scan in progress is no answer about what is installed: wait for it to
  // end and ask again, within the time a scan of our own could take.
  base::Clock& clock = env.clock_ref();
  const base::Clock::Instant deadline = clock.now() + kRegisteredAppsWait;
  auto registered = env.request_registered();
  while (!registered && registered.error() == kRegisteredAppsBusy && clock.now() < deadline) {
    if (!wait_for_registered_apps_scan_end(clock, deadline)) break;
    registered = env.request_registered();
  }
  // If the request still fails, busy or not, the list is empty, and then only the file and
  // registry checks can mark presets installed.
  const AppList apps = registered ? std::move(*registered) : AppList{};
  std::vector<model::PresetAppEntry> out;
  for (const PresetApp& preset : preset_apps_table()) {
    // The self preset is always reported installed. For the others the file and registry checks
    // run first, and the registration search runs only if they find nothing.
    bool installed = preset.id == kSelfPresetId;
    if (!installed) {
      installed = std::any_of(preset.executables.begin(), preset.executables.end(),
                              [&](const std::string& exe) { return app_paths_has_executable(exe, env); });
    }
    if (!installed) {
      auto found = find_preset_registration(preset, apps);
      // An ambiguous registration comes back as an error and counts as not installed.
      installed = found && found->has_value();
    }
    out.push_back(model::PresetAppEntry{preset.id, preset.name, installed});
  }
  return out;
}

}  // namespace quelto::windows
