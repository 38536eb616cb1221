/*
 * Implements BleSim as a thin front over a shared detail::SimCore, and also builds voice-remote
 * GATT databases and the table of operation names that failure rules may name. Every method that
 * reads or changes simulated state takes the core's mutex first. Changes to one remote go through
 * with_remote, which looks the remote up by key, runs the change, then refreshes the watchers, all
 * under that one lock. add_rule checks each OpRule against sim_op_names() before storing it. Hangs
 * are ended by release_all.
 */
#include "winport/sim/ble_sim.h"

#include <algorithm>

#include "winport/sim/sim_core.h"
#include "winport/remote_gatt.h"
#include "winport/world.h"

namespace quelto::winport {

using detail::Graveyard;
using detail::SimRemote;

// Builds one voice service and repeats it voice_services times, then adds a Device Information
// service only when a model number is given.
GattDatabase voice_remote_database(const VoiceDatabaseOptions& options) {
  GattServiceSpec voice{kAtvvServiceUuid, {}};
  std::uint32_t transmit = gatt_property::write;
  // The transmit characteristic is always writable. With the option on, it becomes write |
  // write_without_response. With it off, it offers plain write only.
  if (options.write_without_response) transmit |= gatt_property::write_without_response;
  voice.characteristics = {
      {kAtvvTransmitUuid, transmit, {}},
      {kAtvvAudioUuid, options.audio_properties, {}},
      {kAtvvControlUuid, options.control_properties, {}},
  };
  // A duplicated UUID matching none of the three voice characteristics adds nothing.
  if (options.duplicated_characteristic) {
    // Iterates over a copy, because push_back on voice.characteristics itself could invalidate the
    // loop's iterators. Each match is appended once, after the three originals.
    for (const GattCharacteristicSpec& c : std::vector(voice.characteristics)) {
      if (c.uuid == *options.duplicated_characteristic) voice.characteristics.push_back(c);
    }
  }
  // The database lists the voice copies first and Device Information last.
  GattDatabase db;
  // With 0 (or any negative count) there is no voice service. With 2 there are two identical
  // copies, same UUIDs and all.
  for (int i = 0; i < options.voice_services; ++i) db.push_back(voice);
  if (options.model_number) {
    db.push_back(GattServiceSpec{
        kDeviceInformationServiceUuid,
        {{kModelNumberStringUuid, gatt_property::read,
          std::vector<std::uint8_t>(options.model_number->begin(), options.model_number->end())}}});
  }
  return db;
}

// Built once on first call and shared afterwards; function-local static initialisation is
// thread-safe in C++. The string_view names point at literals, so they stay valid for the
// program's life.
const std::vector<SimOpInfo>& sim_op_names() {
  using K = FailureKind;
  // Each entry lists the only FailureKinds add_rule accepts for that name. Most take hresult or
  // win32 alone; GATT async calls also take gatt_status, PairAsync takes pairing_status, and
  // SendInput takes accepted_records.
  static const std::vector<SimOpInfo> ops = {
      {"BluetoothLEDevice.FromBluetoothAddressAsync", {K::hresult}},
      {"BluetoothLEDevice.FromIdAsync", {K::hresult}},
      {"BluetoothLEDevice.DeviceId", {K::hresult}},
      {"BluetoothLEDevice.Name", {K::hresult}},
      {"BluetoothLEDevice.BluetoothAddress", {K::hresult}},
      {"BluetoothLEDevice.ConnectionStatus", {K::hresult}},
      {"BluetoothLEDevice.DeviceInformation", {K::hresult}},
      {"BluetoothLEPreferredConnectionParameters.ThroughputOptimized", {K::hresult}},
      {"BluetoothLEPreferredConnectionParameters.Balanced", {K::hresult}},
      {"BluetoothLEPreferredConnectionParameters.PowerOptimized", {K::hresult}},
      {"BluetoothLEDevice.RequestPreferredConnectionParameters", {K::hresult}},
      {"BluetoothLEPreferredConnectionParametersRequest.Status", {K::hresult}},
      {"BluetoothLEPreferredConnectionParametersRequest.Close", {K::hresult}},
      {"BluetoothLEDevice.GetGattServicesForUuidAsync", {K::hresult, K::gatt_status}},
      {"BluetoothLEDevice.ConnectionStatusChanged.add", {K::hresult}},
      {"BluetoothLEDevice.ConnectionStatusChanged.remove", {K::hresult}},
      {"BluetoothLEDevice.Close", {K::hresult}},
      {"GattDeviceService.GetCharacteristicsForUuidAsync", {K::hresult, K::gatt_status}},
      {"GattDeviceService.Close", {K::hresult}},
      {"GattCharacteristic.CharacteristicProperties", {K::hresult}},
      {"GattCharacteristic.ValueChanged.add", {K::hresult}},
      {"GattCharacteristic.ValueChanged.remove", {K::hresult}},
      {"GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync", {K::hresult, K::gatt_status}},
      {"GattCharacteristic.WriteValueAsync", {K::hresult, K::gatt_status}},
      {"GattCharacteristic.WriteValueWithOptionAsync", {K::hresult, K::gatt_status}},
      {"GattCharacteristic.ReadValueAsync", {K::hresult, K::gatt_status}},
      {"GattValueChangedEventArgs.CharacteristicValue", {K::hresult}},
      {"DeviceInformation.FindAllAsync", {K::hresult}},
      {"DeviceInformation.CreateFromIdAsync", {K::hresult}},
      {"DeviceInformation.CreateWatcher", {K::hresult}},
      {"DeviceInformation.Id", {K::hresult}},
      {"DeviceInformation.Name", {K::hresult}},
      {"DeviceInformation.Update", {K::hresult}},
      {"DeviceInformation.Pairing", {K::hresult}},
      {"DeviceInformationUpdate.Id", {K::hresult}},
      {"DeviceWatcher.Added.add", {K::hresult}},
      {"DeviceWatcher.Updated.add", {K::hresult}},
      {"DeviceWatcher.Removed.add", {K::hresult}},
      {"DeviceWatcher.Added.remove", {K::hresult}},
      {"DeviceWatcher.Updated.remove", {K::hresult}},
      {"DeviceWatcher.Removed.remove", {K::hresult}},
      {"DeviceWatcher.Start", {K::hresult}},
      {"DeviceWatcher.Stop", {K::hresult}},
      {"DeviceInformationPairing.IsPaired", {K::hresult}},
      {"DeviceInformationPairing.CanPair", {K::hresult}},
      {"DeviceInformationPairing.PairAsync", {K::hresult, K::pairing_status}},
      {"DeviceInformationPairing.Custom", {K::hresult}},
      {"DeviceInformationCustomPairing.PairingRequested.add", {K::hresult}},
      {"DeviceInformationCustomPairing.PairingRequested.remove", {K::hresult}},
      {"DeviceInformationCustomPairing.PairAsync", {K::hresult, K::pairing_status}},
      {"DevicePairingRequestedEventArgs.PairingKind", {K::hresult}},
      {"DevicePairingRequestedEventArgs.Accept", {K::hresult}},
      {"BluetoothLEAdvertisementWatcher.Create", {K::hresult}},
      {"BluetoothLEAdvertisementWatcher.Received.add", {K::hresult}},
      {"BluetoothLEAdvertisementWatcher.Received.remove", {K::hresult}},
      {"BluetoothLEAdvertisementWatcher.Start", {K::hresult}},
      {"BluetoothLEAdvertisementWatcher.Stop", {K::hresult}},
      {"BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress", {K::hresult}},
      {"Radio.RequestAccessAsync", {K::hresult}},
      {"Radio.GetRadiosAsync", {K::hresult}},
      {"Radio.GetDeviceSelector", {K::hresult}},
      {"Radio.FromIdAsync", {K::hresult}},
      {"Radio.Kind", {K::hresult}},
      {"Radio.Name", {K::hresult}},
      {"Radio.State", {K::hresult}},
      {"Radio.SetStateAsync", {K::hresult}},
      {"CM_Get_Device_ID_List_SizeW", {K::config_ret}},
      {"CM_Get_Device_ID_ListW", {K::config_ret}},
      {"CM_Locate_DevNodeW", {K::config_ret}},
      {"CM_Get_DevNode_PropertyW", {K::config_ret}},
      {"RoInitialize", {K::hresult}},
      {"CoInitializeEx", {K::hresult}},
      {"PowerRegisterSuspendResumeNotification", {K::win32}},
      {"PowerUnregisterSuspendResumeNotification", {K::win32}},
      {"SetProcessInformation", {K::win32}},
      {"SetupDiGetClassDevsW", {K::win32}},
      {"SetupDiEnumDeviceInfo", {K::win32}},
      {"SetupDiGetDevicePropertyW", {K::win32}},
      {"SetupDiGetDeviceInstanceIdW", {K::win32}},
      {"SetupDiDestroyDeviceInfoList", {K::win32}},
      {"GetSystemDirectoryW", {K::win32}},
      {"GetFileAttributesW", {K::win32}},
      {"GetDiskFreeSpaceExW", {K::win32}},
      {"SetFileSecurityW", {K::win32}},
      {"ShellExecuteExW", {K::win32}},
      {"WaitForSingleObject", {K::win32}},
      {"GetExitCodeProcess", {K::win32}},
      {"CloseHandle", {K::win32}},
      {"SendInput", {K::win32, K::accepted_records}},
      {"SetWindowsHookExW", {K::win32}},
      {"GetPhysicalCursorPos", {K::win32}},
      {"SetPhysicalCursorPos", {K::win32}},
      {"GetThreadDpiAwarenessContext", {K::win32}},
      {"SetThreadDpiAwarenessContext", {K::win32}},
      {"LockWorkStation", {K::win32}},
      {"OpenProcess", {K::win32}},
      {"QueryFullProcessImageNameW", {K::win32}},
      {"TerminateProcess", {K::win32}},
      {"GetWindowThreadProcessId", {K::win32}},
      {"GetClassNameW", {K::win32}},
      {"SetWinEventHook", {K::win32}},
      // window_ops.h
      {"SetWindowPos", {K::win32}},
      {"GetWindowRect", {K::win32}},
      {"GetMonitorInfoW", {K::win32}},
      {"SetWindowLongPtrW", {K::win32}},
      {"SetWindowLongPtrW.GWLP_WNDPROC", {K::win32}},
      {"SetLayeredWindowAttributes", {K::win32}},
      {"RegisterWindowMessageW", {K::win32}},
      {"SetPropW", {K::win32}},
      {"GetGUIThreadInfo", {K::win32}},
      {"UnhookWinEvent", {K::win32}},
      {"PostThreadMessageW", {K::win32}},
      {"GetModuleHandleW", {K::win32}},
      {"RegisterClassW", {K::win32}},
      {"UnregisterClassW", {K::win32}},
      {"CreateWindowExW", {K::win32}},
      {"PostMessageW", {K::win32}},
      {"GetMessageW", {K::win32}},
      {"RegisterRawInputDevices", {K::win32}},
      {"GetRawInputDeviceList", {K::win32}},
      {"GetRawInputDeviceInfoW", {K::win32}},
      {"GetRawInputData", {K::win32}},
      {"CM_Get_Parent", {K::config_ret}},
      {"CM_Get_Device_IDW", {K::config_ret}},
  };
  // Callers hold a reference to the one static table; it is never copied.
  return ops;
}

// --- BleSim -------------------------------------------------------------------------------------

BleSim::BleSim(World& world, base::Clock& clock, const Scenario& scenario)
    : core_(std::make_shared<detail::SimCore>(world, clock, scenario)) {}

base::Clock& BleSim::clock() const { return core_->clock; }

// core_ is shared, and core() hands it out, so the SimCore object can outlive this BleSim even
// after it has been shut down here.
BleSim::~BleSim() { shutdown(); }

void BleSim::shutdown() { core_->shutdown(); }

namespace {

// Runs `f` on the remote named `key` with the lock held, then refreshes the watchers;
// false when there is no such remote.
template <class F>
bool with_remote(detail::SimCore& core, std::string_view key, F f) {
  // Declared before the lock guard, so it is destroyed only after the mutex has been released.
  Graveyard dead;
  std::lock_guard g(core.m);
  // A negative index means no remote has this key.
  const int r = core.find_remote_locked(key);
  if (r < 0) return false;
  f(static_cast<std::size_t>(r), core.remotes[static_cast<std::size_t>(r)]);
  // Runs after every change made through here, even ones such as a voice profile that may not
  // affect what watchers see.
  core.refresh_watchers_locked(dead);
  return true;
}

}  // namespace

// Keys come in the order the core stores its remotes.
std::vector<std::string> BleSim::remote_keys() const {
  std::lock_guard g(core_->m);
  std::vector<std::string> keys;
  for (const SimRemote& r : core_->remotes) keys.push_back(r.cfg.key);
  return keys;
}

// Returns a copy of the remote's configuration. Later changes do not reach it, and paired_name,
// the database and the voice profile live outside cfg, so they are not part of it.
std::optional<RemoteScenario> BleSim::remote(std::string_view key) const {
  std::lock_guard g(core_->m);
  const int r = core_->find_remote_locked(key);
  if (r < 0) return std::nullopt;
  return core_->remotes[static_cast<std::size_t>(r)].cfg;
}

std::optional<std::string> BleSim::device_id(std::string_view key) const {
  std::lock_guard g(core_->m);
  const int r = core_->find_remote_locked(key);
  if (r < 0) return std::nullopt;
  return core_->device_id_locked(static_cast<std::size_t>(r));
}

// The link goes down before in_range changes, and it goes down whatever `reachable` is. With
// reachable true the remote stays in range with its link down.
bool BleSim::drop_link(std::string_view key, bool reachable) {
  return with_remote(*core_, key, [&](std::size_t r, SimRemote& rem) {
    core_->link_down_locked(r, true);
    rem.cfg.in_range = reachable;
  });
}

// Leaving range sets the flag first, then drops the link. Coming into range only sets the flag; it
// does not bring the link up.
bool BleSim::set_in_range(std::string_view key, bool in_range) {
  return with_remote(*core_, key, [&](std::size_t r, SimRemote& rem) {
    rem.cfg.in_range = in_range;
    if (!in_range) core_->link_down_locked(r, true);
  });
}

bool BleSim::set_advertising(std::string_view key, bool advertising) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.cfg.advertising = advertising; });
}

