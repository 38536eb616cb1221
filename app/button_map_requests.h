#pragma once
// The button-map requests of the running application: the request handler's dependencies
// over the application's platform, settings, shell and the port, and the body of the thread
// "quelto-button-map-request".

#include <memory>

#include "app/app_state.h"
#include "app/platform/platform_backend.h"
#include "app/profiles/button_map_request.h"
#include "app/profiles/document_control_request.h"
#include "app/settings/settings_store.h"
#include "app/voice/voice_control.h"
#include "base/thread.h"

namespace quelto::app {

// The voice-driven settings requests ("software_control").
voice::VoiceControlDeps app_voice_control_deps(const AppHandle& app, const settings::SettingsStore& store);
// The document control requests ("document_control").
profiles::DocumentControlDeps app_document_control_deps(const AppHandle& app,
                                                        std::shared_ptr<PlatformBackend> platform);
profiles::ButtonMapRequestDeps app_button_map_request_deps(const AppHandle& app,
                                                           std::shared_ptr<PlatformBackend> platform,
                                                           settings::SettingsStore store);

// Serves the shared folder of the application's environment until `stop`.
void run_button_map_request_loop(const AppHandle& app, std::shared_ptr<PlatformBackend> platform,
                                 settings::SettingsStore store, const base::StopToken& stop);

}  // namespace quelto::app
