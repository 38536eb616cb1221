/*
 * current_services fills each Services slot from its own factory. The commands slot comes from the
 * commands module's dispatching bridge rather than from a factory in this folder.
 */
#include "app/services/services.h"

#include "app/commands/app_commands.h"

namespace quelto::app::services {

Services current_services() {
  Services s;
  s.settings = make_settings_service();
  s.commands = commands::make_dispatching_command_bridge();
  s.platform_core = make_platform_core_service();
  s.voice = make_voice_service();
  s.key_input = make_key_input_service();
  s.profiles = make_profiles_service();
  s.injection = make_injection_service();
  s.assistant = make_assistant_service();
  s.integrations = make_integrations_service();
  return s;
}

}  // namespace quelto::app::services
