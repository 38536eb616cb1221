// Raw input over the simulated world: message-only windows and their messages, the device
// list and names, registration, byte-exact blocks of a remote's button press, devices
// leaving and coming back, and the configuration manager's tree above a remote's interface.

#include <gtest/gtest.h>

#include <thread>

#include "base/json/reader.h"
#include "base/unicode.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/devices.h"
#include "winport/raw_input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/raw_input_sim.h"

namespace quelto::winport::raw_input_test {
namespace {

using quelto::testing::ManualWorld;
using Bytes = std::vector<std::uint8_t>;

// World configuration with one paired remote keyed "rc1"; its address appears, lower-case and
// without colons, inside the HID device name checked later.
constexpr std::string_view kOneRemote =
    R"({"remotes": [{"key": "rc1", "address": "e4:aa:ec:12:34:56", "paired": true}]})";

// One message as the window procedure received it.
struct Seen {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// A message-only window on the test thread that records what its procedure gets.
class RecordingWindow {
 public:
  // The procedure records into this object's `seen`; the EXPECTs do not stop the test, so on
  // failure hwnd_ stays 0 and the destructor skips the destroy.
  explicit RecordingWindow(World& w, const std::string& cls = "TestRawInput") : w_(w), cls_(cls) {
    auto module = get_module_handle(w);
    EXPECT_TRUE(module);
    module_ = *module;
    EXPECT_TRUE(register_class(
        cls_,
        [this](WindowHandle, std::uint32_t m, std::uint64_t wp, std::int64_t lp) -> std::int64_t {
          seen.push_back({m, wp, lp});
          return 0;
        },
        module_, w));
    auto hwnd = create_message_window(cls_, cls_, module_, w);
    EXPECT_TRUE(hwnd);
    hwnd_ = hwnd.value_or(0);
  }
  // The window is destroyed before the class is unregistered, because unregistering a class that
  // still has windows fails with kErrorClassHasWindows.
  ~RecordingWindow() {
    if (hwnd_ != 0) (void)destroy_window(hwnd_, w_);
    (void)unregister_class(cls_, module_, w_);
  }
  // Registers two usage page/usage pairs aimed at this window; 16 is the size argument the calls
  // accept, while 8 is rejected as an invalid parameter.
  bool register_both(std::uint32_t flags = kRidevInputSink | kRidevDevNotify) {
    const RawInputDevice devices[] = {{0x01, 0x06, flags, hwnd_}, {0x0C, 0x01, flags, hwnd_}};
    // The flags default to input sink plus device notifications; the latter makes registration
    // announce devices already present.
    return register_raw_input_devices(devices, 16, w_).has_value();
  }
  // Dispatches what is queued for this thread.
  void pump() {
    while (auto m = peek_message(0, 0, 0, kPmRemove, w_)) dispatch_message(*m, w_);
  }
  // std::exchange empties `seen`, so each call returns only what arrived since the previous one.
  std::vector<Seen> take() {
    pump();
    return std::exchange(seen, {});
  }
  WindowHandle hwnd() const { return hwnd_; }

  std::vector<Seen> seen;

