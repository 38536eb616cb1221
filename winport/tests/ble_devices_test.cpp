// Device enumeration, watchers, advertisements, pairing, device-node properties, radios,
// power notifications and runtime initialisation of the port over the simulation.

#include <gtest/gtest.h>

#include <utility>

#include <future>
#include <mutex>
#include <thread>

#include "winport/power.h"
#include "winport/runtime.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/tests/ble_scenarios.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::kRc1Address;
using quelto::testing::ManualWorld;

// Lists the id and name of each device matching the selector. A failed query records a failure and
// gives an empty list.
std::vector<std::pair<std::string, std::string>> listed(World& w, std::string_view selector) {
  auto found = DeviceInformation::find_all(selector, w);
  EXPECT_TRUE(found);
  std::vector<std::pair<std::string, std::string>> out;
  if (!found) return out;
  for (const DeviceInformation& d : *found) out.emplace_back(d.id().value(), d.name().value());
  return out;
}

// What a watcher or handler saw, in order.
struct EventLog {
  // add and take both hold m, so handlers running on other threads do not race the test's reads.
  // take empties the log, so each check sees only what happened since the last one.
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard g(m);
    return std::exchange(events, {});
  }
};

TEST(BleDevices, EnumerationListsPairedDevicesUnderTheirEndpointName) {
  ManualWorld env(kTwoRemotes);
  // The paired rc1 is listed under this endpoint name, while the unpaired rc2 keeps the name it
  // advertises.
  env.sim().set_paired_name("rc1", "Xiaomi RC (living room)");
  const std::string rc1 = *env.sim().device_id("rc1");
  const std::string rc2 = *env.sim().device_id("rc2");
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(listed(*env.world, BluetoothLEDevice::get_device_selector_from_pairing_state(true)),
            (Rows{{rc1, "Xiaomi RC (living room)"}}));
  EXPECT_EQ(listed(*env.world, BluetoothLEDevice::get_device_selector_from_pairing_state(false)),
            (Rows{{rc2, "小米蓝牙遥控器2"}}));
  // No host has connected, so the connected selector finds nothing.
  EXPECT_TRUE(listed(*env.world, BluetoothLEDevice::get_device_selector_from_connection_status(
                                     BluetoothConnectionStatus::connected))
                  .empty());
  // The device itself keeps its LE name.
  auto d = BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env.world);
  EXPECT_EQ((*d)->name().value(), "小米蓝牙遥控器2");
  // Its DeviceInformation, unlike the device, carries the name set for the endpoint.
  EXPECT_EQ((*d)->device_information()->name().value(), "Xiaomi RC (living room)");

  auto info = DeviceInformation::create_from_id(rc2, DeviceInformationKind::association_endpoint, *env.world);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name().value(), "小米蓝牙遥控器2");
  // An id of the right form, but for an address the world lacks, fails with kEElementNotFound.
  auto unknown = DeviceInformation::create_from_id("BluetoothLE#BluetoothLEc0:3c:59:00:00:01-00:00:00:00:00:01",
                                                   DeviceInformationKind::association_endpoint, *env.world);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().hresult, kEElementNotFound);
  // A selector of a form the world does not answer fails the whole query.
  EXPECT_FALSE(DeviceInformation::find_all("System.Devices.Anything:=1", *env.world));
}

