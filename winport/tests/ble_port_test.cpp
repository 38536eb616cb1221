// The Bluetooth LE port over the simulation: device ids and lookups, the link rules (what
// needs the remote in range), the database variants, objects and their closing, and the
// failures, delays and hangs that tests can put on any call.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/tests/ble_scenarios.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::Host;
using quelto::testing::kRc1Address;
using quelto::testing::ManualWorld;

// The address the two-remote tests use for the remote keyed "rc2". The cases below find it only
// while it is both in range and advertising.
constexpr BluetoothAddress kRc2Address = 0xE4AAEC123457ull;

// A failed call records a non-fatal failure and gives nullopt. An address the world does not know
// also gives nullopt. Either way the caller's ASSERT_TRUE stops the test.
std::optional<BluetoothLEDevice> device(World& w, BluetoothAddress address) {
  auto d = BluetoothLEDevice::from_bluetooth_address(address, w);
  EXPECT_TRUE(d);
  return d ? *d : std::nullopt;
}

// The id is a fixed prefix, then the local adapter address from the world's config, then the
// remote's address, both lower-case with colons. The simulation's own device_id for "rc1" must
// produce the same string.
TEST(BlePort, DeviceIdsHaveTheWindowsShapeAndFindTheDevice) {
  ManualWorld env(R"({"adapter": {"localAddress": "C0:3C:59:AA:BB:01"}})");
  const std::string id = "BluetoothLE#BluetoothLEc0:3c:59:aa:bb:01-e4:aa:ec:12:34:56";
  EXPECT_EQ(env.sim().device_id("rc1"), id);
  auto d = device(*env.world, kRc1Address);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device_id().value(), id);
  EXPECT_EQ(d->bluetooth_address().value(), kRc1Address);
  EXPECT_EQ(d->name().value(), "小米蓝牙遥控器2");
  // The id is given here in upper-case hex, yet the device found reports the lower-case id, so
  // lookup by id ignores letter case.
  auto by_id = BluetoothLEDevice::from_id("BluetoothLE#BluetoothLEC0:3C:59:AA:BB:01-E4:AA:EC:12:34:56", *env.world);
  // The outer check is that the call succeeded; the inner one is that a device was found.
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->device_id().value(), id);
}

TEST(BlePort, WindowsKnowsPairedDevicesFromItsCacheAndOthersOnlyWhileTheyAdvertise) {
  struct Case {
    const char* name;
    const char* change;  // what is different from the two-remote world
    BluetoothAddress address;
    bool found;
  };
  // Each row starts from a fresh two-remote world with at most one change. The lookup call must
  // succeed in every row; found only says whether it returned a device. The paired remote is found
  // even out of range. An unknown address gives an empty result, not an error.
  const Case cases[] = {
      {"paired, in range", "", kRc1Address, true},
      {"paired, out of range", "rc1-out", kRc1Address, true},
      {"unpaired, advertising", "", kRc2Address, true},
      {"unpaired, silent", "rc2-silent", kRc2Address, false},
      {"unpaired, out of range", "rc2-out", kRc2Address, false},
      {"unknown address", "", 0x112233445566ull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWorld env(kTwoRemotes);
    // The change strings are compared through string_view because comparing two const char* would
    // compare pointers, not text.
    if (std::string_view(c.change) == "rc1-out") env.sim().set_in_range("rc1", false);
    if (std::string_view(c.change) == "rc2-silent") env.sim().set_advertising("rc2", false);
    if (std::string_view(c.change) == "rc2-out") env.sim().set_in_range("rc2", false);
    auto d = BluetoothLEDevice::from_bluetooth_address(c.address, *env.world);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->has_value(), c.found);
  }
}

// With no radio the lookup call itself fails, instead of returning an empty result. The error's
// text is the message followed by the HRESULT in hex.
TEST(BlePort, WithoutARadioTheDeviceCannotBeOpened) {
  ManualWorld env(R"({"adapter": {"radio": "absent"}})");
  auto d = BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env.world);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().hresult, kEDeviceNotConnected);
  EXPECT_EQ(d.error().text(), "The device is not connected. (0x8007048F)");
}