 private:
  World& w_;
  std::string cls_;
  ModuleHandle module_ = 0;
  WindowHandle hwnd_ = 0;
};

// Errors are turned into text so that a failing EXPECT_EQ shows which step failed and with which
// code.
std::string device_name(World& w, RawDeviceHandle device) {
  auto size = get_raw_input_device_name_size(device, w);
  if (!size) return "<error " + std::to_string(size.error()) + ">";
  auto name = get_raw_input_device_name(device, *size, w);
  if (!name) return "<error " + std::to_string(name.error()) + ">";
  // The name buffer holds a terminator; the text is cut at the first NUL before converting to
  // UTF-8.
  return base::utf16_to_utf8(std::u16string_view(*name).substr(0, name->find(u'\0')));
}

// Two-step read: first the block's size, then the block itself; a failure gives an empty vector so
// comparisons fail without crashing.
Bytes block_of(World& w, std::int64_t handle) {
  auto size = get_raw_input_data_size(handle, kRawInputHeaderSize, w);
  EXPECT_TRUE(size);
  auto data = get_raw_input_data(handle, size.value_or(0), kRawInputHeaderSize, w);
  EXPECT_TRUE(data);
  return data.value_or(Bytes{});
}

// Builds the 24-byte block header little-endian: type in bytes 0–3, total size in 4–7 and the
// device handle in 8–15, with byte 16 set and the rest zero.
Bytes header(std::uint32_t type, std::uint32_t size, RawDeviceHandle device) {
  Bytes b(24, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(type >> (8 * i));
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(device >> (8 * i));
  b[16] = 1;  // RIM_INPUTSINK
  return b;
}

// A missing key yields a static null Value instead of nullptr, so lookups can be chained and then
// fail through value_or.
const base::json::Value& mem(const base::json::Value& v, std::string_view key) {
  static const base::json::Value none;
  const base::json::Value* m = v.get(key);
  return m != nullptr ? *m : none;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Message-only windows are reachable by handle and messages but never appear among the top-level
// windows that w.window() lists.
TEST(RawInputWindows, ClassesWindowsAndTheMessageLoop) {
  ManualWorld env;
  World& w = *env.world;
  RecordingWindow win(w);
  ASSERT_NE(win.hwnd(), 0u);
  // Message-only: never among the top-level windows.
  EXPECT_FALSE(w.window(win.hwnd()).has_value());
  auto module = get_module_handle(w);
  EXPECT_EQ(register_class("TestRawInput", [](auto...) -> std::int64_t { return 0; }, *module, w).error(),
            kErrorClassAlreadyExists);
  EXPECT_EQ(unregister_class("TestRawInput", *module, w).error(), kErrorClassHasWindows);
  EXPECT_EQ(create_message_window("NoSuchClass", "", *module, w).error(), 1407u);

  // Posted messages wait in the thread's queue until take() pumps them into the procedure.
  ASSERT_TRUE(post_message(win.hwnd(), kWmClose, 0, 0, w));
  auto seen = win.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kWmClose);

  // GetMessageW blocks until a post from another thread; PostQuitMessage ends the loop.
  quelto::testing::JoiningThread poster([&] { (void)post_message(win.hwnd(), 0x401, 7, 8, w); }, {});
  Msg msg;
  // get_message returns 1 for an ordinary message and 0 once a quit message is taken, and its
  // wparam holds the exit code given.
  ASSERT_EQ(get_message(msg, w), 1);
  EXPECT_TRUE(poster.join());
  EXPECT_EQ(msg.message, 0x401u);
  EXPECT_EQ(msg.hwnd, win.hwnd());
  post_quit_message(3, w);
  ASSERT_EQ(get_message(msg, w), 0);
  EXPECT_EQ(msg.message, kWmQuit);
  EXPECT_EQ(msg.wparam, 3u);

  // Only the owning thread destroys it; DestroyWindow runs WM_DESTROY.
  std::thread other([&] { EXPECT_EQ(destroy_window(win.hwnd(), w).error(), base::kErrorAccessDenied); });
  other.join();
  ASSERT_TRUE(destroy_window(win.hwnd(), w));
  EXPECT_EQ(win.seen.back().message, kWmDestroy);
  EXPECT_EQ(post_message(win.hwnd(), kWmClose, 0, 0, w).error(), kErrorInvalidWindowHandle);
  EXPECT_TRUE(unregister_class("TestRawInput", *module, w));
  EXPECT_EQ(unregister_class("TestRawInput", *module, w).error(), kErrorClassDoesNotExist);
}

TEST(RawInputDevices, ListNamesAndRegistrationRules) {
  ManualWorld env(kOneRemote);
  World& w = *env.world;
  // Three devices, counted with the accepted size argument of 16.
  auto count = get_raw_input_device_count(16, w);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);  // keyboard, mouse, the remote's HID interface
  EXPECT_EQ(get_raw_input_device_count(8, w).error(), kErrorInvalidParameter);
  // A capacity of 2 is smaller than the three devices and fails instead of truncating the list; a
  // name capacity of 10 fails the same way.
  EXPECT_EQ(get_raw_input_device_list(2, 16, w).error(), kErrorInsufficientBuffer);
  auto list = get_raw_input_device_list(*count, 16, w);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].type, kRimTypeKeyboard);
  EXPECT_EQ((*list)[2].type, kRimTypeHid);
  EXPECT_EQ(device_name(w, (*list)[2].device),
            "\\\\?\\HID#{00001812-0000-1000-8000-00805f9b34fb}_Dev_VID&012717_PID&32b8_REV&0001_e4aaec123456#9&"
            "3a0d2b42&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(get_raw_input_device_name(0x999, 100, w).error(), kErrorInvalidHandle);
  EXPECT_EQ(get_raw_input_device_name((*list)[2].device, 10, w).error(), kErrorInsufficientBuffer);

  RecordingWindow win(w);
  // Input sink needs a target window, and remove must not name one; both are rejected as invalid
  // parameters.
  const RawInputDevice sink_without_target[] = {{0x01, 0x06, kRidevInputSink, 0}};
  EXPECT_EQ(register_raw_input_devices(sink_without_target, 16, w).error(), kErrorInvalidParameter);
  const RawInputDevice remove_with_target[] = {{0x01, 0x06, kRidevRemove, win.hwnd()}};
  EXPECT_EQ(register_raw_input_devices(remove_with_target, 16, w).error(), kErrorInvalidParameter);
  ASSERT_TRUE(win.register_both());
  // Registering for notifications announces the devices already there.
  auto seen = win.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, kWmInputDeviceChange);
  EXPECT_EQ(seen[0].wparam, kGidcArrival);
  EXPECT_EQ(static_cast<RawDeviceHandle>(seen[1].lparam), (*list)[2].device);
  EXPECT_EQ(RawInputSim(w).registrations().size(), 2u);
  // Removing both usage pairs with no target clears every registration.
  const RawInputDevice remove[] = {{0x01, 0x06, kRidevRemove, 0}, {0x0C, 0x01, kRidevRemove, 0}};
  ASSERT_TRUE(register_raw_input_devices(remove, 16, w));
  EXPECT_TRUE(RawInputSim(w).registrations().empty());
}

// One button can send a HID block, a keyboard block or both, and the order of the two is chosen by
// the caller.
TEST(RawInputDevices, RemoteButtonSendsItsReportAndKeyByteForByteInTheChosenOrder) {
  ManualWorld env(kOneRemote);
  World& w = *env.world;
  RawInputSim raw(w);
  RecordingWindow win(w);
  ASSERT_TRUE(win.register_both());
  win.take();
  const RawDeviceHandle remote = raw.remote_interface("rc1")->handle;

  ASSERT_TRUE(raw.remote_button("rc1", "ok", true));
  auto seen = win.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, kWmInput);
  EXPECT_EQ(seen[0].wparam, kRimInputSink);
  // 15-byte bodies: 24 + 15 gives the HID block size of 39 and 24 + 16 the keyboard size of 40
  // passed to header().
  const Bytes hid_body = {7, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x28, 0, 0, 0, 0, 0};
  EXPECT_EQ(block_of(w, seen[0].lparam), cat(header(kRimTypeHid, 39, remote), hid_body));
  const Bytes key_body = {0x1C, 0, 0, 0, 0, 0, 0x0D, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(block_of(w, seen[1].lparam), cat(header(kRimTypeKeyboard, 40, remote), key_body));

  // A second key while ok is held: both usages; released in keyboard-first order.
  ASSERT_TRUE(raw.remote_button("rc1", "back", true));
  seen = win.take();
  ASSERT_EQ(seen.size(), 2u);
  // While ok is held, back's HID report carries both usages; after ok is released it carries only
  // back's usage.
  const Bytes both = block_of(w, seen[0].lparam);
  EXPECT_EQ(Bytes(both.begin() + 24, both.end()), (Bytes{7, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x28, 0, 0xF1, 0, 0, 0}));
  // keyboard_first puts ok's key-up block before the HID block, which is why seen[0] is the
  // keyboard one.
  ASSERT_TRUE(raw.remote_button("rc1", "ok", false, ButtonOrder::keyboard_first));
  seen = win.take();
  ASSERT_EQ(seen.size(), 2u);
  const Bytes up = block_of(w, seen[0].lparam);
  EXPECT_EQ(up[0], kRimTypeKeyboard);
  EXPECT_EQ(up[24 + 2], 0x01);  // RI_KEY_BREAK
  EXPECT_EQ(up[24 + 8], 0x01);  // WM_KEYUP
  const Bytes back_only = block_of(w, seen[1].lparam);
  EXPECT_EQ(Bytes(back_only.begin() + 24, back_only.end()), (Bytes{7, 0, 0, 0, 1, 0, 0, 0, 0x01, 0xF1, 0, 0, 0, 0, 0}));

  // The keyboard events also went through the hooks to the foreground application.
  auto delivered = InputSim(w).take_delivered().events;
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].key.vk, 0x0D);
  EXPECT_EQ(delivered[1].key.vk, 0xFF);
  EXPECT_EQ(delivered[1].key.scan, 0x6A);

  // The voice key has no HID usage: only its F5 keyboard event.
  ASSERT_TRUE(raw.remote_button("rc1", "voice", true));
  seen = win.take();
  ASSERT_EQ(seen.size(), 1u);
  const Bytes f5 = block_of(w, seen[0].lparam);
  EXPECT_EQ(f5[0], kRimTypeKeyboard);
  EXPECT_EQ(f5[24 + 6], 0x74);
  EXPECT_EQ(raw.remote_button("rc1", "page_up", true).error(), "the remote has no button \"page_up\"");
}