// Pairing changes go through the core rather than only writing cfg.paired.
bool BleSim::set_paired(std::string_view key, bool paired) {
  return with_remote(*core_, key, [&](std::size_t r, SimRemote&) { core_->set_paired_locked(r, paired); });
}

bool BleSim::set_name(std::string_view key, std::string name) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.cfg.name = std::move(name); });
}

// Stored beside cfg, so remote() and update_scenario do not carry it.
bool BleSim::set_paired_name(std::string_view key, std::string name) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.paired_name = std::move(name); });
}

bool BleSim::set_battery(std::string_view key, std::optional<std::uint8_t> level) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.cfg.battery = level; });
}

// The new model number is stored before the rebuild, which reads it.
bool BleSim::set_model_number(std::string_view key, std::optional<std::string> model) {
  return with_remote(*core_, key, [&](std::size_t r, SimRemote& rem) {
    rem.cfg.model_number = std::move(model);
    core_->rebuild_database_locked(r);
  });
}

// Replaces the remote's whole database. The by-value argument is consumed: each characteristic
// spec is moved into a SimCharacteristic.
bool BleSim::set_database(std::string_view key, GattDatabase database) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) {
    rem.db.clear();
    for (GattServiceSpec& s : database) {
      detail::SimService service{s.uuid, {}};
      for (GattCharacteristicSpec& c : s.characteristics) {
        service.characteristics.push_back(detail::SimCharacteristic{std::move(c)});
      }
      rem.db.push_back(std::move(service));
    }
    // Marks the database as one supplied by the caller.
    rem.db_custom = true;
  });
}

