#pragma once
// The three small settings kept in files of their own beside settings.json, each with its
// own rules for a missing or damaged file and none of settings.json's recovery:
//   g10-restore.json        whether the G10 key helper is to be restored (true or false)
//   multi-remotes.json      multi-remote mode and the remotes of the connection pool
//   voice-hold-hotkey.json  the voice-hold hotkey: null, or a KeyChord
// All three are replaced with the atomic write. The hotkey file is read and written under
// the settings lock, like settings.json; the other two need no lock, since their readers
// accept any content and the atomic write keeps writers of one file apart.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings_store.h"
#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/key_code.h"

namespace quelto::app::settings {

inline constexpr const char* kG10RestoreFileName = "g10-restore.json";
inline constexpr const char* kMultiRemotesFileName = "multi-remotes.json";
inline constexpr const char* kVoiceHoldHotkeyFileName = "voice-hold-hotkey.json";

// The most remotes multi-remotes.json may name; a file naming more reads as the defaults.
inline constexpr std::size_t kMaxMultiRemoteIds = 4;

// `name` in the folder of the store's settings.json.
std::filesystem::path side_file_path(const SettingsStore& store, const char* name);

// True only when g10-restore.json holds the JSON literal true (white space around it
// allowed); anything else, a missing or unreadable file included, is false.
bool read_g10_restore_flag(const SettingsStore& store);
// Writes "true" or "false". The failure is the atomic write's text alone. The folder is not
// created: before it exists the write fails with the path-not-found text.
base::Expected<void, std::string> write_g10_restore_flag(const SettingsStore& store, bool restore);

struct MultiRemoteSettings {
  bool enabled = false;
  std::vector<std::string> device_ids;  // at most 4, none empty

  friend bool operator==(const MultiRemoteSettings&, const MultiRemoteSettings&) = default;
};

// Never fails: a missing, unreadable or malformed file, more than 4 ids or an empty id give
// the defaults (off, no ids); a non-boolean `enabled` reads as off with the ids kept.
MultiRemoteSettings load_multi_remote_settings(const SettingsStore& store);
// Writes the pool snapshot ({"enabled", "devices": [{"id"}...]}) as {"deviceIds",
// "enabled", "version": 1}, pretty. The failure is the atomic write's text alone. The
// folder is not created.
base::Expected<void, std::string> save_multi_remote_settings(const SettingsStore& store,
                                                             const base::json::Value& pool_snapshot);

// The hotkey while no file exists: left_control + left_windows.
model::KeyChord default_voice_hold_hotkey();

// The saved chord, none when the file holds null, the default when there is no file. A
// damaged file is left as it is and fails the read.
base::Expected<std::optional<model::KeyChord>, std::string> load_voice_hold_hotkey(const SettingsStore& store);
// Validates and saves `chord` (none writes null), creating the folder; answers the chord.
base::Expected<std::optional<model::KeyChord>, std::string> save_voice_hold_hotkey(
    const SettingsStore& store, const std::optional<model::KeyChord>& chord);

}  // namespace quelto::app::settings
