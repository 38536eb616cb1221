/*
 * Builds the starters for the components this build has, as lambdas over each subsystem's own
 * start function. Nothing runs when the starters are made, apart from two process-wide setup
 * steps; each component starts only when start_windows_platform calls its starter. The
 * mapping-engine starter picks the Xiaomi or G10 kind from the EngineStart it is given, so one
 * starter serves both engines.
 */
#include <mutex>
#include <utility>

#include "quelto-windows/audio/wasapi_worker.h"
#include "quelto-windows/ble/connection_pool.h"
#include "quelto-windows/input/lock_open_with_guard.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/keys/button_mapping_engine.h"
#include "quelto-windows/keys/enhanced_keys.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/keys/key_gate.h"
#include "quelto-windows/keys/raw_input_windows.h"
#include "quelto-windows/keys/remote_hid.h"
#include "quelto-windows/keys/voice_key_suppressor.h"
#include "quelto-windows/link/thread_message_port.h"
#include "quelto-windows/platform/power_notifications.h"
#include "quelto-windows/platform/windows_platform.h"

namespace quelto::windows {

// Components whose subsystems are not part of this build stay absent (docs/wiring.md).
PlatformStarters this_build_platform_starters() {
  // The Q5 takeover's helper, installed once for the process.
  static std::once_flag q5_helper_installed;
  // call_once keeps the helper link to a single install, even when the starters are built more
  // than once in a process.
  std::call_once(q5_helper_installed, [] { set_q5_helper_link(new_q5_helper_link()); });
  // Thread messages (WM_QUIT, the suppressor's re-install) reach the message loops.
  install_thread_message_port();
  PlatformStarters s;
  s.disable_power_throttling = [] { return disable_process_power_throttling(); };
  s.start_wasapi_worker = [] { return start_wasapi_worker(); };
  s.create_send_input = [] {
    SendInputOptions options;
    // The SendInput backend gets a hook that arms the open-with guard; the backend decides when to
    // call it.
    options.arm_open_with_guard = [] { start_open_with_guard(); };
    return create_send_input_backend(std::move(options));
  };
  s.start_button_mapping_engine = [](const EngineStart& start) -> std::shared_ptr<ButtonMappingEngine> {
    MappingEngineOptions o;
    // One starter makes both engines, and the `xiaomi` flag in the EngineStart decides which kind
    // each call makes.
    o.kind = start.xiaomi ? EngineKind::xiaomi : EngineKind::g10;
    o.runner = start.runner;
    o.voice_usage = start.voice_usage;
    o.edge_status = start.status;
    // Both engines get the same tables, which map key codes and HID usages to remote buttons.
    o.keys = RemoteKeyTables{.for_key = remote_button_for_key, .for_hid_usage = remote_button_for_hid_usage};
    return start_button_mapping_engine(std::move(o));
  };
  s.voice_key_suppressor_body = [](base::Sender<std::uint32_t> thread_id) {
    // The body runs on the suppressor's own thread and reports that thread's id through the sender
    // before it enters the message loop.
    run_voice_key_suppressor_thread(std::move(thread_id), message_loop_world());
  };
  s.start_key_gate = [] { return start_key_gate(); };
  s.create_connection_pool = [](const PoolStart& start) { return create_connection_pool(start); };
  s.create_raw_input_listener = [](std::shared_ptr<RawInputStatusCell> status,
                                   std::shared_ptr<ButtonMappingEngine> xiaomi_engine) {
    return create_raw_input_listener(std::move(status), xiaomi_engine);
  };
  s.new_helper_controller = [] { return new_helper_controller(); };
  return s;
}

}  // namespace quelto::windows