bool BleSim::set_voice_profile(std::string_view key, RemoteVoiceProfile profile) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.voice = std::move(profile); });
}

std::optional<RemoteVoiceProfile> BleSim::voice_profile(std::string_view key) const {
  std::lock_guard g(core_->m);
  const int r = core_->find_remote_locked(key);
  if (r < 0) return std::nullopt;
  return core_->remotes[static_cast<std::size_t>(r)].voice;
}

bool BleSim::set_pairing_script(std::string_view key, PairingScript script) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.pairing = script; });
}

// Returns only whether the remote exists. Unlike press_voice_held, there is no check that the key
// is already down.
bool BleSim::press_voice(std::string_view key, VoiceSource source, std::optional<base::Clock::Duration> hold) {
  return with_remote(*core_, key,
                     [&](std::size_t r, SimRemote&) { core_->press_voice_locked(r, std::move(source), hold); });
}

bool BleSim::release_voice(std::string_view key) {
  return with_remote(*core_, key, [&](std::size_t r, SimRemote&) { core_->release_voice_locked(r); });
}

// The down-check and the press happen inside one lock, so no other press can slip between them. An
// empty `refused` afterwards means the press was made.
base::Expected<void, std::string> BleSim::press_voice_held(std::string_view key, VoiceSource source,
                                                           base::Clock::Duration limit) {
  std::string refused;
  const bool found = with_remote(*core_, key, [&](std::size_t r, SimRemote& rem) {
    if (rem.key_down) {
      refused = "the voice key of \"" + std::string(key) + "\" is down already";
      // Returning early from the lambda still makes with_remote refresh watchers and report the
      // remote as found.
      return;
    }
    core_->press_voice_locked(r, std::move(source), limit);
  });
  // Missing remotes are reported before refusals; a missing remote never sets `refused`.
  if (!found) return base::fail("no remote \"" + std::string(key) + "\"");
  if (!refused.empty()) return base::fail(std::move(refused));
  return {};
}