// Only rc1 is out of range, before the device is opened. The name and both cached lookups still
// succeed. The CCCD write is the first step that has to reach the remote, and it reports
// unreachable as a GATT status, not as a call error.
TEST(BlePort, CachedLookupsWorkOutOfRangeAndTheFirstOverTheAirStepFails) {
  ManualWorld env;
  env.sim().set_in_range("rc1", false);
  auto d = device(*env.world, kRc1Address);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name().value(), "小米蓝牙遥控器2");
  auto services = d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached);
  ASSERT_TRUE(services);
  ASSERT_EQ(services->status, GattCommunicationStatus::success);
  ASSERT_EQ(services->services.size(), 1u);
  auto chars = services->services[0].get_characteristics_for_uuid(kAtvvAudioUuid, BluetoothCacheMode::cached);
  ASSERT_TRUE(chars);
  ASSERT_EQ(chars->characteristics.size(), 1u);
  const GattCharacteristic audio = chars->characteristics[0];
  EXPECT_EQ(audio.characteristic_properties().value(), gatt_property::notify);
  // Registering a value-changed handler needs no link, so it succeeds out of range.
  EXPECT_TRUE(audio.add_value_changed([](const GattValueChangedEventArgs&) {}));
  EXPECT_EQ(audio.write_client_characteristic_configuration_descriptor(
                    GattClientCharacteristicConfigurationDescriptorValue::notify)
                .value(),
            GattCommunicationStatus::unreachable);
  // An uncached lookup has to go over the air as well. Nothing has connected, so the status stays
  // disconnected.
  EXPECT_EQ(d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::uncached)->status,
            GattCommunicationStatus::unreachable);
  EXPECT_EQ(d->connection_status().value(), BluetoothConnectionStatus::disconnected);
}

// Unlike the paired remote, rc2 has no cache to answer from, so even a cached lookup needs range.
// A successful lookup brings the link up, which is why the status ends as connected.
TEST(BlePort, AnUnpairedRemoteNeedsRangeEvenForACachedLookup) {
  ManualWorld env(kTwoRemotes);
  auto d = device(*env.world, kRc2Address);
  ASSERT_TRUE(d);
  // Range is dropped after the device object is opened, so the object exists while its lookup
  // fails.
  env.sim().set_in_range("rc2", false);
  EXPECT_EQ(d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->status,
            GattCommunicationStatus::unreachable);
  env.sim().set_in_range("rc2", true);
  EXPECT_EQ(d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->status,
            GattCommunicationStatus::success);
  EXPECT_EQ(d->connection_status().value(), BluetoothConnectionStatus::connected);
}

// One row per database shape. The last two fields are the GATT statuses expected from subscribing
// to audio notifications and from an unacknowledged write to transmit.
struct VariantCase {
  const char* name;
  VoiceDatabaseOptions options;
  std::size_t voice_services;
  std::size_t audio_characteristics;
  GattCommunicationStatus subscribe_notify;
  GattCommunicationStatus write_without_response;
};

