/*
 * Runs the Q5 custom-keys switch under one process-wide mutex. Switching off only stops the
 * mapping. Switching on loads the Q5 store, fills in unbound buttons from the defaults, saves and
 * installs the set, and starts the helper with a predicate from q5_mapping_wanted. Any failed step
 * ends the run with that step's text; otherwise the Q5 key helper's status is returned.
 */
#include "app/profiles/q5_auto_mapping.h"

#include <mutex>
#include <utility>

#include "app/profiles/default_mappings.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/model_stores.h"
#include "quelto-model/link_state.h"
#include "quelto-windows/keys/button_bindings.h"

namespace quelto::app::profiles {
namespace {

// Held for a whole run of the switch. A run that ends by an exception releases it, so a
// later run takes it over as it is.
std::mutex& q5_toggle_lock() {
  // A function-local static is initialised once and shared by every caller.
  static std::mutex m;
  return m;
}

}  // namespace

Q5MappingWanted q5_mapping_wanted(std::shared_ptr<PlatformBackend> platform) {
  // The lambda owns its copy of the shared pointer, so the platform lives as long as the
  // predicate. A null platform always answers false.
  return [platform = std::move(platform)] {
    if (!platform) return false;
    const model::ConnectionSnapshot connection = platform->connection_snapshot();
    if (connection.remote_model != model::RemoteModel::q5 || !model::is_connected_phase(connection.phase)) return false;
    // The installed bindings are read on every call, so a later change to them takes effect
    // without restarting the mapping.
    return windows::snapshot_button_bindings().enabled;
  };
}

MessageResult<model::KeyHelperStatus> q5_auto_mapping_task(bool enabled, const std::shared_ptr<PlatformBackend>& platform,
                                                           const settings::SettingsStore& store,
                                                           const Q5MappingControl& control) {
  // The lock is held until return, including while the helper start waits.
  std::lock_guard toggle(q5_toggle_lock());
  if (control.log) control.log(std::string("q5_auto action=manual enabled=") + (enabled ? "true" : "false"));

  if (!enabled) {
    control.stop_q5_mapping();
    return control.q5_keys_status();
  }

  auto loaded = load_q5_store(store);
  if (!loaded) return base::fail(std::move(loaded.error()));
  model::ButtonMappings mappings = std::move(*loaded);
  // The set is enabled whatever the stored value was.
  mappings.enabled = true;
  // Buttons the user never bound get their default cells; bound ones stay, disabled
  // cells included.
  const model::ButtonMappings defaults = q5_default_mappings();
  // try_emplace never overwrites a key. With defaults for buttons A and B and a stored binding for
  // B, only A is added.
  for (const auto& [button, cells] : defaults.actions) mappings.actions.try_emplace(button, cells);

  // The set is saved to the Q5 store first, and the `second` of the result is what gets installed.
  auto stored = apply_button_mapping_configuration(q5_settings_store(store), std::move(mappings));
  if (!stored) return base::fail(std::move(stored.error()));
  // If installing fails, the store written above keeps the completed set.
  if (auto installed = control.apply_button_bindings(std::move(stored->second)); !installed) {
    return base::fail(std::move(installed.error()));
  }

  std::filesystem::path interpreter = control.remote_component_file(kQ5InterpreterFile);
  std::filesystem::path script = control.remote_component_file(kQ5HelperScriptFile);
  if (auto started = control.set_q5_mapping_enabled(std::move(interpreter), std::move(script), q5_mapping_wanted(platform));
      !started) {
    return base::fail(std::move(started.error()));
  }
  return control.q5_keys_status();
}

}  // namespace quelto::app::profiles
