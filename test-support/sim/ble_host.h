#pragma once
// A host that reaches a simulated remote's voice service through the port the way the
// program does, recording what arrives.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "winport/ble.h"
#include "winport/remote_gatt.h"
#include "winport/sim/sim_world.h"

namespace quelto::testing {

// The address of the remote "rc1" in the scenarios of the tests.
inline constexpr winport::BluetoothAddress kRc1Address = 0xE4AAEC123456ull;

using Bytes = std::vector<std::uint8_t>;

struct Notification {
  winport::Guid uuid;
  Bytes bytes;
  friend bool operator==(const Notification&, const Notification&) = default;
};

class Host {
 public:
  Host(winport::SimWorld& world, winport::BluetoothAddress address) : world_(world), address_(address) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Its handlers point here: let any delivery in flight finish first.
  ~Host();

  // Opens the device, finds the voice service and its characteristics (cached lookups),
  // subscribes to audio and control, and registers for connection status changes. Fails
  // the test on any step that does not succeed.
  void connect();

  std::optional<winport::GattCharacteristic> characteristic(const winport::Guid& uuid);
  void subscribe(const winport::GattCharacteristic& c);
  winport::GattCommunicationStatus write(Bytes bytes);

  // Everything received so far, and forgets it.
  std::vector<Notification> take();
  std::vector<Bytes> take_control();
  std::vector<int> statuses();

  winport::BluetoothLEDevice& device() { return *device_; }
  winport::GattDeviceService& service() { return *service_; }
  winport::GattCharacteristic& transmit() { return *transmit_; }

  void close();

 private:
  winport::SimWorld& world_;
  winport::BluetoothAddress address_;
  std::optional<winport::BluetoothLEDevice> device_;
  std::optional<winport::GattDeviceService> service_;
  std::optional<winport::GattCharacteristic> transmit_, audio_, control_;
  std::mutex m_;
  std::vector<Notification> received_;
  std::vector<int> statuses_;
};

}  // namespace quelto::testing
