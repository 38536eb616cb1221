/*
 * Implements the theme preference commands and their helpers. get_theme_preference and
 * set_theme_preference each clean up the operation id, take a start time from the injected or
 * process clock and log a requested line. Each then hands the store access to the blocking runner
 * as a job that records its result in a local optional. The runner's result and that optional are
 * combined into one outcome, and a persisted line with the elapsed milliseconds is logged. The
 * optional separates a job that ran and failed from a runner that failed or never ran the job.
 */
#include "app/settings/theme.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/log_sink.h"

namespace quelto::app::settings {

namespace json = base::json;

namespace {

// Longest operation id written to the log unchanged.
constexpr std::size_t kMaxLoggedOperationId = 48;

// A null clock in the environment falls back to the process-wide clock.
base::Clock& clock_of(const ThemeCommandEnv& env) { return env.clock != nullptr ? *env.clock : base::default_clock(); }

// An empty runner means the job runs inline on the calling thread.
base::Expected<void, std::string> run_job(const ThemeCommandEnv& env, const std::function<void()>& job) {
  return env.blocking ? env.blocking(job) : run_blocking_job_inline(job);
}

// The job's answer, or the task failure under `label` when the job ended abnormally or a
// runner reported success without running it.
base::Expected<model::ThemePreference, std::string> job_outcome(
    const char* label, const base::Expected<void, std::string>& job,
    std::optional<base::Expected<model::ThemePreference, std::string>>& answer) {
  // The runner's failure wins over any answer the job set, with the label put in front; for
  // example, a runner error "task 7 was cancelled" comes back as the load label followed by that
  // text.
  if (!job) return base::fail(label + job.error());
  // A runner that reports success without calling the job leaves the answer empty.
  if (!answer) return base::fail(label + std::string("the job did not run"));
  // Otherwise the job's own answer is returned, either success or the store's error text, with no
  // label added.
  return std::move(*answer);
}

// ASCII letters, digits, hyphen and underscore only. Any other byte fails, including every byte of
// a multi-byte UTF-8 character.
bool permitted_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view theme_preference_name(model::ThemePreference preference) {
  switch (preference) {
    case model::ThemePreference::system:
      return "system";
    case model::ThemePreference::light:
      return "light";
    case model::ThemePreference::dark:
      return "dark";
  }
  // Reached only with a value outside the three enumerators, which falls back to system.
  return "system";
}

// Conversion goes through the enumeration's JSON schema.
json::Value theme_preference_to_value(model::ThemePreference preference) { return json::to_value(preference); }

base::Expected<model::ThemePreference, std::string> theme_preference_from_value(json::Value value) {
  return json::decode_value<model::ThemePreference>(value);
}

void emit_display_changed(const EventEmitter& emit, model::ThemePreference preference) {
  // The quotes are added by hand; the names are plain letters that need no escaping, so dark
  // becomes "dark".
  std::string payload = "\"";
  payload.append(theme_preference_name(preference)).push_back('"');
  emit(kDisplayChangedEvent, payload);
}

std::string operation_id_for_log(std::string_view operation_id) {
  // Length is checked before any byte is scanned, so a 49-byte id is invalid at once.
  if (operation_id.empty() || operation_id.size() > kMaxLoggedOperationId) return "invalid";
  for (char c : operation_id) {
    if (!permitted_id_byte(c)) return "invalid";
  }
  return std::string(operation_id);
}

base::Expected<void, std::string> run_blocking_job_inline(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    return base::fail(std::string("the job ended abnormally: ") + e.what());
  } catch (...) {
    return base::fail(std::string("the job ended abnormally"));
  }
  return {};
}

base::Expected<model::ThemePreference, std::string> get_theme_preference(const SettingsStore& store,
                                                                  std::string_view operation_id,
                                                                  const ThemeCommandEnv& env) {
  // Both log lines use the cleaned-up id; the raw id is never logged.
  const std::string id = operation_id_for_log(operation_id);
  base::Clock& clock = clock_of(env);
  // Timing starts before the requested line and covers the whole runner call, including any wait
  // inside it.
  const auto start = clock.now();
  base::log_to(env.log, "theme_preference operation_id=" + id + " action=load phase=requested");

  // Stays empty unless the job actually runs.
  std::optional<base::Expected<model::ThemePreference, std::string>> loaded;
  // The job captures locals by reference, so it relies on the runner finishing with the job before
  // returning, as BlockingJobRunner describes.
  auto job = run_job(env, [&] {
    auto settings = load_settings_locked(store);
    if (settings) {
      loaded.emplace(settings->theme_preference);
    } else {
      loaded.emplace(base::fail(std::move(settings).error()));
    }
  });
  base::Expected<model::ThemePreference, std::string> outcome = job_outcome("读取外观设置任务失败：", job, loaded);

  // Measured after the outcome is known, so it spans the whole command.
  const std::string ms = std::to_string(base::ms_since(clock, start));
  if (outcome) {
    base::log_to(env.log, "theme_preference operation_id=" + id +
                              " action=load phase=persisted result=passed preference=" +
                              std::string(theme_preference_name(*outcome)) + " elapsed_ms=" + ms);
  } else {
    // The failure line leaves out the preference, because none was loaded, and it does not log the
    // error text.
    base::log_to(env.log, "theme_preference operation_id=" + id +
                              " action=load phase=persisted result=failed error_domain=settings error_code=load_failed "
                              "reason=settings_load_failed retryable=true elapsed_ms=" +
                              ms);
  }
  return outcome;
}

base::Expected<model::ThemePreference, std::string> set_theme_preference(const SettingsStore& store,
                                                                  model::ThemePreference preference,
                                                                  std::string_view operation_id,
                                                                  const ThemeCommandEnv& env) {
  const std::string id = operation_id_for_log(operation_id);
  // The requested name is kept for the failure line, which has no outcome to read a preference
  // from.
  const std::string name(theme_preference_name(preference));
  base::Clock& clock = clock_of(env);
  const auto start = clock.now();
  base::log_to(env.log, "theme_preference operation_id=" + id + " action=save phase=requested preference=" + name);

  std::optional<base::Expected<model::ThemePreference, std::string>> saved;
  auto job = run_job(env, [&] {
    auto result = save_theme_preference(store, preference);
    if (result) {
      // On success the answer is the preference that was asked for, not a fresh read of the store.
      saved.emplace(preference);
    } else {
      saved.emplace(base::fail(std::move(result).error()));
    }
  });
  base::Expected<model::ThemePreference, std::string> outcome = job_outcome("保存外观设置任务失败：", job, saved);

  const std::string ms = std::to_string(base::ms_since(clock, start));
  if (outcome) {
    base::log_to(env.log, "theme_preference operation_id=" + id +
                              " action=save phase=persisted result=passed preference=" +
                              std::string(theme_preference_name(*outcome)) + " elapsed_ms=" + ms);
  } else {
    base::log_to(env.log,
                 "theme_preference operation_id=" + id +
                     " action=save phase=persisted result=failed preference=" + name +
                     " error_domain=settings error_code=save_failed reason=settings_save_failed retryable=true "
                     "elapsed_ms=" +
                     ms);
  }
  return outcome;
}

}  // namespace quelto::app::settings
