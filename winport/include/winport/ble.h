#pragma once
// Bluetooth LE of the port: the device (Windows.Devices.Bluetooth.BluetoothLEDevice), its
// GATT services and characteristics (.GenericAttributeProfile), the preferred connection
// parameters, the advertisement watcher (.Advertisement) and the radios
// (Windows.Devices.Radios).
//
// Each operation mirrors one Windows call, with its meaning and its failure: a failing
// call gives a WinError (HRESULT and the system's text); a GATT operation that reached the
// stack answers with a GattCommunicationStatus. Asynchronous Windows operations are waited
// for inside the call. Objects are shared handles: copies refer to the same Windows object,
// and dropping the last copy of a device, service or connection-parameter request closes
// it, as releasing the last reference does on Windows. Event handlers run on the world's
// event thread. Calls need no runtime initialisation of the calling thread (Windows'
// implicit multithreaded apartment).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "winport/devices.h"
#include "winport/guid.h"
#include "winport/win_error.h"

namespace quelto::winport {

namespace detail {
struct DeviceObject;
struct ServiceObject;
struct CharacteristicObject;
struct RequestObject;
struct ValueChangedData;
struct AdvertisementWatcherObject;
struct AdvertisementData;
struct RadioObject;
}  // namespace detail

// 48 significant bits, the first byte of the textual form most significant.
using BluetoothAddress = std::uint64_t;

enum class BluetoothCacheMode : std::int32_t { cached = 0, uncached = 1 };
enum class BluetoothConnectionStatus : std::int32_t { disconnected = 0, connected = 1 };
enum class GattCommunicationStatus : std::int32_t { success = 0, unreachable = 1, protocol_error = 2, access_denied = 3 };
enum class GattClientCharacteristicConfigurationDescriptorValue : std::int32_t { none = 0, notify = 1, indicate = 2 };
enum class GattWriteOption : std::int32_t { write_with_response = 0, write_without_response = 1 };

// GattCharacteristicProperties bits.
namespace gatt_property {
inline constexpr std::uint32_t broadcast = 0x01;
inline constexpr std::uint32_t read = 0x02;
inline constexpr std::uint32_t write_without_response = 0x04;
inline constexpr std::uint32_t write = 0x08;
inline constexpr std::uint32_t notify = 0x10;
inline constexpr std::uint32_t indicate = 0x20;
}  // namespace gatt_property

class GattDeviceService;
class GattCharacteristic;

struct GattDeviceServicesResult {
  GattCommunicationStatus status = GattCommunicationStatus::success;
  std::optional<std::uint8_t> protocol_error;
  std::vector<GattDeviceService> services;
};

struct GattCharacteristicsResult {
  GattCommunicationStatus status = GattCommunicationStatus::success;
  std::optional<std::uint8_t> protocol_error;
  std::vector<GattCharacteristic> characteristics;
};

struct GattReadResult {
  GattCommunicationStatus status = GattCommunicationStatus::success;
  std::optional<std::uint8_t> protocol_error;
  std::vector<std::uint8_t> value;
};

class GattValueChangedEventArgs {
 public:
  // GattValueChangedEventArgs.CharacteristicValue, read into bytes.
  WinResult<std::vector<std::uint8_t>> characteristic_value() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::ValueChangedData> data_;
};

class GattCharacteristic {
 public:
  using ValueChangedHandler = std::function<void(const GattValueChangedEventArgs&)>;

  Guid uuid() const;
  WinResult<std::uint32_t> characteristic_properties() const;
  WinResult<EventRegistrationToken> add_value_changed(ValueChangedHandler handler) const;
  WinResult<void> remove_value_changed(EventRegistrationToken token) const;
  // WriteClientCharacteristicConfigurationDescriptorAsync.
  WinResult<GattCommunicationStatus> write_client_characteristic_configuration_descriptor(
      GattClientCharacteristicConfigurationDescriptorValue value) const;
  // WriteValueAsync: a write with response.
  WinResult<GattCommunicationStatus> write_value(std::span<const std::uint8_t> value) const;
  // WriteValueWithOptionAsync.
  WinResult<GattCommunicationStatus> write_value_with_option(std::span<const std::uint8_t> value,
                                                             GattWriteOption option) const;
  // ReadValueAsync(cache mode).
  WinResult<GattReadResult> read_value(BluetoothCacheMode mode) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::CharacteristicObject> obj_;
};

class GattDeviceService {
 public:
  Guid uuid() const;
  // GetCharacteristicsForUuidAsync(uuid, cache mode).
  WinResult<GattCharacteristicsResult> get_characteristics_for_uuid(const Guid& uuid, BluetoothCacheMode mode) const;
  // IClosable.Close. Calls on a closed service fail with RO_E_CLOSED.
  WinResult<void> close() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::ServiceObject> obj_;
};

enum class PreferredConnectionParametersKind { balanced, throughput_optimized, power_optimized };

// BluetoothLEPreferredConnectionParameters: the API exists from Windows 11 on; on an
// earlier version the class is not registered (0x80040154).
class BluetoothLEPreferredConnectionParameters {
 public:
  static WinResult<BluetoothLEPreferredConnectionParameters> balanced(World& w = world());
  static WinResult<BluetoothLEPreferredConnectionParameters> throughput_optimized(World& w = world());
  static WinResult<BluetoothLEPreferredConnectionParameters> power_optimized(World& w = world());