// Each option set changes a single field from the default database.
TEST(BlePort, DatabaseVariants) {
  VoiceDatabaseOptions two;
  two.voice_services = 2;
  VoiceDatabaseOptions none;
  none.voice_services = 0;
  VoiceDatabaseOptions duplicate;
  duplicate.duplicated_characteristic = kAtvvAudioUuid;
  VoiceDatabaseOptions silent;
  silent.audio_properties = gatt_property::read;
  VoiceDatabaseOptions indicate;
  indicate.audio_properties = gatt_property::indicate;
  VoiceDatabaseOptions with_response_only;
  with_response_only.write_without_response = false;
  using S = GattCommunicationStatus;
  // Subscribing fails with protocol_error whenever audio lacks notify, including the indicate-only
  // case. An unacknowledged write fails only when transmit does not offer it. A plain write
  // succeeds in every row.
  const VariantCase cases[] = {
      {"standard", {}, 1, 1, S::success, S::success},
      {"two voice services", two, 2, 1, S::success, S::success},
      {"no voice service", none, 0, 0, S::success, S::success},
      {"duplicate audio", duplicate, 1, 2, S::success, S::success},
      {"neither notify nor indicate", silent, 1, 1, S::protocol_error, S::success},
      {"indicate only", indicate, 1, 1, S::protocol_error, S::success},
      {"no write without response", with_response_only, 1, 1, S::success, S::protocol_error},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWorld env;
    // The database is replaced before the device is opened, so every lookup below sees the
    // variant.
    ASSERT_TRUE(env.sim().set_database("rc1", voice_remote_database(c.options)));
    auto d = device(*env.world, kRc1Address);
    ASSERT_TRUE(d);
    auto services = d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached);
    ASSERT_TRUE(services);
    ASSERT_EQ(services->services.size(), c.voice_services);
    // With no voice service there is no services[0] to use, so the rest of the row is skipped.
    if (c.voice_services == 0) continue;
    const GattDeviceService& service = services->services[0];
    auto audio = service.get_characteristics_for_uuid(kAtvvAudioUuid, BluetoothCacheMode::cached);
    // In the "duplicate audio" row both copies are returned, and the checks use the first.
    ASSERT_EQ(audio->characteristics.size(), c.audio_characteristics);
    EXPECT_EQ(audio->characteristics[0]
                  .write_client_characteristic_configuration_descriptor(
                      GattClientCharacteristicConfigurationDescriptorValue::notify)
                  .value(),
              c.subscribe_notify);
    auto transmit = service.get_characteristics_for_uuid(kAtvvTransmitUuid, BluetoothCacheMode::cached);
    // at(0) throws if transmit is missing, instead of reading past the end.
    const GattCharacteristic& tx = transmit->characteristics.at(0);
    // Whether transmit offers the property must agree with whether the unacknowledged write is
    // expected to succeed.
    const bool offers = (tx.characteristic_properties().value() & gatt_property::write_without_response) != 0;
    EXPECT_EQ(offers, c.write_without_response == S::success);
    // The same payload is sent first without response and then with response; only the statuses
    // are compared.
    const std::vector<std::uint8_t> caps = {0x0A, 0x01, 0x00, 0x00, 0x03, 0x03};
    EXPECT_EQ(tx.write_value_with_option(caps, GattWriteOption::write_without_response).value(),
              c.write_without_response);
    EXPECT_EQ(tx.write_value(caps).value(), S::success);
  }
}

// Only control is made indicate-only. Writing the indicate configuration to it succeeds.
TEST(BlePort, IndicateOnlyCharacteristicsTakeTheIndicateConfiguration) {
  ManualWorld env;
  VoiceDatabaseOptions o;
  o.control_properties = gatt_property::indicate;
  env.sim().set_database("rc1", voice_remote_database(o));
  Host host(*env.world, kRc1Address);
  auto d = device(*env.world, kRc1Address);
  auto service = d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->services.at(0);
  auto control = service.get_characteristics_for_uuid(kAtvvControlUuid, BluetoothCacheMode::cached)->characteristics.at(0);
  EXPECT_EQ(control.write_client_characteristic_configuration_descriptor(
                       GattClientCharacteristicConfigurationDescriptorValue::indicate)
                .value(),
            GattCommunicationStatus::success);
  // The remote keeps a per-characteristic CCCD value. Indicate records 2 here, while a notify
  // subscription records 1, as the object-count test shows.
  EXPECT_EQ(env.sim().observe("rc1")->cccd.at(kAtvvControlUuid), 2);
}

