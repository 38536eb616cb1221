// Raw input, message-only windows and the configuration manager's tree above the raw input
// devices, over the simulated world.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/ascii.h"
#include "base/unicode.h"
#include "winport/devices.h"
#include "winport/raw_input.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/raw_input_sim.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_input.h"
#include "winport/sim/sim_raw_input.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace detail {

namespace {

constexpr std::uint32_t kErrorCannotFindWndClass = 1407;
// Only this many of the most recent blocks can be read back. An older handle then fails with
// invalid handle.
constexpr std::size_t kRawBlocksKept = 4096;
// get_module_handle returns this fixed value. The functions here that take a module handle ignore
// it.
constexpr ModuleHandle kSimModuleHandle = 0x7FF6A0000000ull;
constexpr std::uint16_t kRemoteUsagePage = 0x0C;  // consumer control
constexpr std::uint16_t kRemoteUsage = 0x01;
constexpr std::string_view kHogpService = "{00001812-0000-1000-8000-00805f9b34fb}";

// Win32 failures keep their code; any other injected failure becomes ERROR_GEN_FAILURE.
std::uint32_t raw_call_error(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

std::string hex8(std::uint64_t seed) {
  char buf[16];
  // snprintf bounds the write to the buffer. The same seed always gives the same eight lowercase
  // hex digits, so a remote's ids stay stable from call to call.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>((seed * 2246822519ull >> 12) & 0xFFFFFFFF));
  return buf;
}

// The remote's HID-over-GATT interface: one path of vendor source 01 (Bluetooth SIG).
SimRawDevice remote_device(const SimRemote& rem) {
  // The device path and instance id use the lower-case address, and the parent id uses the
  // upper-case form. The parent's suffix is derived from address + 1, so it differs from the
  // interface's own suffix.
  const std::string upper = address_hex12(rem.address);
  const std::string lower = base::ascii_to_lower(upper);
  const std::string hw = std::string(kHogpService) + "_Dev_VID&012717_PID&32b8_REV&0001_";
  SimRawDevice d;
  d.type = kRimTypeHid;
  d.usage_page = kRemoteUsagePage;
  d.usage = kRemoteUsage;
  d.remote = rem.cfg.key;
  d.path = "\\\\?\\HID#" + hw + lower + "#9&" + hex8(rem.address) + "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  d.instance_id = base::utf8_to_utf16("HID\\" + hw + lower + "\\9&" + hex8(rem.address) + "&0&0000");
  d.parent_instance_id = base::utf8_to_utf16("BTHLEDEVICE\\" + hw + upper + "\\8&" + hex8(rem.address + 1) + "&0&0012");
  return d;
}

SimRawDevice plain_device(std::uint32_t type, std::string path, std::uint16_t page, std::uint16_t usage) {
  SimRawDevice d;
  d.type = type;
  d.usage_page = page;
  d.usage = usage;
  d.path = std::move(path);
  // "\\?\HID#VID_046D&PID_C31C&MI_00#7&2a8f6c1&0&0000#{guid}" → "HID\VID_046D&PID_C31C&MI_00\7&2a8f6c1&0&0000".
  std::string rest = d.path.rfind("\\\\?\\", 0) == 0 ? d.path.substr(4) : d.path;
  std::string parts[3];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t hash = rest.find('#', at);
    parts[i] = rest.substr(at, hash == std::string::npos ? std::string::npos : hash - at);
    if (hash == std::string::npos) break;
    at = hash + 1;
  }
  d.instance_id = base::utf8_to_utf16(parts[0] + "\\" + parts[1] + "\\" + parts[2]);
  // The parent id depends only on the second part and the path's length.
  d.parent_instance_id = base::utf8_to_utf16("USB\\" + parts[1] + "\\6&" + hex8(d.path.size()) + "&0&1");
  return d;
}

// Runs once per core, on the first call that needs the device list; every device lookup calls it
// first. Handles start at next_device and step by 0x10. Only remotes paired at that moment get an
// interface here. Later ones come through add_remote_interface.
void make_devices_locked(SimCore& core) {
  SimRawInput& ri = *core.raw_input;
  if (ri.devices_made) return;
  ri.devices_made = true;
  auto add = [&ri](SimRawDevice d) {
    d.handle = ri.next_device;
    ri.next_device += 0x10;
    ri.devices.push_back(std::move(d));
  };
  add(plain_device(kRimTypeKeyboard,
                   "\\\\?\\HID#VID_046D&PID_C31C&MI_00#7&2a8f6c1&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", 0x01,
                   0x06));
  add(plain_device(kRimTypeMouse, "\\\\?\\HID#VID_046D&PID_C077#7&1b2c3d4&0&0000#{378de44c-56ef-11d1-bc8c-00a0c91405dd}",
                   0x01, 0x02));
  for (const SimRemote& rem : core.remotes) {
    if (rem.cfg.paired) add(remote_device(rem));
  }
}

// The pointer returned is into the devices vector and is valid only until something is pushed onto
// it, so callers use it within the same lock hold.
SimRawDevice* device_locked(SimCore& core, RawDeviceHandle handle) {
  make_devices_locked(core);
  for (SimRawDevice& d : core.raw_input->devices) {
    if (d.handle == handle) return &d;
  }
  return nullptr;
}

void post_locked(SimCore& core, WindowHandle hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  // Only message-only windows are reached here; a post to any other handle is dropped silently.
  auto it = core.raw_input->windows.find(hwnd);
  if (it == core.raw_input->windows.end()) return;
  // The message is stamped with the world clock's tick count. Waking the owner thread lets its
  // GetMessageW return at once rather than at its next poll.
  core.system->messages.queues[it->second.thread].posted.push_back(
      Msg{hwnd, message, wparam, lparam, tick_count(core.clock.now())});
  core.system->messages.wake_locked(it->second.thread);
}

// The window registered for a usage pair with `flag`, when it still exists.
WindowHandle registered_window_locked(SimCore& core, std::uint16_t page, std::uint16_t usage, std::uint32_t flag) {
  auto it = core.raw_input->registrations.find({page, usage});
  // Returns 0 when the pair has no registration or lacks the flag. It also returns 0 when the
  // target window has been destroyed, because destroying a window leaves its registrations in
  // place.
  if (it == core.raw_input->registrations.end() || (it->second.flags & flag) == 0) return 0;
  return core.raw_input->windows.contains(it->second.target) ? it->second.target : 0;
}

void notify_device_change_locked(SimCore& core, const SimRawDevice& d, std::uint64_t change) {
  // Only a registration for the device's own usage pair that asked for notifications hears of the
  // change. wParam carries the change and lParam the device handle.
  const WindowHandle hwnd = registered_window_locked(core, d.usage_page, d.usage, kRidevDevNotify);
  if (hwnd != 0) post_locked(core, hwnd, kWmInputDeviceChange, change, static_cast<std::int64_t>(d.handle));
}

// These helpers write little-endian values at fixed offsets into a buffer already sized to fit.
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Queues one RAWINPUT block from `d` for the window registered for its usage; false when
// none takes it.
bool send_block_locked(SimCore& core, const SimRawDevice& d, std::uint32_t type, const std::vector<std::uint8_t>& body) {
  SimRawInput& ri = *core.raw_input;
  std::uint16_t page = d.usage_page;
  std::uint16_t usage = d.usage;
  if (type == kRimTypeKeyboard) {
    page = 0x01;
    usage = 0x06;
  } else if (type == kRimTypeMouse) {
    page = 0x01;
    usage = 0x02;
  }
  // A message-only window is never in the foreground: only a sink gets the input.
  const WindowHandle hwnd = registered_window_locked(core, page, usage, kRidevInputSink);
  if (hwnd == 0) return false;
  std::vector<std::uint8_t> block(kRawInputHeaderSize + body.size(), 0);
  put_u32(block, 0, type);
  put_u32(block, 4, static_cast<std::uint32_t>(block.size()));
  put_u64(block, 8, d.handle);
  put_u64(block, 16, kRimInputSink);
  std::copy(body.begin(), body.end(), block.begin() + kRawInputHeaderSize);
  const RawInputHandle handle = ri.next_block++;
  ri.blocks.emplace(handle, std::move(block));
  ri.block_order.push_back(handle);
  // When the store is over its limit the oldest block goes first, as block_order keeps insertion
  // order.
  while (ri.block_order.size() > kRawBlocksKept) {
    ri.blocks.erase(ri.block_order.front());
    ri.block_order.pop_front();
  }
  ++ri.blocks_sent;
  ri.last_input_time = tick_count(core.clock.now());
  // hwnd passed the windows check in registered_window_locked under this lock hold, so at() finds
  // it.
  const std::uint32_t thread = ri.windows.at(hwnd).thread;
  core.system->messages.queues[thread].posted.push_back(Msg{hwnd, kWmInput, kRimInputSink, handle, ri.last_input_time});
  core.system->messages.wake_locked(thread);
  return true;
}

// The remote's keys: HID usage (0: none) and the keyboard event Windows derives.
struct SimRemoteKey {
  // This is the name remote_button matches against its button argument.
  std::string_view name;
  std::uint16_t usage;
  std::uint16_t vk;
  std::uint16_t scan;
  bool extended;
};

constexpr SimRemoteKey kSimRemoteKeys[] = {
    {"ok", 0x28, 0x0D, 0x1C, false},          {"tv", 0x35, 0xC0, 0x29, false},
    {"home", 0x4A, 0x24, 0x47, true},         {"right", 0x4F, 0x27, 0x4D, true},
    {"left", 0x50, 0x25, 0x4B, true},         {"down", 0x51, 0x28, 0x50, true},
    {"up", 0x52, 0x26, 0x48, true},           {"menu", 0x65, 0x5D, 0x5D, true},
    {"power", 0x66, 0xFF, 0x5E, true},        {"volume_mute", 0x7F, 0xAD, 0x20, true},
    {"volume_up", 0x80, 0xAF, 0x30, true},    {"volume_down", 0x81, 0xAE, 0x2E, true},
    {"back", 0xF1, 0xFF, 0x6A, false},        {"voice", 0x00, 0x74, 0x3F, false},
};

std::vector<std::uint8_t> hid_report_body(const std::vector<std::uint16_t>& held) {
  // RAWHID: one 7-byte report (report id 1, three usage slots).
  std::vector<std::uint8_t> body(8 + 7, 0);
  put_u32(body, 0, 7);
  put_u32(body, 4, 1);
  body[8] = 0x01;
  // Only the first three held usages fit in a report; keys held beyond that are left out. Each one
  // takes two bytes from offset 9. For example, one held usage fills bytes 9 and 10 and leaves the
  // other slots zero.
  for (std::size_t i = 0; i < held.size() && i < 3; ++i) put_u16(body, 9 + 2 * i, held[i]);
  return body;
}

// The keys Windows derives from a T1's or Q5's consumer usages.
struct SimConsumerKey {
  std::uint16_t usage;
  std::uint16_t vk;
  std::uint16_t scan;
};

constexpr SimConsumerKey kSimConsumerKeys[] = {
    {0x00E2, 0xAD, 0x20}, {0x00E9, 0xAF, 0x30}, {0x00EA, 0xAE, 0x2E},
    {0x0223, 0xAC, 0x32}, {0x0224, 0xA6, 0x6A}, {0x0221, 0xAA, 0x65},
};

// Returns the first entry with that usage, or null for an unknown usage.
const SimConsumerKey* consumer_key_for(std::uint16_t usage) {
  for (const auto& k : kSimConsumerKeys) {
    if (k.usage == usage) return &k;
  }
  return nullptr;
}

// Used to find the scan code for releasing a key that was recorded only by its vk.
const SimConsumerKey* consumer_key_for_vk(std::uint16_t vk) {
  for (const auto& k : kSimConsumerKeys) {
    if (k.vk == vk) return &k;
  }
  return nullptr;
}

std::vector<std::uint8_t> keyboard_body(const SimRemoteKey& key, bool pressed) {
  std::vector<std::uint8_t> body(16, 0);
  put_u16(body, 0, key.scan);
  // Bit 0x01 marks a release and bit 0x02 an extended key, so releasing an extended key writes
  // 0x03.
  put_u16(body, 2, static_cast<std::uint16_t>((pressed ? 0 : 0x01) | (key.extended ? 0x02 : 0)));
  put_u16(body, 6, key.vk);
  put_u32(body, 8, pressed ? kWmKeyDown : kWmKeyUp);
  return body;
}

}  // namespace

