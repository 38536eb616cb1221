#pragma once
// The simulation's raw input devices, registrations and message-only windows (raw_input.h).
// Part of the core's state, guarded by the core's mutex.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winport/devices.h"
#include "winport/raw_input.h"

namespace quelto::winport::detail {

class SimCore;

struct SimWindowClass {
  std::shared_ptr<WindowProc> proc;
  std::size_t windows = 0;
};

struct SimMessageWindow {
  std::string class_name;
  std::uint32_t thread = 0;  // the creating thread, where its messages go
  std::shared_ptr<WindowProc> proc;
};

struct SimRawDevice {
  RawDeviceHandle handle = 0;
  std::uint32_t type = kRimTypeHid;
  std::string path;  // RIDI_DEVICENAME, UTF-8
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::string remote;   // the remote whose HID interface it is; empty: another device
  bool present = true;  // a device that left keeps its handle and name
  // Device instance ids of its node and the node above it (the configuration manager's
  // tree); the parent of the upper one is the remote's Bluetooth LE node, else the root.
  std::u16string instance_id;
  std::u16string parent_instance_id;
};

struct SimRawInput {
  bool devices_made = false;  // the scenario's devices are listed on first use
  std::vector<SimRawDevice> devices;
  RawDeviceHandle next_device = 0x10041;

  std::map<std::pair<std::uint16_t, std::uint16_t>, RawInputDevice> registrations;

  std::map<std::string, SimWindowClass> classes;
  std::map<WindowHandle, SimMessageWindow> windows;
  WindowHandle next_window = 0x7A0010;
  std::map<std::uint32_t, int> quit_requests;  // thread → PostQuitMessage's code

  // The blocks of recent WM_INPUT messages by HRAWINPUT; the oldest go first.
  std::map<RawInputHandle, std::vector<std::uint8_t>> blocks;
  std::deque<RawInputHandle> block_order;
  RawInputHandle next_block = 0x2F0001;

  // Per remote: the HID usages held, in the order they went down.
  std::map<std::string, std::vector<std::uint16_t>> held_usages;
  // Per remote: the virtual key Windows derived from its held consumer usage (T1, Q5).
  std::map<std::string, std::uint16_t> consumer_key_down;
  // The message time of the last WM_INPUT posted.
  std::uint32_t last_input_time = 0;
  std::uint64_t blocks_sent = 0;
};

// Runs a message-only window's procedure for a message DispatchMessageW got; nullopt when
// the message is not for one of them.
std::optional<std::int64_t> dispatch_to_message_window(SimCore& core, const Msg& msg);

// The configuration manager's nodes of the raw input devices (above the other nodes'
// handles): the handle of `id` (upper-case compare), the id of a handle, and the parent.
inline constexpr DevInst kRawInputNodeBase = 0x4000;
inline constexpr DevInst kRootDevInst = 0x1;
std::optional<DevInst> locate_raw_input_node_locked(SimCore& core, const std::u16string& upper_id);

}  // namespace quelto::winport::detail
