/*
 * Implements KeyInputService by forwarding each call to the keys subsystem or to the key gate.
 * make_key_input_service returns a fresh instance, which keeps no state of its own.
 */
#include "app/services/key_input_service.h"

#include "app/app_state.h"
#include "app/keys/enhanced_keys_launch.h"
#include "app/keys/g10_takeover.h"
#include "app/keys/helper_mode.h"
#include "app/shutdown.h"
#include "quelto-windows/keys/key_gate.h"

namespace quelto::app::services {
namespace {

class CurrentKeyInputService final : public KeyInputService {
 public:
  std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args) override {
    return keys::enhanced_keys_helper_mode(args);
  }
  MessageResult<void> restore_enhanced_keys_at_launch(const AppHandle& app) override {
    // The start task is spawned and not awaited, so success here means only that it was started;
    // the task's own outcome never reaches the caller.
    keys::spawn_enhanced_keys_start_task(app);
    return {};
  }
  void restore_g10_keys_helper(const AppHandle& app, settings::SettingsStore store,
                               std::shared_ptr<PlatformBackend> platform) override {
    // No file resolver is given. shutting_down polls app_exiting, and the log callable holds its
    // own copy of the handle, so it does not refer back to this call's reference.
    keys::g10_restore_thread(keys::G10TakeoverDeps{.platform = std::move(platform),
                                                   .store = std::move(store),
                                                   .resolve_component_file = {},
                                                   .shutting_down = [] { return app_exiting(); },
                                                   .log = [app](std::string line) { app.log(std::move(line)); }});
  }
  MessageResult<void> set_shortcut_capture_sink(ShortcutCaptureSink sink) override {
    // The key gate keeps the first sink for the life of the process.
    (void)quelto::windows::set_shortcut_capture_sink(
        [sink = std::move(sink)](bool pressed, std::optional<quelto::model::KeyCode> key) { sink(key, pressed); });
    return {};
  }
  bool set_shortcut_capture_active(bool active) override {
    return quelto::windows::set_shortcut_capture_active(active);
  }
};

}  // namespace

std::shared_ptr<KeyInputService> make_key_input_service() {
  return std::make_shared<CurrentKeyInputService>();
}

}  // namespace quelto::app::services
