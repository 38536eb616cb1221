// The Bluetooth LE family of the port over the simulated world: devices, GATT services and
// characteristics, connection parameters, the advertisement watcher and the radios.

#include "winport/ble.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using detail::Access;
using detail::Graveyard;
using detail::SimCore;

namespace {

// Protocol identifier inserted, in quotes, into both device selector strings below.
constexpr std::string_view kAepProtocolBluetoothLe = "{bb7bb05e-5972-42b5-94fc-76eaa7084d49}";
// Protocol error code that read_value reports when a characteristic lacks the read property.
constexpr std::uint8_t kAttReadNotPermitted = 0x02;


// Holds the lock only for this lookup, so the callers' core->enter runs without it. A negative
// result means no remote has the address.
int remote_index(const std::shared_ptr<SimCore>& core, BluetoothAddress address) {
  std::lock_guard g(core->m);
  return core->remote_by_address_locked(address);
}

// The caller must hold core->m. Each device object gets a fresh object id, refers to its remote by
// index r, and raises that remote's open_devices count.
BluetoothLEDevice make_device_locked(const std::shared_ptr<SimCore>& core, std::size_t r) {
  auto d = std::make_shared<detail::DeviceObject>();
  d->core = core;
  d->remote = r;
  d->id = core->next_object_id_locked();
  ++core->remotes[r].open_devices;
  return Access::with_obj<BluetoothLEDevice>(std::move(d));
}

// The characteristic an object refers to, or null once its service is closed or the
// remote's database was replaced under it.
detail::SimCharacteristic* characteristic_locked(const detail::CharacteristicObject& c) {
  const auto& service = *c.service;
  if (service.closed) return nullptr;
  auto& db = service.core->remotes[service.remote].db;
  if (service.service >= db.size() || db[service.service].uuid != service.uuid) return nullptr;
  auto& chars = db[service.service].characteristics;
  if (c.index >= chars.size() || chars[c.index].spec.uuid != c.uuid) return nullptr;
  return &chars[c.index];
}

// Applies the service-level part of the test in characteristic_locked: the service is stale when
// closed, when its index is past the end of the remote's database, or when the uuid at that index
// has changed.
bool service_stale_locked(const detail::ServiceObject& s) {
  const auto& db = s.core->remotes[s.remote].db;
  return s.closed || s.service >= db.size() || db[s.service].uuid != s.uuid;
}

// Maps an injected failure. The gatt_status kind becomes a successful result whose status is set
// from f.code, with its other fields default-constructed. Any other kind becomes a Windows error.
template <class T>
base::Expected<T, WinError> gatt_failure(const SimCore& core, const SimFailure& f) {
  if (f.kind == FailureKind::gatt_status) {
    T result;
    result.status = static_cast<GattCommunicationStatus>(f.code);
    return result;
  }
  return base::fail(core.to_win_error(f));
}

// Makes the same split for operations whose only result is a status.
WinResult<GattCommunicationStatus> status_failure(const SimCore& core, const SimFailure& f) {
  if (f.kind == FailureKind::gatt_status) return static_cast<GattCommunicationStatus>(f.code);
  return base::fail(core.to_win_error(f));
}

// Checks the rule with remote -1, meaning no particular remote, and only then checks the build. A
// build of 19045 fails with class-not-registered, while 22621 returns the parameters.
WinResult<BluetoothLEPreferredConnectionParameters> connection_parameters(World& w, std::string_view op,
                                                                          PreferredConnectionParametersKind kind) {
  auto core = sim_core_of(w);
  if (auto f = core->enter(op, -1)) return base::fail(core->to_win_error(*f));
  // The API arrived with Windows 11.
  if (core->windows_version.build < 22000) return base::fail(core->error(kEClassNotRegistered));
  return Access::parameters(kind);
}

}  // namespace

// --- GattValueChangedEventArgs ------------------------------------------------------------------

