#pragma once
// The voice stream of a BLE session worker: the remote's ATVV control notifications checked
// against the process-wide microphone owner and fed to the voice core, the stream start
// (route, dictation chord, WeType's capture, the audio worker's stream), the audio
// notifications decoded and rendered, the MIC_EXTEND keep-alive, the drain at the stream's
// stop and the chord retry the WeType reaction check asks for. All of it runs on the worker
// thread; T1 and Q5 rules come first (t1_voice.h).

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>

#include "quelto-windows/ble/ble_worker.h"

namespace quelto::windows {

inline constexpr std::chrono::milliseconds kMicExtendPeriod{2500};
inline constexpr std::chrono::milliseconds kVoiceStartPause{20};

inline constexpr std::string_view kChordPressFailedText = "按住说话快捷键注入失败：";
inline constexpr std::string_view kWetypeNotListeningText =
    "微信输入法未开始收音，本次语音未送入；请检查语音输入面板";
inline constexpr std::string_view kMicExtendFailedText = "发送 MIC_EXTEND 失败：";

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The remote's model as the record holds it.
inline model::RemoteModel worker_remote_model(BleWorker& w) {
  std::lock_guard lock(w.record().mutex);
  return w.record().record.remote_model;
}

// Message 7, after the epoch check.
void handle_control_notification(BleWorker& w, const ControlNotificationMessage& m);
// Message 8.
void handle_audio_notification(BleWorker& w, const AudioNotificationMessage& m);
// Message 6.
void handle_chord_retry(BleWorker& w, const ChordRetryMessage& m);
// The MIC_EXTEND deadline is due.
void on_mic_extend_deadline(BleWorker& w);

// The checks of the stream start, in order, as their parts (tests drive them one by one).
void voice_start(BleWorker& w, std::uint64_t generation, std::uint8_t stream_id);
void drain_and_stop(BleWorker& w, std::uint64_t generation);

}  // namespace quelto::windows
