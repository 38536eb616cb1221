/*
 * Keeps the capsule's settings and the files other processes read in step. Settings come from the
 * settings store and from JSON files in the user's profile folder; the display and owner records
 * are written atomically to the shared data folder. sync_capsule_display_files is the central
 * path: it reads the settings, updates the process-wide subtitle flag, writes both records, then
 * closes or opens the capsule window according to the enabled setting and whether the assistant is
 * active. apply_capsule_settings saves a patch, syncs and reads back under one lock, then tells
 * the assistant over the bridge and emits the change event. record_capsule_owner must run once so
 * that sync_capsule_display_files_of_process has an application to use; it also installs the
 * automation host.
 */
#include "app/assistant/capsule_files.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "app/assistant/bridge_client.h"
#include "app/components/install_state.h"
#include "app/data_dirs.h"
#include "app/profiles/scene_status.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "winport/process_handle.h"

namespace quelto::app::assistant {

namespace fs = std::filesystem;
namespace json = base::json;
using profiles::kCapsuleWindowLabel;

namespace {

// The variable whose value is the profile folder; missing or empty means no folder.
constexpr const char* kProfileVariable = "USERPROFILE";

// Failure texts returned by the position, owner and sync operations below.
constexpr const char* kNoPositionFolder = "无法定位胶囊位置设置";
constexpr const char* kPositionFileInvalid = "原胶囊位置格式无效，未覆盖";
constexpr const char* kPositionWriteFailed = "保存胶囊位置失败";
constexpr const char* kNoBasicPositionFolder = "无法定位基础浮窗位置";
constexpr const char* kBasicPositionWriteFailed = "保存基础浮窗位置失败";
constexpr const char* kNoSharedFolder = "无法创建胶囊归属目录";
constexpr const char* kOwnerRecordFailed = "无法记录字幕窗口归属";
constexpr const char* kDisplaySyncFailed = "无法同步字幕显示设置";
constexpr const char* kOwnerSyncFailed = "无法同步字幕窗口归属";

std::atomic<bool>& subtitle_flag() {
  // Reads true until the first sync stores the saved setting.
  static std::atomic<bool> flag{true};
  return flag;
}

// Serialises the save, sync and read-back of the capsule settings commands.
std::mutex& capsule_settings_lock() {
  // Allocated and never deleted, so no destructor runs at process exit.
  static auto* m = new std::mutex;
  return *m;
}

// The application record_capsule_owner was given, for the syncs of callers without one.
struct RememberedApp {
  std::mutex m;
  std::optional<AppHandle> app;
};
RememberedApp& remembered_app() {
  static auto* r = new RememberedApp;
  return *r;
}

std::optional<fs::path> profile_folder(const base::EnvLookup& env) {
  auto v = env(kProfileVariable);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

// Each of these helpers uses the dependency injected in deps when it is set and the process-wide
// one otherwise.
CapsuleAutomation& automation_of(const CapsuleFilesDeps& deps) {
  return deps.automation != nullptr ? *deps.automation : process_capsule_automation();
}

CollapseState& collapse_of(const CapsuleFilesDeps& deps) {
  return deps.collapse != nullptr ? *deps.collapse : process_collapse_state();
}

std::uint32_t process_id_of(const CapsuleFilesDeps& deps) {
  return deps.process_id ? deps.process_id() : static_cast<std::uint32_t>(winport::current_process_id());
}

bool active_of(const AppHandle& app, const CapsuleFilesDeps& deps) {
  return deps.assistant_active ? deps.assistant_active() : assistant_active(app);
}

std::optional<std::int32_t> int32_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  auto i = v->as_i64();
  // A value held as neither unsigned nor signed integer, such as 1.5, is refused even if as_i64
  // converts it; 3000000000 is refused as out of range.
  if (!i || (v->if_u64() == nullptr && v->if_i64() == nullptr)) return std::nullopt;  // integers only
  if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*i);
}

// A logical coordinate as a signed 32-bit integer: rounded half away from zero, clamped, a
// NaN gives 0.
std::int32_t to_int32_saturating(double v) {
  // NaN is tested first because comparisons with it are false and the cast would be undefined. For
  // example 2.5 gives 3, -2.5 gives -3 and 1e12 gives the int32 maximum.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

MessageResult<settings::SettingsStore> store_of(const AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  // Commands can arrive before the application state exists.
  if (!state) return base::fail(std::string("the application state is not ready"));
  return state->settings;
}

// The real /subtitle request.
MessageResult<bool> post_subtitle_http(bool enabled, const std::string& origin) {
  using namespace std::chrono_literals;
  BridgeRequest request;
  request.method = "POST";
  request.path = "/subtitle";
  // Waits at most 3 seconds. Only a client-side failure is an error; any other failure, such as no
  // answer, gives false so the caller can start the assistant.
  request.body = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  request.timeout = 3000ms;
  request.origin = origin;
  auto reply = bridge_request(request);
  if (!reply) {
    if (reply.error().kind == BridgeFailure::Kind::client) return base::fail(reply.error().text);
    return false;
  }
  // Any 2xx status counts as accepted.
  return reply->status >= 200 && reply->status <= 299;
}

}  // namespace

// --- Reading the profile files ----------------------------------------------------------------

std::optional<json::Value> read_profile_json_file(const base::EnvLookup& env, std::string_view name) {
  // The size is checked before reading and the read is capped too. A missing, oversized, non-UTF-8
  // or unparsable file all give nullopt, so callers cannot tell these apart.
  const auto folder = profile_folder(env);
  if (!folder) return std::nullopt;
  const fs::path path = *folder / fs::path(std::string(name));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kProfileJsonMaxBytes) return std::nullopt;
  auto bytes = base::read_whole_file(path, kProfileJsonMaxBytes);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Accepts {"x":10,"y":-20} or [10,-20]; extra object keys are ignored, and arrays of any other
// length or non-integer members are refused.
std::optional<model::Position> position_from_value(const json::Value& value) {
  if (const json::Object* o = value.as_object()) {
    auto x = int32_of(o->find("x"));
    auto y = int32_of(o->find("y"));
    if (!x || !y) return std::nullopt;
    return model::Position{*x, *y};
  }
  if (const json::Array* a = value.as_array()) {
    if (a->size() != 2) return std::nullopt;
    auto x = int32_of(&(*a)[0]);
    auto y = int32_of(&(*a)[1]);
    if (!x || !y) return std::nullopt;
    return model::Position{*x, *y};
  }
  return std::nullopt;
}

model::CapsuleAppearance appearance_from_value(const std::optional<json::Value>& value) {
  // Missing files, keys and unknown words keep the defaults of CapsuleAppearance.
  model::CapsuleAppearance a;
  if (!value) return a;
  const json::Value* size = value->get("size");
  if (size != nullptr && size->as_string() != nullptr) {
    const std::string& s = *size->as_string();
    if (s == "small") a.size = model::CapsuleSize::small;
    if (s == "medium") a.size = model::CapsuleSize::medium;
    if (s == "large") a.size = model::CapsuleSize::large;
  }
  const json::Value* effect = value->get("response_effect");
  if (effect != nullptr && effect->as_string() != nullptr) {
    const std::string& e = *effect->as_string();
    if (e == "none") a.response_effect = model::CapsuleResponseEffect::none;
    if (e == "shake") a.response_effect = model::CapsuleResponseEffect::shake;
    if (e == "pulse") a.response_effect = model::CapsuleResponseEffect::pulse;
  }
  return a;
}

// --- Byte forms -------------------------------------------------------------------------------

std::string capsule_display_json(const model::AiCapsuleContent& content, bool enabled) {
  json::Object c;
  c.set("ai_reply", content.ai_reply);
  c.set("key_scene", content.key_scene);
  c.set("software_status", content.software_status);
  c.set("transcription", content.transcription);
  json::Object o;
  o.set("content", std::move(c));
  o.set("enabled", enabled);
  return json::to_compact(o).value();  // booleans only: always writable
}

std::string capsule_owner_json(std::string_view owner, std::uint32_t pid) {
  json::Object o;
  o.set("owner", owner);
  o.set("pid", pid);
  auto text = json::to_compact(o);
  // An empty string if the text cannot be written.
  return text ? std::move(*text) : std::string();
}

std::string capsule_settings_json(const model::AiCapsuleSettings& settings) {
  return json::encode(settings).value();  // booleans, words and integers: always writable
}

// --- What the capsule works with ------------------------------------------------------------

bool assistant_active(const AppHandle& app) {
  // All four conditions must hold; the evaluation stops at the first false one.
  const auto& services = app.env().services;
  return components::is_component_installed("ai") && services.settings &&
         services.settings->current_feature_modules().radezer && services.assistant &&
         services.assistant->assistant_power_on();
}

bool subtitle_enabled_flag() { return subtitle_flag().load(); }

// --- Commands and operations -------------------------------------------------------------

MessageResult<model::AiCapsuleSettings> get_ai_capsule_settings(const AppHandle& app) {
  auto store = store_of(app);
  if (!store) return base::fail(std::move(store).error());
  auto loaded = settings::load_settings_locked(*store);
  if (!loaded) return base::fail(std::move(loaded).error());
  const base::EnvLookup& env = app.env().env;
  model::AiCapsuleSettings s;
  s.enabled = loaded->subtitle_enabled;
  s.content = loaded->ai_capsule_content;
  s.appearance = appearance_from_value(read_profile_json_file(env, kAppearanceFile));
  // An unreadable or malformed position file leaves position empty rather than failing the
  // command.
  if (auto position = read_profile_json_file(env, kCapsulePositionFile)) s.position = position_from_value(*position);
  return s;
}

MessageResult<void> sync_capsule_display_files(const AppHandle& app, const CapsuleFilesDeps& deps) {
  auto settings = get_ai_capsule_settings(app);
  if (!settings) return base::fail(std::move(settings).error());
  // Stored before the files are written, so the flag follows the saved setting even if a write
  // fails.
  subtitle_flag().store(settings->enabled);

  base::Clock& clock = app.env().clock_ref();
  const fs::path shared = shared_data_dir_for(app.env().env);
  if (!base::write_file_atomic(shared / kCapsuleDisplayFile, capsule_display_json(settings->content, settings->enabled),
                               clock)) {
    return base::fail(std::string(kDisplaySyncFailed));
  }
  // While the assistant is active the owner record names the legacy owner and this process's
  // capsule window is closed.
  const bool legacy = active_of(app, deps);
  const std::string_view owner = legacy ? kLegacyCapsuleOwner : kShellCapsuleOwner;
  if (!base::write_file_atomic(shared / kCapsuleOwnerFile, capsule_owner_json(owner, process_id_of(deps)), clock)) {
    return base::fail(std::string(kOwnerSyncFailed));
  }

  if (!settings->enabled || legacy) {
    if (!app.has_shell()) return {};  // no shell: no window to remove
    return close_capsule_window(app);
  }
  // An enabled capsule without the assistant needs a shell to open its window.
  if (!app.has_shell()) return base::fail(std::string("创建字幕浮窗失败：") + "no desktop shell");
  std::optional<model::Position> saved;
  // The basic position file is the one capsule_moved_handler writes.
  if (auto value = read_profile_json_file(app.env().env, kBasicPositionFile)) saved = position_from_value(*value);
  return open_capsule_window(app, settings->appearance.size, saved, capsule_moved_handler(app, deps),
                             automation_of(deps), collapse_of(deps));
}

MessageResult<void> sync_capsule_display_files_of_process() {
  std::optional<AppHandle> app;
  {
    auto& r = remembered_app();
    std::lock_guard lock(r.m);
    app = r.app;
  }
  // Without an earlier record_capsule_owner there is no application to sync.
  if (!app) return base::fail(std::string(kDisplaySyncFailed));
  return sync_capsule_display_files(*app);
}

MessageResult<model::AiCapsuleSettings> apply_capsule_settings(const AppHandle& app, const model::SettingsPatch& patch,
                                                              const CapsuleFilesDeps& deps) {
  model::AiCapsuleSettings result;
  {
    // Held over save, sync and read-back so concurrent commands cannot interleave them; the bridge
    // call and the event come after it is released.
    std::lock_guard lock(capsule_settings_lock());
    std::optional<model::AiCapsuleContent> content;
    auto store = store_of(app);
    if (!store) return base::fail(std::move(store).error());
    // Only fields present in the patch replace the loaded content; content stays empty when the
    // patch has none.
    if (patch.content) {
      auto loaded = settings::load_settings_locked(*store);
      if (!loaded) return base::fail(std::move(loaded).error());
      model::AiCapsuleContent merged = loaded->ai_capsule_content;
      const model::ContentPatch& p = *patch.content;
      if (p.transcription) merged.transcription = *p.transcription;
      if (p.ai_reply) merged.ai_reply = *p.ai_reply;
      if (p.software_status) merged.software_status = *p.software_status;
      if (p.key_scene) merged.key_scene = *p.key_scene;
      content = merged;
    }
    if (auto saved = settings::save_capsule_display_settings(*store, patch.enabled, content); !saved) {
      return base::fail(std::move(saved).error());
    }
    if (auto synced = sync_capsule_display_files(app, deps); !synced) return base::fail(std::move(synced).error());
    auto read = get_ai_capsule_settings(app);
    if (!read) return base::fail(std::move(read).error());
    result = std::move(*read);
  }

  // The assistant is told only when the patch sets enabled.
  if (patch.enabled) {
    const std::string origin = app.has_shell() ? app.shell().origin() : std::string();
    auto told = deps.post_subtitle ? deps.post_subtitle(*patch.enabled, origin) : post_subtitle_http(*patch.enabled, origin);
    if (!told) return base::fail(std::move(told).error());
    // The assistant that should show the subtitles but does not answer is started; switching
    // them off needs nobody to hear it.
    if (!*told && *patch.enabled && active_of(app, deps)) {
      auto launched = deps.launch_assistant ? deps.launch_assistant() : assistant_runtime().launch_assistant(false);
      if (!launched) return base::fail(std::move(launched).error());
    }
  }

  // A missing shell fails the command even though the settings are already saved and synced.
  if (!app.has_shell() || !app.shell().emit(kCapsuleSettingsChangedEvent, capsule_settings_json(result))) {
    return base::fail("cannot emit " + std::string(kCapsuleSettingsChangedEvent));
  }
  return result;
}

MessageResult<void> save_ai_capsule_position(const AppHandle& app, model::Position position,
                                             const CapsuleFilesDeps& deps) {
  // Moved aside by an automation: the strip's place is not the user's.
  if (automation_of(deps).is_displaced()) return {};
  const base::EnvLookup& env = app.env().env;
  const auto folder = profile_folder(env);
  if (!folder) return base::fail(std::string(kNoPositionFolder));
  const fs::path path = *folder / fs::path(std::string(kCapsulePositionFile));
  json::Object object;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // When the status cannot be read, the file is treated as absent and a new object is written.
  if (!ec && status.type() != fs::file_type::not_found) {
    // The assistant's own window keeps more in this file: never overwrite what cannot be read.
    auto existing = read_profile_json_file(env, kCapsulePositionFile);
    if (!existing || !existing->is_object()) return base::fail(std::string(kPositionFileInvalid));
    // Keys already in the file are kept; only x and y are replaced.
    object = std::move(*existing->as_object());
  }
  object.set("x", position.x);
  object.set("y", position.y);
  auto text = json::to_compact(object);
  if (!text || !base::write_file_atomic(path, *text, app.env().clock_ref())) {
    return base::fail(std::string(kPositionWriteFailed));
  }
  return {};
}

MessageResult<void> save_basic_subtitle_position(const base::EnvLookup& env, std::int32_t x, std::int32_t y,
                                                 const CapsuleFilesDeps& deps) {
  // Also skipped while collapsed, so neither the strip's place nor a collapsed place becomes the
  // saved one.
  if (automation_of(deps).is_displaced() || collapse_of(deps).is_collapsed()) return {};
  const auto folder = profile_folder(env);
  if (!folder) return base::fail(std::string(kNoBasicPositionFolder));
  json::Object o;
  o.set("x", x);
  o.set("y", y);
  auto text = json::to_compact(o);
  if (!text || !base::write_file_atomic(*folder / fs::path(std::string(kBasicPositionFile)), *text)) {
    return base::fail(std::string(kBasicPositionWriteFailed));
  }
  return {};
}

shell::MoveHandler capsule_moved_handler(const AppHandle& app, const CapsuleFilesDeps& deps) {
  // The reported position is ignored; the window's outer position is read and divided by its
  // scale, so x 1500 at scale 1.5 is saved as 1000.
  return [app, deps](shell::PhysicalPosition) {
    if (automation_of(deps).is_displaced() || !app.has_shell()) return;
    shell::Shell& shell = app.shell();
    auto position = shell.outer_position(kCapsuleWindowLabel);
    auto scale = shell.scale_factor(kCapsuleWindowLabel);
    if (!position || !scale) return;
    (void)save_basic_subtitle_position(app.env().env, to_int32_saturating(static_cast<double>(position->x) / *scale),
                                       to_int32_saturating(static_cast<double>(position->y) / *scale), deps);
  };
}

MessageResult<void> record_capsule_owner(const AppHandle& app, const CapsuleFilesDeps& deps) {
  // The application whose main window hosts the process's automation is the one later
  // syncs without a handle work on; a host of a test's own is not remembered.
  if (deps.automation == nullptr) {
    auto& r = remembered_app();
    std::lock_guard lock(r.m);
    r.app = app;
  }
  const fs::path shared = shared_data_dir_for(app.env().env);
  // The shared folder is created here; the owner record starts as the legacy owner, and the sync
  // after install rewrites it from the assistant's state.
  if (!base::create_private_directories(shared)) return base::fail(std::string(kNoSharedFolder));
  if (!base::write_file_atomic(shared / kCapsuleOwnerFile, capsule_owner_json(kLegacyCapsuleOwner, process_id_of(deps)),
                               app.env().clock_ref())) {
    return base::fail(std::string(kOwnerRecordFailed));
  }
  // An install failure stops before the sync.
  if (auto installed = automation_of(deps).install(app); !installed) return installed;
  return sync_capsule_display_files(app, deps);
}

}  // namespace quelto::app::assistant