WinResult<std::vector<std::uint8_t>> GattValueChangedEventArgs::characteristic_value() const {
  // A stored read error becomes the failure; otherwise the value is returned.
  if (data_->read_error) return base::fail(*data_->read_error);
  return data_->value;
}

// --- GattCharacteristic -------------------------------------------------------------------------

Guid GattCharacteristic::uuid() const { return obj_->uuid; }

// Follows the pattern used throughout: the rule check through enter runs without the lock, then
// the lock is taken and the characteristic is checked again. A closed service or stale entry gives
// kRoEClosed.
WinResult<std::uint32_t> GattCharacteristic::characteristic_properties() const {
  const auto& core = obj_->service->core;
  if (auto f = core->enter("GattCharacteristic.CharacteristicProperties", static_cast<int>(obj_->service->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  const auto* c = characteristic_locked(*obj_);
  if (c == nullptr) return base::fail(core->error(kRoEClosed));
  return c->spec.properties;
}

// The registration stores the remote, service index, characteristic index and service id, plus a
// shared pointer to the service object. The handler is wrapped in a shared_ptr, and the returned
// token comes from next_token_locked.
WinResult<EventRegistrationToken> GattCharacteristic::add_value_changed(ValueChangedHandler handler) const {
  const auto& service = obj_->service;
  const auto& core = service->core;
  if (auto f = core->enter("GattCharacteristic.ValueChanged.add", static_cast<int>(service->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  if (characteristic_locked(*obj_) == nullptr) return base::fail(core->error(kRoEClosed));
  const std::int64_t token = core->next_token_locked();
  core->value_registrations.emplace(
      token, detail::ValueRegistration{service->remote, service->service, obj_->index, service->id, service,
                                       std::make_shared<ValueChangedHandler>(std::move(handler))});
  return EventRegistrationToken{token};
}

// An unknown token is not an error here, and the token is not checked against this characteristic.
// dead is declared before the guard, so it is destroyed after the lock is released, and the moved
// handler is therefore freed outside the lock.
WinResult<void> GattCharacteristic::remove_value_changed(EventRegistrationToken token) const {
  const auto& core = obj_->service->core;
  if (auto f = core->enter("GattCharacteristic.ValueChanged.remove", static_cast<int>(obj_->service->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  if (auto it = core->value_registrations.find(token.value); it != core->value_registrations.end()) {
    dead.push_back(std::move(it->second.handler));
    core->value_registrations.erase(it);
  }
  return {};
}

// Runs the checks in order: injected failure through status_failure, then a stale characteristic,
// then the link status from over_the_air_locked, then the property check. Only after all of them
// is the value stored in cccd.
WinResult<GattCommunicationStatus> GattCharacteristic::write_client_characteristic_configuration_descriptor(
    GattClientCharacteristicConfigurationDescriptorValue value) const {
  const auto& service = obj_->service;
  const auto& core = service->core;
  if (auto f = core->enter("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync",
                           static_cast<int>(service->remote))) {
    return status_failure(*core, *f);
  }
  std::lock_guard g(core->m);
  auto* c = characteristic_locked(*obj_);
  if (c == nullptr) return base::fail(core->error(kRoEClosed));
  if (const auto st = core->over_the_air_locked(service->remote); st != GattCommunicationStatus::success) return st;
  // Notify requires the notify property and indicate requires the indicate property. Any other
  // value needs 0, which always passes the check below.
  const std::uint32_t needed = value == GattClientCharacteristicConfigurationDescriptorValue::notify ? gatt_property::notify
                               : value == GattClientCharacteristicConfigurationDescriptorValue::indicate
                                   ? gatt_property::indicate
                                   : 0;
  // All bits of needed must be present in the characteristic's properties.
  if ((c->spec.properties & needed) != needed) return GattCommunicationStatus::protocol_error;
  c->cccd = static_cast<std::uint16_t>(value);
  return GattCommunicationStatus::success;
}

namespace {

// Shared by both write methods; only the op name differs, so rules can target each one separately.
// The checks run in this order: rule, stale characteristic, link, property. The write is recorded
// only after all of them pass.
WinResult<GattCommunicationStatus> write_characteristic(const detail::CharacteristicObject& obj, std::string_view op,
                                                        std::span<const std::uint8_t> value, bool with_response) {
  const auto& service = obj.service;
  const auto& core = service->core;
  if (auto f = core->enter(op, static_cast<int>(service->remote))) return status_failure(*core, *f);
  std::lock_guard g(core->m);
  auto* c = characteristic_locked(obj);
  if (c == nullptr) return base::fail(core->error(kRoEClosed));
  if (const auto st = core->over_the_air_locked(service->remote); st != GattCommunicationStatus::success) return st;
  // needed is a single bit: write when a response is wanted, write_without_response otherwise. So
  // checking for a nonzero overlap below is the same as checking that this bit is set.
  const std::uint32_t needed = with_response ? gatt_property::write : gatt_property::write_without_response;
  if ((c->spec.properties & needed) == 0) return GattCommunicationStatus::protocol_error;
  std::vector<std::uint8_t> bytes(value.begin(), value.end());
  auto& rem = core->remotes[service->remote];
  // Logs the write on the remote with the uuid, the bytes and the response flag. The same bytes
  // are then passed to remote_received_write_locked.
  rem.writes.emplace_back(c->spec.uuid, GattWriteRecord{bytes, with_response});
  core->remote_received_write_locked(service->remote, c->spec.uuid, bytes);
  return GattCommunicationStatus::success;
}

}  // namespace

WinResult<GattCommunicationStatus> GattCharacteristic::write_value(std::span<const std::uint8_t> value) const {
  return write_characteristic(*obj_, "GattCharacteristic.WriteValueAsync", value, true);
}

WinResult<GattCommunicationStatus> GattCharacteristic::write_value_with_option(std::span<const std::uint8_t> value,
                                                                               GattWriteOption option) const {
  // Treats any option other than write_with_response as a write without response.
  return write_characteristic(*obj_, "GattCharacteristic.WriteValueWithOptionAsync", value,
                              option == GattWriteOption::write_with_response);
}

// A characteristic without the read property returns a protocol_error result carrying
// kAttReadNotPermitted, and the link is not checked in that case.
WinResult<GattReadResult> GattCharacteristic::read_value(BluetoothCacheMode mode) const {
  const auto& service = obj_->service;
  const auto& core = service->core;
  if (auto f = core->enter("GattCharacteristic.ReadValueAsync", static_cast<int>(service->remote))) {
    return gatt_failure<GattReadResult>(*core, *f);
  }
  std::lock_guard g(core->m);
  auto* c = characteristic_locked(*obj_);
  if (c == nullptr) return base::fail(core->error(kRoEClosed));
  GattReadResult result;
  if ((c->spec.properties & gatt_property::read) == 0) {
    result.status = GattCommunicationStatus::protocol_error;
    result.protocol_error = kAttReadNotPermitted;
    return result;
  }
  // A cached read of a value that is already cached skips the link check, so it succeeds even
  // while the link is down. An uncached read, or the first read, goes over the air and sets
  // value_cached only on success.
  if (mode == BluetoothCacheMode::uncached || !c->value_cached) {
    result.status = core->over_the_air_locked(service->remote);
    if (result.status != GattCommunicationStatus::success) return result;
    c->value_cached = true;
  }
  // Both paths return the characteristic's current spec value.
  result.value = c->spec.value;
  return result;
}

// --- GattDeviceService ----------------------------------------------------------------------

Guid GattDeviceService::uuid() const { return obj_->uuid; }

// The db_cached flag belongs to the remote, so the first discovery through any device or service
// object goes over the air and later cached calls do not. Each match gets its own object, holding
// index i and sharing this service object. If nothing matches, the result is an empty list with
// its status left as initialized.
WinResult<GattCharacteristicsResult> GattDeviceService::get_characteristics_for_uuid(const Guid& uuid,
                                                                                     BluetoothCacheMode mode) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("GattDeviceService.GetCharacteristicsForUuidAsync", static_cast<int>(obj_->remote))) {
    return gatt_failure<GattCharacteristicsResult>(*core, *f);
  }
  std::lock_guard g(core->m);
  if (service_stale_locked(*obj_)) return base::fail(core->error(kRoEClosed));
  auto& rem = core->remotes[obj_->remote];
  GattCharacteristicsResult result;
  if (mode == BluetoothCacheMode::uncached || !rem.db_cached) {
    result.status = core->over_the_air_locked(obj_->remote);
    if (result.status != GattCommunicationStatus::success) return result;
    rem.db_cached = true;
  }
  const auto& chars = rem.db[obj_->service].characteristics;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i].spec.uuid != uuid) continue;
    auto c = std::make_shared<detail::CharacteristicObject>();
    c->service = obj_;
    c->index = i;
    c->uuid = uuid;
    result.characteristics.push_back(Access::with_obj<GattCharacteristic>(std::move(c)));
  }
  return result;
}

// close_service_locked does the work. Anything it puts into dead is freed after the lock is
// released.
WinResult<void> GattDeviceService::close() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("GattDeviceService.Close", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  core->close_service_locked(*obj_, dead);
  return {};
}

// --- Connection parameters --------------------------------------------------------------------

WinResult<BluetoothLEPreferredConnectionParameters> BluetoothLEPreferredConnectionParameters::balanced(World& w) {
  return connection_parameters(w, "BluetoothLEPreferredConnectionParameters.Balanced",
                               PreferredConnectionParametersKind::balanced);
}

WinResult<BluetoothLEPreferredConnectionParameters> BluetoothLEPreferredConnectionParameters::throughput_optimized(
    World& w) {
  return connection_parameters(w, "BluetoothLEPreferredConnectionParameters.ThroughputOptimized",
                               PreferredConnectionParametersKind::throughput_optimized);
}

WinResult<BluetoothLEPreferredConnectionParameters> BluetoothLEPreferredConnectionParameters::power_optimized(World& w) {
  return connection_parameters(w, "BluetoothLEPreferredConnectionParameters.PowerOptimized",
                               PreferredConnectionParametersKind::power_optimized);
}

// Reports success unless a rule fails the call or the request is closed.
WinResult<PreferredConnectionParametersRequestStatus> BluetoothLEPreferredConnectionParametersRequest::status() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEPreferredConnectionParametersRequest.Status", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  if (obj_->closed) return base::fail(core->error(kRoEClosed));
  return PreferredConnectionParametersRequestStatus::success;
}

// Only the first close decrements open_requests; later closes return success and change nothing.
WinResult<void> BluetoothLEPreferredConnectionParametersRequest::close() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEPreferredConnectionParametersRequest.Close", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  std::lock_guard g(core->m);
  if (!obj_->closed) {
    obj_->closed = true;
    --core->remotes[obj_->remote].open_requests;
  }
  return {};
}

// --- BluetoothLEDevice ------------------------------------------------------------------------

WinResult<std::optional<BluetoothLEDevice>> BluetoothLEDevice::from_bluetooth_address(BluetoothAddress address,
                                                                                      World& w) {
  // The remote is looked up before enter so that a rule can target it; r stays -1 for an unknown
  // address. A missing radio is an error, while an unknown or hidden remote gives an empty
  // optional.
  auto core = sim_core_of(w);
  const int r = remote_index(core, address);
  if (auto f = core->enter("BluetoothLEDevice.FromBluetoothAddressAsync", r)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  if (!core->radio.present) return base::fail(core->error(kEDeviceNotConnected));
  if (r < 0) return std::optional<BluetoothLEDevice>();
  const auto ri = static_cast<std::size_t>(r);
  // Windows knows a paired device from its cache; an unpaired one only while it advertises.
  if (!core->remotes[ri].cfg.paired && !core->visible_locked(ri)) return std::optional<BluetoothLEDevice>();
  return std::optional<BluetoothLEDevice>(make_device_locked(core, ri));
}

// The lookup runs in its own scope, so the lock is released before enter and taken again
// afterwards.
WinResult<std::optional<BluetoothLEDevice>> BluetoothLEDevice::from_id(std::string_view device_id, World& w) {
  auto core = sim_core_of(w);
  int r;
  {
    std::lock_guard g(core->m);
    r = core->remote_by_device_id_locked(device_id);
  }
  if (auto f = core->enter("BluetoothLEDevice.FromIdAsync", r)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  if (!core->radio.present) return base::fail(core->error(kEDeviceNotConnected));
  if (r < 0) return std::optional<BluetoothLEDevice>();
  const auto ri = static_cast<std::size_t>(r);
  if (!core->remotes[ri].cfg.paired && !core->visible_locked(ri)) return std::optional<BluetoothLEDevice>();
  return std::optional<BluetoothLEDevice>(make_device_locked(core, ri));
}

// Builds a query string with the protocol id and the pairing flag. For example, true ends in
// "Boolean#True".
std::string BluetoothLEDevice::get_device_selector_from_pairing_state(bool paired) {
  return "System.Devices.Aep.ProtocolId:=\"" + std::string(kAepProtocolBluetoothLe) +
         "\" AND System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#" + (paired ? "True" : "False");
}

// Any status other than connected produces "False".
std::string BluetoothLEDevice::get_device_selector_from_connection_status(BluetoothConnectionStatus status) {
  return "System.Devices.Aep.ProtocolId:=\"" + std::string(kAepProtocolBluetoothLe) +
         "\" AND System.Devices.Aep.IsConnected:=System.StructuredQueryType.Boolean#" +
         (status == BluetoothConnectionStatus::connected ? "True" : "False");
}

namespace {

// The common shape of the device's accessors: the rule, then the value unless closed.
template <class F>
auto device_call(const detail::DeviceObject& d, std::string_view op, F f) -> decltype(f()) {
  const auto& core = d.core;
  if (auto failure = core->enter(op, static_cast<int>(d.remote))) return base::fail(core->to_win_error(*failure));
  std::lock_guard g(core->m);
  if (d.closed) return base::fail(core->error(kRoEClosed));
  return f();
}

}  // namespace

// device_call checks the rule and the closed flag before running the lambda under the lock.
WinResult<std::string> BluetoothLEDevice::device_id() const {
  return device_call(*obj_, "BluetoothLEDevice.DeviceId",
                     [&]() -> WinResult<std::string> { return obj_->core->device_id_locked(obj_->remote); });
}

WinResult<std::string> BluetoothLEDevice::name() const {
  return device_call(*obj_, "BluetoothLEDevice.Name",
                     [&]() -> WinResult<std::string> { return obj_->core->remotes[obj_->remote].cfg.name; });
}

WinResult<BluetoothAddress> BluetoothLEDevice::bluetooth_address() const {
  return device_call(*obj_, "BluetoothLEDevice.BluetoothAddress",
                     [&]() -> WinResult<BluetoothAddress> { return obj_->core->remotes[obj_->remote].address; });
}

WinResult<BluetoothConnectionStatus> BluetoothLEDevice::connection_status() const {
  return device_call(*obj_, "BluetoothLEDevice.ConnectionStatus", [&]() -> WinResult<BluetoothConnectionStatus> {
    // The connection status comes only from the remote's link_up flag.
    return obj_->core->remotes[obj_->remote].link_up ? BluetoothConnectionStatus::connected
                                                     : BluetoothConnectionStatus::disconnected;
  });
}

// The name comes from paired_name_locked, not from cfg.name, and the kind is always
// device_interface.
WinResult<DeviceInformation> BluetoothLEDevice::device_information() const {
  return device_call(*obj_, "BluetoothLEDevice.DeviceInformation", [&]() -> WinResult<DeviceInformation> {
    auto data = std::make_shared<detail::DeviceInfoData>();
    data->core = obj_->core;
    data->id = obj_->core->device_id_locked(obj_->remote);
    data->name = obj_->core->paired_name_locked(obj_->remote);
    data->kind = DeviceInformationKind::device_interface;
    data->remote = static_cast<int>(obj_->remote);
    return Access::with_data<DeviceInformation>(std::move(data));
  });
}

// Each request gets a fresh object id and raises open_requests, which the request's close lowers
// once.
WinResult<BluetoothLEPreferredConnectionParametersRequest> BluetoothLEDevice::request_preferred_connection_parameters(
    const BluetoothLEPreferredConnectionParameters&) const {
  return device_call(*obj_, "BluetoothLEDevice.RequestPreferredConnectionParameters",
                     [&]() -> WinResult<BluetoothLEPreferredConnectionParametersRequest> {
                       auto request = std::make_shared<detail::RequestObject>();
                       request->core = obj_->core;
                       request->remote = obj_->remote;
                       request->id = obj_->core->next_object_id_locked();
                       ++obj_->core->remotes[obj_->remote].open_requests;
                       return Access::with_obj<BluetoothLEPreferredConnectionParametersRequest>(std::move(request));
                     });
}

// Discovers services on the same caching terms as characteristic discovery. Each matching service
// gets a new object with a fresh id and raises the remote's open_services count.
WinResult<GattDeviceServicesResult> BluetoothLEDevice::get_gatt_services_for_uuid(const Guid& uuid,
                                                                                  BluetoothCacheMode mode) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEDevice.GetGattServicesForUuidAsync", static_cast<int>(obj_->remote))) {
    return gatt_failure<GattDeviceServicesResult>(*core, *f);
  }
  std::lock_guard g(core->m);
  if (obj_->closed) return base::fail(core->error(kRoEClosed));
  auto& rem = core->remotes[obj_->remote];
  GattDeviceServicesResult result;
  if (mode == BluetoothCacheMode::uncached || !rem.db_cached) {
    result.status = core->over_the_air_locked(obj_->remote);
    if (result.status != GattCommunicationStatus::success) return result;
    rem.db_cached = true;
  }
  for (std::size_t s = 0; s < rem.db.size(); ++s) {
    if (rem.db[s].uuid != uuid) continue;
    auto service = std::make_shared<detail::ServiceObject>();
    service->core = core;
    service->remote = obj_->remote;
    service->service = s;
    service->uuid = uuid;
    service->id = core->next_object_id_locked();
    ++rem.open_services;
    result.services.push_back(Access::with_obj<GattDeviceService>(std::move(service)));
  }
  return result;
}

// Records the device object's id, so that removal only honours tokens registered by this device.
WinResult<EventRegistrationToken> BluetoothLEDevice::add_connection_status_changed(ConnectionStatusHandler handler) const {
  return device_call(*obj_, "BluetoothLEDevice.ConnectionStatusChanged.add", [&]() -> WinResult<EventRegistrationToken> {
    const std::int64_t token = obj_->core->next_token_locked();
    obj_->core->status_registrations.emplace(
        token, detail::StatusRegistration{obj_->remote, obj_->id, obj_,
                                          std::make_shared<ConnectionStatusHandler>(std::move(handler))});
    return EventRegistrationToken{token};
  });
}

// A token that is unknown, or that belongs to another device's object, is silently ignored. The
// removed handler is freed after the lock is released.
WinResult<void> BluetoothLEDevice::remove_connection_status_changed(EventRegistrationToken token) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEDevice.ConnectionStatusChanged.remove", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  if (auto it = core->status_registrations.find(token.value);
      it != core->status_registrations.end() && it->second.device == obj_->id) {
    dead.push_back(std::move(it->second.handler));
    core->status_registrations.erase(it);
  }
  return {};
}

