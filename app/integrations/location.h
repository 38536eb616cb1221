#pragma once
// The computer's current position from the Windows location service, under strict rules: a
// coarse (IP, default) position, a fix older than 120 s or stamped more than 30 s ahead, or
// one less accurate than 500 m is refused. Offered as the helper mode of the executable
// ("--mivora-location-json": one line of JSON on standard output) and as the command
// `authorize_current_location`, which first asks Windows for access on the window thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/location_records.h"
#include "winport/geolocation.h"

namespace quelto::app::integrations {

inline constexpr std::string_view kLocationUnavailable =
    "Windows 无法提供当前位置：请检查定位权限、无线网络或定位设备。";
inline constexpr std::string_view kLocationCoarse =
    "Windows 仅提供粗略、IP 或默认位置，不能当作电脑当前位置；请改善定位条件或选择固定地址。";
inline constexpr std::string_view kSystemClockBroken = "系统时间异常";
inline constexpr std::string_view kLocationRejected = "定位结果过旧或误差超过500米，未使用该位置计算出发时间。";
inline constexpr std::string_view kLocationCannotAsk = "无法请求定位权限，请保持岚咏窗口在前台";
inline constexpr std::string_view kLocationAccessTimeout = "定位授权请求超时";
inline constexpr std::string_view kLocationAskInForeground = "请在前台岚咏窗口中允许 Windows 定位";
inline constexpr std::string_view kLocationAccessFailed = "Windows 定位授权失败";
inline constexpr std::string_view kLocationDenied =
    "未获得定位权限，请在 Windows 设置 → 隐私和安全性 → 位置中允许定位。";
inline constexpr std::string_view kLocationTaskFailed = "定位任务未完成";

inline constexpr std::chrono::seconds kLocatorTimeout{20};
inline constexpr std::chrono::seconds kAccessHandOver{5};

// The acceptance rules on one coordinate's values, `now` being the system clock: the
// `captured_at` of an accepted fix, else the refusal text.
base::Expected<double, std::string> accept_location(winport::PositionSource source, double accuracy_m,
                                                    std::int64_t timestamp_ticks, base::Clock::WallTime now);

// One reading (blocks up to about 20 s). Any Windows failure becomes kLocationUnavailable.
base::Expected<model::LocationFix, std::string> read_current_location(winport::World& world, base::Clock& clock);

// The helper's output line without its line feed: {"location":{...},"ok":true} or
// {"error":"...","ok":false}, members in alphabetical order.
std::string location_helper_line(const base::Expected<model::LocationFix, std::string>& reading);

// Whether `args` selects the helper mode: the first argument is exactly the flag.
bool selects_location_helper(std::span<const std::string> args);

// What the command needs of the application.
struct LocationAccessDeps {
  // Runs `task` on the window thread; false when it cannot be scheduled.
  std::function<bool(std::function<void()> task)> post_to_main;
  winport::World* world = nullptr;  // null: the process-wide world
  base::Clock* clock = nullptr;     // null: the process-wide clock
};

// The blocking part of `authorize_current_location` after the window thread was asked
// (runs on a blocking-pool thread): the hand-over, the access status, then the reading.
base::Expected<model::LocationFix, std::string> authorize_current_location(const LocationAccessDeps& deps);

}  // namespace quelto::app::integrations