TEST(BleDevices, AWatcherReportsAdditionsChangesAndRemovalsWhileItRuns) {
  ManualWorld env(kTwoRemotes);
  auto watcher = DeviceInformation::create_watcher(BluetoothLEDevice::get_device_selector_from_pairing_state(false),
                                                   DeviceInformationKind::association_endpoint, *env.world);
  ASSERT_TRUE(watcher);
  EventLog log;
  // The handlers are registered before start, so the first enumeration is caught too.
  ASSERT_TRUE(watcher->add_added([&](const DeviceInformation& d) -> WinResult<void> {
    log.add("added " + d.name().value());
    return {};
  }));
  ASSERT_TRUE(watcher->add_updated([&](const DeviceInformationUpdate& u) -> WinResult<void> {
    // Only the last two characters of the id are logged; rc2's id ends in 57.
    log.add("updated " + u.id().value().substr(u.id().value().size() - 2));
    return {};
  }));
  ASSERT_TRUE(watcher->add_removed([&](const DeviceInformationUpdate& u) -> WinResult<void> {
    log.add("removed " + u.id().value().substr(u.id().value().size() - 2));
    return {};
  }));
  ASSERT_TRUE(watcher->start());
  // Starting reports the one unpaired remote as added.
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(log.take(), std::vector<std::string>{"added 小米蓝牙遥控器2"});
  env.sim().set_name("rc2", "mi rc");
  env.sim().set_advertising("rc2", false);
  ASSERT_TRUE(env.settle());
  // A rename followed by an end of advertising comes through as one update and then one removal,
  // in that order.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"updated 57", "removed 57"}));
  ASSERT_TRUE(watcher->stop());
  env.sim().set_advertising("rc2", true);
  ASSERT_TRUE(env.settle());
  // After stop, rc2 advertising again reaches no handler.
  EXPECT_TRUE(log.take().empty());
}

TEST(BleDevices, AnUpdateCarriesTheNewName) {
  ManualWorld env(kTwoRemotes);
  auto before = DeviceInformation::find_all(BluetoothLEDevice::get_device_selector_from_pairing_state(false), *env.world);
  // This snapshot is taken before the rename, and update applies the watcher's change to it.
  DeviceInformation info = before->at(0);
  auto watcher = DeviceInformation::create_watcher(BluetoothLEDevice::get_device_selector_from_pairing_state(false),
                                                   DeviceInformationKind::association_endpoint, *env.world);
  std::promise<DeviceInformationUpdate> update;
  ASSERT_TRUE(watcher->add_updated([&](const DeviceInformationUpdate& u) -> WinResult<void> {
    update.set_value(u);
    return {};
  }));
  ASSERT_TRUE(watcher->start());
  env.sim().set_name("rc2", "Mi RC");
  ASSERT_TRUE(env.settle());
  auto updated = update.get_future();
  // The wait is bounded by kPatience, so a missing update fails the test instead of hanging it.
  ASSERT_EQ(updated.wait_for(quelto::testing::kPatience), std::future_status::ready);
  ASSERT_TRUE(info.update(updated.get()));
  EXPECT_EQ(info.name().value(), "Mi RC");
}

TEST(BleDevices, TheAdvertisementWatcherSeesRemotesAdvertisingInRange) {
  ManualWorld env(kTwoRemotes);
  // With rc1 out of range, only rc2's advertisement is seen at first, with its address given in
  // decimal.
  env.sim().set_in_range("rc1", false);
  auto watcher = BluetoothLEAdvertisementWatcher::create(*env.world);
  ASSERT_TRUE(watcher);
  EventLog log;
  ASSERT_TRUE(watcher->add_received([&](const BluetoothLEAdvertisementReceivedEventArgs& a) -> WinResult<void> {
    log.add(a.local_name() + " " + std::to_string(a.bluetooth_address().value()));
    return {};
  }));
  ASSERT_TRUE(watcher->start());
  ASSERT_TRUE(env.settle());
  EXPECT_EQ(log.take(), std::vector<std::string>{"小米蓝牙遥控器2 " + std::to_string(0xE4AAEC123457ull)});
  env.sim().set_in_range("rc1", true);
  ASSERT_TRUE(env.settle());
  // Coming back into range, rc1 is reported once, with the same local name as rc2.
  EXPECT_EQ(log.take(), std::vector<std::string>{"小米蓝牙遥控器2 " + std::to_string(kRc1Address)});
  ASSERT_TRUE(watcher->stop());
  EXPECT_EQ(watcher->status().value(), BluetoothLEAdvertisementWatcherStatus::stopped);
}