// The window procedure is copied under the lock and called after the lock is released. That lets
// it call back into the world, for example to destroy its window. The result is nullopt when no
// raw input state exists or the handle is not a message-only window.
std::optional<std::int64_t> dispatch_to_message_window(SimCore& core, const Msg& msg) {
  std::shared_ptr<WindowProc> proc;
  {
    std::lock_guard g(core.m);
    if (!core.raw_input) return std::nullopt;
    auto it = core.raw_input->windows.find(msg.hwnd);
    if (it == core.raw_input->windows.end()) return std::nullopt;
    proc = it->second.proc;
  }
  return (*proc)(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

// upper_id must already be upper-case, since each stored id is upper-cased before the compare.
// Device i's interface node is base + 2i and its parent node is base + 2i + 1. For example, device
// 2 gives base + 4 and base + 5. Devices that are not present are never found.
std::optional<DevInst> locate_raw_input_node_locked(SimCore& core, const std::u16string& upper_id) {
  if (upper_id == u"HTREE\\ROOT\\0") return kRootDevInst;
  make_devices_locked(core);
  const auto& devices = core.raw_input->devices;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].present) continue;
    if (base::ascii_to_upper(devices[i].instance_id) == upper_id) return kRawInputNodeBase + static_cast<DevInst>(2 * i);
    if (base::ascii_to_upper(devices[i].parent_instance_id) == upper_id) {
      return kRawInputNodeBase + static_cast<DevInst>(2 * i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace detail

using detail::SimCore;

// --- Message-only windows -----------------------------------------------------------------------

Win32Result<ModuleHandle> get_module_handle(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetModuleHandleW", -1)) return base::fail(detail::raw_call_error(*f));
  return detail::kSimModuleHandle;
}

Win32Result<std::uint16_t> register_class(const std::string& class_name, WindowProc proc, ModuleHandle, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("RegisterClassW", -1)) return base::fail(detail::raw_call_error(*f));
  // A missing procedure or an empty name fails before the lock is taken.
  if (!proc || class_name.empty()) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  auto& classes = core->raw_input->classes;
  if (classes.contains(class_name)) return base::fail(kErrorClassAlreadyExists);
  classes.emplace(class_name, detail::SimWindowClass{std::make_shared<WindowProc>(std::move(proc)), 0});
  // The atom is 0xC000 plus the class count after insertion, so the first class gets 0xC001.
  return static_cast<std::uint16_t>(0xC000 + classes.size());
}

Win32Result<void> unregister_class(const std::string& class_name, ModuleHandle, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("UnregisterClassW", -1)) return base::fail(detail::raw_call_error(*f));
  // The lock_guard is declared after this, so it is released before the procedure object is
  // destroyed.
  std::shared_ptr<WindowProc> dead;  // destroyed after the lock
  std::lock_guard g(core->m);
  auto& classes = core->raw_input->classes;
  auto it = classes.find(class_name);
  if (it == classes.end()) return base::fail(kErrorClassDoesNotExist);
  // A class that still has windows cannot be unregistered; its window count drops in
  // destroy_window.
  if (it->second.windows > 0) return base::fail(kErrorClassHasWindows);
  dead = std::move(it->second.proc);
  classes.erase(it);
  return {};
}

Win32Result<WindowHandle> create_message_window(const std::string& class_name, const std::string&, ModuleHandle,
                                                World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CreateWindowExW", -1)) return base::fail(detail::raw_call_error(*f));
  std::lock_guard g(core->m);
  auto& ri = *core->raw_input;
  auto cls = ri.classes.find(class_name);
  if (cls == ri.classes.end()) return base::fail(detail::kErrorCannotFindWndClass);
  // Handles step by 2 from next_window. The window belongs to the calling thread, which then gets
  // its posted messages.
  const WindowHandle hwnd = ri.next_window;
  ri.next_window += 0x2;
  ++cls->second.windows;
  ri.windows.emplace(hwnd, detail::SimMessageWindow{class_name, current_thread_id(), cls->second.proc});
  core->system->messages.queues[current_thread_id()];  // the thread has a queue from now on
  return hwnd;
}

// No fault hook runs here, and only the owning thread may destroy a window. WM_DESTROY is sent
// outside the lock. The window is looked up again afterwards because the procedure may have
// destroyed it already. The class count is lowered only while it is above zero.
Win32Result<void> destroy_window(WindowHandle hwnd, World& w) {
  auto core = sim_core_of(w);
  std::shared_ptr<WindowProc> proc;
  {
    std::lock_guard g(core->m);
    auto it = core->raw_input->windows.find(hwnd);
    if (it == core->raw_input->windows.end()) return base::fail(kErrorInvalidWindowHandle);
    if (it->second.thread != current_thread_id()) return base::fail(base::kErrorAccessDenied);
    proc = it->second.proc;
  }
  (*proc)(hwnd, kWmDestroy, 0, 0);
  std::lock_guard g(core->m);
  auto& ri = *core->raw_input;
  auto it = ri.windows.find(hwnd);
  if (it == ri.windows.end()) return {};  // destroyed from its own WM_DESTROY
  if (auto cls = ri.classes.find(it->second.class_name); cls != ri.classes.end() && cls->second.windows > 0) {
    --cls->second.windows;
  }
  // What was posted to it goes with it.
  std::erase_if(core->system->messages.queues[it->second.thread].posted, [hwnd](const Msg& m) { return m.hwnd == hwnd; });
  ri.windows.erase(it);
  return {};
}

Win32Result<void> post_message(WindowHandle hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                               World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("PostMessageW", -1)) return base::fail(detail::raw_call_error(*f));
  // A window of another process: queued for it to read through the control socket.
  const auto info = w.window(hwnd);
  std::lock_guard g(core->m);
  if (!core->raw_input->windows.contains(hwnd)) {
    // A window that is unknown, has pid 0 or belongs to this program cannot be reached this way.
    if (!info || info->pid == 0 || info->pid == current_process_id()) return base::fail(kErrorInvalidWindowHandle);
    core->system->external_posts[hwnd].push_back(
        Msg{hwnd, message, wparam, lparam, detail::tick_count(core->clock.now())});
    return {};
  }
  detail::post_locked(*core, hwnd, message, wparam, lparam);
  return {};
}

