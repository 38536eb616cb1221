#pragma once
// What the shell uses of the remote key input: the enhanced-keys helper mode of the
// executable, the helper's restore at launch, and the shortcut-capture sink.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "quelto-model/key_code.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

// One key edge of shortcut capture: the key (nullopt: a key without a name, which cannot
// be recorded) and whether it went down (true) or up.
struct CapturedKeyEdge {
  std::optional<quelto::model::KeyCode> key;
  bool pressed = false;

  friend bool operator==(const CapturedKeyEdge&, const CapturedKeyEdge&) = default;
};

// Receives every key edge while shortcut capture is active; must never block.
using ShortcutCaptureSink = std::function<void(std::optional<quelto::model::KeyCode> key, bool pressed)>;

class KeyInputService {
 public:
  virtual ~KeyInputService() = default;

  // `args` are the arguments after the program path. nullopt when the command line is not
  // the helper's; otherwise the helper mode has run and this is the process's exit status.
  virtual std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args) = 0;
  // Starts the enhanced-keys helper at launch when enabled (a task, not awaited). Looks up
  // the application state, so it runs only after the state is registered.
  virtual MessageResult<void> restore_enhanced_keys_at_launch(const AppHandle& app) = 0;
  // Installs the capture sink of the key gate. The first sink stays for the life of the
  // process; a later one is released unused.
  virtual MessageResult<void> set_shortcut_capture_sink(ShortcutCaptureSink sink) = 0;
  // Body of the one-shot thread the scene watcher starts once a G10 connects: restarts the
  // G10 key helper when g10-restore.json asks for it. The default body starts nothing.
  virtual void restore_g10_keys_helper(const AppHandle& app, settings::SettingsStore store,
                                       std::shared_ptr<PlatformBackend> platform) {
    (void)app;
    (void)store;
    (void)platform;
  }
  // Switches the keyboard hook's capture mode. On: false (and nothing changes) while the
  // hook is not installed; otherwise the keys held now are noted, capture goes on, true.
  // Off: always true; keys pressed during capture keep their release swallowed.
  virtual bool set_shortcut_capture_active(bool active) = 0;
};

// This build's: the enhanced-keys helper mode and its start at launch, the G10 helper's
// restore, and shortcut capture (its sink and its switch), which is the key gate's.
std::shared_ptr<KeyInputService> make_key_input_service();

}  // namespace quelto::app::services
