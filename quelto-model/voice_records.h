#pragma once
// The voice pipeline's own records: the voice permission set (voice-permissions.json and
// `set_voice_permissions`) and the local-voice configuration and status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace quelto::model {

// What voice requests may do. A permission the input does not name is granted, so `{}`
// grants all five; unknown keys are refused, and only the object form is read.
struct Permissions {
  bool settings = true;         // change the software's settings and presets
  bool feedback_submit = true;  // submit a problem report
  bool computer = true;         // the computer-control and file tools
  bool home = true;             // the home-system and smart-home tools
  bool wechat = true;           // the WeChat control and group-chat tools

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

constexpr auto json_schema(base::json::Type<Permissions>) {
  using base::json::defaulted;
  return base::json::record<Permissions>("Permissions", defaulted("settings", &Permissions::settings),
                                         defaulted("feedback_submit", &Permissions::feedback_submit),
                                         defaulted("computer", &Permissions::computer),
                                         defaulted("home", &Permissions::home),
                                         defaulted("wechat", &Permissions::wechat))
      .reject_unknown_keys()
      .without_sequence_form();
}

namespace local_voice {

inline constexpr std::uint32_t kDefaultTypingKey = 86;  // V
inline constexpr std::uint32_t kDefaultSwitchKey = 73;  // I

// The argument of `configure_local_voice`. Every key has a default and unknown keys are
// ignored; the reader takes any text as source and any codes as keys, the users judge them.
struct Config {
  std::string source = "computer";  // "computer" or "remote"
  std::optional<std::string> microphone_id;
  bool enabled = true;
  std::uint32_t typing_key = kDefaultTypingKey;  // Windows virtual-key code
  std::uint32_t switch_key = kDefaultSwitchKey;

  friend bool operator==(const Config&, const Config&) = default;
};

struct MicrophoneEntry {
  std::string id;
  std::string name;
  bool is_default = false;

  friend bool operator==(const MicrophoneEntry&, const MicrophoneEntry&) = default;
};

// The result of the local-voice commands; voice setting requests take its value tree.
struct LocalVoiceStatus {
  Config config;
  bool recording = false;
  bool hotkeys_ready = false;
  std::string detail;
  std::vector<MicrophoneEntry> devices;

  friend bool operator==(const LocalVoiceStatus&, const LocalVoiceStatus&) = default;
};

constexpr auto json_schema(base::json::Type<Config>) {
  using base::json::defaulted;
  return base::json::record<Config>("Config", defaulted("source", &Config::source),
                                    base::json::optional("microphone_id", &Config::microphone_id),
                                    defaulted("enabled", &Config::enabled),
                                    defaulted("typing_key", &Config::typing_key),
                                    defaulted("switch_key", &Config::switch_key));
}

constexpr auto json_schema(base::json::Type<MicrophoneEntry>) {
  using base::json::required;
  return base::json::record<MicrophoneEntry>("MicrophoneEntry", required("id", &MicrophoneEntry::id),
                                             required("name", &MicrophoneEntry::name),
                                             required("is_default", &MicrophoneEntry::is_default));
}

constexpr auto json_schema(base::json::Type<LocalVoiceStatus>) {
  using base::json::required;
  return base::json::record<LocalVoiceStatus>(
      "LocalVoiceStatus", required("config", &LocalVoiceStatus::config),
      required("recording", &LocalVoiceStatus::recording),
      required("hotkeys_ready", &LocalVoiceStatus::hotkeys_ready), required("detail", &LocalVoiceStatus::detail),
      required("devices", &LocalVoiceStatus::devices));
}

}  // namespace local_voice
}  // namespace quelto::model