WinResult<void> BluetoothLEDevice::close() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEDevice.Close", static_cast<int>(obj_->remote))) {
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  core->close_device_locked(*obj_, dead);
  return {};
}

// --- Advertisements -------------------------------------------------------------------------

WinResult<BluetoothAddress> BluetoothLEAdvertisementReceivedEventArgs::bluetooth_address() const {
  // Only the address accessor goes through enter, so rules can fail it. local_name and rssi return
  // their stored data directly.
  if (auto f = data_->core->enter("BluetoothLEAdvertisementReceivedEventArgs.BluetoothAddress",
                                  static_cast<int>(data_->remote))) {
    return base::fail(data_->core->to_win_error(*f));
  }
  return data_->address;
}

std::string BluetoothLEAdvertisementReceivedEventArgs::local_name() const { return data_->local_name; }

std::int16_t BluetoothLEAdvertisementReceivedEventArgs::raw_signal_strength_in_dbm() const { return data_->rssi; }

// The rule is checked before the object is created. The core then keeps the watcher in
// advertisement_watchers.
WinResult<BluetoothLEAdvertisementWatcher> BluetoothLEAdvertisementWatcher::create(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("BluetoothLEAdvertisementWatcher.Create", -1)) return base::fail(core->to_win_error(*f));
  auto watcher = std::make_shared<detail::AdvertisementWatcherObject>();
  watcher->core = core;
  std::lock_guard g(core->m);
  core->advertisement_watchers.push_back(watcher);
  return Access::with_obj<BluetoothLEAdvertisementWatcher>(std::move(watcher));
}

