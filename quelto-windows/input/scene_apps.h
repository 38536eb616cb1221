#pragma once
// Scene application discovery: the programs installed or running on the PC, each described
// by the executable that really runs, for the scene rules that name the foreground
// application by its executable. A PowerShell script (a constant of the program) runs in a
// hidden child; the request goes to its standard input as JSON, and it prints a JSON array
// of SceneApp records. Each call runs its own child; calls may overlap.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/scene_app.h"

namespace quelto::winport {
class PowerShellHost;
}  // namespace quelto::winport

namespace quelto::windows {

inline constexpr const char* kSceneAppsStartFailed = "无法启动应用发现";
inline constexpr const char* kSceneAppsNoOutput = "无法读取应用发现结果";
inline constexpr const char* kSceneAppsRequestInvalid = "应用发现请求无效";
inline constexpr const char* kSceneAppsWriteFailed = "无法发送应用发现请求";
inline constexpr const char* kSceneAppsTimedOut = "应用发现超时或失败，请重试";
inline constexpr const char* kSceneAppsReadFailed = "读取应用发现结果失败";
inline constexpr const char* kSceneAppsQueryFailed = "无法读取本机应用，请重试或选择程序文件";
inline constexpr const char* kSceneAppsNotUtf8 = "应用发现结果编码无效";
inline constexpr const char* kSceneAppsInvalid = "应用发现结果无效";

// The child is ended once more than 19 whole seconds have passed since the start.
inline constexpr auto kSceneAppsLimit = std::chrono::seconds(20);
// The most output read: a scan prints every program with its icon, far below this; more
// is taken as a failed read rather than held in memory.
inline constexpr std::size_t kSceneAppsMaxOutput = std::size_t{64} << 20;

// The discovery script's text (run with "-NoProfile", "-NonInteractive", "-Command"). It
// takes every variable value from its standard input, never from its own text.
extern const std::string_view kSceneDiscoveryScript;

using SceneApps = std::vector<quelto::model::SceneApp>;

struct SceneDiscoveryEnv {
  base::Clock* clock = nullptr;                   // null: the default clock
  std::function<void(std::string)> log;           // null: the diagnostic log
  winport::PowerShellHost* powershell = nullptr;  // null: the process-wide host
};

// Runs the discovery for `request` ({"mode":"scan"} or {"mode":"resolve","name","path"})
// and gives the records in the order printed, or the failure's text. Blocking.
base::Expected<SceneApps, std::string> discover_scene_apps(const base::json::Value& request,
                                                           const SceneDiscoveryEnv& env = {});

// discover_scene_apps with {"mode":"scan"}.
base::Expected<SceneApps, std::string> run_scene_app_scan(const SceneDiscoveryEnv& env = {});

// The discovery request for a picked program: {"mode":"resolve","name","path"}.
base::json::Value scene_app_resolve_request(const quelto::model::CustomAppPick& app);

// The compact JSON array of the records, each with all four keys.
base::Expected<std::string, std::string> encode_scene_apps_json(SceneApps apps);

}  // namespace quelto::windows
