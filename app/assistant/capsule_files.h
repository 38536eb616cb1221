#pragma once
// The capsule's settings and files: the capsule switch and content switches of settings.json,
// the dot-files in the user-profile folder that the application shares with the
// assistant's own subtitle window, the two hand-over files for the assistant in the shared
// data folder, the decision which window owns the capsule, and the creation or removal of
// the application's capsule window.
//
// Files (maps this module builds are compact JSON with their keys in ascending order):
//   <USERPROFILE>/.mivora_subtitle_appearance.json  {"response_effect","size"}   read only
//   <USERPROFILE>/.radezer_subtitle_pos.json        {"x","y",...}  x and y written, other keys kept
//   <USERPROFILE>/.mivora_basic_subtitle_pos.json   {"x","y"}      where the capsule window opens
//   <shared data>/ai-capsule-display.json           {"content":{...},"enabled":bool}
//   <shared data>/ai-capsule-owner.json             {"owner":"legacy"|"ai","pid":N}
// Every write is atomic (base::write_file_atomic); no file is written in place.
//
// The owner is "legacy" while the assistant is active (its own subtitle window draws the
// capsule), else "ai" (kShellCapsuleOwner, the shell's capsule window). After each sync the
// capsule window exists exactly when the capsule is on and the assistant is not active; an
// existing window is never moved, resized or re-created by a sync.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/assistant/capsule_automation.h"
#include "app/assistant/capsule_window.h"
#include "app/assistant/radezer_process.h"
#include "base/json/value.h"
#include "base/paths.h"
#include "quelto-model/app_settings.h"
#include "quelto-model/capsule_records.h"