class PairingTest : public ::testing::Test {
 protected:
  // Builds a fresh pairing object for rc2 from its endpoint id on each call.
  DeviceInformationPairing pairing() {
    auto info = DeviceInformation::create_from_id(*env_.sim().device_id("rc2"), DeviceInformationKind::association_endpoint,
                                                  *env_.world);
    EXPECT_TRUE(info);
    return info->pairing().value();
  }

  // A custom pairing whose handler logs the ceremony and accepts it when told to.
  DevicePairingResultStatus pair_custom(bool accept) {
    // The handler captures accept by value and everything else by reference. It logs the pairing
    // kind as an integer.
    auto custom = pairing().custom().value();
    auto token = custom.add_pairing_requested([&, accept](const DevicePairingRequestedEventArgs& args) -> WinResult<void> {
      log_.add("kind " + std::to_string(static_cast<int>(args.pairing_kind().value())));
      if (accept) return args.accept();
      return {};
    });
    EXPECT_TRUE(token);
    auto result = custom.pair(DevicePairingKinds::confirm_only);
    // The handler is removed before returning, so a later call on rc2 sees no handler left from an
    // earlier one.
    EXPECT_TRUE(custom.remove_pairing_requested(*token));
    return result.value().status;
  }

  ManualWorld env_{kTwoRemotes};
  EventLog log_;
};

TEST_F(PairingTest, BasicPairingPairsAnAdvertisingRemote) {
  auto p = pairing();
  EXPECT_FALSE(p.is_paired().value());
  EXPECT_TRUE(p.can_pair().value());
  // A second pair on a paired remote reports already_paired, and the paired selector then lists
  // both remotes.
  EXPECT_EQ(p.pair()->status, DevicePairingResultStatus::paired);
  EXPECT_TRUE(p.is_paired().value());
  EXPECT_EQ(p.pair()->status, DevicePairingResultStatus::already_paired);
  EXPECT_EQ(listed(*env_.world, BluetoothLEDevice::get_device_selector_from_pairing_state(true)).size(), 2u);
}

TEST_F(PairingTest, TheCustomCeremonyIsAnsweredByTheHandler) {
  PairingScript script;
  script.basic_status = DevicePairingResultStatus::required_handler_not_registered;
  env_.sim().set_pairing_script("rc2", script);
  // The script makes basic pairing demand a handler, while the custom ceremony follows the
  // handler's answer. Refusing leaves rc2 unpaired, and accepting pairs it.
  EXPECT_EQ(pairing().pair()->status, DevicePairingResultStatus::required_handler_not_registered);
  EXPECT_EQ(pair_custom(false), DevicePairingResultStatus::rejected_by_handler);
  EXPECT_FALSE(env_.sim().remote("rc2")->paired);
  EXPECT_EQ(pair_custom(true), DevicePairingResultStatus::paired);
  // Both custom attempts report the same pairing kind to the handler.
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"kind 1", "kind 1"}));
  EXPECT_TRUE(env_.sim().remote("rc2")->paired);
}

TEST_F(PairingTest, CeremoniesTheProgramDoesNotOfferOrAnswerFail) {
  PairingScript pin;
  pin.ceremony = DevicePairingKinds::display_pin;
  env_.sim().set_pairing_script("rc2", pin);
  // A remote asking for display_pin while confirm_only is offered fails with
  // authentication_not_allowed, even though the handler would accept.
  EXPECT_EQ(pair_custom(true), DevicePairingResultStatus::authentication_not_allowed);
  env_.sim().set_pairing_script("rc2", PairingScript{});
  auto custom = pairing().custom().value();
  // Custom pairing with no handler registered reports required_handler_not_registered.
  EXPECT_EQ(custom.pair(DevicePairingKinds::confirm_only)->status,
            DevicePairingResultStatus::required_handler_not_registered);
}

