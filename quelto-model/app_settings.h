#pragma once
// The application's own settings document (settings.json, version 3), the patch records the
// capsule-settings command applies to it, and the feature-module switches, each with its
// JSON form declared once (json_schema below) for the record framework of base/json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace quelto::model {

// How the voice key triggers voice input. This build knows only "hold".
enum class VoiceTriggerMode { hold };

// The appearance of the front end: "system" (the default), "light" or "dark".
enum class ThemePreference { system, light, dark };

// Which kinds of content the capsule shows. Unknown keys are refused.
struct AiCapsuleContent {
  bool transcription = true;
  bool ai_reply = true;
  bool software_status = true;
  bool key_scene = true;

  friend bool operator==(const AiCapsuleContent&, const AiCapsuleContent&) = default;
};

struct DailyUsage {
  std::uint64_t button_presses = 0;
  std::uint64_t voice_sessions = 0;
  double voice_seconds = 0.0;

  friend bool operator==(const DailyUsage&, const DailyUsage&) = default;
};

// Per-day usage counters by day key. Kept as read; nothing adds to them.
struct UsageStatistics {
  std::map<std::string, DailyUsage> days;

  friend bool operator==(const UsageStatistics&, const UsageStatistics&) = default;
};

inline constexpr std::uint32_t kSettingsSchemaVersion = 3;

// Members in the order they are written; every member has a default, so `{}` decodes to
// the default settings.
struct AppSettings {
  std::uint32_t schema_version = kSettingsSchemaVersion;
  std::optional<std::string> selected_remote_id;
  std::optional<std::string> audio_endpoint_id;
  std::optional<std::string> audio_endpoint_name;
  float gain_db = 0.0f;
  VoiceTriggerMode voice_trigger_mode = VoiceTriggerMode::hold;
  bool launch_at_login = false;
  bool subtitle_enabled = true;
  AiCapsuleContent ai_capsule_content;
  bool open_window_at_launch = true;
  bool check_prerelease_updates = false;
  ThemePreference theme_preference = ThemePreference::system;
  UsageStatistics usage_statistics;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Capsule flags to change; none (absent or null) leaves a flag as it is. Unknown keys are
// refused.
struct ContentPatch {
  std::optional<bool> transcription;
  std::optional<bool> ai_reply;
  std::optional<bool> software_status;
  std::optional<bool> key_scene;

  friend bool operator==(const ContentPatch&, const ContentPatch&) = default;
};

// The argument of the capsule-settings command. Unknown keys are refused.
struct SettingsPatch {
  std::optional<bool> enabled;  // the subtitle switch
  std::optional<ContentPatch> content;

  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};

// The twelve feature switches, in their written order. A missing key is false, except
// `input_controls`, which is true. Unknown keys are refused.
struct Modules {
  bool radezer = false;
  bool wechat = false;
  bool group_watch = false;
  bool automation = false;
  bool mcp = false;
  bool cloud = false;
  bool home = false;
  bool cloud_automation = false;
  bool attendance = false;
  bool vox3 = false;
  bool window_recognition = false;
  bool input_controls = true;

  friend bool operator==(const Modules&, const Modules&) = default;
};

// Forces the version to 3, clamps the gain to 0..24 dB (NaN and infinities give 0) and
// zeroes every day's voice seconds that is not finite and positive.
void normalize_settings(AppSettings& settings);

// The JSON forms, for base::json::decode_text / decode_value / decode_arg / encode /
// to_value. Every record here has a default for each key.

constexpr auto json_schema(base::json::Type<VoiceTriggerMode>) {
  return base::json::enumeration<VoiceTriggerMode>("VoiceTriggerMode", {{VoiceTriggerMode::hold, "hold"}});
}

constexpr auto json_schema(base::json::Type<ThemePreference>) {
  return base::json::enumeration<ThemePreference>(
      "ThemePreference",
      {{ThemePreference::system, "system"}, {ThemePreference::light, "light"}, {ThemePreference::dark, "dark"}});
}

constexpr auto json_schema(base::json::Type<AiCapsuleContent>) {
  using base::json::defaulted;
  return base::json::record<AiCapsuleContent>("AiCapsuleContent",
                                              defaulted("transcription", &AiCapsuleContent::transcription),
                                              defaulted("ai_reply", &AiCapsuleContent::ai_reply),
                                              defaulted("software_status", &AiCapsuleContent::software_status),
                                              defaulted("key_scene", &AiCapsuleContent::key_scene))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<DailyUsage>) {
  using base::json::defaulted;
  return base::json::record<DailyUsage>("DailyUsage", defaulted("button_presses", &DailyUsage::button_presses),
                                        defaulted("voice_sessions", &DailyUsage::voice_sessions),
                                        defaulted("voice_seconds", &DailyUsage::voice_seconds));
}

constexpr auto json_schema(base::json::Type<UsageStatistics>) {
  return base::json::record<UsageStatistics>("UsageStatistics",
                                             base::json::defaulted("days", &UsageStatistics::days));
}

constexpr auto json_schema(base::json::Type<AppSettings>) {
  using base::json::defaulted;
  using base::json::optional;
  return base::json::record<AppSettings>(
      "AppSettings", defaulted("schema_version", &AppSettings::schema_version),
      optional("selected_remote_id", &AppSettings::selected_remote_id),
      optional("audio_endpoint_id", &AppSettings::audio_endpoint_id),
      optional("audio_endpoint_name", &AppSettings::audio_endpoint_name),
      defaulted("gain_db", &AppSettings::gain_db), defaulted("voice_trigger_mode", &AppSettings::voice_trigger_mode),
      defaulted("launch_at_login", &AppSettings::launch_at_login),
      defaulted("subtitle_enabled", &AppSettings::subtitle_enabled),
      defaulted("ai_capsule_content", &AppSettings::ai_capsule_content),
      defaulted("open_window_at_launch", &AppSettings::open_window_at_launch),
      defaulted("check_prerelease_updates", &AppSettings::check_prerelease_updates),
      defaulted("theme_preference", &AppSettings::theme_preference),
      defaulted("usage_statistics", &AppSettings::usage_statistics));
}

constexpr auto json_schema(base::json::Type<ContentPatch>) {
  using base::json::optional;
  return base::json::record<ContentPatch>("ContentPatch", optional("transcription", &ContentPatch::transcription),
                                          optional("ai_reply", &ContentPatch::ai_reply),
                                          optional("software_status", &ContentPatch::software_status),
                                          optional("key_scene", &ContentPatch::key_scene))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<SettingsPatch>) {
  using base::json::optional;
  return base::json::record<SettingsPatch>("SettingsPatch", optional("enabled", &SettingsPatch::enabled),
                                           optional("content", &SettingsPatch::content))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<Modules>) {
  using base::json::defaulted;
  return base::json::record<Modules>(
             "Modules", defaulted("radezer", &Modules::radezer), defaulted("wechat", &Modules::wechat),
             defaulted("group_watch", &Modules::group_watch), defaulted("automation", &Modules::automation),
             defaulted("mcp", &Modules::mcp), defaulted("cloud", &Modules::cloud), defaulted("home", &Modules::home),
             defaulted("cloud_automation", &Modules::cloud_automation),
             defaulted("attendance", &Modules::attendance), defaulted("vox3", &Modules::vox3),
             defaulted("window_recognition", &Modules::window_recognition),
             defaulted("input_controls", &Modules::input_controls))
      .reject_unknown_keys();
}

}  // namespace quelto::model