// One request is kept per thread, so a later call replaces the exit code of an earlier one.
// get_message delivers it only once nothing else is waiting, so messages already posted come
// first.
void post_quit_message(int exit_code, World& w) {
  auto core = sim_core_of(w);
  std::lock_guard g(core->m);
  core->raw_input->quit_requests[current_thread_id()] = exit_code;
  core->system->messages.wake_locked(current_thread_id());
}

// How often (in real time) a GetMessageW with nothing queued looks again.
constexpr int kGetMessagePollMs = 20;

// Returns 1 for a message, 0 for WM_QUIT and -1 when a failure is injected. peek_message runs
// without the core lock. The queue is checked again under the lock to catch anything that arrived
// in between. idle_waits and idle_cv let a waiter see that the thread has gone idle.
int get_message(Msg& msg, World& w) {
  auto core = sim_core_of(w);
  if (core->enter("GetMessageW", -1)) return -1;
  const std::uint32_t thread = current_thread_id();
  for (;;) {
    if (auto m = peek_message(0, 0, 0, kPmRemove, w)) {
      msg = *m;
      return m->message == kWmQuit ? 0 : 1;
    }
    std::unique_lock lock(core->m);
    auto& queue = core->system->messages.queues[thread];
    // Continuing ends this pass's unique_lock, so peek_message runs again without the lock held.
    if (!queue.posted.empty() || !queue.events.empty() || detail::hook_calls_waiting_locked(*core, thread)) continue;
    auto quit = core->raw_input->quit_requests.find(thread);
    if (quit != core->raw_input->quit_requests.end()) {
      msg = Msg{0, kWmQuit, static_cast<std::uint64_t>(quit->second), 0, detail::tick_count(core->clock.now())};
      core->raw_input->quit_requests.erase(quit);
      return 0;
    }
    ++core->system->messages.idle_waits[thread];
    core->system->messages.idle_cv.notify_all();
    // WinEvent callbacks are queued without a wake-up, and a timer falls due as the world's
    // clock moves: look again now and then.
    queue.wake.wait_for(lock, std::chrono::milliseconds(kGetMessagePollMs));
  }
}