TEST_F(PairingTest, AFailedPairingMayStillLeaveTheRemotePaired) {
  PairingScript script;
  script.custom_status = DevicePairingResultStatus::failed;
  script.paired_despite_failure = true;
  env_.sim().set_pairing_script("rc2", script);
  // The failed status and the paired state are independent here, because the script sets both.
  EXPECT_EQ(pair_custom(true), DevicePairingResultStatus::failed);
  EXPECT_TRUE(pairing().is_paired().value());
}

TEST_F(PairingTest, ARemoteOutOfRangeCannotPair) {
  env_.sim().set_in_range("rc2", false);
  auto p = pairing();
  EXPECT_FALSE(p.can_pair().value());
  EXPECT_EQ(p.pair()->status, DevicePairingResultStatus::failed);
}

// --- Device nodes -----------------------------------------------------------------------------

std::vector<std::u16string> node_list(World& w) {
  // The size is measured first, and the list is read with exactly that size. Both calls filter on
  // enumerator and present nodes.
  auto size = cm_get_device_id_list_size(u"BTHLE", kCmGetIdListFilterEnumerator | kCmGetIdListFilterPresent, w);
  EXPECT_TRUE(size);
  auto list = cm_get_device_id_list(u"BTHLE", size.value_or(0), kCmGetIdListFilterEnumerator | kCmGetIdListFilterPresent, w);
  EXPECT_TRUE(list);
  std::vector<std::u16string> ids;
  if (!list) return ids;
  // The list is NUL-separated and ends at an empty entry: u"A\0B\0\0" yields A and B, and the loop
  // stops at the NUL where a third id would start.
  for (std::size_t at = 0; at < list->size() && (*list)[at] != u'\0';) {
    const std::size_t end = list->find(u'\0', at);
    ids.push_back(list->substr(at, end - at));
    at = end + 1;
  }
  return ids;
}

// Reads a property through a 4-byte buffer. A node that cannot be located is read as node 0, and
// any failed read gives nullopt.
std::optional<DevProperty> battery(World& w, const std::u16string& id, const DevPropKey& key) {
  auto node = cm_locate_devnode(id, kCmLocateDevnodeNormal, w);
  EXPECT_TRUE(node);
  auto p = cm_get_devnode_property(node.value_or(0), key, 4, 0, w);
  if (!p) return std::nullopt;
  return *p;
}

TEST(BleDeviceNodes, APairedRemoteHasANodeWithItsBatteryLevelUnderBothKeys) {
  ManualWorld env(kTwoRemotes);
  const auto ids = node_list(*env.world);
  ASSERT_EQ(ids.size(), 1u);  // the unpaired remote has none
  // The node id starts with the enumerator and rc1's address, 22 characters in all.
  EXPECT_EQ(ids[0].substr(0, 22), u"BTHLE\\DEV_E4AAEC123456");
  const DevProperty level{kDevPropTypeByte, {87}};
  // Both battery keys give one byte of 87.
  EXPECT_EQ(battery(*env.world, ids[0], kDevPKeyBatteryLevelDevice), level);
  EXPECT_EQ(battery(*env.world, ids[0], kDevPKeyBatteryLevelBluetooth), level);
  env.sim().set_battery("rc1", std::nullopt);
  // With no battery level set, the property read fails and gives nullopt.
  EXPECT_EQ(battery(*env.world, ids[0], kDevPKeyBatteryLevelDevice), std::nullopt);
}