base::Expected<void, std::string> BleSim::release_voice_held(std::string_view key) {
  std::string refused;
  // Mirrors press_voice_held. When the key is already up, hold_ran_out lets the error say the time
  // limit released it.
  const bool found = with_remote(*core_, key, [&](std::size_t r, SimRemote& rem) {
    if (!rem.key_down) {
      refused = "the voice key of \"" + std::string(key) + "\" is not down" +
                (rem.hold_ran_out ? ": it came up at the end of its time limit" : "");
      return;
    }
    core_->release_voice_locked(r);
  });
  if (!found) return base::fail("no remote \"" + std::string(key) + "\"");
  if (!refused.empty()) return base::fail(std::move(refused));
  return {};
}

// Only sets the flag; the stream decides when to act on it.
bool BleSim::request_audio_sync(std::string_view key) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.stream.sync_requested = true; });
}

// The voice key is handled here under the lock. Any other button goes to the listeners, which are
// copied under the lock and called after it is released. That lets a listener call back into
// BleSim methods that take the same mutex.
base::Expected<void, std::string> BleSim::button(std::string_view key, std::string_view button, bool pressed) {
  std::vector<RemoteButtonListener> listeners;
  {
    std::lock_guard g(core_->m);
    const int r = core_->find_remote_locked(key);
    if (r < 0) return base::fail("no remote \"" + std::string(key) + "\"");
    // This path skips with_remote, so no watcher refresh follows a voice press or release made
    // through button().
    if (button == kVoiceButton) {
      if (pressed) {
        const auto& rem = core_->remotes[static_cast<std::size_t>(r)];
        // Uses the source last stored on the remote, with no hold, so the key stays down until a
        // release.
        core_->press_voice_locked(static_cast<std::size_t>(r), rem.source, std::nullopt);
      } else {
        core_->release_voice_locked(static_cast<std::size_t>(r));
      }
      return {};
    }
    listeners = core_->button_listeners;
  }
  // Without any listener, every non-voice button fails, even for a known remote.
  if (listeners.empty()) {
    return base::fail("button \"" + std::string(button) + "\" is reported over HID, which no simulated input takes yet");
  }
  for (const RemoteButtonListener& l : listeners) {
    // The first listener that fails ends delivery: later listeners are not called, and deliveries
    // already made stand.
    if (auto delivered = l(std::string(key), std::string(button), pressed); !delivered) return delivered;
  }
  return {};
}

