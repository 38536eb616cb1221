#pragma once
// Two one-way channels into the assistant over its bridge: the typed sentence of the
// capture window (`send_radezer_chat`) and the assistant actions of remote buttons
// (`relay_ai_work_action`). Only the status code of a reply counts; its body is not read.
//
// Chat carries what the user typed, so it goes only to a bridge port whose owner is the
// managed child: a process that took the port first never hears it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "app/assistant/radezer_process.h"
#include "base/result.h"

namespace quelto::app::assistant {

inline constexpr std::string_view kChatModuleOff = "请先在添加功能中添加岚宝 AI";
inline constexpr std::string_view kChatNothingToSend = "没有可发送的文字";
inline constexpr std::string_view kChatClientFailed = "HTTP 客户端创建失败: ";
inline constexpr std::string_view kChatUnreachable = "无法连接岚宝，请先启动岚宝: ";
inline constexpr std::string_view kChatBridgeError = "岚宝返回错误 (HTTP ";

struct ChatDeps {
  std::function<bool()> module_on;
  std::function<base::Result<std::optional<AssistantProcessIdentity>>()> identity;
  std::function<BridgePortOwner(std::uint32_t child)> port_owner;  // bridge_port_owner
  // Whether a process holds the server end of a connection (connection_served_by).
  std::function<bool(std::uint32_t pid, const BridgeConnection&)> served_by = connection_served_by;
  std::uint16_t port = assistant_bridge_port();
};

ChatDeps default_chat_deps();

// "ok" or the message shown to the user.
base::Expected<std::string, std::string> send_radezer_chat(std::string_view text, const ChatDeps& deps);

// The standard reason phrase of an HTTP status, none for a code without one.
std::optional<std::string_view> http_reason_phrase(long status);

// What the relay sends for an action name.
struct WorkActionRequest {
  std::string path;  // "/listen-mode" or "/ai-work-action"
  std::string body;  // compact JSON
  std::chrono::milliseconds timeout{8000};
};
WorkActionRequest work_action_request(std::string_view action);

struct RelayDeps {
  // Shows, restores and focuses the main window when it exists, then emits
  // "show-ai-work-results" (null) to every window.
  std::function<void()> show_work_results;
  std::function<void(std::string)> log;
  std::uint16_t port = assistant_bridge_port();
  // The check of the connection the action would go over: the managed child's by default.
  BridgePeerCheck admit_peer = admit_managed_child;
};

// One relay, blocking until its request ends; logs "ai_work_action action=<name> result=<b>".
void relay_ai_work_action(const std::string& action, const RelayDeps& deps);

}  // namespace quelto::app::assistant