// Returns 0 for every message and does nothing else.
std::int64_t def_window_proc(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t) { return 0; }

// --- Raw input ----------------------------------------------------------------------------------

Win32Result<void> register_raw_input_devices(std::span<const RawInputDevice> devices, std::uint32_t record_size,
                                             World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("RegisterRawInputDevices", -1)) return base::fail(detail::raw_call_error(*f));
  if (record_size != 16 || devices.empty()) return base::fail(kErrorInvalidParameter);
  for (const RawInputDevice& d : devices) {
    const bool remove = (d.flags & kRidevRemove) != 0;
    if (remove && d.target != 0) return base::fail(kErrorInvalidParameter);
    if ((d.flags & kRidevInputSink) != 0 && d.target == 0) return base::fail(kErrorInvalidParameter);
  }
  std::lock_guard g(core->m);
  detail::make_devices_locked(*core);
  auto& ri = *core->raw_input;
  for (const RawInputDevice& d : devices) {
    // The targets are checked in a second pass, also before any change, and each must be a
    // message-only window.
    if (d.target != 0 && !ri.windows.contains(d.target)) return base::fail(kErrorInvalidWindowHandle);
  }
  for (const RawInputDevice& d : devices) {
    if ((d.flags & kRidevRemove) != 0) {
      ri.registrations.erase({d.usage_page, d.usage});
      continue;
    }
    ri.registrations[{d.usage_page, d.usage}] = d;
    // As on Windows, a registration for notifications hears of the devices already there.
    if ((d.flags & kRidevDevNotify) != 0) {
      for (const detail::SimRawDevice& dev : ri.devices) {
        if (dev.present && dev.usage_page == d.usage_page && dev.usage == d.usage) {
          // With target 0, post_locked finds no window and the arrival is dropped.
          detail::post_locked(*core, d.target, kWmInputDeviceChange, kGidcArrival, static_cast<std::int64_t>(dev.handle));
        }
      }
    }
  }
  return {};
}