WinResult<EventRegistrationToken> BluetoothLEAdvertisementWatcher::add_received(ReceivedHandler handler) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEAdvertisementWatcher.Received.add", -1)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  const std::int64_t token = core->next_token_locked();
  obj_->received.emplace(token, std::make_shared<ReceivedHandler>(std::move(handler)));
  return EventRegistrationToken{token};
}

WinResult<void> BluetoothLEAdvertisementWatcher::remove_received(EventRegistrationToken token) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEAdvertisementWatcher.Received.remove", -1)) {
    return base::fail(core->to_win_error(*f));
  }
  Graveyard dead;
  std::lock_guard g(core->m);
  if (auto it = obj_->received.find(token.value); it != obj_->received.end()) {
    dead.push_back(std::move(it->second));
    obj_->received.erase(it);
  }
  return {};
}

// Fails when there is no radio. Resets seen to one false flag per current remote, so every remote
// may be reported again, then refreshes all watchers.
WinResult<void> BluetoothLEAdvertisementWatcher::start() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEAdvertisementWatcher.Start", -1)) return base::fail(core->to_win_error(*f));
  Graveyard dead;
  std::lock_guard g(core->m);
  if (!core->radio.present) return base::fail(core->error(kEDeviceNotAvailable));
  obj_->status = BluetoothLEAdvertisementWatcherStatus::started;
  obj_->seen.assign(core->remotes.size(), false);
  core->refresh_watchers_locked(dead);
  return {};
}