TEST(BleDeviceNodes, PropertiesCanBeScriptedPerKey) {
  ManualWorld env;
  env.sim().set_device_property("rc1", kDevPKeyBatteryLevelDevice, DevProperty{kDevPropTypeByte, {101}});
  // Scripted values pass through as set, whatever their type or range: 101 as a byte, and 80 as
  // four bytes, low byte first.
  env.sim().set_device_property("rc1", kDevPKeyBatteryLevelBluetooth, DevProperty{kDevPropTypeUint32, {80, 0, 0, 0}});
  const auto id = node_list(*env.world).at(0);
  EXPECT_EQ(battery(*env.world, id, kDevPKeyBatteryLevelDevice), (DevProperty{kDevPropTypeByte, {101}}));
  EXPECT_EQ(battery(*env.world, id, kDevPKeyBatteryLevelBluetooth), (DevProperty{kDevPropTypeUint32, {80, 0, 0, 0}}));
  // A value longer than the buffer does not fit.
  env.sim().set_device_property("rc1", kDevPKeyBatteryLevelBluetooth, DevProperty{kDevPropTypeString, {1, 2, 3, 4, 5}});
  auto node = cm_locate_devnode(id, 0, *env.world);
  // Five bytes exceed the 4-byte buffer this call uses, so the read gives kCrBufferSmall.
  EXPECT_EQ(cm_get_devnode_property(*node, kDevPKeyBatteryLevelBluetooth, 4, 0, *env.world).error(), kCrBufferSmall);
  env.sim().set_device_property("rc1", kDevPKeyBatteryLevelDevice, std::nullopt);
  // A key scripted to nullopt reads as kCrNoSuchValue.
  EXPECT_EQ(cm_get_devnode_property(*node, kDevPKeyBatteryLevelDevice, 4, 0, *env.world).error(), kCrNoSuchValue);
}

TEST(BleDeviceNodes, TheListCanChangeBetweenItsSizeAndItsContents) {
  ManualWorld env;
  // The next two list calls fail with kCrBufferSmall at the size just measured, and the third
  // succeeds.
  env.sim().set_id_list_buffer_small(2);
  auto size = cm_get_device_id_list_size(u"BTHLE", kCmGetIdListFilterEnumerator, *env.world);
  ASSERT_TRUE(size);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cm_get_device_id_list(u"BTHLE", *size, kCmGetIdListFilterEnumerator, *env.world).error(), kCrBufferSmall);
  }
  EXPECT_TRUE(cm_get_device_id_list(u"BTHLE", *size, kCmGetIdListFilterEnumerator, *env.world));
  // A list that grew past the buffer.
  env.sim().add_device_node(u"bthle\\dev_e4aaec123456\\duplicate");
  // The added id makes the list longer than the size measured before it, so that size is now too
  // small. node_list measures again and finds both ids.
  EXPECT_EQ(cm_get_device_id_list(u"BTHLE", *size, kCmGetIdListFilterEnumerator, *env.world).error(), kCrBufferSmall);
  const auto ids = node_list(*env.world);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], u"bthle\\dev_e4aaec123456\\duplicate");
  // The added lower-case id can be located as well.
  EXPECT_TRUE(cm_locate_devnode(ids[1], 0, *env.world));
}

TEST(BleDeviceNodes, ANodeThatCannotBeLocatedAndFailingCalls) {
  ManualWorld env;
  const auto id = node_list(*env.world).at(0);
  env.sim().set_device_node_locate_fails("rc1", true);
  // Once locating is scripted to fail, the id listed a moment earlier gives kCrNoSuchDevnode.
  EXPECT_EQ(cm_locate_devnode(id, 0, *env.world).error(), kCrNoSuchDevnode);
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("CM_Get_Device_ID_List_SizeW", SimFailure::config(kCrFailure))));
  // A failing rule on the size call surfaces the code it was configured with.
  EXPECT_EQ(cm_get_device_id_list_size(u"BTHLE", kCmGetIdListFilterEnumerator, *env.world).error(), kCrFailure);
}

// --- Radios -----------------------------------------------------------------------------------

std::optional<Radio> bluetooth_radio(World& w) {
  // Returns the first radio of the bluetooth kind. A failed get_radios is treated as no radios.
  auto radios = Radio::get_radios(w);
  EXPECT_TRUE(radios);
  for (const Radio& r : radios.value_or(std::vector<Radio>{})) {
    if (r.kind().value() == RadioKind::bluetooth) return r;
  }
  return std::nullopt;
}

