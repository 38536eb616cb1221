#pragma once
// Smart-home remote actions: a remote button bound to "mivora:home:<64 hex digits>|<label>"
// hands the identifier here. A press is accepted only while a Xiaomi remote is connected and
// idle and no earlier command is still being carried out; the command then goes to the
// assistant's bridge in the background, and its progress and outcome reach the front end as
// the event "home-remote-result" (a Chinese message text as a JSON string).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/integrations/bridge_trust.h"
#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "quelto-model/link_state.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::integrations {

inline constexpr std::string_view kHomeRemoteEvent = "home-remote-result";
inline constexpr std::string_view kHomeNotReady = "家居按键仅在米家遥控器已连接且未录音时执行";
inline constexpr std::string_view kHomeInFlight = "上一条家居指令仍在处理，未重复发送";
inline constexpr std::string_view kHomeSending = "正在发送家居指令";
inline constexpr std::string_view kHomeClientFailed = "家居客户端初始化失败";
inline constexpr std::string_view kHomeUnknown = "家居指令结果未知，请核对设备；未自动重试";
inline constexpr std::string_view kHomeRefused = "家居控制未成功，请检查设备、权限及云端连接";
inline constexpr std::string_view kHomeBadReply = "家居响应格式异常";
inline constexpr std::string_view kHomePending = "家居指令结果待确认";
inline constexpr std::chrono::seconds kHomeRequestLimit{45};

struct HomeRemoteDeps {
  std::function<model::ConnectionSnapshot()> snapshot;
  // Emits "home-remote-result" to every window with `message` as its payload.
  std::function<void(std::string_view message)> emit;
  // Runs the dispatch task in the background; false when it could not be started.
  std::function<bool(std::function<void()> task)> spawn;
  BridgeCall request;              // null: bridge_request
  // The check of the request's connection: the managed child's server end by default.
  assistant::BridgePeerCheck admit_peer = assistant::admit_managed_child;
  std::function<bool()> trusted;   // null: bridge_served_by_managed_child(port)
  std::function<std::string()> origin;
  LogSink log;
  std::uint16_t port = assistant::assistant_bridge_port();
};

// The handler: success when the press was accepted and its task started, else the refusal
// (nothing sent, no event).
MessageResult<void> dispatch_home_remote_key(const HomeRemoteDeps& deps, std::string_view id,
                                             const std::shared_ptr<std::atomic<bool>>& in_flight);

// The task of an accepted press: one request, one log line, one final event, then the flag
// is cleared.
void run_home_remote_dispatch(const HomeRemoteDeps& deps, const std::string& id, std::atomic<bool>& in_flight);

HomeRemoteDeps app_home_remote_deps(const AppHandle& app);

}  // namespace quelto::app::integrations
