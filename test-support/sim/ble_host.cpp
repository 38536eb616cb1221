/*
 * Host opens a simulated device, looks up the voice service and its three characteristics, and
 * subscribes to audio and control. Every notification and connection status change is stored under
 * m_, because the handlers can run while the test is reading. Tests drain these through take,
 * take_control and statuses, and close releases the handles.
 */
#include "test-support/sim/ble_host.h"

#include <gtest/gtest.h>

#include <utility>

#include "winport/sim/ble_sim.h"

namespace quelto::testing {

using namespace winport;

Host::~Host() {
  close();
  // close drops the handles first; settle then lets any delivery already started finish before the
  // members the handlers write to are destroyed.
  world_.ble().settle();
}

void Host::connect() {
  auto device = BluetoothLEDevice::from_bluetooth_address(address_, world_);
  // A failing ASSERT returns from connect and leaves the later members unset, so the accessors
  // that dereference them must not be used after that.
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
    // -1 stands for a status that could not be read.
    statuses_.push_back(status ? static_cast<int>(*status) : -1);
  });
  ASSERT_TRUE(token);
}

std::optional<GattCharacteristic> Host::characteristic(const Guid& uuid) {
  auto chars = service_->get_characteristics_for_uuid(uuid, BluetoothCacheMode::cached);
  // Anything other than exactly one match on a successful lookup gives nullopt, and connect then
  // fails on it.
  if (!chars || chars->status != GattCommunicationStatus::success || chars->characteristics.size() != 1) {
    return std::nullopt;
  }
  return chars->characteristics[0];
}

void Host::subscribe(const GattCharacteristic& c) {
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

GattCommunicationStatus Host::write(Bytes bytes) {
  auto status = transmit_->write_value_with_option(bytes, GattWriteOption::write_without_response);
  EXPECT_TRUE(status);
  // A failed call already fails the test through EXPECT_TRUE; returning protocol_error still gives
  // the caller a non-success status to compare.
  return status ? *status : GattCommunicationStatus::protocol_error;
}

std::vector<Notification> Host::take() {
  std::lock_guard g(m_);
  return std::exchange(received_, {});
}

std::vector<Bytes> Host::take_control() {
  std::vector<Bytes> out;
  // take empties the whole queue, so any audio notifications taken here are dropped.
  for (auto& n : take()) {
    if (n.uuid == kAtvvControlUuid) out.push_back(std::move(n.bytes));
  }
  return out;
}

std::vector<int> Host::statuses() {
  std::lock_guard g(m_);
  return statuses_;
}

void Host::close() {
  transmit_.reset();
  audio_.reset();
  control_.reset();
  if (service_) (void)service_->close();
  if (device_) (void)device_->close();
  service_.reset();
  device_.reset();
}

}  // namespace quelto::testing
