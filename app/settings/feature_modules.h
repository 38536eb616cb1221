#pragma once
// The feature-module switches: feature-modules.json in the configuration folder, the one
// shared copy the process keeps of them, and their dependency rules.
//
// Five switches are not offered by this build (group_watch, cloud_automation, attendance,
// vox3, window_recognition): every read reports them false, and a save writes back what is
// stored for them, whatever was asked. The shared copy changes only together with a
// successful write of the file, under the modules lock.

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/result.h"
#include "quelto-model/app_settings.h"

namespace quelto::app::settings {

inline constexpr const char* kFeatureModulesFileName = "feature-modules.json";
inline constexpr const char* kAttendanceMarkerFileName = "attendance-local.enabled";

// The two default sets, for a missing file: the standalone set turns on only input_controls,
// the full set the first eight switches and input_controls.
model::Modules standalone_default_modules();
model::Modules full_default_modules();

// The dependency rules; every rule reads the values as they were before any rule ran.
model::Modules apply_module_dependencies(const model::Modules& modules);

// The switches as a parsed JSON object (members then in key order), for the voice requests.
base::json::Value modules_to_value(const model::Modules& modules);

// Why the start-up load stopped: `kind` is what setup decides on, `message` what the user
// is shown.
struct FeatureModulesLoadError {
  enum class Kind {
    folder_uncreatable,  // the configuration folder could not be created
    unreadable,          // the file is there but could not be read, or is not UTF-8
    invalid,             // the file is not a valid switch record; it is left as it was
    not_saved,           // the switches were read but could not be written back
  };

  Kind kind = Kind::unreadable;
  std::string message;

  friend bool operator==(const FeatureModulesLoadError&, const FeatureModulesLoadError&) = default;
};

// The process state behind the free functions below. Tests use fresh instances.
class FeatureModuleState {
 public:
  // `clock` paces the atomic write's retries (null: the process-wide clock at each use);
  // `log` null means the process-wide log.
  explicit FeatureModuleState(base::Clock* clock = nullptr, base::DiagnosticLog* log = nullptr);
  FeatureModuleState(const FeatureModuleState&) = delete;
  FeatureModuleState& operator=(const FeatureModuleState&) = delete;

  // Start-up: creates `folder`, reads (or defaults) the switches, stores them and saves
  // them back. A failure stops start-up.
  base::Expected<void, FeatureModulesLoadError> load(const std::filesystem::path& folder, bool standalone);

  // The stored switches with the five unavailable ones false. Never fails.
  model::Modules current() const;

  // Saves `requested` under the rules; the effective switches afterwards, or the message.
  base::Expected<model::Modules, std::string> save(const model::Modules& requested);

  // The file's path once a load got that far; empty before.
  std::filesystem::path file_path() const;

  // Whether attendance-local.enabled is a regular file beside feature-modules.json.
  bool local_attendance_available() const;

  // Runs `fn` on the stored switches (as stored, unavailable ones included) under the
  // modules lock, for readers that must see them unchanged while they act. An exception
  // escaping `fn` marks the lock broken: later saves refuse until the process restarts.
  template <class Fn>
  decltype(auto) with_stored(Fn&& fn) const {
    LockGuard guard(*this);
    return std::forward<Fn>(fn)(static_cast<const model::Modules&>(stored_));
  }

 private:
  // Holds the modules lock; sets the broken mark when it is released by an exception.
  class LockGuard {
   public:
    explicit LockGuard(const FeatureModuleState& state)
        : state_(state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~LockGuard() {
      if (std::uncaught_exceptions() > exceptions_) state_.broken_ = true;
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

   private:
    const FeatureModuleState& state_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  std::optional<std::filesystem::path> path() const;

  base::Clock* clock_;
  base::DiagnosticLog* log_;

  mutable std::mutex mutex_;  // the modules lock
  mutable bool broken_ = false;
  model::Modules stored_;

  mutable std::mutex path_mutex_;
  std::optional<std::filesystem::path> path_;  // set once, never changed
};

// The process-wide state (never destroyed).
FeatureModuleState& feature_module_state();

base::Expected<void, FeatureModulesLoadError> load_feature_modules(const std::filesystem::path& folder, bool standalone);
model::Modules current_feature_modules();
base::Expected<model::Modules, std::string> save_feature_modules(const model::Modules& requested);
std::filesystem::path feature_modules_file_path();
bool local_attendance_available();

}  // namespace quelto::app::settings
