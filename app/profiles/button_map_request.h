#pragma once
// Button-map requests: the assistant side drops a JSON request into the shared folder and
// reads the reply from a second file (request_exchange.h). This is the handler of one
// request: it reads the connection and the connected model's profile afresh, dispatches by
// `op` (get, set, reset, launch_app, software_control, document_control and the key presets)
// and turns every outcome, failures included, into the reply text. Every request works on
// the remote connected right now; the model never comes from the request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/profiles/key_presets.h"
#include "app/settings/settings_store.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/button_action.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/link_state.h"
#include "quelto-model/remote_button.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kMappingScope = "per_model_scene";

inline constexpr std::string_view kNotJsonPrefix = "请求不是合法 JSON：";
inline constexpr std::string_view kUnknownOpPrefix = "未知操作：";
inline constexpr std::string_view kMissingAction = "缺少 action 字段";
inline constexpr std::string_view kUnknownButtonPrefix = "未知按键：";
inline constexpr std::string_view kConnectTargetFirst = "请先连接要修改的遥控器，不能猜测目标型号";
inline constexpr std::string_view kXiaomiLacksButton = "当前小米遥控器没有这个按键";
inline constexpr std::string_view kG10NoTvKey = "G10 没有独立电视键";
inline constexpr std::string_view kUnknownTriggerPrefix = "未知触发方式：";
inline constexpr std::string_view kInvalidActionPrefix = "动作无效：";
inline constexpr std::string_view kConnectRemoteFirst = "请先连接目标遥控器";
inline constexpr std::string_view kRemoteNotConnected = "遥控器未连接";
inline constexpr std::string_view kUnknownDeviceModel = "未知设备型号";
inline constexpr std::string_view kLaunchNeedsName = "请提供软件名称，不能将其他动作作为应用启动";
inline constexpr std::string_view kLaunchExpired = "打开应用请求已过期，请重新发起";

// A request that opens an application is fresh while now < expires_at <= now + this.
inline constexpr std::uint64_t kLaunchWindowSeconds = 30;

// What one request was asked in, computed once before the operation is chosen.
struct RequestContext {
  std::string id;  // empty when missing or not a string
  std::string op;  // likewise
  model::ConnectionPhase phase = model::ConnectionPhase::idle;
  model::RemoteModel remote_model = model::RemoteModel::unknown;
  bool connected = false;  // ready, streaming or draining
  std::uint64_t connection_generation = 0;
  // Present when the request's `button` names a RemoteButton.
  std::optional<base::Expected<model::RemoteButton, std::string>> button_check;
  std::string model_id;  // "rc001", "rc003", "g10", else "unknown"
  std::filesystem::path store_folder;
  base::Expected<model::ProfileSnapshot, std::string> snapshot{base::fail(std::string(kUnknownDeviceModel))};
};

using JsonOutcome = base::Expected<base::json::Value, std::string>;

// Everything a request reaches besides the platform and the profile document.
struct ButtonMapRequestDeps {
  std::shared_ptr<PlatformBackend> platform;
  settings::SettingsStore store;
  base::Clock* clock = nullptr;  // wall time of the expiry checks; null: the process-wide clock
  LogSink log;                   // null: the process-wide diagnostic log
  // The scene service's save of a model's profile (no pre-commit check): the stored snapshot.
  std::function<base::Expected<model::ProfileSnapshot, std::string>(std::string_view model_id,
                                                                    std::uint64_t expected_revision,
                                                                    model::Profile profile)>
      save_remote_profile;
  // The launchable target for what the requester calls an application.
  std::function<base::Expected<std::string, std::string>(std::string_view target,
                                                         const std::vector<model::CustomAppPick>& applications)>
      resolve_open_app_target;
  // The voice-driven settings request (the whole request object).
  std::function<JsonOutcome(const base::json::Value& request)> software_control;
  // The whole reply of a "document_control" request.
  std::function<std::string(const RequestContext&, const base::json::Value& request)> document_control;
  // The key presets ("set_scoped" with the cell its set checks read, "create_app_scene"
  // without): the key-preset reply, or the failure for the standard reply.
  std::function<MessageResult<std::string>(const KeyPresetRequest& request, std::optional<KeyPresetBinding> binding)>
      apply_key_preset;
};

// The request's `id` when the bytes are JSON and it is a string (an empty string counts).
std::optional<std::string> read_request_id(std::string_view bytes);

// The button a request means on the connected remote, or why it cannot be changed.
base::Expected<model::RemoteButton, std::string> check_request_button(model::RemoteModel model,
                                                                      model::ConnectionPhase phase,
                                                                      model::RemoteButton button);

// The standard reply: compact JSON, keys in ascending order.
std::string build_request_reply(const RequestContext& context, bool ok, std::string_view message,
                                const model::ButtonMappings* mappings = nullptr);
// The data reply of software_control and document_control: {data,id,ok} or {error,id,ok}.
std::string build_data_reply(const RequestContext& context, const JsonOutcome& outcome);
// The reply to bytes that are not JSON: keys in the order id, ok, error; the reader's
// description is escaped like any JSON string.
std::string not_json_reply(std::string_view description);

// Whole seconds since 1970, or none when the clock is before it.
std::optional<std::uint64_t> unix_seconds(const base::Clock& clock);
// A request to open an application is stale unless now < expires_at <= now + 30; a clock
// before 1970 makes every request stale.
bool launch_request_expired(std::uint64_t expires_at, base::Clock& clock);

// Text from a request as it may appear in a log line: control characters, blanks and each
// byte that begins no well-formed UTF-8 character become "_", and it is cut to 64 bytes on
// a character boundary.
std::string sanitize_log_text(std::string_view text);

// What a key preset reads of the request and its context.
KeyPresetRequest key_preset_request(const RequestContext& context, const base::json::Value& request);

RequestContext build_request_context(const base::json::Value& request, const ButtonMapRequestDeps& deps);

// Stores `mappings` as the current scene of the connected model's profile, locked against
// automatic scene switching: the stored bindings, or the failure.
base::Expected<model::ButtonMappings, std::string> apply_request_mappings(const RequestContext& context,
                                                                          model::ButtonMappings mappings,
                                                                          const ButtonMapRequestDeps& deps);

// Never fails: every failure is a reply.
std::string handle_button_map_request(std::string_view bytes, const ButtonMapRequestDeps& deps);

}  // namespace quelto::app::profiles
