#pragma once
// The theme preference: its conversions, the bodies of get_theme_preference and
// set_theme_preference with their log lines, the display-changed event, and the record the
// front end reports the outcome of applying a theme with (ThemeResultReport).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "app/settings/settings_store.h"
#include "base/clock.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/app_settings.h"

namespace quelto::app::settings {

// Announces a preference saved on a voice request; its payload is the preference's JSON
// string. Neither theme command emits it.
inline constexpr const char* kDisplayChangedEvent = "mivora-display-changed";

// "system", "light" or "dark".
std::string_view theme_preference_name(model::ThemePreference preference);
// The preference as the JSON string of its name, and back (the enumeration's rule: an exact
// name, else the reader's error).
base::json::Value theme_preference_to_value(model::ThemePreference preference);
base::Expected<model::ThemePreference, std::string> theme_preference_from_value(base::json::Value value);

// Sends one event to the front end: its name and JSON payload.
using EventEmitter = std::function<void(std::string_view name, std::string_view json)>;
void emit_display_changed(const EventEmitter& emit, model::ThemePreference preference);

// The front end's diagnostic id as logged: unchanged when it is 1 to 48 ASCII letters,
// digits, "-" or "_", else "invalid".
std::string operation_id_for_log(std::string_view operation_id);

// Runs one blocking job (on the task runtime's blocking pool) and waits for it. The
// failure is the runtime's description of a job that ended abnormally or was cancelled.
using BlockingJobRunner = std::function<base::Expected<void, std::string>(const std::function<void()>& job)>;
// Runs the job on the calling thread; an exception escaping it is the failure.
base::Expected<void, std::string> run_blocking_job_inline(const std::function<void()>& job);

struct ThemeCommandEnv {
  LogSink log;                   // null: the process-wide diagnostic log
  base::Clock* clock = nullptr;  // null: the process-wide clock
  BlockingJobRunner blocking;    // null: run_blocking_job_inline
};

// The bodies of the two commands, after their arguments were decoded: the stored
// preference, or the message text of the failure. Both log a requested and a persisted line.
base::Expected<model::ThemePreference, std::string> get_theme_preference(const SettingsStore& store,
                                                                  std::string_view operation_id,
                                                                  const ThemeCommandEnv& env = {});
base::Expected<model::ThemePreference, std::string> set_theme_preference(const SettingsStore& store,
                                                                  model::ThemePreference preference,
                                                                  std::string_view operation_id,
                                                                  const ThemeCommandEnv& env = {});

// --- ThemeResultReport --------------------------------------------------------------------

enum class ThemeReportAction { initialize, change };
enum class EffectiveTheme { light, dark };
enum class ThemeTerminalResult { passed, failed };
enum class ThemeResultReason { applied, preference_load_failed, native_apply_failed, apply_or_save_failed };

// How applying a theme ended, as the front end reports it. Only decoded, never encoded.
struct ThemeResultReport {
  std::string operation_id;
  ThemeReportAction action = ThemeReportAction::initialize;
  model::ThemePreference preference = model::ThemePreference::system;
  EffectiveTheme resolved_theme = EffectiveTheme::light;
  ThemeTerminalResult terminal_result = ThemeTerminalResult::passed;
  ThemeResultReason reason = ThemeResultReason::applied;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const ThemeResultReport&, const ThemeResultReport&) = default;
};

constexpr auto json_schema(base::json::Type<ThemeReportAction>) {
  return base::json::enumeration<ThemeReportAction>(
      "ThemeReportAction", {{ThemeReportAction::initialize, "initialize"}, {ThemeReportAction::change, "change"}});
}

constexpr auto json_schema(base::json::Type<EffectiveTheme>) {
  return base::json::enumeration<EffectiveTheme>("EffectiveTheme",
                                                 {{EffectiveTheme::light, "light"}, {EffectiveTheme::dark, "dark"}});
}

constexpr auto json_schema(base::json::Type<ThemeTerminalResult>) {
  return base::json::enumeration<ThemeTerminalResult>(
      "ThemeTerminalResult", {{ThemeTerminalResult::passed, "passed"}, {ThemeTerminalResult::failed, "failed"}});
}

constexpr auto json_schema(base::json::Type<ThemeResultReason>) {
  return base::json::enumeration<ThemeResultReason>(
      "ThemeResultReason", {{ThemeResultReason::applied, "applied"},
                            {ThemeResultReason::preference_load_failed, "preference_load_failed"},
                            {ThemeResultReason::native_apply_failed, "native_apply_failed"},
                            {ThemeResultReason::apply_or_save_failed, "apply_or_save_failed"}});
}

constexpr auto json_schema(base::json::Type<ThemeResultReport>) {
  using base::json::required;
  return base::json::record<ThemeResultReport>(
      "ThemeResultReport", required("operationId", &ThemeResultReport::operation_id),
      required("action", &ThemeResultReport::action), required("preference", &ThemeResultReport::preference),
      required("resolvedTheme", &ThemeResultReport::resolved_theme),
      required("terminalResult", &ThemeResultReport::terminal_result), required("reason", &ThemeResultReport::reason),
      required("elapsedMs", &ThemeResultReport::elapsed_ms));
}

}  // namespace quelto::app::settings