// The configured model number has surrounding spaces, and the read returns them unchanged. The
// first cached read fails out of range because nothing has been read yet to cache. After one
// successful read, cached reads work without a link, while uncached reads still need one.
TEST(BlePort, TheModelNumberIsReadOverTheAirOnceThenFromTheCache) {
  ManualWorld env(R"({"remotes": [{"key": "rc1", "name": "mi rc", "modelNumber": " rc001 "}]})");
  auto d = device(*env.world, kRc1Address);
  auto dis = d->get_gatt_services_for_uuid(kDeviceInformationServiceUuid, BluetoothCacheMode::cached)->services;
  ASSERT_EQ(dis.size(), 1u);
  auto model = dis[0].get_characteristics_for_uuid(kModelNumberStringUuid, BluetoothCacheMode::cached)->characteristics;
  ASSERT_EQ(model.size(), 1u);
  env.sim().set_in_range("rc1", false);
  EXPECT_EQ(model[0].read_value(BluetoothCacheMode::cached)->status, GattCommunicationStatus::unreachable);
  env.sim().set_in_range("rc1", true);
  auto read = model[0].read_value(BluetoothCacheMode::cached);
  ASSERT_EQ(read->status, GattCommunicationStatus::success);
  EXPECT_EQ(std::string(read->value.begin(), read->value.end()), " rc001 ");
  env.sim().set_in_range("rc1", false);
  EXPECT_EQ(model[0].read_value(BluetoothCacheMode::cached)->status, GattCommunicationStatus::success);
  EXPECT_EQ(model[0].read_value(BluetoothCacheMode::uncached)->status, GattCommunicationStatus::unreachable);
}

TEST(BlePort, ARemoteWithoutModelNumberHasNoDeviceInformationService) {
  // A null model number removes the Device Information service entirely. The lookup still succeeds
  // and returns an empty list.
  ManualWorld env(R"({"remotes": [{"key": "rc1", "name": "mi rc", "modelNumber": null}]})");
  auto d = device(*env.world, kRc1Address);
  EXPECT_TRUE(d->get_gatt_services_for_uuid(kDeviceInformationServiceUuid, BluetoothCacheMode::cached)->services.empty());
}

// After connect the remote counts one open device, one open service, one connection-status
// handler, one value-changed handler each on audio and control, a notify CCCD on audio, and a live
// link.
TEST(BlePort, ObjectsCountAsOpenUntilClosedOrDropped) {
  ManualWorld env;
  {
    Host host(*env.world, kRc1Address);
    host.connect();
    auto o = env.sim().observe("rc1");
    EXPECT_EQ(o->open_devices, 1u);
    EXPECT_EQ(o->open_services, 1u);
    EXPECT_EQ(o->connection_status_handlers, 1u);
    EXPECT_EQ(o->value_changed_handlers.at(kAtvvAudioUuid), 1u);
    EXPECT_EQ(o->value_changed_handlers.at(kAtvvControlUuid), 1u);
    EXPECT_EQ(o->cccd.at(kAtvvAudioUuid), 1);
    EXPECT_TRUE(o->link_up);

    // Each close succeeds, even a repeated one. Afterwards every call on the service fails with
    // the closed error. Closing the service removes its handlers from the remote's count but
    // leaves the device open.
    EXPECT_TRUE(host.service().close());
    EXPECT_TRUE(host.service().close());  // closing twice is harmless
    auto closed = host.service().get_characteristics_for_uuid(kAtvvAudioUuid, BluetoothCacheMode::cached);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "The object has been closed. (0x80000013)");
    o = env.sim().observe("rc1");
    EXPECT_EQ(o->open_services, 0u);
    EXPECT_TRUE(o->value_changed_handlers.empty());
    EXPECT_TRUE(o->link_up);  // the device is still held
  }
  // The host dropped its last references: the device counts as closed, and with nothing
  // holding the remote Windows lets the link go. The remote keeps its configuration.
  auto o = env.sim().observe("rc1");
  EXPECT_EQ(o->open_devices, 0u);
  EXPECT_EQ(o->connection_status_handlers, 0u);
  EXPECT_FALSE(o->link_up);
  EXPECT_EQ(o->cccd.at(kAtvvAudioUuid), 1);
}

