#pragma once
// The simulated raw input devices of a World behind raw_input.h: the machine's keyboard and
// mouse and the HID interface of each remote paired in the scenario. Tests drive them here
// and through the control socket (docs/simulation.md): a remote's button press sends its
// HID report and the keyboard event derived from it, in a chosen order and spacing; a
// device can leave and come back; any block can be sent byte for byte.
//
// The port calls follow the world's failure rules (`port.fail`) under their Windows names:
// GetModuleHandleW, RegisterClassW, CreateWindowExW, RegisterRawInputDevices,
// GetRawInputDeviceList, GetRawInputDeviceInfoW, GetRawInputData, GetMessageW (-1),
// CM_Get_Parent, CM_Get_Device_IDW.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winport/raw_input.h"
#include "winport/world.h"

namespace quelto::winport {

class SimWorld;

namespace detail {
class SimCore;
}  // namespace detail

struct RawDeviceInfo {
  RawDeviceHandle handle = 0;
  std::uint32_t type = kRimTypeHid;
  std::string path;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::string remote;  // empty: not a remote's interface
  bool present = true;
};

// Which half of a button edge comes first.
enum class ButtonOrder { hid_first, keyboard_first };

class RawInputSim {
 public:
  explicit RawInputSim(World& world);

  // Every device the system ever listed, present or not, in list order.
  std::vector<RawDeviceInfo> devices() const;
  // The remote's HID interface (the newest one), if it ever had one.
  std::optional<RawDeviceInfo> remote_interface(std::string_view remote) const;

  // The remote's HID interface leaves (WM_INPUT_DEVICE_CHANGE with GIDC_REMOVAL to the
  // registered windows); its handle keeps its name. Fails when it is not present.
  base::Expected<RawDeviceHandle, std::string> remove_remote_interface(std::string_view remote);
  // It comes back under a new handle and the same path (GIDC_ARRIVAL). Fails for a remote
  // the world does not have or whose interface is present.
  base::Expected<RawDeviceHandle, std::string> add_remote_interface(std::string_view remote);
  // Another device (a second interface of a remote, another keyboard): listed at once,
  // arrival sent.
  RawDeviceHandle add_device(std::uint32_t type, std::string path, std::uint16_t usage_page, std::uint16_t usage);
  base::Expected<void, std::string> remove_device(RawDeviceHandle handle);

  // Sends one block from a present device: its header (the type, the size, the handle,
  // RIM_INPUTSINK) and then `body` byte for byte, to the window registered for the
  // device's usage (keyboard blocks: for the keyboard usage). False when no window takes
  // it.
  base::Expected<bool, std::string> send_block(RawDeviceHandle device, std::uint32_t type,
                                               std::vector<std::uint8_t> body);

  // A button edge of the remote: its HID report (the usages held, 7 bytes with report id
  // 1) and the derived keyboard event (a keyboard block from the same interface, then the
  // key through the low-level hooks to the foreground application), in `order`, `spacing`
  // apart on the world's clock. The voice key has no HID usage: only its keyboard event
  // (F5). Fails for a button the remote does not have, or while its interface is absent.
  base::Expected<void, std::string> remote_button(std::string_view remote, std::string_view button, bool pressed,
                                                  ButtonOrder order = ButtonOrder::hid_first,
                                                  std::chrono::milliseconds spacing = std::chrono::milliseconds(0));

  // A consumer-control report of a T1 or Q5 remote: a `RAWHID` block with one 3-byte report
  // (report id 2, the usage little-endian; 0 when every key is up), then the key Windows
  // derives from the usage (volume, mute, browser home, back and search) through the
  // low-level hooks to the foreground application, stamped with the block's message time:
  // the previously derived key goes up when the usage changes, the new one goes down. Fails
  // while the remote's interface is absent.
  base::Expected<void, std::string> consumer_report(std::string_view remote, std::uint16_t usage);

  // The windows registered per usage pair, and the blocks sent so far.
  std::vector<RawInputDevice> registrations() const;
  std::uint64_t blocks_sent() const;
  std::size_t message_windows() const;

 private:
  std::shared_ptr<detail::SimCore> core_;
};

// The control-socket ops of raw input (see docs/simulation.md); registered after the
// Bluetooth ops, whose `remote.button` they extend.
void register_raw_input_control_ops(SimWorld& world);

}  // namespace quelto::winport