TEST(BleRadio, TurningTheRadioOffDropsEveryLinkAndOnLetsThemBack) {
  ManualWorld env;
  quelto::testing::Host host(*env.world, kRc1Address);
  host.connect();
  auto radio = bluetooth_radio(*env.world);
  ASSERT_TRUE(radio);
  EXPECT_EQ(Radio::request_access(*env.world).value(), RadioAccessStatus::allowed);
  EXPECT_EQ(radio->set_state(RadioPowerState::off).value(), RadioAccessStatus::allowed);
  EXPECT_EQ(radio->state().value(), RadioPowerState::off);
  ASSERT_TRUE(env.settle());
  // Switching off drops the host's link, which shows as one status change, and writes then find
  // the remote unreachable.
  EXPECT_EQ(host.statuses(), std::vector<int>{0});
  EXPECT_EQ(host.write({0x0A}), GattCommunicationStatus::unreachable);
  EXPECT_EQ(env.sim().radio_state(), RadioState::off);
  EXPECT_EQ(radio->set_state(RadioPowerState::on).value(), RadioAccessStatus::allowed);
  // Switching back on lets writes succeed again without the host connecting anew.
  EXPECT_EQ(host.write({0x0A}), GattCommunicationStatus::success);
}

TEST(BleRadio, AStateChangeTakesItsSettleTimeOrNeverHappens) {
  ManualWorld env;
  auto radio = bluetooth_radio(*env.world);
  env.sim().set_radio_settle(2s);
  // With a 2 s settle the change is allowed at once, but the state reads on until the clock has
  // moved 2 s.
  ASSERT_EQ(radio->set_state(RadioPowerState::off).value(), RadioAccessStatus::allowed);
  EXPECT_EQ(radio->state().value(), RadioPowerState::on);
  env.clock.advance(2s);
  EXPECT_EQ(radio->state().value(), RadioPowerState::off);
  // With the second argument true, a later change is allowed but never takes effect: an hour on,
  // the radio is still off.
  env.sim().set_radio_settle(0s, true);
  ASSERT_EQ(radio->set_state(RadioPowerState::on).value(), RadioAccessStatus::allowed);
  env.clock.advance(1h);
  EXPECT_EQ(radio->state().value(), RadioPowerState::off);
}

TEST(BleRadio, AccessCanBeRefusedAndTheRadioCanBeAbsent) {
  ManualWorld env;
  // The first status answers request_access and the second answers set_state. A denied set_state
  // leaves the radio on.
  env.sim().set_radio_access(RadioAccessStatus::denied_by_user, RadioAccessStatus::denied_by_system);
  EXPECT_EQ(Radio::request_access(*env.world).value(), RadioAccessStatus::denied_by_user);
  EXPECT_EQ(bluetooth_radio(*env.world)->set_state(RadioPowerState::off).value(), RadioAccessStatus::denied_by_system);
  EXPECT_EQ(env.sim().radio_state(), RadioState::on);

  auto selector = Radio::get_device_selector(*env.world);
  auto devices = DeviceInformation::find_all(*selector, *env.world);
  // The radio selector finds two devices here, the second being the bluetooth radio. With the
  // radio absent, only one remains.
  ASSERT_EQ(devices->size(), 2u);
  auto by_id = Radio::from_id(devices->at(1).id().value(), *env.world);
  // Both the call's result and the radio inside it must be present.
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->kind().value(), RadioKind::bluetooth);

  env.sim().set_radio_state(RadioState::absent);
  EXPECT_FALSE(bluetooth_radio(*env.world));
  EXPECT_EQ(DeviceInformation::find_all(*selector, *env.world)->size(), 1u);
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("Radio.GetRadiosAsync", SimFailure::hresult_code(kEAbort))));
  EXPECT_EQ(Radio::get_radios(*env.world).error().hresult, kEAbort);
}