Win32Result<std::uint32_t> get_raw_input_device_count(std::uint32_t entry_size, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetRawInputDeviceList", -1)) return base::fail(detail::raw_call_error(*f));
  if (entry_size != kRawInputDeviceListSize) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  detail::make_devices_locked(*core);
  const auto& devices = core->raw_input->devices;
  // Only present devices are counted; removed ones stay in the list but are skipped.
  return static_cast<std::uint32_t>(
      std::count_if(devices.begin(), devices.end(), [](const detail::SimRawDevice& d) { return d.present; }));
}

Win32Result<std::vector<RawInputDeviceListEntry>> get_raw_input_device_list(std::uint32_t capacity,
                                                                            std::uint32_t entry_size, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetRawInputDeviceList", -1)) return base::fail(detail::raw_call_error(*f));
  if (entry_size != kRawInputDeviceListSize) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  detail::make_devices_locked(*core);
  std::vector<RawInputDeviceListEntry> out;
  for (const detail::SimRawDevice& d : core->raw_input->devices) {
    if (d.present) out.push_back(RawInputDeviceListEntry{d.handle, d.type});
  }
  // A capacity below the count fails rather than truncating. The entries come in the order the
  // devices were added.
  if (out.size() > capacity) return base::fail(kErrorInsufficientBuffer);
  return out;
}

Win32Result<std::uint32_t> get_raw_input_device_name_size(RawDeviceHandle device, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetRawInputDeviceInfoW", -1)) return base::fail(detail::raw_call_error(*f));
  std::lock_guard g(core->m);
  const detail::SimRawDevice* d = detail::device_locked(*core, device);
  if (d == nullptr) return base::fail(kErrorInvalidHandle);
  // The size counts the terminating null, so a 60-character path gives 61.
  return static_cast<std::uint32_t>(base::utf8_to_utf16(d->path).size() + 1);
}

Win32Result<std::u16string> get_raw_input_device_name(RawDeviceHandle device, std::uint32_t capacity, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetRawInputDeviceInfoW", -1)) return base::fail(detail::raw_call_error(*f));
  std::lock_guard g(core->m);
  const detail::SimRawDevice* d = detail::device_locked(*core, device);
  if (d == nullptr) return base::fail(kErrorInvalidHandle);
  std::u16string name = base::utf8_to_utf16(d->path);
  // The returned name carries its null, and the capacity check below includes it.
  name.push_back(u'\0');
  if (name.size() > capacity) return base::fail(kErrorInsufficientBuffer);
  return name;
}