// Only sets the status. It checks no radio and frees nothing.
WinResult<void> BluetoothLEAdvertisementWatcher::stop() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("BluetoothLEAdvertisementWatcher.Stop", -1)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  obj_->status = BluetoothLEAdvertisementWatcherStatus::stopped;
  return {};
}

// Reads the status under the lock, with no rule check.
WinResult<BluetoothLEAdvertisementWatcherStatus> BluetoothLEAdvertisementWatcher::status() const {
  std::lock_guard g(obj_->core->m);
  return obj_->status;
}

// --- Radios ---------------------------------------------------------------------------------

namespace {

// bluetooth false makes this the Wi-Fi radio.
Radio make_radio(const std::shared_ptr<SimCore>& core, bool bluetooth) {
  auto r = std::make_shared<detail::RadioObject>();
  r->core = core;
  r->bluetooth = bluetooth;
  return Access::with_obj<Radio>(std::move(r));
}

}  // namespace

WinResult<RadioAccessStatus> Radio::request_access(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("Radio.RequestAccessAsync", -1)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  return core->radio.request_access;
}

// Wi-Fi is always listed first, and Bluetooth is added only when present. Without Bluetooth the
// list holds one radio.
WinResult<std::vector<Radio>> Radio::get_radios(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("Radio.GetRadiosAsync", -1)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  std::vector<Radio> radios{make_radio(core, false)};
  if (core->radio.present) radios.push_back(make_radio(core, true));
  return radios;
}

