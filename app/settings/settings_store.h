#pragma once
// The settings store: settings.json, its last-good copy and the recovery of a damaged file.
//
// Settings are never cached. Every reader takes the lock and reads the file again; every
// saver re-reads, changes its own section and writes the whole document atomically, so two
// savers never lose each other's change. A damaged file never stops the application: its
// bytes are copied aside as settings.corrupt-<ns>.json and it is replaced by the last good
// copy or the defaults. Failures are the Chinese message texts the commands pass on.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "quelto-model/app_settings.h"

namespace quelto::app::settings {

struct SettingsStore {
  // settings.json; its folder resolved to the final path when the store was opened.
  std::filesystem::path path;
  // One lock for the process: copies of the store share it.
  std::shared_ptr<std::mutex> lock;
  // Set by the shell for a ".standalone" identifier; nothing here consults it.
  bool standalone = false;
  // Wall time for the corrupt copies' names, and the pauses of the atomic writes.
  base::Clock* clock = &base::default_clock();
  // Where the store's lines go; null means the process-wide diagnostic log.
  base::DiagnosticLog* log = nullptr;
};

// Opens the store of `settings_path`: the parent folder is resolved (links followed) when
// it exists; otherwise the path is kept as given. A fresh lock; never fails.
SettingsStore open_settings_store(const std::filesystem::path& settings_path,
                                  base::Clock& clock = base::default_clock());

// The read operation of every reader: takes the lock and loads with recovery.
base::Expected<model::AppSettings, std::string> load_settings_locked(const SettingsStore& store);

// Loads settings.json, recovering a damaged file. The caller holds the store's lock.
base::Expected<model::AppSettings, std::string> load_settings_with_recovery(const SettingsStore& store);

// Decodes settings text (one leading UTF-8 byte-order mark skipped) and normalises it.
// The failure is the reader's error text.
base::Expected<model::AppSettings, std::string> parse_settings_bytes(std::string_view bytes);

// The pretty JSON form of settings.json.
base::Expected<std::string, std::string> encode_settings_json(const model::AppSettings& settings);

// settings.last-good.json beside `settings_path`, rewritten only when its bytes differ from
// `bytes`. A failed write is only logged (to `log`, or the process-wide log when null).
void write_last_good_settings(const std::filesystem::path& settings_path, std::string_view bytes,
                              base::Clock& clock = base::default_clock(), base::DiagnosticLog* log = nullptr);

// The copies' names beside `settings_path` (settings.last-good.json, settings.corrupt-N.json).
std::filesystem::path last_good_settings_path(const std::filesystem::path& settings_path);
std::filesystem::path corrupt_settings_path(const std::filesystem::path& settings_path,
                                            const std::string& nanoseconds);

// Section savers: each loads (with recovery), changes only its own members and writes the
// document back, all under the lock.
base::Expected<void, std::string> save_capsule_display_settings(
    const SettingsStore& store, std::optional<bool> subtitle_enabled,
    const std::optional<model::AiCapsuleContent>& content);
base::Expected<void, std::string> save_audio_endpoint_settings(const SettingsStore& store,
                                                               const std::optional<std::string>& endpoint_id,
                                                               const std::optional<std::string>& endpoint_name);
base::Expected<void, std::string> save_launch_at_login_setting(const SettingsStore& store, bool enabled);
base::Expected<void, std::string> save_theme_preference(const SettingsStore& store, model::ThemePreference theme);
base::Expected<void, std::string> save_selected_remote(const SettingsStore& store,
                                                       const std::optional<std::string>& remote_id);
base::Expected<void, std::string> save_prerelease_update_setting(const SettingsStore& store, bool enabled);

}  // namespace quelto::app::settings
