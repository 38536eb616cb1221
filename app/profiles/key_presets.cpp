/*
 * Turns a key preset request issued by voice into a stored change to a remote's profile and a
 * compact JSON reply. apply_key_preset first requires a known, connected model. run_key_preset
 * then checks the snapshot, the module switches, the voice permissions and the deadline, and picks
 * the target scene from the requested scope. For the "application" scope it creates or finds the
 * scheme of the foreground process. It writes the binding into a working copy of the profile and
 * hands that copy to save_remote_profile, together with a closure that runs
 * key_preset_commit_check just before storing.
 */
#include "app/profiles/key_presets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/profiles/button_map_request.h"
#include "app/profiles/scene_resolution.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace quelto::app::profiles {
namespace {

// Reported as scene_name whenever the target is the profile's fallback scene, in place of that
// scene's own name.
constexpr std::string_view kPresetGlobalLabel = "全局";

// Desktop and taskbar windows: never an application to configure.
constexpr std::array<std::string_view, 4> kPresetDesktopClasses = {"Progman", "WorkerW", "Shell_TrayWnd",
                                                                   "Shell_SecondaryTrayWnd"};

// Both the first deadline check and the commit check take their clock through here, so with no
// clock in deps they both read the process-wide default.
base::Clock& preset_clock(const KeyPresetDeps& deps) { return deps.clock ? *deps.clock : base::default_clock(); }

// Null both when the key is absent and when its value is not a string, so callers treat the two
// cases alike: scope then means "active" and scene_name becomes an empty view.
const std::string* preset_string(const base::json::Value& request, std::string_view key) {
  const base::json::Value* v = request.get(key);
  return v ? v->as_string() : nullptr;
}

// An absent key gives nullopt; otherwise the result is whatever as_u64 yields for the value.
std::optional<std::uint64_t> preset_unsigned(const base::json::Value& request, std::string_view key) {
  const base::json::Value* v = request.get(key);
  if (!v) return std::nullopt;
  return v->as_u64();
}

// `expires_at`: an unsigned integer, anything else 0.
std::uint64_t preset_expires_at(const base::json::Value& request) {
  // A missing or unusable value becomes 0, and 0 never passes request_window_open because now < 0
  // is false, so such a request is refused as expired.
  return preset_unsigned(request, "expires_at").value_or(0);
}

const model::Scene* preset_scene(const model::Profile& profile, std::string_view id) {
  auto it = std::find_if(profile.scenes.begin(), profile.scenes.end(), [&](const model::Scene& s) { return s.id == id; });
  return it == profile.scenes.end() ? nullptr : &*it;
}

// The steps between the request and the stored profile; the failure text of the first
// step that refuses.
MessageResult<std::string> run_key_preset(const KeyPresetRequest& request, std::optional<KeyPresetBinding> binding,
                                          const KeyPresetDeps& deps) {
  // A snapshot that failed to load ends the preset with that load's own error text.
  if (!request.snapshot) return base::fail(request.snapshot.error());
  const model::ProfileSnapshot& snapshot = *request.snapshot;

  const model::Modules modules = deps.modules ? deps.modules() : model::Modules{};
  // Called without a null check, so voice_permissions must be set in deps; modules may be left
  // empty.
  auto permissions = deps.voice_permissions();
  if (!permissions) return base::fail(std::move(permissions.error()));
  // All four switches must hold; any one of them off gives the same not-permitted text.
  if (!modules.radezer || !modules.mcp || !permissions->settings || !permissions->computer) {
    return base::fail(std::string(kKeyPresetNotPermitted));
  }

  // The deadline is checked before any profile work, and the same expires_at goes into the commit
  // data so the check runs again at store time.
  const std::uint64_t expires_at = preset_expires_at(request.request);
  if (auto fresh = check_key_preset_deadline(expires_at, preset_clock(deps)); !fresh) return base::fail(fresh.error());

  // A working copy: snapshot.profile stays untouched, and its revision is later passed to the save
  // as the expected revision.
  model::Profile profile = snapshot.profile;
  std::string scope = "application";
  // Without a binding the scope is fixed to "application"; with one, a missing or non-string scope
  // means "active".
  if (binding) {
    const std::string* given = preset_string(request.request, "scope");
    scope = given ? *given : std::string("active");
  }

  std::string target;
  bool created = false;
  std::optional<windows::ForegroundApp> foreground;
  if (scope == "active") {
    target = profile.active_scene;
  } else if (scope == "global") {
    target = profile.fallback_scene;
  } else if (scope == "scene") {
    // The "scene" scope needs an application scene in effect; when the active scene is the
    // fallback it refuses rather than silently editing the global scheme.
    if (profile.active_scene == profile.fallback_scene) return base::fail(std::string(kKeyPresetNoAppScene));
    target = profile.active_scene;
  } else if (scope == "application") {
    // The live foreground is read first and must match the hwnd and pid the request carries, so a
    // window switch between the voice command and its handling refuses the preset.
    auto front = deps.read_foreground_app();
    if (!front) return base::fail(std::move(front.error()));
    const auto hwnd = preset_unsigned(request.request, "foreground_hwnd");
    if (!hwnd) return base::fail(std::string(kKeyPresetNoWindow));
    const auto pid = preset_unsigned(request.request, "foreground_pid");
    if (!pid) return base::fail(std::string(kKeyPresetNoProcess));
    if (front->hwnd != *hwnd || front->pid != *pid) return base::fail(std::string(kKeyPresetWindowMoved));
    const bool desktop = std::find(kPresetDesktopClasses.begin(), kPresetDesktopClasses.end(), front->class_name) !=
                         kPresetDesktopClasses.end();
    // The process must end in ".exe", and the desktop and taskbar classes are refused even when
    // their process qualifies.
    if (!front->process.ends_with(".exe") || desktop) return base::fail(std::string(kKeyPresetNotAnApp));
    const std::string* name = preset_string(request.request, "scene_name");
    // Gives the scheme's id and whether it was just created; the scene is added to the working
    // copy only, so nothing persists if a later step fails.
    auto scheme = ensure_app_scheme(profile, front->process, name ? std::string_view(*name) : std::string_view());
    if (!scheme) return base::fail(std::move(scheme.error()));
    target = std::move(scheme->first);
    created = scheme->second;
    // Kept only for the application scope; its presence later drives the automatic scene switch
    // and the foreground re-check at commit.
    foreground = std::move(*front);
  } else {
    return base::fail(std::string(kKeyPresetBadScope));
  }

  // The pointer into profile.scenes is used only for the label and the application list, both
  // before set_scene_action changes the profile.
  const model::Scene* scene = preset_scene(profile, target);
  if (!scene) return base::fail(std::string(kKeyPresetNoScene));
  const std::string label = target == profile.fallback_scene ? std::string(kPresetGlobalLabel) : scene->name;

  if (binding) {
    // binding is a by-value parameter, so the resolved open-app target replaces the spoken one in
    // this copy only; that copy is both stored and echoed as the reply's "action".
    if (auto* open = std::get_if<model::OpenAppAction>(&binding->action)) {
      auto resolved = deps.resolve_open_app_target(open->target, scene->mappings.applications);
      if (!resolved) return base::fail(std::move(resolved.error()));
      open->target = std::move(*resolved);
    }
    if (auto set = set_scene_action(profile, target, binding->button, binding->trigger, binding->action); !set) {
      return base::fail(std::move(set.error()));
    }
  }

  if (foreground) {
    // The new or found scheme becomes current at once, unless the rules are off.
    if (auto picked = scene_for_foreground(profile, foreground->process, foreground->class_name)) {
      profile.active_scene = std::string(*picked);
    }
  }

  // Captured by value together with a copy of deps, so the check can run inside the save after
  // this frame's locals are gone.
  KeyPresetCommitData commit{
      .foreground = foreground,
      .expires_at = expires_at,
      .connection_generation = request.connection_generation,
      .remote_model = request.remote_model,
  };
  PreCommitCheck check = [commit = std::move(commit), deps]() { return key_preset_commit_check(commit, deps); };
  // The expected revision is the one the snapshot was read at, not the working copy's.
  auto stored = deps.save_remote_profile(request.model_id, snapshot.profile.revision, std::move(profile), std::move(check));
  if (!stored) return base::fail(std::move(stored.error()));

  // Emitted only after a successful store.
  if (deps.emit_profile_switched) deps.emit_profile_switched(stored->model);

  base::json::Object data;
  data.set("scope", scope);
  data.set("scene_name", label);
  data.set("executable", foreground ? base::json::Value(foreground->process) : base::json::Value());
  data.set("created", created);
  // Compared on the stored profile, so it reports what was actually saved, including the automatic
  // switch above.
  data.set("active", stored->profile.active_scene == target);
  // "automatic" is simply the inverse of the stored profile's locked flag.
  data.set("automatic", !stored->profile.locked);
  data.set("enabled", validated_scene(stored->profile).enabled);
  data.set("action", binding ? base::json::to_value(binding->action) : base::json::Value());

  base::json::Object reply;
  // The reply's button is JSON null when the request had no resolved button.
  reply.set("button", request.button ? base::json::Value(model::wire_name(*request.button)) : base::json::Value());
  reply.set("data", std::move(data));
  reply.set("id", request.id);
  reply.set("ok", true);
  reply.set("remote_model", model::wire_name(request.remote_model));
  auto text = base::json::to_compact(base::json::Value(std::move(reply)));
  if (!text) return base::fail(std::move(text.error()));
  return std::move(*text);
}

}  // namespace

