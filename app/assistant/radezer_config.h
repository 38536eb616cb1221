#pragma once
// The assistant's own configuration as the assistant page shows and edits it: a fixed set of
// keys read with GET /config and written with POST /config on the bridge. Nothing here
// touches the assistant's files; the system is the gatekeeper on the way:
// - a write may only touch the writable keys, with values of the right type, and the
//   network keys may only name the official line;
// - before and after each exchange the port's owner must be the managed child, so a reply
//   from any other process is never trusted; a write whose outcome cannot be confirmed
//   tells the user to refresh, never to save again (the system never repeats it).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/assistant/bridge_client.h"
#include "app/assistant/radezer_process.h"
#include "base/json/value.h"
#include "base/result.h"

namespace quelto::app::assistant {

enum class ConfigValueType : std::uint8_t { str, bool_, float_, int_ };

struct AssistantConfigKey {
  std::string_view key;
  ConfigValueType type;
};

// The 27 keys the system knows: the read filter and the write whitelist. Keys are exact
// byte strings; a dotted key is one opaque name.
inline constexpr AssistantConfigKey kAssistantConfigKeys[] = {
    {"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER", ConfigValueType::str},
    {"SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL", ConfigValueType::str},
    {"SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL", ConfigValueType::str},
    {"SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL", ConfigValueType::str},
    {"WAKE_WORD_OPTIONS.USE_WAKE_WORD", ConfigValueType::bool_},
    {"WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD", ConfigValueType::float_},
    {"WAKE_WORD_OPTIONS.KEYWORDS_SCORE", ConfigValueType::float_},
    {"AEC_OPTIONS.ENABLED", ConfigValueType::bool_},
    {"AEC_OPTIONS.BUFFER_MAX_LENGTH", ConfigValueType::int_},
    {"AEC_OPTIONS.FRAME_DELAY", ConfigValueType::int_},
    {"AEC_OPTIONS.FILTER_LENGTH_RATIO", ConfigValueType::float_},
    {"AEC_OPTIONS.ENABLE_PREPROCESS", ConfigValueType::bool_},
    {"SHORTCUTS.ENABLED", ConfigValueType::bool_},
    {"SHORTCUTS.MANUAL_PRESS.modifier", ConfigValueType::str},
    {"SHORTCUTS.MANUAL_PRESS.key", ConfigValueType::str},
    {"SHORTCUTS.AUTO_TOGGLE.modifier", ConfigValueType::str},
    {"SHORTCUTS.AUTO_TOGGLE.key", ConfigValueType::str},
    {"SHORTCUTS.ABORT.modifier", ConfigValueType::str},
    {"SHORTCUTS.ABORT.key", ConfigValueType::str},
    {"SHORTCUTS.MODE_TOGGLE.modifier", ConfigValueType::str},
    {"SHORTCUTS.MODE_TOGGLE.key", ConfigValueType::str},
    {"SHORTCUTS.WINDOW_TOGGLE.modifier", ConfigValueType::str},
    {"SHORTCUTS.WINDOW_TOGGLE.key", ConfigValueType::str},
    {"SHORTCUTS.LISTEN_MODE_TOGGLE.modifier", ConfigValueType::str},
    {"SHORTCUTS.LISTEN_MODE_TOGGLE.key", ConfigValueType::str},
    {"AUDIO_DEVICES.input_device_name", ConfigValueType::str},
    {"AUDIO_DEVICES.output_device_name", ConfigValueType::str},
};

// Every key with this prefix is read only.
inline constexpr std::string_view kReadOnlyConfigPrefix = "AUDIO_DEVICES.";

// The official line's three addresses (build configuration): a written network key must equal
// its address byte for byte.
struct OfficialLine {
  std::string websocket_url;      // wss://<api host>/radezer/v1/
  std::string ota_url;            // https://<api host>/radezer/ota/
  std::string authorization_url;  // https://<web host>/
};
OfficialLine official_line();

// Refusal texts of the configuration commands.
inline constexpr std::string_view kConfigReadWindowRefused = "当前窗口不可读取岚宝配置";
inline constexpr std::string_view kConfigWriteWindowRefused = "当前窗口不可保存岚宝配置";
inline constexpr std::string_view kConfigEmptyOrTooLarge = "配置内容为空或过大";
inline constexpr std::string_view kConfigNotJson = "配置格式错误";
inline constexpr std::string_view kConfigOfficialLineOnly = "当前流程仅支持RadeZer 官方线路";
inline constexpr std::string_view kConfigNotWritable = "配置项不在可写白名单中或类型不正确";
inline constexpr std::string_view kConfigReadUnconfirmed = "暂时无法读取岚宝配置，请稍后刷新";
inline constexpr std::string_view kConfigWriteUnconfirmed = "保存结果未确认，请先刷新核对，勿重复保存";
inline constexpr std::string_view kConfigReadFailed = "岚宝配置读取失败";
inline constexpr std::string_view kConfigWriteFailed = "配置保存未获成功确认，请刷新核对，勿重复保存";
inline constexpr std::string_view kConfigReadIncomplete = "岚宝配置返回不完整，未启用保存";

// The largest updates object, as compact JSON text.
inline constexpr std::size_t kMaxConfigUpdateBytes = 65536;

// Checks an updates object before anything is sent: not empty, at most 64 KiB as compact JSON,
// and each entry (in ascending key order, the first failure decides) a writable key with a
// value of its type; the network keys must name the official line. Pure.
base::Expected<void, std::string> validate_config_updates(const base::json::Object& updates, const OfficialLine& line);

// The key and a copy of its value when `values` holds it.
std::optional<std::pair<std::string, base::json::Value>> pick_config_value(std::string_view key,
                                                                           const base::json::Object& values);

// What the exchange reads; default_config_deps() gives the process's.
struct ConfigDeps {
  std::function<base::Result<std::optional<AssistantProcessIdentity>>()> identity;
  std::function<BridgePortOwner(std::uint32_t child)> port_owner;  // bridge_port_owner
  // Whether a process holds the server end of a connection (connection_served_by).
  std::function<bool(std::uint32_t pid, const BridgeConnection&)> served_by = connection_served_by;
  std::function<bool()> updating;
  std::function<bool()> exiting;
  std::function<void(std::string)> log;
  // The origin the front end is served under, sent as `Origin` (none when empty).
  std::function<std::string()> origin;
  std::uint16_t port = assistant_bridge_port();
  std::chrono::milliseconds timeout{3000};
};

ConfigDeps default_config_deps(std::function<void(std::string)> log, std::function<std::string()> origin);

// One exchange with the managed child: a read without `updates`, a write with them. The
// success is the command's result object: {"ok":true,"values":{...}} for a read,
// {"ok":true,"restart_required":...} for a write.
base::Expected<base::json::Value, std::string> exchange_assistant_config(
    const std::optional<base::json::Object>& updates, const ConfigDeps& deps);

// The commands' bodies after the window check (the dispatcher's main-window rule).
base::Expected<base::json::Value, std::string> get_radezer_config(const ConfigDeps& deps);
base::Expected<base::json::Value, std::string> set_radezer_config(const base::json::Object& updates,
                                                                  const ConfigDeps& deps,
                                                                  const OfficialLine& line = official_line());

}  // namespace quelto::app::assistant
