#pragma once
// The set of later subsystems' entry points the application shell calls, one interface per
// subsystem. current_services() gives this build's: where a subsystem exists its real
// functions, elsewhere answers that say it is not available.

#include <memory>

#include "app/services/assistant_service.h"
#include "app/services/command_bridge.h"
#include "app/services/injection_service.h"
#include "app/services/integrations_service.h"
#include "app/services/key_input_service.h"
#include "app/services/platform_core_service.h"
#include "app/services/profiles_service.h"
#include "app/services/settings_service.h"
#include "app/services/voice_service.h"

namespace quelto::app::services {

struct Services {
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<CommandBridge> commands;
  std::shared_ptr<PlatformCoreService> platform_core;
  std::shared_ptr<VoiceService> voice;
  std::shared_ptr<KeyInputService> key_input;
  std::shared_ptr<ProfilesService> profiles;
  std::shared_ptr<InjectionService> injection;
  std::shared_ptr<AssistantService> assistant;
  std::shared_ptr<IntegrationsService> integrations;
};

Services current_services();

}  // namespace quelto::app::services
