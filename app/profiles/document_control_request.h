#pragma once
// Document control by request: the assistant first asks which word-processor document is in
// front ("context"), then, in a second request that hands that context back, asks for one
// chord to be sent to it ("shortcut"). Guarded by the assistant and MCP switches, the
// `computer` voice permission and a 30-second freshness window; the chord is sent once and
// never repeated, and only while the same document is still in front and no input is held.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/profiles/button_map_request.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/app_settings.h"
#include "quelto-model/document_context.h"
#include "quelto-model/key_code.h"
#include "quelto-model/voice_records.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kDocumentNotPermitted = "请开启岚宝 AI、MCP 扩展和电脑控制权限";
inline constexpr std::string_view kDocumentClockBroken = "系统时钟异常";
inline constexpr std::string_view kDocumentRequestExpired = "文档请求已过期，不执行旧按键";
inline constexpr std::string_view kDocumentContextFirst = "请先读取当前文档窗口";
inline constexpr std::string_view kDocumentChordInvalid = "快捷键格式无效";
inline constexpr std::string_view kDocumentUnknownAction = "未知文档操作";
inline constexpr std::string_view kDocumentShortcutSent =
    "已向原文档窗口发送一次快捷键；请核对效果，不自动重试。焦点及选区未主动移动。";

// A document request is fresh while now < expires_at <= now + this.
inline constexpr std::uint64_t kDocumentWindowSeconds = 30;

struct DocumentControlDeps {
  // The `radezer` and `mcp` switches, read under the modules lock.
  std::function<model::Modules()> modules;
  std::function<base::Expected<model::Permissions, std::string>()> load_permissions;
  std::function<base::Expected<model::DocumentContext, std::string>()> find_foreground_document_window;
  std::function<base::Expected<model::KeyChord, std::string>(std::vector<model::KeyCode>)> check_shortcut_allowed;
  std::function<base::Expected<void, std::string>(const model::DocumentContext&)> check_input_idle;
  std::shared_ptr<PlatformBackend> platform;  // sends the chord
  base::Clock* clock = nullptr;                // null: the process-wide clock
  LogSink log;                                 // null: the process-wide diagnostic log
};

// The data-form reply; logs "document_control phase=completed ok=true|false".
std::string handle_document_control(const RequestContext& context, const base::json::Value& request,
                                    const DocumentControlDeps& deps);

}  // namespace quelto::app::profiles