void BleSim::add_button_listener(RemoteButtonListener listener) {
  std::lock_guard g(core_->m);
  core_->button_listeners.push_back(std::move(listener));
}

bool BleSim::set_device_property(std::string_view key, const DevPropKey& property, std::optional<DevProperty> value) {
  // Storing nullopt records that the property is absent; it does not remove the override. Only
  // clear_device_property_overrides removes overrides.
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.property_overrides[property] = std::move(value); });
}

bool BleSim::clear_device_property_overrides(std::string_view key) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.property_overrides.clear(); });
}

// Replaces any earlier count rather than adding to it.
void BleSim::set_id_list_buffer_small(std::uint32_t count) {
  std::lock_guard g(core_->m);
  core_->id_list_buffer_small = count;
}

// Extra nodes belong to no remote and are unaffected by remote changes.
void BleSim::add_device_node(std::u16string instance_id) {
  std::lock_guard g(core_->m);
  core_->extra_nodes.push_back(std::move(instance_id));
}

bool BleSim::set_device_node_locate_fails(std::string_view key, bool fails) {
  return with_remote(*core_, key, [&](std::size_t, SimRemote& rem) { rem.locate_fails = fails; });
}

// A missing radio reads as absent whatever `on` holds.
RadioState BleSim::radio_state() const {
  std::lock_guard g(core_->m);
  if (!core_->radio.present) return RadioState::absent;
  return core_->radio.on ? RadioState::on : RadioState::off;
}

