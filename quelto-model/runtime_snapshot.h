#pragma once
// The platform's runtime snapshot: the state of every platform component with the ready
// flags derived from it at the moment it was taken. The front end polls it through the
// runtime-snapshot command, which wraps it with the application version. One function
// builds it from the components' own snapshots, so every platform object (the running one
// and the stand-in used before it starts) answers in the same form. The first snapshot of
// a process leaves checkpoint lines in the diagnostic log, so the log shows how far it got.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "quelto-model/audio_status.h"
#include "quelto-model/injection_status.h"
#include "quelto-model/key_input_status.h"
#include "quelto-model/link_state.h"

namespace quelto::model {

// The status sentence of the Windows platform core.
inline constexpr std::string_view kWindowsVerificationStatus =
    "BLE/ATVV/WASAPI/Raw Input、退避重连与睡眠恢复代码已实现，等待 Windows 主机与 RC001/RC003 真机验证";

struct RuntimeSnapshot {
  std::string platform = "windows";
  bool windows_api_available = true;
  bool ble_scan_available = true;
  bool ble_voice_ready = false;
  bool wasapi_ready = false;
  bool raw_input_ready = false;
  bool send_input_ready = false;
  std::string verification_status{kWindowsVerificationStatus};
  ConnectionSnapshot connection;
  AudioSnapshot audio;
  RawInputStatus raw_input;
  KeyGateStatus button_mapping;

  friend bool operator==(const RuntimeSnapshot&, const RuntimeSnapshot&) = default;
};

// Written compact in declaration order, straight from the record (the front end polls it).
constexpr auto json_schema(json::Type<RuntimeSnapshot>) {
  using T = RuntimeSnapshot;
  return json::record<T>(
      "RuntimeSnapshot", json::required("platform", &T::platform),
      json::required("windowsApiAvailable", &T::windows_api_available),
      json::required("bleScanAvailable", &T::ble_scan_available),
      json::required("bleVoiceReady", &T::ble_voice_ready), json::required("wasapiReady", &T::wasapi_ready),
      json::required("rawInputReady", &T::raw_input_ready), json::required("sendInputReady", &T::send_input_ready),
      json::required("verificationStatus", &T::verification_status), json::required("connection", &T::connection),
      json::required("audio", &T::audio), json::required("rawInput", &T::raw_input),
      json::required("buttonMapping", &T::button_mapping));
}

// Fills the four ready flags from the component states: connection and audio ready,
// streaming or draining; raw input ready; SendInput available.
void derive_ready_flags(RuntimeSnapshot& s, bool send_input_available);

// Where the components' snapshots come from; each is taken under its component's own
// lock, one after the other.
struct RuntimeSnapshotSources {
  std::function<ConnectionSnapshot()> connection;  // the pool's active session
  std::function<AudioSnapshot()> audio;
  std::function<RawInputStatus()> raw_input;
  std::function<SendInputStatus()> send_input;
  // The status of the button-mapping engine that serves `model` (the G10 engine for g10,
  // the Rc001/Rc003 engine for every other model).
  std::function<KeyGateStatus(RemoteModel model)> button_mapping;
};

using LogLine = std::function<void(std::string)>;

// Takes the snapshot. `checkpoint` is the process's first-snapshot flag: the call that
// changes it from false to true writes the six checkpoint lines through `log`; every
// later call is silent. Never fails.
RuntimeSnapshot take_runtime_snapshot(const RuntimeSnapshotSources& sources, std::atomic<bool>& checkpoint,
                                      const LogLine& log);

}  // namespace quelto::model