// The public name for the same rule: a missing or non-unsigned expires_at counts as 0.
std::uint64_t request_expires_at(const base::json::Value& request) { return preset_expires_at(request); }

bool request_window_open(std::uint64_t now, std::uint64_t expires_at, std::uint64_t window_seconds) {
  // now is tested first so that expires_at - now cannot wrap. Example with a 30-second window: at
  // now = 1000, expires_at 1030 is open, while 1031 (too far ahead) and 1000 (already due) are
  // both closed.
  return now < expires_at && expires_at - now <= window_seconds;
}

MessageResult<void> check_key_preset_deadline(std::uint64_t expires_at, const base::Clock& clock) {
  const std::optional<std::uint64_t> now = unix_seconds(clock);
  // An unreadable clock refuses with its own text instead of being treated as expired.
  if (!now) return base::fail(std::string(kKeyPresetClockBroken));
  if (!request_window_open(*now, expires_at, kKeyPresetWindowSeconds)) {
    return base::fail(std::string(kKeyPresetExpired));
  }
  return {};
}

MessageResult<std::string> apply_key_preset(const KeyPresetRequest& request, std::optional<KeyPresetBinding> binding,
                                            const KeyPresetDeps& deps) {
  // Any other model id, including "unknown", is refused with the not-connected text before
  // anything else is checked.
  const bool known_model = request.model_id == "rc001" || request.model_id == "rc003" || request.model_id == "g10";
  if (!known_model || !request.connected) return base::fail(std::string(kKeyPresetNotConnected));
  auto outcome = run_key_preset(request, std::move(binding), deps);
  if (deps.log) {
    // Logs the op and saved or rejected for every outcome, but never the failure text.
    deps.log("remote_profile source=voice op=" + request.op + " result=" + (outcome ? "saved" : "rejected"));
  }
  return outcome;
}

MessageResult<void> key_preset_commit_check(const KeyPresetCommitData& data, const KeyPresetDeps& deps) {
  // The deadline runs first, so a late preset reports expiry even if the connection also changed.
  if (auto fresh = check_key_preset_deadline(data.expires_at, preset_clock(deps)); !fresh) return fresh;
  const model::ConnectionSnapshot connection =
      deps.platform ? deps.platform->connection_snapshot() : model::ConnectionSnapshot{};
  // Without a platform the check always refuses. Otherwise the generation and the model must equal
  // the ones read with the request, and the phase must still count as connected.
  if (!deps.platform || connection.connection_generation != data.connection_generation ||
      connection.remote_model != data.remote_model || !model::is_connected_phase(connection.phase)) {
    return base::fail(std::string(kKeyPresetConnectionChanged));
  }
  if (data.foreground) {
    auto front = deps.read_foreground_app();
    // A foreground that now fails to read refuses just like one that differs.
    if (!front || *front != *data.foreground) return base::fail(std::string(kKeyPresetForegroundChanged));
  }
  return {};
}

}  // namespace quelto::app::profiles