Win32Result<std::uint32_t> get_raw_input_data_size(RawInputHandle input, std::uint32_t header_size, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetRawInputData", -1)) return base::fail(detail::raw_call_error(*f));
  if (header_size != kRawInputHeaderSize) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  // Reading a block does not remove it, so a handle stays readable until its block is evicted.
  auto it = core->raw_input->blocks.find(input);
  if (it == core->raw_input->blocks.end()) return base::fail(kErrorInvalidHandle);
  return static_cast<std::uint32_t>(it->second.size());
}

Win32Result<std::vector<std::uint8_t>> get_raw_input_data(RawInputHandle input, std::uint32_t capacity,
                                                          std::uint32_t header_size, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetRawInputData", -1)) return base::fail(detail::raw_call_error(*f));
  if (header_size != kRawInputHeaderSize) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  auto it = core->raw_input->blocks.find(input);
  if (it == core->raw_input->blocks.end()) return base::fail(kErrorInvalidHandle);
  // The whole block is returned or nothing; there is no partial copy.
  if (it->second.size() > capacity) return base::fail(kErrorInsufficientBuffer);
  return it->second;
}

// --- Configuration manager: the tree above the devices ------------------------------------------

namespace {

ConfigRet raw_cm_failure(const SimFailure& f) {
  // An injected failure of the config-ret kind keeps its code; anything else becomes CR_FAILURE.
  return f.kind == FailureKind::config_ret ? static_cast<ConfigRet>(f.code) : kCrFailure;
}

// Nodes for remotes are numbered from this base by remote index. Other device nodes start at
// kExtraNodeFirst, in the order device_nodes_locked lists them.
constexpr DevInst kRemoteNodeFirst = 0x100;
constexpr DevInst kExtraNodeFirst = 0x1000;

// The id and parent of a node, or nothing for an unknown handle.
std::optional<std::pair<std::u16string, std::optional<DevInst>>> node_locked(SimCore& core, DevInst node) {
  using detail::kRawInputNodeBase;
  using detail::kRootDevInst;
  if (node == kRootDevInst) return std::pair{std::u16string(u"HTREE\\ROOT\\0"), std::optional<DevInst>()};
  if (node >= kRawInputNodeBase) {
    detail::make_devices_locked(core);
    const std::size_t i = (node - kRawInputNodeBase) / 2;
    const auto& devices = core.raw_input->devices;
    if (i >= devices.size() || !devices[i].present) return std::nullopt;
    const detail::SimRawDevice& d = devices[i];
    // An even offset is an interface node, and its parent is the odd node just after it.
    if ((node - kRawInputNodeBase) % 2 == 0) return std::pair{d.instance_id, std::optional<DevInst>(node + 1)};
    std::optional<DevInst> parent = kRootDevInst;
    // A plain device's parent is the root. A remote's interface has a parent only while
    // device_nodes_locked lists a node for that remote. Without one, cm_get_parent fails with
    // CR_NO_SUCH_DEVNODE.
    if (!d.remote.empty()) {
      // Under the remote's Bluetooth LE node while Windows has one.
      parent.reset();
      const int r = core.find_remote_locked(d.remote);
      for (const detail::DeviceNode& n : core.device_nodes_locked()) {
        if (r >= 0 && n.remote == r) parent = kRemoteNodeFirst + static_cast<DevInst>(r);
      }
    }
    return std::pair{d.parent_instance_id, parent};
  }
  // extra counts only nodes without a remote, so the k-th such node is kExtraNodeFirst + k.
  std::size_t extra = 0;
  for (const detail::DeviceNode& n : core.device_nodes_locked()) {
    if (n.remote >= 0 && node == kRemoteNodeFirst + static_cast<DevInst>(n.remote)) {
      return std::pair{n.id, std::optional<DevInst>(kRootDevInst)};
    }
    if (n.remote < 0 && node == kExtraNodeFirst + static_cast<DevInst>(extra++)) {
      return std::pair{n.id, std::optional<DevInst>(kRootDevInst)};
    }
  }
  return std::nullopt;
}

}  // namespace

CmResult<DevInst> cm_get_parent(DevInst node, std::uint32_t, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CM_Get_Parent", -1)) return base::fail(raw_cm_failure(*f));
  std::lock_guard g(core->m);
  auto found = node_locked(*core, node);
  // The root also has no parent and gives CR_NO_SUCH_DEVNODE.
  if (!found || !found->second) return base::fail(kCrNoSuchDevnode);
  return *found->second;
}

CmResult<std::u16string> cm_get_device_id(DevInst node, std::uint32_t buffer_length, std::uint32_t, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CM_Get_Device_IDW", -1)) return base::fail(raw_cm_failure(*f));
  std::lock_guard g(core->m);
  auto found = node_locked(*core, node);
  if (!found) return base::fail(kCrNoSuchDevnode);
  // The buffer length must hold the id plus its null.
  if (found->first.size() + 1 > buffer_length) return base::fail(kCrBufferSmall);
  return found->first;
}

// --- The simulation's side ----------------------------------------------------------------------

namespace {

RawDeviceInfo device_info(const detail::SimRawDevice& d) {
  return RawDeviceInfo{d.handle, d.type, d.path, d.usage_page, d.usage, d.remote, d.present};
}

}  // namespace

