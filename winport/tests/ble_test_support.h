#pragma once
// Helpers of the Bluetooth tests: a world on a ManualClock, and a host that connects to a
// simulated remote through the port the way the program does, recording what arrives.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/reader.h"
#include "winport/ble.h"
#include "winport/sim/ble_sim.h"
#include "winport/remote_gatt.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport::test_support {

inline constexpr BluetoothAddress kRc1Address = 0xE4AAEC123456ull;

// A world on its own ManualClock.
struct ManualWorld {
  explicit ManualWorld(std::string_view scenario_json = "{}") {
    auto doc = base::json::parse(scenario_json);
    EXPECT_TRUE(doc) << scenario_json;
    auto scenario = parse_scenario(*doc);
    EXPECT_TRUE(scenario) << (scenario ? "" : scenario.error());
    WorldOptions options;
    options.clock = &clock;
    world = std::make_unique<SimWorld>(*scenario, options);
  }
  ~ManualWorld() {
    // Teardown: nothing may stay hung in the port.
    world->ble().release_all();
  }

  BleSim& sim() { return world->ble(); }
  bool settle() { return world->ble().settle(); }

  base::ManualClock clock;
  std::unique_ptr<SimWorld> world;
};

struct Notification {
  Guid uuid;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Notification&, const Notification&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// What a host does to reach a remote's voice service, one step at a time.
class Host {
 public:
  Host(SimWorld& world, BluetoothAddress address) : world_(world), address_(address) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Its handlers point here: let any delivery in flight finish first.
  ~Host() {
    close();
    world_.ble().settle();
  }

  // Opens the device, finds the voice service and its characteristics (cached lookups),
  // subscribes to audio and control, and registers for connection status changes. Fails
  // the test on any step that does not succeed.
  void connect() {
    auto device = BluetoothLEDevice::from_bluetooth_address(address_, world_);
    ASSERT_TRUE(device && *device);
    device_ = **device;
    auto services = device_->get_gatt_services_for_uuid(kAtvvServiceUuid, BluetoothCacheMode::cached);
    ASSERT_TRUE(services);
    ASSERT_EQ(services->status, GattCommunicationStatus::success);
    ASSERT_EQ(services->services.size(), 1u);
    service_ = services->services[0];
    transmit_ = characteristic(kAtvvTransmitUuid);
    audio_ = characteristic(kAtvvAudioUuid);
    control_ = characteristic(kAtvvControlUuid);
    ASSERT_TRUE(transmit_ && audio_ && control_);
    subscribe(*audio_);
    subscribe(*control_);
    auto token = device_->add_connection_status_changed([this](const BluetoothLEDevice& sender) {
      auto status = sender.connection_status();
      std::lock_guard g(m_);
      statuses_.push_back(status ? static_cast<int>(*status) : -1);
    });
    ASSERT_TRUE(token);
  }

  std::optional<GattCharacteristic> characteristic(const Guid& uuid) {
    auto chars = service_->get_characteristics_for_uuid(uuid, BluetoothCacheMode::cached);
    if (!chars || chars->status != GattCommunicationStatus::success || chars->characteristics.size() != 1) {
      return std::nullopt;
    }
    return chars->characteristics[0];
  }

  void subscribe(const GattCharacteristic& c) {
    const Guid uuid = c.uuid();
    auto token = c.add_value_changed([this, uuid](const GattValueChangedEventArgs& args) {
      auto value = args.characteristic_value();
      std::lock_guard g(m_);
      if (value) received_.push_back(Notification{uuid, *value});
    });
    ASSERT_TRUE(token);
    auto status = c.write_client_characteristic_configuration_descriptor(
        GattClientCharacteristicConfigurationDescriptorValue::notify);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, GattCommunicationStatus::success);
  }

  GattCommunicationStatus write(Bytes bytes) {
    auto status = transmit_->write_value_with_option(bytes, GattWriteOption::write_without_response);
    EXPECT_TRUE(status);
    return status ? *status : GattCommunicationStatus::protocol_error;
  }

  // Everything received so far, and forgets it.
  std::vector<Notification> take() {
    std::lock_guard g(m_);
    return std::exchange(received_, {});
  }
  std::vector<Bytes> take_control() {
    std::vector<Bytes> out;
    for (auto& n : take()) {
      if (n.uuid == kAtvvControlUuid) out.push_back(std::move(n.bytes));
    }
    return out;
  }
  std::vector<int> statuses() {
    std::lock_guard g(m_);
    return statuses_;
  }

  BluetoothLEDevice& device() { return *device_; }
  GattDeviceService& service() { return *service_; }
  GattCharacteristic& transmit() { return *transmit_; }

  void close() {
    transmit_.reset();
    audio_.reset();
    control_.reset();
    if (service_) (void)service_->close();
    if (device_) (void)device_->close();
    service_.reset();
    device_.reset();
  }

 private:
  SimWorld& world_;
  BluetoothAddress address_;
  std::optional<BluetoothLEDevice> device_;
  std::optional<GattDeviceService> service_;
  std::optional<GattCharacteristic> transmit_, audio_, control_;
  std::mutex m_;
  std::vector<Notification> received_;
  std::vector<int> statuses_;
};

}  // namespace quelto::winport::test_support
