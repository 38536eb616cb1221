/*
 * Implements PlatformCoreService over the Windows platform layer and the model's process-wide hook
 * slots. Each method only forwards, and the instance keeps no state.
 */
#include "app/services/platform_core_service.h"

#include "app/platform/windows_platform_backend.h"
#include "quelto-windows/ble/bluetooth_radio.h"

namespace quelto::app::services {
namespace {

class CurrentPlatformCoreService final : public PlatformCoreService {
 public:
  std::shared_ptr<PlatformBackend> start_windows_platform() override {
    // The started Windows platform is wrapped in WindowsPlatformBackend, so callers reach it only
    // through the PlatformBackend interface.
    return std::make_shared<WindowsPlatformBackend>(windows::start_windows_platform());
  }
  MessageResult<void> prepare_radio_recovery() override {
    // It logs its own outcome and never fails: start-up goes on either way.
    windows::prepare_radio_recovery();
    return {};
  }
  void register_connection_listener(std::shared_ptr<const quelto::model::VoiceSessionStartHook> hook) override {
    // The hook pointer is moved into the model's slot; a later registration replaces it.
    quelto::model::register_connection_listener(std::move(hook));
  }
  void register_audio_listener(std::shared_ptr<const quelto::model::VoiceSessionEndHook> hook) override {
    quelto::model::register_audio_listener(std::move(hook));
  }
};

}  // namespace

std::shared_ptr<PlatformCoreService> make_platform_core_service() {
  return std::make_shared<CurrentPlatformCoreService>();
}

}  // namespace quelto::app::services