RawInputSim::RawInputSim(World& world) : core_(sim_core_of(world)) {}

// Removed devices are listed too, with present set to false.
std::vector<RawDeviceInfo> RawInputSim::devices() const {
  std::lock_guard g(core_->m);
  detail::make_devices_locked(*core_);
  std::vector<RawDeviceInfo> out;
  for (const auto& d : core_->raw_input->devices) out.push_back(device_info(d));
  return out;
}

std::optional<RawDeviceInfo> RawInputSim::remote_interface(std::string_view remote) const {
  std::lock_guard g(core_->m);
  detail::make_devices_locked(*core_);
  const auto& devices = core_->raw_input->devices;
  // The scan runs from the back, so the newest interface of the remote is returned, present or
  // not.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    if (it->remote == remote) return device_info(*it);
  }
  return std::nullopt;
}

// Only the first present interface is marked absent; its entry and handle stay in the list.
// Clearing the held usages and the consumer key means a re-added interface starts with nothing
// held. A registration asking for notifications gets a removal message.
base::Expected<RawDeviceHandle, std::string> RawInputSim::remove_remote_interface(std::string_view remote) {
  std::lock_guard g(core_->m);
  detail::make_devices_locked(*core_);
  for (auto& d : core_->raw_input->devices) {
    if (d.remote != remote || !d.present) continue;
    d.present = false;
    core_->raw_input->held_usages.erase(std::string(remote));
    core_->raw_input->consumer_key_down.erase(std::string(remote));
    detail::notify_device_change_locked(*core_, d, kGidcRemoval);
    return d.handle;
  }
  return base::fail("the HID interface of \"" + std::string(remote) + "\" is not present");
}

base::Expected<RawDeviceHandle, std::string> RawInputSim::add_remote_interface(std::string_view remote) {
  std::lock_guard g(core_->m);
  detail::make_devices_locked(*core_);
  const int r = core_->find_remote_locked(remote);
  if (r < 0) return base::fail("no remote \"" + std::string(remote) + "\"");
  auto& ri = *core_->raw_input;
  for (const auto& d : ri.devices) {
    if (d.remote == remote && d.present) return base::fail("the HID interface of \"" + std::string(remote) + "\" is present");
  }
  // Each re-add builds a fresh entry with a new handle, so the old handle keeps naming the removed
  // interface.
  detail::SimRawDevice d = detail::remote_device(core_->remotes[static_cast<std::size_t>(r)]);
  d.handle = ri.next_device;
  ri.next_device += 0x10;
  ri.devices.push_back(d);
  detail::notify_device_change_locked(*core_, d, kGidcArrival);
  return d.handle;
}

RawDeviceHandle RawInputSim::add_device(std::uint32_t type, std::string path, std::uint16_t usage_page,
                                        std::uint16_t usage) {
  std::lock_guard g(core_->m);
  detail::make_devices_locked(*core_);
  auto& ri = *core_->raw_input;
  // Ids are derived from the path as in plain_device, and a handle is taken from the shared
  // counter.
  detail::SimRawDevice d = detail::plain_device(type, std::move(path), usage_page, usage);
  d.handle = ri.next_device;
  ri.next_device += 0x10;
  ri.devices.push_back(d);
  detail::notify_device_change_locked(*core_, d, kGidcArrival);
  return d.handle;
}

base::Expected<void, std::string> RawInputSim::remove_device(RawDeviceHandle handle) {
  std::lock_guard g(core_->m);
  detail::SimRawDevice* d = detail::device_locked(*core_, handle);
  // A device that was removed, or a handle never given out, cannot be removed again.
  if (d == nullptr || !d->present) return base::fail("no device " + std::to_string(handle) + " is present");
  d->present = false;
  if (!d->remote.empty()) {
    core_->raw_input->held_usages.erase(d->remote);
    core_->raw_input->consumer_key_down.erase(d->remote);
  }
  detail::notify_device_change_locked(*core_, *d, kGidcRemoval);
  return {};
}

base::Expected<bool, std::string> RawInputSim::send_block(RawDeviceHandle device, std::uint32_t type,
                                                          std::vector<std::uint8_t> body) {
  std::lock_guard g(core_->m);
  const detail::SimRawDevice* d = detail::device_locked(*core_, device);
  if (d == nullptr || !d->present) return base::fail("no device " + std::to_string(device) + " is present");
  // Returns false when no input sink is registered for the block's usage. The block is then not
  // stored.
  return detail::send_block_locked(*core_, *d, type, body);
}