namespace quelto::app::assistant {

inline constexpr std::string_view kCapsuleSettingsChangedEvent = "ai-capsule-settings-changed";
inline constexpr std::string_view kAppearanceFile = ".mivora_subtitle_appearance.json";
inline constexpr std::string_view kCapsulePositionFile = ".radezer_subtitle_pos.json";
inline constexpr std::string_view kBasicPositionFile = ".mivora_basic_subtitle_pos.json";
inline constexpr std::string_view kCapsuleDisplayFile = "ai-capsule-display.json";
inline constexpr std::string_view kCapsuleOwnerFile = "ai-capsule-owner.json";
inline constexpr std::string_view kLegacyCapsuleOwner = "legacy";
// A profile file larger than this is treated as unreadable.
inline constexpr std::uintmax_t kProfileJsonMaxBytes = 65536;

// --- Reading the profile files ----------------------------------------------------------------

// <USERPROFILE>/`name` as exactly one JSON value (trailing whitespace allowed); none when
// USERPROFILE is unset, the file is missing, larger than 64 KiB, not UTF-8 or not one value.
std::optional<base::json::Value> read_profile_json_file(const base::EnvLookup& env, std::string_view name);
// An object with integer "x" and "y" (further keys ignored) or an array of the two
// integers, both in the signed 32-bit range; none otherwise.
std::optional<model::Position> position_from_value(const base::json::Value& value);
// The appearance file's value: a size or effect that is not exactly one of the known words
// gives its default ("small", "shake").
model::CapsuleAppearance appearance_from_value(const std::optional<base::json::Value>& value);

// --- Byte forms -------------------------------------------------------------------------------

// {"content":{"ai_reply":..,"key_scene":..,"software_status":..,"transcription":..},"enabled":..}
std::string capsule_display_json(const model::AiCapsuleContent& content, bool enabled);
// {"owner":"...","pid":N}
std::string capsule_owner_json(std::string_view owner, std::uint32_t pid);
// The commands' result and the event's payload: {"enabled","content","appearance","position"}
// in that order (a record, not a map).
std::string capsule_settings_json(const model::AiCapsuleSettings& settings);

// --- What the capsule works with ------------------------------------------------------------

// Each null member is the real one.
struct CapsuleFilesDeps {
  // Whether the assistant is active: the component "ai" installed, the feature module
  // "radezer" on and the assistant's power switch on.
  std::function<bool()> assistant_active;
  // This process's id, written into the owner file.
  std::function<std::uint32_t()> process_id;
  // POST /subtitle {"enabled":b} with the front end's Origin, no proxy, 3 s in all: true for
  // a 2xx reply; false when the request failed or answered otherwise; an error text when the
  // HTTP client cannot be built.
  std::function<MessageResult<bool>(bool enabled, const std::string& origin)> post_subtitle;
  // launch_assistant(during_update = false) of the assistant runtime.
  std::function<LaunchResult()> launch_assistant;
  CapsuleAutomation* automation = nullptr;  // null: the process's host
  CollapseState* collapse = nullptr;        // null: the process's collapse state
};

// The real "assistant active" test for `app` (its feature modules and power switch).
bool assistant_active(const AppHandle& app);

// The subtitle switch the last sync saw (initially on); the assistant's launch hands it over
// as RADEZER_SUBTITLE.
bool subtitle_enabled_flag();

// --- Commands and operations -------------------------------------------------------------

// get_ai_capsule_settings: the settings' switches, the appearance file (defaults when it is
// missing or unusable) and the capsule position file (null when it does not decode). The
// settings store's error text is the only failure.
MessageResult<model::AiCapsuleSettings> get_ai_capsule_settings(const AppHandle& app);

// Brings the display file, the owner file and the capsule window in line with the current
// settings. Errors: the settings' text, "无法同步字幕显示设置", "无法同步字幕窗口归属", and
// those of the window (open_capsule_window, close_capsule_window). A failing step stops the
// sync there. Called by record_capsule_owner, apply_capsule_settings, set_radezer_enabled
// and the feature-module change; safe to call from any thread and concurrently (each file is
// replaced whole).
MessageResult<void> sync_capsule_display_files(const AppHandle& app, const CapsuleFilesDeps& deps = {});

// The same for callers that hold no application handle (the feature-module change): the
// application that record_capsule_owner remembered. Before that: "无法同步字幕显示设置".
MessageResult<void> sync_capsule_display_files_of_process();

// set_ai_capsule_settings: saves the patch (absent fields keep what is stored), syncs, reads
// the settings back; then, when the patch carries "enabled", tells the bridge through
// /subtitle (a failed request while enabling an active assistant starts it; its start error
// is the result and no event follows); emits ai-capsule-settings-changed with the result.
// A concurrent holder that failed leaves "胶囊设置正在更新".
MessageResult<model::AiCapsuleSettings> apply_capsule_settings(const AppHandle& app, const model::SettingsPatch& patch,
                                                              const CapsuleFilesDeps& deps = {});

// save_ai_capsule_position: writes x and y into .radezer_subtitle_pos.json, keeping its other
// keys; nothing while the capsule is moved aside. Errors: "无法定位胶囊位置设置",
// "原胶囊位置格式无效，未覆盖" (the file is left untouched), "保存胶囊位置失败".
MessageResult<void> save_ai_capsule_position(const AppHandle& app, model::Position position,
                                             const CapsuleFilesDeps& deps = {});

// Writes {"x","y"} to .mivora_basic_subtitle_pos.json; nothing while the capsule is moved
// aside or collapsed. Errors: "无法定位基础浮窗位置", "保存基础浮窗位置失败".
MessageResult<void> save_basic_subtitle_position(const base::EnvLookup& env, std::int32_t x, std::int32_t y,
                                                 const CapsuleFilesDeps& deps = {});

// The capsule window's move handler: its outer position divided by its scale factor,
// rounded and clamped, saved as the basic position (the result is ignored).
shell::MoveHandler capsule_moved_handler(const AppHandle& app, const CapsuleFilesDeps& deps = {});

// Setup's step: creates the shared data folder ("无法创建胶囊归属目录"), writes the owner
// "legacy" ("无法记录字幕窗口归属"), installs the automation host on the main window (its
// error), then syncs. With the process's own automation host it also remembers `app` for
// sync_capsule_display_files_of_process.
MessageResult<void> record_capsule_owner(const AppHandle& app, const CapsuleFilesDeps& deps = {});

}  // namespace quelto::app::assistant