// Under a Windows 10 build number the parameter factory fails with kEClassNotRegistered. The
// default world accepts it. The request that follows counts as open on the remote until it is
// closed.
TEST(BlePort, ConnectionParametersNeedWindows11AndTheRequestStaysOpenUntilClosed) {
  {
    ManualWorld env(R"({"system": {"windowsVersion": "10.0.19045"}})");
    auto p = BluetoothLEPreferredConnectionParameters::throughput_optimized(*env.world);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().hresult, kEClassNotRegistered);
  }
  ManualWorld env;
  auto p = BluetoothLEPreferredConnectionParameters::throughput_optimized(*env.world);
  ASSERT_TRUE(p);
  auto d = device(*env.world, kRc1Address);
  auto request = d->request_preferred_connection_parameters(*p);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->status().value(), PreferredConnectionParametersRequestStatus::success);
  EXPECT_EQ(env.sim().observe("rc1")->open_requests, 1u);
  EXPECT_TRUE(request->close());
  EXPECT_EQ(env.sim().observe("rc1")->open_requests, 0u);
}

// A GATT failure arrives as a status inside a successful result, while an HRESULT failure arrives
// as an error. Its text uses the standard message for the code unless custom words are given.
TEST(BlePort, RulesGiveFailuresInTheWindowsShapeAndGattStatuses) {
  ManualWorld env;
  // limit(1) lets the rule fire only once, so the second lookup below succeeds.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("BluetoothLEDevice.GetGattServicesForUuidAsync",
                                                 SimFailure::gatt(GattCommunicationStatus::access_denied))
                                      .limit(1)));
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("BluetoothLEDevice.Name", SimFailure::hresult_code(kEAbort))));
  ASSERT_TRUE(env.sim().add_rule(
      OpRule::failing("BluetoothLEDevice.ConnectionStatus", SimFailure::hresult_code(kEFail, "custom words"))));
  auto d = device(*env.world, kRc1Address);
  EXPECT_EQ(d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->status,
            GattCommunicationStatus::access_denied);
  EXPECT_EQ(d->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached)->status,
            GattCommunicationStatus::success);  // that rule applied once
  EXPECT_EQ(d->name().error().text(), "Operation aborted (0x80004004)");
  EXPECT_EQ(d->connection_status().error().text(), "custom words (0x80004005)");
  // Changing the UI language changes the message of later failures; the HRESULT shown stays the
  // same.
  env.world->set_ui_language(MessageLanguage::chinese);
  EXPECT_EQ(d->name().error().text(), "已中止操作 (0x80004004)");
  // Both failed Name calls are counted, so failures from rules still count as calls.
  EXPECT_EQ(env.sim().op_calls("BluetoothLEDevice.Name"), 2u);
}

// on("rc2") limits the rule to that remote, so the lookup of rc1 succeeds while the lookup of rc2
// fails.
TEST(BlePort, RulesCanBeLimitedToOneRemote) {
  ManualWorld env(kTwoRemotes);
  ASSERT_TRUE(env.sim().add_rule(
      OpRule::failing("BluetoothLEDevice.FromBluetoothAddressAsync", SimFailure::hresult_code(kENotEnoughMemory))
          .on("rc2")));
  EXPECT_TRUE(BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env.world));
  auto rc2 = BluetoothLEDevice::from_bluetooth_address(kRc2Address, *env.world);
  ASSERT_FALSE(rc2);
  EXPECT_EQ(rc2.error().text(),
            "Not enough memory resources are available to process this command. (0x80070008)");
}

// Four refusals: an operation name that is not known; a GATT failure on Name, whose result carries
// no GATT status; a remote key the world lacks; and a limit of zero.
TEST(BlePort, RulesNamingNothingKnownAreRefused) {
  ManualWorld env;
  EXPECT_FALSE(env.sim().add_rule(OpRule::hanging("BluetoothLEDevice.Teleport")));
  EXPECT_FALSE(env.sim().add_rule(
      OpRule::failing("BluetoothLEDevice.Name", SimFailure::gatt(GattCommunicationStatus::unreachable))));
  EXPECT_FALSE(env.sim().add_rule(OpRule::hanging("BluetoothLEDevice.Name").on("rc9")));
  EXPECT_FALSE(env.sim().add_rule(OpRule::hanging("BluetoothLEDevice.Name").limit(0)));
}