// The device is the last present interface of the remote. A pressed usage is moved to the end of
// the held list and a released one is dropped from it, so each report lists what is held in press
// order. Keys with usage 0 send no HID report. Each send takes the lock again and checks the
// device, so a removal in between drops that block.
base::Expected<void, std::string> RawInputSim::remote_button(std::string_view remote, std::string_view button,
                                                             bool pressed, ButtonOrder order,
                                                             std::chrono::milliseconds spacing) {
  const detail::SimRemoteKey* key = nullptr;
  for (const auto& k : detail::kSimRemoteKeys) {
    if (k.name == button) key = &k;
  }
  if (key == nullptr) return base::fail("the remote has no button \"" + std::string(button) + "\"");
  RawDeviceHandle device = 0;
  std::vector<std::uint8_t> report;
  {
    std::lock_guard g(core_->m);
    detail::make_devices_locked(*core_);
    for (const auto& d : core_->raw_input->devices) {
      if (d.remote == remote && d.present) device = d.handle;
    }
    if (device == 0) return base::fail("the HID interface of \"" + std::string(remote) + "\" is not present");
    if (key->usage != 0) {
      auto& held = core_->raw_input->held_usages[std::string(remote)];
      std::erase(held, key->usage);
      if (pressed) held.push_back(key->usage);
      report = detail::hid_report_body(held);
    }
  }
  auto send_report = [&] {
    if (report.empty()) return;
    std::lock_guard g(core_->m);
    if (const auto* d = detail::device_locked(*core_, device); d != nullptr && d->present) {
      detail::send_block_locked(*core_, *d, kRimTypeHid, report);
    }
  };
  auto send_key_block = [&] {
    std::lock_guard g(core_->m);
    if (const auto* d = detail::device_locked(*core_, device); d != nullptr && d->present) {
      detail::send_block_locked(*core_, *d, kRimTypeKeyboard, detail::keyboard_body(*key, pressed));
    }
  };
  // The third argument is !pressed, so it is true on release.
  auto type_key = [&] { InputSim(*core_->world).physical_key(key->vk, key->scan, !pressed, key->extended); };
  auto send_key = [&] {
    send_key_block();
    type_key();
  };
  // Here the report goes first and the key follows. The wait on the world clock applies only when
  // there is a report and a spacing above 0.
  if (order == ButtonOrder::hid_first) {
    send_report();
    if (spacing.count() > 0 && !report.empty()) core_->clock.sleep_for(spacing);
    send_key();
    return {};
  }
  // The key goes through the hooks while the report is on its way, as the two come in on
  // their own paths: a hook that waits for the report sees it arrive.
  send_key_block();
  // The key is typed on its own thread so the report can be sent while the hooks are still
  // handling the key. Joining makes the call return only after both are done.
  std::thread key_thread(type_key);
  if (spacing.count() > 0 && !report.empty()) core_->clock.sleep_for(spacing);
  send_report();
  key_thread.join();
  return {};
}

// The report always goes out, even for an unknown usage. Key events use the raw block's time when
// a sink took it, so both share one timestamp. The tracked key works like this: a new known usage
// presses its key and releases any other held key; repeating the same usage does nothing; an
// unknown usage such as 0 only releases. The key events are sent after the lock is released.
base::Expected<void, std::string> RawInputSim::consumer_report(std::string_view remote, std::uint16_t usage) {
  std::uint32_t time = 0;
  std::uint16_t up_vk = 0;
  const detail::SimConsumerKey* down = detail::consumer_key_for(usage);
  {
    std::lock_guard g(core_->m);
    detail::make_devices_locked(*core_);
    const detail::SimRawDevice* device = nullptr;
    for (const auto& d : core_->raw_input->devices) {
      if (d.remote == remote && d.present) device = &d;
    }
    if (device == nullptr) return base::fail("the HID interface of \"" + std::string(remote) + "\" is not present");
    std::vector<std::uint8_t> body(8 + 3, 0);
    // The layout is a 3-byte report of count 1, with the report id at byte 8 and the usage at
    // 9–10.
    detail::put_u32(body, 0, 3);
    detail::put_u32(body, 4, 1);
    body[8] = 0x02;
    detail::put_u16(body, 9, usage);
    time = detail::tick_count(core_->clock.now());
    if (detail::send_block_locked(*core_, *device, kRimTypeHid, body)) time = core_->raw_input->last_input_time;
    auto& held = core_->raw_input->consumer_key_down[std::string(remote)];
    if (held != 0 && (down == nullptr || down->vk != held)) up_vk = held;
    if (down != nullptr && down->vk == held) down = nullptr;  // still held: nothing new
    if (up_vk != 0) held = 0;
    if (down != nullptr) held = down->vk;
  }
  InputSim input(*core_->world);
  if (up_vk != 0) {
    if (const auto* k = detail::consumer_key_for_vk(up_vk)) (void)input.physical_key_at(k->vk, k->scan, true, true, time);
  }
  if (down != nullptr) (void)input.physical_key_at(down->vk, down->scan, false, true, time);
  return {};
}

std::vector<RawInputDevice> RawInputSim::registrations() const {
  std::lock_guard g(core_->m);
  std::vector<RawInputDevice> out;
  // Entries come in the map's usage-pair order, one per pair.
  for (const auto& [pair, reg] : core_->raw_input->registrations) out.push_back(reg);
  return out;
}

std::uint64_t RawInputSim::blocks_sent() const {
  std::lock_guard g(core_->m);
  // Counts every block queued since the core began, including blocks already evicted from the
  // store.
  return core_->raw_input->blocks_sent;
}

std::size_t RawInputSim::message_windows() const {
  std::lock_guard g(core_->m);
  // Counts the live message-only windows of every thread.
  return core_->raw_input->windows.size();
}

}  // namespace quelto::winport
