#pragma once
// Local voice: a computer microphone as a second voice source beside the remote's. This
// edition holds it in one fixed state from start-up on: the source is the remote, local
// voice is off, nothing records and no hotkey is registered; every request to change the
// source or the microphone is refused with the pause text. The state lives only in memory.

#include <string>
#include <string_view>
#include <variant>

#include "app/output.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/voice_records.h"

namespace quelto::app::voice {

inline constexpr std::string_view kLocalVoicePausedText = "本机／遥控器切换已暂停，请使用遥控器语音键";
inline constexpr std::string_view kLocalVoiceNotReadyText = "尚未就绪";

using LocalVoiceStatus = quelto::model::local_voice::LocalVoiceStatus;
using LocalVoiceConfig = quelto::model::local_voice::Config;

struct ConfigureRequest {
  LocalVoiceConfig config;
};
struct StopRequest {};
struct RefreshRequest {};
struct ShutdownRequest {};
using LocalVoiceRequest = std::variant<ConfigureRequest, StopRequest, RefreshRequest, ShutdownRequest>;

template <class T>
using VoiceResult = base::Expected<T, std::string>;

// Creates the process-wide state once (a second call keeps it) and logs the start line.
void start_local_voice(const LogSink& log);

// A copy of the state; "尚未就绪" before start_local_voice.
VoiceResult<LocalVoiceStatus> read_local_voice_status();

// Stop, Refresh and Shutdown read the status; Configure is refused with the pause text.
VoiceResult<LocalVoiceStatus> local_voice_control(const LocalVoiceRequest& request);

// The status as a JSON value whose object keys (and those of `config`) are in ascending
// byte order, for the voice-driven requests.
VoiceResult<base::json::Value> microphone_status_value();

// A voice-driven microphone request ({source, microphone_id, microphone_name}): validated
// in order, then handed to local_voice_control as Configure.
VoiceResult<base::json::Value> apply_microphone_request(const base::json::Value& request);

// Forgets the state, as before start-up. Tests only.
void reset_local_voice_for_tests();

}  // namespace quelto::app::voice