// The delay runs on the manual clock, not on real time. start_task runs the call on another
// thread. Its second callback moves the clock an hour on, which releases the call if it is still
// waiting.
TEST(BlePort, ADelayedCallWaitsOnTheWorldsClock) {
  ManualWorld env;
  auto d = device(*env.world, kRc1Address);
  ASSERT_TRUE(env.sim().add_rule(OpRule::delayed("BluetoothLEDevice.Name", 5s)));
  auto name = quelto::testing::start_task([&] { return d->name(); }, [&] { env.clock.advance(1h); });
  // The test waits until the call sleeps on the clock before advancing. Advancing any earlier
  // could let the delay start from the later time.
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  // Four seconds leaves it one second short of five, so the call must still be waiting.
  env.clock.advance(4s);
  ASSERT_TRUE(env.clock.wait_for_waiters(1));  // it has looked at the new time and waits on
  // A zero wait polls without blocking; false means no result yet.
  EXPECT_FALSE(name.wait_for(0s));
  // The last second reaches five, so get() returns the name.
  env.clock.advance(1s);
  EXPECT_EQ(name.get().value(), "小米蓝牙遥控器2");
}

// The call is known to be parked once the simulation counts one hung call and the clock has one
// waiter. The second callback to start_task releases every hang if the test stops early.
TEST(BlePort, AHungCallIsReleasedAtTeardown) {
  ManualWorld env;
  ASSERT_TRUE(env.sim().add_rule(OpRule::hanging("BluetoothLEDevice.FromBluetoothAddressAsync")));
  // The lookup must run on another thread, because the hang blocks whoever makes the call.
  auto opened = quelto::testing::start_task([&] { return BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env.world); }, [&] { env.sim().release_all(); });
  ASSERT_TRUE(env.sim().wait_for_hung(1));
  ASSERT_TRUE(env.clock.wait_for_waiters(1));  // asleep in the hang
  EXPECT_FALSE(opened.wait_for(0s));
  env.sim().release_all();
  auto d = opened.get();
  // After release the lookup completes and finds the device.
  ASSERT_TRUE(d && *d);  // released, the call goes on as it would have
  EXPECT_EQ(env.sim().hung_calls(), 0u);
  // Until the rules are cleared, a hang no longer holds anyone up.
  EXPECT_TRUE(BluetoothLEDevice::from_bluetooth_address(kRc1Address, *env.world));
}

// The handler receives the arguments even when reading their value fails. Here exactly one read
// fails, and its text is the one recorded.
TEST(BlePort, ANotificationWhoseValueCannotBeReadStillReachesTheHandler) {
  ManualWorld env;
  Host host(*env.world, kRc1Address);
  host.connect();
  std::vector<std::string> errors;
  std::mutex m;
  auto control = host.characteristic(kAtvvControlUuid);
  // The handler can run on another thread, so errors is written under the mutex.
  ASSERT_TRUE(control->add_value_changed([&](const GattValueChangedEventArgs& args) {
    auto v = args.characteristic_value();
    std::lock_guard g(m);
    if (!v) errors.push_back(v.error().text());
  }));
  // limit(1) fails only the first value read. Any further notifications read their value normally
  // and add no errors.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("GattValueChangedEventArgs.CharacteristicValue",
                                                 SimFailure::hresult_code(kEDeviceNotConnected))
                                      .limit(1)));
  env.sim().press_voice("rc1", VoiceSource::silence());
  ASSERT_TRUE(env.settle());
  // The lock is taken again before reading errors, so the read cannot overlap a late handler call.
  std::lock_guard g(m);
  EXPECT_EQ(errors, std::vector<std::string>{"The device is not connected. (0x8007048F)"});
}

}  // namespace
}  // namespace quelto::winport