void BleSim::set_radio_state(RadioState state) {
  Graveyard dead;
  std::lock_guard g(core_->m);
  // absent gives present=false and on=false; off gives present=true and on=false; on gives both
  // true.
  core_->set_radio_locked(state != RadioState::absent, state == RadioState::on, dead);
}

void BleSim::set_radio_access(RadioAccessStatus request_access, RadioAccessStatus set_state_access) {
  std::lock_guard g(core_->m);
  core_->radio.request_access = request_access;
  core_->radio.set_state_access = set_state_access;
}

void BleSim::set_radio_settle(base::Clock::Duration delay, bool stuck) {
  std::lock_guard g(core_->m);
  core_->radio.settle_delay = delay;
  core_->radio.stuck = stuck;
}

// Checks run in order: known op, allowed failure kind, nonzero times, existing remote. Only the
// last needs the lock. Example: OpRule::failing("CloseHandle", SimFailure::gatt(...)) is refused,
// because CloseHandle only allows win32.
base::Expected<void, std::string> BleSim::add_rule(OpRule rule) {
  const auto& ops = sim_op_names();
  auto op = std::find_if(ops.begin(), ops.end(), [&](const SimOpInfo& o) { return o.name == rule.op; });
  if (op == ops.end()) return base::fail("unknown operation \"" + rule.op + "\"");
  if (rule.failure &&
      std::find(op->failures.begin(), op->failures.end(), rule.failure->kind) == op->failures.end()) {
    return base::fail("\"" + rule.op + "\" cannot fail that way");
  }
  // A missing `times` means every call, so only an explicit 0 is refused.
  if (rule.times && *rule.times == 0) return base::fail("a rule applies to at least one call");
  std::lock_guard g(core_->m);
  // An empty remote key applies the rule to every call. A named key must exist when the rule is
  // added.
  if (!rule.remote.empty() && core_->find_remote_locked(rule.remote) < 0) {
    return base::fail("no remote \"" + rule.remote + "\"");
  }
  // Rules are kept in the order added.
  core_->rules.push_back(std::move(rule));
  return {};
}

void BleSim::clear_rules() {
  std::lock_guard g(core_->m);
  core_->rules.clear();
  // Resetting this flag lets hangs that start later hang again after an earlier release_all.
  core_->released_all = false;
}

void BleSim::release_all() {
  {
    std::lock_guard g(core_->m);
    // Both changes are made under the lock before any waiter is woken, so a woken waiter sees
    // them.
    ++core_->release_generation;
    core_->released_all = true;
  }
  // Notified after the lock is released, so woken calls do not at once block on the mutex.
  core_->rule_cv.notify_all();
}

std::size_t BleSim::hung_calls() const {
  std::lock_guard g(core_->m);
  return core_->hung;
}

// Waits in real time on the condition variable, not on the world's clock. The predicate is checked
// under the lock before any wait, so n = 0 returns true at once. Returns false if the limit passes
// with fewer than n hung.
bool BleSim::wait_for_hung(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->m);
  return core_->hung_cv.wait_for(lock, limit, [&] { return core_->hung >= n; });
}