// After removal the old handle still resolves to its name, but the button and a second removal
// fail until the interface is added back under a fresh handle.
TEST(RawInputDevices, InterfaceLeavesKeepingItsNameAndComesBackUnderANewHandle) {
  ManualWorld env(kOneRemote);
  World& w = *env.world;
  RawInputSim raw(w);
  RecordingWindow win(w);
  ASSERT_TRUE(win.register_both());
  win.take();
  const RawDeviceHandle first = raw.remote_interface("rc1")->handle;
  const std::string path = raw.remote_interface("rc1")->path;

  ASSERT_TRUE(raw.remove_remote_interface("rc1"));
  auto seen = win.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kWmInputDeviceChange);
  EXPECT_EQ(seen[0].wparam, kGidcRemoval);
  EXPECT_EQ(static_cast<RawDeviceHandle>(seen[0].lparam), first);
  EXPECT_EQ(device_name(w, first), path);  // still readable after it left
  // The count drops from 3 to 2 once the remote's interface has left.
  EXPECT_EQ(*get_raw_input_device_count(16, w), 2u);
  EXPECT_FALSE(raw.remote_button("rc1", "ok", true));
  EXPECT_FALSE(raw.remove_remote_interface("rc1"));

  auto again = raw.add_remote_interface("rc1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, first);
  seen = win.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wparam, kGidcArrival);
  EXPECT_EQ(device_name(w, *again), path);
  EXPECT_FALSE(raw.add_remote_interface("rc1"));

  // A block sent from a device that no window registered for goes nowhere.
  const RawDeviceHandle gamepad = raw.add_device(kRimTypeHid, "\\\\?\\HID#VID_045E&PID_028E#1&2&0&0000#{x}", 0x01, 0x05);
  EXPECT_EQ(raw.send_block(gamepad, kRimTypeHid, Bytes{1, 0, 0, 0, 1, 0, 0, 0, 9}).value(), false);
}

