/*
 * Keeps the process-wide local voice status behind one mutex; start_local_voice sets it once to a
 * fixed suspended value. local_voice_control returns a copy of that status for every request
 * except Configure, which it refuses. apply_microphone_request checks a request against the
 * current status and, once every check passes, ends in that refusal. microphone_status_value and
 * apply_microphone_request both read through local_voice_control and turn the status into JSON.
 */
#include "app/voice/local_voice.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/json/record.h"

namespace quelto::app::voice {
namespace {

namespace json = base::json;
namespace lv = quelto::model::local_voice;

struct LocalVoiceState {
  std::mutex mutex;
  std::optional<LocalVoiceStatus> status;
};

LocalVoiceState& state() {
  static LocalVoiceState* s = new LocalVoiceState;  // never destroyed: read at shutdown
  return *s;
}

// The microphone is left unset and both keys keep their defaults; detail carries the pause text
// that users see.
LocalVoiceStatus suspended_status() {
  LocalVoiceStatus s;
  s.config = LocalVoiceConfig{.source = "remote",
                              .microphone_id = std::nullopt,
                              .enabled = false,
                              .typing_key = lv::kDefaultTypingKey,
                              .switch_key = lv::kDefaultSwitchKey};
  s.recording = false;
  s.hotkeys_ready = false;
  s.detail = std::string(kLocalVoicePausedText);
  return s;
}

// Exactly five codes are accepted; any other typing or switch key fails the key check in
// apply_microphone_request.
bool is_hotkey_code(std::uint32_t code) {
  return code == 73 || code == 86 || code == 119 || code == 120 || code == 121;
}

template <class T>
VoiceResult<T> refuse(std::string_view text) {
  return base::fail(std::string(text));
}

}  // namespace

void start_local_voice(const LogSink& log) {
  {
    std::lock_guard lock(state().mutex);
    // Only the first call fills the state; a later call keeps what is there but still logs the
    // start line.
    if (!state().status) state().status = suspended_status();
  }
  if (log) log("local_voice action=start result=suspended remote_voice_unchanged=true");
}

VoiceResult<LocalVoiceStatus> read_local_voice_status() {
  std::lock_guard lock(state().mutex);
  // Before start, or after the test reset, reads fail with the not-ready text.
  if (!state().status) return refuse<LocalVoiceStatus>(kLocalVoiceNotReadyText);
  return *state().status;
}

VoiceResult<LocalVoiceStatus> local_voice_control(const LocalVoiceRequest& request) {
  // Configure is refused before the state is read, so it gets the pause text even before start.
  if (std::holds_alternative<ConfigureRequest>(request)) return refuse<LocalVoiceStatus>(kLocalVoicePausedText);
  return read_local_voice_status();
}

VoiceResult<json::Value> microphone_status_value() {
  auto status = local_voice_control(RefreshRequest{});
  if (!status) return base::fail(std::move(status).error());
  return json::to_value(*status);
}

VoiceResult<json::Value> apply_microphone_request(const json::Value& request) {
  auto status = local_voice_control(RefreshRequest{});
  if (!status) return base::fail(std::move(status).error());
  // The request is applied to a copy of the current config; fields missing from the request keep
  // their current values.
  LocalVoiceConfig config = status->config;
  const auto& devices = status->devices;

  const json::Value* source = request.get("source");
  if (source != nullptr) {
    if (!source->is_string()) return refuse<json::Value>("来源必须是 computer 或 remote");
    config.source = *source->as_string();
  }
  const json::Value* id = request.get("microphone_id");
  const json::Value* name = request.get("microphone_name");
  // Sending both fields is refused even if one of them is null.
  if (id != nullptr && name != nullptr) return refuse<json::Value>("请只提供麦克风名称或编号中的一种");
  if (id != nullptr) {
    if (id->is_null()) {
      config.microphone_id.reset();
    } else if (id->is_string()) {
      config.microphone_id = *id->as_string();
    } else {
      return refuse<json::Value>("麦克风编号无效");
    }
  }
  if (name != nullptr) {
    if (!name->is_string()) return refuse<json::Value>("麦克风名称无效");
    const lv::MicrophoneEntry* match = nullptr;
    std::size_t matches = 0;
    // Counts exact, case-sensitive name matches among the status's devices; for example, two
    // devices both named "USB Mic" give matches=2 and a refusal.
    for (const auto& d : devices) {
      if (d.name == *name->as_string()) {
        match = &d;
        ++matches;
      }
    }
    if (matches != 1) return refuse<json::Value>("麦克风名称不存在或不唯一，请先查询列表后选择完整名称");
    config.microphone_id = match->id;
    // Naming a microphone implies the computer source unless the same request also gave a source.
    if (source == nullptr) config.source = "computer";
  }
  // Checked after all fields are applied, so it covers both an explicit source and the implied
  // one.
  if (config.source != "computer" && config.source != "remote") return refuse<json::Value>("未知语音来源");
  // The keys come from the current config, since the request cannot set them; this refuses only a
  // config that already holds equal or unknown keys.
  if (config.typing_key == config.switch_key || !is_hotkey_code(config.typing_key) ||
      !is_hotkey_code(config.switch_key)) {
    return refuse<json::Value>("请选择两个不同的语音快捷键");
  }
  // A request that passes every check reaches Configure, which local_voice_control refuses with
  // the pause text.
  auto configured = local_voice_control(ConfigureRequest{std::move(config)});
  if (!configured) return base::fail(std::move(configured).error());
  return json::to_value(*configured);
}

void reset_local_voice_for_tests() {
  std::lock_guard lock(state().mutex);
  // After this, reads report not ready until start_local_voice runs again.
  state().status.reset();
}

}  // namespace quelto::app::voice