std::optional<RemoteObservation> BleSim::observe(std::string_view key) const {
  std::lock_guard g(core_->m);
  const int index = core_->find_remote_locked(key);
  if (index < 0) return std::nullopt;
  const auto r = static_cast<std::size_t>(index);
  const SimRemote& rem = core_->remotes[r];
  // Starts from the remote's counters, then overlays the current state.
  RemoteObservation o = rem.counters;
  o.in_range = rem.cfg.in_range;
  o.paired = rem.cfg.paired;
  o.link_up = rem.link_up;
  o.voice_key_down = rem.key_down;
  o.streaming = rem.stream.active;
  // Reported as 0 when no stream is active, whatever id the stream last had.
  o.stream_id = rem.stream.active ? rem.stream.id : 0;
  o.open_devices = rem.open_devices;
  o.open_services = rem.open_services;
  o.open_requests = rem.open_requests;
  // Counts every connection-status registration belonging to this remote, across all tokens.
  for (const auto& [token, reg] : core_->status_registrations) o.connection_status_handlers += reg.remote == r ? 1 : 0;
  for (const auto& [token, reg] : core_->value_registrations) {
    // Skips registrations whose service or characteristic index falls outside the remote's current
    // database.
    if (reg.remote == r && reg.service < rem.db.size() && reg.characteristic < rem.db[reg.service].characteristics.size()) {
      // Keyed by UUID, so handlers on duplicated characteristics are summed into one entry.
      ++o.value_changed_handlers[rem.db[reg.service].characteristics[reg.characteristic].spec.uuid];
    }
  }
  for (const auto& s : rem.db) {
    for (const auto& c : s.characteristics) {
      // Only notify or indicate characteristics are reported. For duplicates the highest value
      // wins: copies at 0 and 1 report 1. operator[] inserts 0 first, so every such UUID appears.
      if (c.spec.properties & (gatt_property::notify | gatt_property::indicate)) {
        o.cccd[c.spec.uuid] = std::max(o.cccd[c.spec.uuid], c.cccd);
      }
    }
  }
  return o;
}

// Keeps the stored order of the writes. An unknown remote gives an empty list, the same as a
// remote with no writes.
std::vector<GattWriteRecord> BleSim::writes(std::string_view key, const Guid& characteristic) const {
  std::lock_guard g(core_->m);
  const int r = core_->find_remote_locked(key);
  std::vector<GattWriteRecord> out;
  if (r < 0) return out;
  // Every stored write to a characteristic with this UUID matches, so writes to duplicated
  // characteristics are merged.
  for (const auto& [uuid, w] : core_->remotes[static_cast<std::size_t>(r)].writes) {
    if (uuid == characteristic) out.push_back(w);
  }
  return out;
}

std::size_t BleSim::power_registrations() const {
  std::lock_guard g(core_->m);
  return core_->power_registrations.size();
}

std::optional<ProcessPowerThrottlingState> BleSim::power_throttling() const {
  std::lock_guard g(core_->m);
  return core_->power_throttling;
}

std::uint64_t BleSim::op_calls(std::string_view op) const {
  std::lock_guard g(core_->m);
  // Looks up by string_view without building a std::string. An op never called reads as 0.
  auto it = core_->op_calls.find(op);
  return it == core_->op_calls.end() ? 0 : it->second;
}

// Takes no lock here and delegates entirely to the core.
bool BleSim::settle() { return core_->settle(); }

// Overwrites only the adapter's radio state and the remote list. Each remote comes back as its
// current cfg, so paired_name, the database and voice profiles are not written back.
void BleSim::update_scenario(Scenario& scenario) const {
  std::lock_guard g(core_->m);
  // The same mapping as radio_state(): absent when not present, otherwise on or off.
  scenario.adapter.radio = !core_->radio.present ? RadioState::absent : core_->radio.on ? RadioState::on : RadioState::off;
  scenario.remotes.clear();
  for (const SimRemote& r : core_->remotes) scenario.remotes.push_back(r.cfg);
}

MessageLanguage BleSim::message_language() const { return core_->language(); }

void BleSim::set_message_language(MessageLanguage language) { core_->set_language(language); }

void BleSim::power_changed(bool suspended) { core_->power_changed(suspended); }

}  // namespace quelto::winport