TEST(RawInputDevices, ConfigurationManagerTreeLeadsFromTheInterfaceToTheRemote) {
  ManualWorld env(kOneRemote);
  World& w = *env.world;
  const std::u16string id = u"HID\\{00001812-0000-1000-8000-00805f9b34fb}_Dev_VID&012717_PID&32b8_REV&0001_"
                            u"e4aaec123456\\9&3a0d2b42&0&0000";
  auto node = cm_locate_devnode(id, kCmLocateDevnodeNormal, w);
  ASSERT_TRUE(node);
  std::vector<std::string> chain;
  std::optional<DevInst> at = *node;
  // Walks parents up to the root, where cm_get_parent fails with kCrNoSuchDevnode, giving
  // interface, BTHLEDEVICE, BTHLE and root.
  while (at) {
    auto text = cm_get_device_id(*at, 512, 0, w);
    ASSERT_TRUE(text);
    chain.push_back(base::utf16_to_utf8(*text));
    auto parent = cm_get_parent(*at, 0, w);
    if (!parent) {
      EXPECT_EQ(parent.error(), kCrNoSuchDevnode);
      break;
    }
    at = *parent;
  }
  ASSERT_EQ(chain.size(), 4u);
  // rfind(prefix, 0) == 0 tests that the id starts with the prefix.
  EXPECT_EQ(chain[1].rfind("BTHLEDEVICE\\{00001812", 0), 0u);
  EXPECT_EQ(chain[2].rfind("BTHLE\\DEV_E4AAEC123456\\", 0), 0u);
  EXPECT_EQ(chain[3], "HTREE\\ROOT\\0");
  EXPECT_EQ(cm_get_device_id(*node, 10, 0, w).error(), kCrBufferSmall);
}