// --- Power and runtime --------------------------------------------------------------------------

TEST(BlePower, SuspendAndResumeReachTheRegisteredCallbacks) {
  ManualWorld env;
  EventLog log;
  auto handle = power_register_suspend_resume_notification(
      kDeviceNotifyCallback,
      [&](std::uint32_t type) {
        log.add(std::to_string(type));
        return 0u;
      },
      *env.world);
  ASSERT_TRUE(handle);
  EXPECT_EQ(env.sim().power_registrations(), 1u);
  env.world->suspend();
  env.world->resume();
  ASSERT_TRUE(env.settle());
  // One suspend and one resume deliver three notifications, in this order.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"4", "18", "7"}));
  EXPECT_EQ(power_unregister_suspend_resume_notification(*handle, *env.world), 0u);
  // Unregistering returns 0 the first time and 6 for a handle already unregistered. A later
  // suspend reaches no callback.
  EXPECT_EQ(power_unregister_suspend_resume_notification(*handle, *env.world), 6u);
  env.world->suspend();
  ASSERT_TRUE(env.settle());
  EXPECT_TRUE(log.take().empty());
}

TEST(BlePower, UnregisteringWaitsForACallbackInFlight) {
  ManualWorld env;
  std::promise<void> entered;
  std::future<void> has_entered = entered.get_future();
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  bool let_go = false;
  // finish_once is called by the test and is also handed to start_task. let_go makes only the
  // first call fulfil the promise, which can be fulfilled only once.
  auto finish_once = [&] {
    if (!std::exchange(let_go, true)) finish.set_value();
  };
  // Atomic because the callback's thread writes it and the test thread reads it.
  std::atomic<bool> done{false};
  auto handle = power_register_suspend_resume_notification(
      kDeviceNotifyCallback,
      [&](std::uint32_t) {
        // Signals that the callback has started, then blocks until the test lets it finish.
        entered.set_value();
        finished.wait();
        done = true;
        return 0u;
      },
      *env.world);
  env.world->suspend();
  ASSERT_EQ(has_entered.wait_for(quelto::testing::kPatience), std::future_status::ready);
  auto unregistered = quelto::testing::start_task([&] {
    return power_unregister_suspend_resume_notification(*handle, *env.world);
  }, finish_once);
  // While the callback is blocked, unregistering has not returned after 50 ms.
  EXPECT_FALSE(unregistered.wait_for(50ms));
  finish_once();
  EXPECT_EQ(unregistered.get(), 0u);
  // Unregistering returned only after the callback had finished.
  EXPECT_TRUE(done);
}

TEST(BlePower, SleepDropsTheLinks) {
  ManualWorld env;
  quelto::testing::Host host(*env.world, kRc1Address);
  host.connect();
  env.world->suspend();
  ASSERT_TRUE(env.settle());
  // Suspending drops the link, and resuming lets writes succeed again without a new connect.
  EXPECT_EQ(host.statuses(), std::vector<int>{0});
  EXPECT_EQ(host.write({0x0A}), GattCommunicationStatus::unreachable);
  env.world->resume();
  EXPECT_EQ(host.write({0x0A}), GattCommunicationStatus::success);
}

TEST(BlePower, RefusedCallsGiveTheirWin32Codes) {
  ManualWorld env;
  ASSERT_TRUE(env.sim().add_rule(
      OpRule::failing("PowerRegisterSuspendResumeNotification", SimFailure::win32_code(5)).limit(1)));
  auto refused = power_register_suspend_resume_notification(kDeviceNotifyCallback, [](std::uint32_t) { return 0u; },
                                                             *env.world);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 5u);

  const ProcessPowerThrottlingState opt_out{1, 5, 0};
  // The throttling state reaches the sim unchanged.
  EXPECT_TRUE(set_process_power_throttling(opt_out, *env.world));
  EXPECT_EQ(env.sim().power_throttling(), opt_out);
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetProcessInformation", SimFailure::win32_code(87))));
  EXPECT_EQ(set_process_power_throttling(opt_out, *env.world).error(), 87u);
}

