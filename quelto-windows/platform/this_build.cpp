#include <utility>

#include "quelto-windows/audio/wasapi_worker.h"
#include "quelto-windows/ble/connection_pool.h"
#include "quelto-windows/input/lock_open_with_guard.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/keys/raw_input_windows.h"
#include "quelto-windows/platform/power_notifications.h"
#include "quelto-windows/platform/windows_platform.h"

namespace quelto::windows {

// Components whose subsystems are not part of this build stay absent (docs/wiring.md).
PlatformStarters this_build_platform_starters() {
  PlatformStarters s;
  s.disable_power_throttling = [] { return disable_process_power_throttling(); };
  s.start_wasapi_worker = [] { return start_wasapi_worker(); };
  s.create_send_input = [] {
    SendInputOptions options;
    options.arm_open_with_guard = [] { start_open_with_guard(); };
    return create_send_input_backend(std::move(options));
  };
  s.create_connection_pool = [](const PoolStart& start) { return create_connection_pool(start); };
  s.create_raw_input_listener = [](std::shared_ptr<RawInputStatusCell> status,
                                   std::shared_ptr<ButtonMappingEngine> xiaomi_engine) {
    return create_raw_input_listener(std::move(status), xiaomi_engine);
  };
  return s;
}

}  // namespace quelto::windows
