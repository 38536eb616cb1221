#pragma once
// The voice permission commands (get_voice_permissions, set_voice_permissions), the
// virtual cable installation (install_bundled_vb_cable) and the remote dictation setup
// (remote_dictation_setup).

#include <memory>

#include "app/app_state.h"
#include "app/commands/command_registry.h"
#include "app/voice/dictation_setup.h"
#include "app/voice/voice_permissions.h"

namespace quelto::app::commands {

struct DictationCommandDeps {
  voice::VoicePermissionsEnv permissions;
  voice::CableInstallDeps cable;
  std::shared_ptr<voice::DictationSetup> dictation;
};

void register_dictation_commands(CommandRegistry& registry, DictationCommandDeps deps);

// The running application's: the configuration folder of its identifier, its platform and
// settings, the port's programs and audio, and the component system (docs/wiring.md).
DictationCommandDeps app_dictation_command_deps(const AppHandle& app);

// voice-permissions.json in the configuration folder of the running application's identifier.
voice::VoicePermissionsEnv app_voice_permissions_env(const AppHandle& app);

// open_dictation_setup_page over the running shell: the main window shown and focused (when
// it exists), then "remote-dictation-setup-open" without payload to every window.
voice::OpenPageDeps app_open_page_deps(const AppHandle& app);

// The component system: installed state, the download job, file resolution and the digests
// recorded at build time for the files run with raised rights.
voice::ComponentAccess app_component_access();

}  // namespace quelto::app::commands