  PreferredConnectionParametersKind kind() const { return kind_; }

 private:
  friend struct detail::Access;
  PreferredConnectionParametersKind kind_ = PreferredConnectionParametersKind::balanced;
};

enum class PreferredConnectionParametersRequestStatus : std::int32_t {
  unspecified = 0,
  success = 1,
  device_not_available = 2,
  access_denied = 3,
};

// BluetoothLEPreferredConnectionParametersRequest: the parameters stay in force while it
// is open.
class BluetoothLEPreferredConnectionParametersRequest {
 public:
  WinResult<PreferredConnectionParametersRequestStatus> status() const;
  WinResult<void> close() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::RequestObject> obj_;
};

class BluetoothLEDevice {
 public:
  using ConnectionStatusHandler = std::function<void(const BluetoothLEDevice& sender)>;

  // FromBluetoothAddressAsync: a paired device, or an unpaired one that is advertising in
  // range now; nullopt when Windows knows no such device. Fails with 0x8007048F when the
  // machine has no Bluetooth radio.
  static WinResult<std::optional<BluetoothLEDevice>> from_bluetooth_address(BluetoothAddress address,
                                                                           World& w = world());
  // FromIdAsync, the same for a device id.
  static WinResult<std::optional<BluetoothLEDevice>> from_id(std::string_view device_id, World& w = world());
  // The selectors of GetDeviceSelectorFromPairingState and
  // GetDeviceSelectorFromConnectionStatus, for DeviceInformation queries and watchers.
  static std::string get_device_selector_from_pairing_state(bool paired);
  static std::string get_device_selector_from_connection_status(BluetoothConnectionStatus status);

  WinResult<std::string> device_id() const;
  WinResult<std::string> name() const;
  WinResult<BluetoothAddress> bluetooth_address() const;
  WinResult<BluetoothConnectionStatus> connection_status() const;
  WinResult<DeviceInformation> device_information() const;
  WinResult<BluetoothLEPreferredConnectionParametersRequest> request_preferred_connection_parameters(
      const BluetoothLEPreferredConnectionParameters& parameters) const;
  // GetGattServicesForUuidAsync(uuid, cache mode).
  WinResult<GattDeviceServicesResult> get_gatt_services_for_uuid(const Guid& uuid, BluetoothCacheMode mode) const;
  WinResult<EventRegistrationToken> add_connection_status_changed(ConnectionStatusHandler handler) const;
  WinResult<void> remove_connection_status_changed(EventRegistrationToken token) const;
  // IClosable.Close. Calls on a closed device fail with RO_E_CLOSED.
  WinResult<void> close() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::DeviceObject> obj_;
};

// --- Advertisements -------------------------------------------------------------------------

enum class BluetoothLEAdvertisementWatcherStatus : std::int32_t {
  created = 0,
  started = 1,
  stopping = 2,
  stopped = 3,
  aborted = 4,
};

class BluetoothLEAdvertisementReceivedEventArgs {
 public:
  WinResult<BluetoothAddress> bluetooth_address() const;
  std::string local_name() const;
  std::int16_t raw_signal_strength_in_dbm() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AdvertisementData> data_;
};

// A new BluetoothLEAdvertisementWatcher with default settings. While started it reports
// each remote that advertises in range: once at start and again whenever one comes into
// range or starts advertising.
class BluetoothLEAdvertisementWatcher {
 public:
  using ReceivedHandler = std::function<WinResult<void>(const BluetoothLEAdvertisementReceivedEventArgs&)>;

  static WinResult<BluetoothLEAdvertisementWatcher> create(World& w = world());

  WinResult<EventRegistrationToken> add_received(ReceivedHandler handler) const;
  WinResult<void> remove_received(EventRegistrationToken token) const;
  WinResult<void> start() const;
  WinResult<void> stop() const;
  WinResult<BluetoothLEAdvertisementWatcherStatus> status() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AdvertisementWatcherObject> obj_;
};

// --- Radios ---------------------------------------------------------------------------------

enum class RadioKind : std::int32_t { other = 0, wifi = 1, mobile_broadband = 2, bluetooth = 3, fm = 4 };
// Windows.Devices.Radios.RadioState.
enum class RadioPowerState : std::int32_t { unknown = 0, on = 1, off = 2, disabled = 3 };
enum class RadioAccessStatus : std::int32_t { unspecified = 0, allowed = 1, denied_by_user = 2, denied_by_system = 3 };

class Radio {
 public:
  static WinResult<RadioAccessStatus> request_access(World& w = world());
  static WinResult<std::vector<Radio>> get_radios(World& w = world());
  // Radio.GetDeviceSelector: for DeviceInformation.FindAllAsync.
  static WinResult<std::string> get_device_selector(World& w = world());
  static WinResult<std::optional<Radio>> from_id(std::string_view device_id, World& w = world());

  WinResult<RadioKind> kind() const;
  WinResult<RadioPowerState> state() const;
  WinResult<std::string> name() const;
  // SetStateAsync: the access status; a granted change takes effect after the radio's
  // settle time.
  WinResult<RadioAccessStatus> set_state(RadioPowerState state) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::RadioObject> obj_;
};

}  // namespace quelto::winport