TEST(BleRuntime, InitialisationIsCountedPerThread) {
  ManualWorld env;
  std::thread([&] {
    // On a fresh thread, the runtime init enters the multithreaded apartment. A second
    // multithreaded init returns kSFalse, and an apartment-threaded one is refused with
    // kRpcEChangedMode.
    EXPECT_EQ(ro_initialize_multithreaded(*env.world).value(), kSOk);
    EXPECT_EQ(co_initialize_ex(kCoInitMultithreaded, *env.world).value(), kSFalse);
    EXPECT_EQ(co_initialize_ex(kCoInitApartmentThreaded, *env.world).error().hresult, kRpcEChangedMode);
    // The count is 2 because the refused call is not counted.
    EXPECT_EQ(runtime_initialisations_on_this_thread(), 2);
    EXPECT_EQ(apartment_of_this_thread(), Apartment::multithreaded);
    co_uninitialize();
    ro_uninitialize();
    // One uninitialise per successful init brings the count back to 0 and the apartment to none.
    EXPECT_EQ(runtime_initialisations_on_this_thread(), 0);
    EXPECT_EQ(apartment_of_this_thread(), Apartment::none);
  }).join();
  // A single-threaded apartment keeps the thread out of the multithreaded one until it is left.
  std::thread([&] {
    EXPECT_EQ(co_initialize_ex(kCoInitApartmentThreaded, *env.world).value(), kSOk);
    EXPECT_EQ(co_initialize_ex(kCoInitApartmentThreaded, *env.world).value(), kSFalse);
    // While the thread is single-threaded, both multithreaded inits are refused.
    EXPECT_EQ(co_initialize_ex(kCoInitMultithreaded, *env.world).error().hresult, kRpcEChangedMode);
    EXPECT_EQ(ro_initialize_multithreaded(*env.world).error().hresult, kRpcEChangedMode);
    EXPECT_EQ(apartment_of_this_thread(), Apartment::single_threaded);
    // Two apartment-threaded inits need two co_uninitialize calls before a multithreaded init
    // succeeds.
    co_uninitialize();
    co_uninitialize();
    EXPECT_EQ(co_initialize_ex(kCoInitMultithreaded, *env.world).value(), kSOk);
    co_uninitialize();
  }).join();
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("CoInitializeEx", SimFailure::hresult_code(kEAccessDenied))));
  auto refused = co_initialize_ex(kCoInitMultithreaded, *env.world);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Access is denied. (0x80070005)");
  // The main thread, whose only init was refused, counts none.
  EXPECT_EQ(runtime_initialisations_on_this_thread(), 0);
}

TEST(WinErrorText, TheFormsTheProgramEmbeds) {
  struct Case {
    HResult hr;
    MessageLanguage language;
    const char* text;
  };
  // Each code and language gives its stored text followed by the code in hex. A code with no text
  // gives the hex alone.
  const Case cases[] = {
      {kEAbort, MessageLanguage::english, "Operation aborted (0x80004004)"},
      {kEAbort, MessageLanguage::chinese, "已中止操作 (0x80004004)"},
      {kENotEnoughMemory, MessageLanguage::english,
       "Not enough memory resources are available to process this command. (0x80070008)"},
      {kENotEnoughMemory, MessageLanguage::chinese, "内存资源不足，无法处理此命令。 (0x80070008)"},
      {kEDeviceNotConnected, MessageLanguage::english, "The device is not connected. (0x8007048F)"},
      {hresult(0x8000FFFF), MessageLanguage::english, "0x8000FFFF"},  // no text: the code alone
  };
  for (const Case& c : cases) EXPECT_EQ(win_error(c.hr, c.language).text(), c.text);
}

}  // namespace
}  // namespace quelto::winport