WinResult<std::string> Radio::get_device_selector(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("Radio.GetDeviceSelector", -1)) return base::fail(core->to_win_error(*f));
  return std::string(detail::kRadioSelector);
}

// An unknown id, or the Bluetooth id while no radio is present, gives an empty optional.
WinResult<std::optional<Radio>> Radio::from_id(std::string_view device_id, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("Radio.FromIdAsync", -1)) return base::fail(core->to_win_error(*f));
  std::lock_guard g(core->m);
  if (device_id == detail::kWifiRadioId) return std::optional<Radio>(make_radio(core, false));
  if (device_id == detail::kBluetoothRadioId && core->radio.present) return std::optional<Radio>(make_radio(core, true));
  return std::optional<Radio>();
}

WinResult<RadioKind> Radio::kind() const {
  if (auto f = obj_->core->enter("Radio.Kind", -1)) return base::fail(obj_->core->to_win_error(*f));
  return obj_->bluetooth ? RadioKind::bluetooth : RadioKind::wifi;
}

WinResult<std::string> Radio::name() const {
  if (auto f = obj_->core->enter("Radio.Name", -1)) return base::fail(obj_->core->to_win_error(*f));
  return std::string(obj_->bluetooth ? "Bluetooth" : "Wi-Fi");
}

// Wi-Fi always reads as on. For Bluetooth, an absent radio reads as disabled. A pending change
// whose settle time has passed is applied here, lazily, before on is read.
WinResult<RadioPowerState> Radio::state() const {
  const auto& core = obj_->core;
  if (auto f = core->enter("Radio.State", -1)) return base::fail(core->to_win_error(*f));
  if (!obj_->bluetooth) return RadioPowerState::on;
  Graveyard dead;
  std::lock_guard g(core->m);
  auto& radio = core->radio;
  if (!radio.present) return RadioPowerState::disabled;
  // All three conditions must hold. A stuck radio has settle_at reset, so its pending change is
  // never applied here.
  if (radio.pending_on && radio.settle_at && *radio.settle_at <= core->clock.now()) {
    core->apply_radio_locked(*radio.pending_on, dead);
  }
  return radio.on ? RadioPowerState::on : RadioPowerState::off;
}