// The same operations as above, driven through JSON control lines.
TEST(RawInputControl, OpsListSendRemoveAndAddDevicesAndPressButtons) {
  ManualWorld env(kOneRemote);
  World& w = *env.world;
  SimWorld& sim = *env.world;
  RecordingWindow win(w);
  ASSERT_TRUE(win.register_both());
  win.take();
  auto call = [&](std::string_view line) {
    auto reply = base::json::parse(sim.handle_control_line(line));
    EXPECT_TRUE(reply);
    return reply.value_or(base::json::Value());
  };
  auto devices = call(R"({"op": "raw_input.devices"})");
  // Failure checks elsewhere use value_or(true), so a missing "ok" fails them in the same way
  // success checks here use value_or(false).
  ASSERT_TRUE(mem(devices, "ok").as_bool().value_or(false));
  EXPECT_EQ(mem(devices, "devices").as_array()->size(), 3u);
  EXPECT_EQ(*mem(mem(devices, "devices").as_array()->at(2), "remote").as_string(), "rc1");

  auto sent = call(R"({"op": "raw_input.send", "remote": "rc1", "type": "hid", "body": "0700000001000000012800000000000000"})");
  EXPECT_TRUE(mem(sent, "delivered").as_bool().value_or(false));
  EXPECT_EQ(win.take().size(), 1u);

  // The order name is parsed from the line; an unknown one such as "sideways" gives ok false.
  auto pressed = call(R"({"op": "remote.button", "remote": "rc1", "button": "ok", "pressed": true, "order": "keyboard_first"})");
  EXPECT_TRUE(mem(pressed, "ok").as_bool().value_or(false));
  auto seen = win.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(block_of(w, seen[0].lparam)[0], kRimTypeKeyboard);
  auto bad = call(R"({"op": "remote.button", "remote": "rc1", "button": "ok", "pressed": true, "order": "sideways"})");
  EXPECT_FALSE(mem(bad, "ok").as_bool().value_or(true));

  // The second removal fails because the interface is already gone.
  EXPECT_TRUE(mem(call(R"({"op": "raw_input.remove_device", "remote": "rc1"})"), "ok").as_bool().value_or(false));
  EXPECT_FALSE(mem(call(R"({"op": "raw_input.remove_device", "remote": "rc1"})"), "ok").as_bool().value_or(true));
  EXPECT_TRUE(mem(call(R"({"op": "raw_input.add_device", "remote": "rc1"})"), "ok").as_bool().value_or(false));
  auto second = call(R"({"op": "raw_input.add_device", "type": "keyboard", "path": "\\\\?\\HID#VID_2717&PID_32B8&Col02#1#{k}"})");
  EXPECT_TRUE(mem(second, "ok").as_bool().value_or(false));
  seen = win.take();
  // Removal of rc1, its return, then the arrival of the keyboard added by path, in the order the
  // ops were made.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].wparam, kGidcRemoval);
  EXPECT_EQ(seen[1].wparam, kGidcArrival);
  EXPECT_EQ(seen[2].wparam, kGidcArrival);
}

}  // namespace
}  // namespace quelto::winport::raw_input_test
