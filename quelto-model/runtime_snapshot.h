#pragma once
// The platform's runtime snapshot: the state of every platform component with the ready
// flags derived from it at the moment it was taken. The front end polls it through the
// runtime-snapshot command, which wraps it with the application version.

#include <string>
#include <string_view>

#include "base/json/record.h"
#include "quelto-model/audio_status.h"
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

}  // namespace quelto::model