// Only on and off are accepted, even for Wi-Fi. Wi-Fi then reports allowed and changes nothing.
// For Bluetooth, an absent radio fails, and a denied set_state_access is returned as a value
// rather than as an error.
WinResult<RadioAccessStatus> Radio::set_state(RadioPowerState state) const {
  const auto& core = obj_->core;
  if (auto f = core->enter("Radio.SetStateAsync", -1)) return base::fail(core->to_win_error(*f));
  if (state != RadioPowerState::on && state != RadioPowerState::off) return base::fail(core->error(kEInvalidArg));
  if (!obj_->bluetooth) return RadioAccessStatus::allowed;
  Graveyard dead;
  std::lock_guard g(core->m);
  auto& radio = core->radio;
  if (!radio.present) return base::fail(core->error(kEDeviceNotAvailable));
  if (radio.set_state_access != RadioAccessStatus::allowed) return radio.set_state_access;
  const bool on = state == RadioPowerState::on;
  // A stuck radio records the wanted state but never settles. A delay of zero or less applies the
  // state at once. Otherwise it settles later: a 200 ms delay at 1 s sets settle_at to 1.2 s, and
  // the timer is woken.
  if (radio.stuck) {
    radio.pending_on = on;
    radio.settle_at.reset();
  } else if (radio.settle_delay <= base::Clock::Duration::zero()) {
    core->apply_radio_locked(on, dead);
  } else {
    radio.pending_on = on;
    radio.settle_at = core->clock.now() + radio.settle_delay;
    core->wake_timer_locked();
  }
  return RadioAccessStatus::allowed;
}

}  // namespace quelto::winport
