/*
 * Switches the G10 takeover on or off and restores it at startup; both run under one process-wide
 * lock that stays poisoned after an exception escapes either body. Enabling requires a connected
 * G10 and reads the G10 profile snapshot. It then adds missing default bindings to the active
 * scene, commits the edited profile, pushes the mappings to the platform and starts the helper.
 * The restore flag is written only after the on or off step succeeds. The restore thread reads
 * that flag and starts the helper only when the application is not shutting down and the G10 is
 * connected.
 */
#include "app/keys/g10_takeover.h"

#include <exception>
#include <mutex>
#include <utility>

#include "app/components/install_state.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "app/settings/side_files.h"
#include "base/log_sink.h"

namespace quelto::app::keys {

using quelto::model::KeyHelperStatus;
using quelto::model::RemoteModel;

namespace {

// Taken by the switch and the restore thread for their whole run; a holder that broke
// down poisons it for the rest of the process.
struct TakeoverLock {
  std::mutex m;
  // Set when an exception left a body mid-way; never cleared.
  bool poisoned = false;
};

TakeoverLock& takeover_lock() {
  // Allocated once and never freed, so the lock outlives static destruction.
  static auto* l = new TakeoverLock();
  return *l;
}

void fill_g10_defaults(G10TakeoverDeps& deps) {
  if (!deps.resolve_component_file) {
    deps.resolve_component_file = [](std::string_view id, std::string_view relative) {
      return components::resolve_component_file(id, relative);
    };
  }
  // The default reports that the application never shuts down.
  if (!deps.shutting_down) deps.shutting_down = [] { return false; };
  deps.log = base::or_diagnostic_log(std::move(deps.log));
}

MessageResult<KeyHelperStatus> start_g10_helper(const G10TakeoverDeps& deps) {
  const auto runtime = deps.resolve_component_file("remote", "remote-runtime/pythonw.exe");
  const auto script = deps.resolve_component_file("remote", "remote-keys/g10-helper.py");
  return deps.platform->start_g10_keys(runtime.string(), script.string());
}

std::filesystem::path profile_folder(const settings::SettingsStore& store) {
  const auto parent = store.path.parent_path();
  // A store path with no folder uses the current folder: path "s.json" gives profiles in ".".
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Runs with the takeover lock held by the caller.
base::Expected<KeyHelperStatus, std::string> switch_locked(bool enabled, const G10TakeoverDeps& deps) {
  PlatformBackend& platform = *deps.platform;
  if (!enabled) {
    platform.stop_g10_keys();
  } else {
    // Refused before any profile is read or changed.
    if (!platform.model_connected(RemoteModel::g10)) return base::fail(std::string(kG10NotConnected));
    const auto folder = profile_folder(deps.store);
    auto snapshot = profiles::remote_profile_snapshot(folder, "g10");
    if (!snapshot) return base::fail(std::move(snapshot).error());
    // The defaults are added to this copy of the validated active-scene mappings, not to the
    // snapshot.
    model::ButtonMappings mappings = profiles::validated_scene(snapshot->profile);
    ensure_g10_key_defaults(mappings);
    model::Profile profile = snapshot->profile;
    if (auto set = profiles::set_active_scene_mappings(profile, mappings); !set) return base::fail(std::move(set).error());
    // The edited copy is committed with the revision the snapshot was read at; the platform gets
    // the mappings only after the commit succeeded.
    auto committed = profiles::commit_profile(folder, "g10", snapshot->profile.revision, std::move(profile), false);
    if (!committed) return base::fail(std::move(committed).error());
    platform.update_button_mappings(RemoteModel::g10, mappings);
    // The helper starts last, after the platform already holds the new mappings.
    if (auto started = start_g10_helper(deps); !started) return base::fail(std::move(started).error());
  }
  if (auto written = settings::write_g10_restore_flag(deps.store, enabled); !written) {
    return base::fail(std::move(written).error());
  }
  return platform.g10_helper_status();
}

}  // namespace

// Buttons already present are left as they are, whatever their actions. For example, mappings
// holding only page_up gain four entries and return true.
bool ensure_g10_key_defaults(model::ButtonMappings& mappings) {
  const std::pair<model::RemoteButton, model::KeyCode> defaults[] = {
      {model::RemoteButton::page_up, model::KeyCode::page_up},
      {model::RemoteButton::page_down, model::KeyCode::page_down},
      {model::RemoteButton::delete_, model::KeyCode::backspace},
      {model::RemoteButton::play_pause, model::KeyCode::media_play_pause},
      {model::RemoteButton::volume_mute, model::KeyCode::volume_mute}};
  bool added = false;
  for (const auto& [button, key] : defaults) {
    if (mappings.actions.contains(button)) continue;
    model::ButtonActionsCells cells;
    cells.single = model::ShortcutAction{model::KeyChord{{key}}};
    cells.double_ = model::DisabledAction{};
    cells.long_ = model::DisabledAction{};
    mappings.actions.emplace(button, std::move(cells));
    added = true;
  }
  return added;
}

base::Expected<KeyHelperStatus, std::string> apply_g10_takeover_switch(bool enabled, G10TakeoverDeps deps) {
  fill_g10_defaults(deps);
  TakeoverLock& l = takeover_lock();
  std::lock_guard g(l.m);
  // Once poisoned, every later switch answers busy without touching the platform.
  if (l.poisoned) return base::fail(std::string(kG10TakeoverBusy));
  try {
    return switch_locked(enabled, deps);
  } catch (const std::exception&) {
    l.poisoned = true;
    return base::fail(std::string(kG10TakeoverBusy));
  }
}

void g10_restore_thread(G10TakeoverDeps deps) {
  fill_g10_defaults(deps);
  TakeoverLock& l = takeover_lock();
  std::lock_guard g(l.m);
  // A poisoned lock makes the restore a no-op.
  if (l.poisoned) return;
  try {
    // Checks the flag, then shutdown, then the connection; any failing check ends the thread
    // quietly with no log line.
    if (!settings::read_g10_restore_flag(deps.store) || deps.shutting_down() ||
        !deps.platform->model_connected(RemoteModel::g10)) {
      return;
    }
    auto started = start_g10_helper(deps);
    if (started) {
      // The reason field stays empty on success.
      deps.log("g10_restore result=requested reason=");
    } else {
      deps.log("g10_restore result=failed_manual_retry reason=" + started.error());
    }
  } catch (const std::exception&) {
    // Unlike the switch, the restore reports nothing on an exception; it only poisons the lock.
    l.poisoned = true;
  }
}

}  // namespace quelto::app::keys
