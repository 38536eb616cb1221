#pragma once
// The raw-input listener: one thread, "quelto-raw-input", owning a message-only window
// registered for raw keyboard and consumer-control input. It binds exactly one HID
// interface of the Xiaomi remote (or awaits one), follows that interface's removal and
// arrival, claims every remote key it decodes for the key gate and forwards the remote's
// keyboard packets and HID reports to the Xiaomi mapping engine. Its published status is the
// platform's RawInputStatusCell, which the engine writes too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "quelto-windows/keys/engine_message.h"
#include "quelto-windows/platform/components.h"
#include "quelto-windows/platform/shared_cells.h"
#include "winport/raw_input.h"

namespace quelto::windows {

// lastError while awaiting the remote's interface at start, and after its removal.
inline constexpr std::string_view kRawInputAwaitingText =
    "未找到小米遥控器 HID 接口（Windows 侧 HOGP 链路尚未就绪，常见于断连、睡眠唤醒或蓝牙栈僵死）。"
    "监听已就位，系统恢复该接口后会自动重新绑定，无需手动重连或重启应用。";
inline constexpr std::string_view kRawInputRemovedText = "小米遥控器 HID 接口已移除（断连/睡眠），等待重新连接后自动恢复";

struct RawInputListenerOptions {
  // The machine the listener reaches; null: the process-wide world.
  winport::World* world = nullptr;
  // Its waits (the ready wait, the end-of-thread polls); null: the process-wide clock.
  base::Clock* clock = nullptr;
};

class RawInputWindowsListener final : public RawInputListener {
 public:
  RawInputWindowsListener(std::shared_ptr<RawInputStatusCell> status, EngineSender engine,
                          RawInputListenerOptions options = {});
  // Stops a running listener; a thread that does not end in time is left to itself.
  ~RawInputWindowsListener() override;
  RawInputWindowsListener(const RawInputWindowsListener&) = delete;
  RawInputWindowsListener& operator=(const RawInputWindowsListener&) = delete;

  PlatformResult<model::RawInputStatus> start_listener() override;
  PlatformResult<model::RawInputStatus> stop_listener() override;

  // The listener window of the current run, 0 when there is none (tests post to it).
  winport::WindowHandle window_for_tests() const;

 private:
  struct Run;

  // Stops the thread (its window closes) and waits up to 2 s for it: true when it ended (and
  // was joined); otherwise it stays in `run`, still running.
  bool end_run(Run& run);
  void mark_failed(const std::string& text);

  std::shared_ptr<RawInputStatusCell> status_;
  winport::World& world_;
  base::Clock& clock_;

  std::mutex engine_m_;
  EngineSender engine_;

  mutable std::mutex lifecycle_m_;
  std::unique_ptr<Run> run_;
};

// The platform's starter: the listener over the platform's status and the Xiaomi engine's
// sender (none when the engine is absent: every send then fails and is ignored).
std::shared_ptr<RawInputListener> create_raw_input_listener(std::shared_ptr<RawInputStatusCell> status,
                                                            const std::shared_ptr<ButtonMappingEngine>& xiaomi_engine);

// The paths of the present raw input interfaces (keyboard and HID) that are the remote's,
// in the system's order, or the failure text.
base::Expected<std::vector<std::string>, std::string> enumerate_remote_hid_paths(winport::World& w);
// A device's raw input path, or the failure text.
base::Expected<std::string, std::string> raw_input_device_name(winport::RawDeviceHandle device, winport::World& w);
// Whether the raw input device is, or descends from, the Bluetooth LE device with
// `address` (the 48-bit address).
bool raw_input_device_under_ble_address(winport::RawDeviceHandle device, std::uint64_t address, winport::World& w);

// One raw F5 packet of the remote: the suppressor's counter and grace deadline; a fresh
// press also logs and asks the links to reconnect.
void note_voice_key_raw_edge(bool fresh_press);

}  // namespace quelto::windows
