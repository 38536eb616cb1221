#pragma once
// Device enumeration of the port (Windows.Devices.Enumeration: one-shot queries, watchers,
// device information and its pairing, with the custom pairing ceremony) and the
// configuration manager's device nodes and their properties (CfgMgr32).
//
// Each operation mirrors one Windows call; asynchronous Windows operations are waited for
// inside the call. Objects are shared handles: copies refer to the same Windows object.
// Without a World argument the process-wide world is used. Objects must not outlive the
// world they came from (the process-wide one is never destroyed).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winport/guid.h"
#include "winport/win_error.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct Access;
struct DeviceInfoData;
struct WatcherObject;
struct PairingObject;
struct PairingRequest;
}  // namespace detail

// The token of one event handler registration.
struct EventRegistrationToken {
  std::int64_t value = 0;
  friend bool operator==(const EventRegistrationToken&, const EventRegistrationToken&) = default;
};

enum class DeviceInformationKind : std::int32_t {
  unknown = 0,
  device_interface = 1,
  device_container = 2,
  device = 3,
  device_interface_class = 4,
  association_endpoint = 5,
  association_endpoint_container = 6,
  association_endpoint_service = 7,
};

enum class DeviceWatcherStatus : std::int32_t {
  created = 0,
  started = 1,
  enumeration_completed = 2,
  stopping = 3,
  stopped = 4,
  aborted = 5,
};

// DevicePairingKinds: a bit set.
enum class DevicePairingKinds : std::uint32_t {
  none = 0,
  confirm_only = 1,
  display_pin = 2,
  provide_pin = 4,
  confirm_pin_match = 8,
  provide_password_credential = 16,
};

enum class DevicePairingResultStatus : std::int32_t {
  paired = 0,
  not_ready_to_pair = 1,
  not_paired = 2,
  already_paired = 3,
  connection_rejected = 4,
  too_many_connections = 5,
  hardware_failure = 6,
  authentication_timeout = 7,
  authentication_not_allowed = 8,
  authentication_failure = 9,
  no_supported_profiles = 10,
  protection_level_could_not_be_met = 11,
  access_denied = 12,
  invalid_ceremony_data = 13,
  pairing_canceled = 14,
  operation_already_in_progress = 15,
  required_handler_not_registered = 16,
  rejected_by_handler = 17,
  remote_device_has_association = 18,
  failed = 19,
};

enum class DevicePairingProtectionLevel : std::int32_t { default_ = 0, none = 1, encryption = 2, encryption_and_authentication = 3 };

struct DevicePairingResult {
  DevicePairingResultStatus status = DevicePairingResultStatus::failed;
  DevicePairingProtectionLevel protection_level_used = DevicePairingProtectionLevel::none;
};

// DeviceInformationUpdate: what changed about a device a watcher reports.
class DeviceInformationUpdate {
 public:
  WinResult<std::string> id() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::DeviceInfoData> data_;  // the device as it is now
};

class DeviceInformationPairing;
class DeviceWatcher;

class DeviceInformation {
 public:
  // DeviceInformation.FindAllAsync(selector): the devices the selector matches now.
  static WinResult<std::vector<DeviceInformation>> find_all(std::string_view selector, World& w = world());
  // DeviceInformation.CreateFromIdAsync(id, no additional properties, kind). An id the
  // world does not know fails with 0x80070490 (element not found).
  static WinResult<DeviceInformation> create_from_id(std::string_view id, DeviceInformationKind kind,
                                                     World& w = world());
  // DeviceInformation.CreateWatcher(selector, no additional properties, kind).
  static WinResult<DeviceWatcher> create_watcher(std::string_view selector, DeviceInformationKind kind,
                                                 World& w = world());

  WinResult<std::string> id() const;
  WinResult<std::string> name() const;
  DeviceInformationKind kind() const;
  // DeviceInformation.Update: takes the changed values.
  WinResult<void> update(const DeviceInformationUpdate& update);
  // DeviceInformation.Pairing.
  WinResult<DeviceInformationPairing> pairing() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::DeviceInfoData> data_;
};

// DeviceWatcher with its Added, Updated and Removed events. Handlers run on the world's
// event thread; what they return is the code they give back to Windows.
class DeviceWatcher {
 public:
  using AddedHandler = std::function<WinResult<void>(const DeviceInformation&)>;
  using UpdateHandler = std::function<WinResult<void>(const DeviceInformationUpdate&)>;

  WinResult<EventRegistrationToken> add_added(AddedHandler handler) const;
  WinResult<void> remove_added(EventRegistrationToken token) const;
  WinResult<EventRegistrationToken> add_updated(UpdateHandler handler) const;
  WinResult<void> remove_updated(EventRegistrationToken token) const;
  WinResult<EventRegistrationToken> add_removed(UpdateHandler handler) const;
  WinResult<void> remove_removed(EventRegistrationToken token) const;
  // Start reports every matching device as Added, then each change while it runs.
  WinResult<void> start() const;
  WinResult<void> stop() const;
  WinResult<DeviceWatcherStatus> status() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::WatcherObject> obj_;
};

class DevicePairingRequestedEventArgs {
 public:
  WinResult<DevicePairingKinds> pairing_kind() const;
  WinResult<void> accept() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::PairingRequest> request_;
};

// DeviceInformationCustomPairing: pairing with a ceremony the program answers through the
// PairingRequested event (run on the world's event thread while pair() waits).
class DeviceInformationCustomPairing {
 public:
  using PairingRequestedHandler = std::function<WinResult<void>(const DevicePairingRequestedEventArgs&)>;

  WinResult<EventRegistrationToken> add_pairing_requested(PairingRequestedHandler handler) const;
  WinResult<void> remove_pairing_requested(EventRegistrationToken token) const;
  // PairAsync(kinds supported by the program).
  WinResult<DevicePairingResult> pair(DevicePairingKinds kinds_supported) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::PairingObject> obj_;
};

class DeviceInformationPairing {
 public:
  WinResult<bool> is_paired() const;
  WinResult<bool> can_pair() const;
  // PairAsync(): the basic pairing, without a ceremony handler.
  WinResult<DevicePairingResult> pair() const;
  WinResult<DeviceInformationCustomPairing> custom() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::PairingObject> obj_;
};

// --- Configuration manager (device nodes) ---------------------------------------------------

using ConfigRet = std::uint32_t;  // CONFIGRET
inline constexpr ConfigRet kCrSuccess = 0x00;
inline constexpr ConfigRet kCrNoSuchDevnode = 0x0D;
inline constexpr ConfigRet kCrFailure = 0x13;
inline constexpr ConfigRet kCrBufferSmall = 0x1A;
inline constexpr ConfigRet kCrNoSuchValue = 0x25;

template <class T>
using CmResult = base::Expected<T, ConfigRet>;

inline constexpr std::uint32_t kCmGetIdListFilterEnumerator = 0x00000001;
inline constexpr std::uint32_t kCmGetIdListFilterPresent = 0x00000100;
inline constexpr std::uint32_t kCmLocateDevnodeNormal = 0;

using DevInst = std::uint32_t;

struct DevPropKey {
  Guid fmtid;
  std::uint32_t pid = 0;
  friend constexpr bool operator==(const DevPropKey&, const DevPropKey&) = default;
  friend constexpr auto operator<=>(const DevPropKey&, const DevPropKey&) = default;
};

inline constexpr std::uint32_t kDevPropTypeByte = 0x03;
inline constexpr std::uint32_t kDevPropTypeUint32 = 0x07;
inline constexpr std::uint32_t kDevPropTypeString = 0x12;

// The two battery-level properties Windows keeps on a Bluetooth LE device node.
inline constexpr DevPropKey kDevPKeyBatteryLevelDevice{
    Guid::from_fields(0x49CD1F76, 0x5626, 0x4B17, 0xA4E818B4AA1A2213ull), 10};
inline constexpr DevPropKey kDevPKeyBatteryLevelBluetooth{
    Guid::from_fields(0x104EA319, 0x6EE2, 0x4701, 0xBD478DDBF425BBE5ull), 2};

struct DevProperty {
  std::uint32_t type = 0;  // DEVPROPTYPE
  std::vector<std::uint8_t> value;
  friend bool operator==(const DevProperty&, const DevProperty&) = default;
};

// CM_Get_Device_ID_List_SizeW(filter, flags): the length in UTF-16 units of the list that
// CM_Get_Device_ID_ListW would give now (every id with its NUL, and the final NUL).
CmResult<std::uint32_t> cm_get_device_id_list_size(std::u16string_view filter, std::uint32_t flags,
                                                   World& w = world());
// CM_Get_Device_ID_ListW(filter, buffer of `buffer_length` units, flags): the ids, each
// ended by a NUL, then one more NUL. CR_BUFFER_SMALL when the list no longer fits.
CmResult<std::u16string> cm_get_device_id_list(std::u16string_view filter, std::uint32_t buffer_length,
                                               std::uint32_t flags, World& w = world());
// CM_Locate_DevNodeW(device instance id, flags).
CmResult<DevInst> cm_locate_devnode(std::u16string_view device_id, std::uint32_t flags, World& w = world());
// CM_Get_Parent(&parent, devinst, flags): CR_NO_SUCH_DEVNODE for the root and unknown nodes.
CmResult<DevInst> cm_get_parent(DevInst devinst, std::uint32_t flags, World& w = world());
// CM_Get_Device_IDW(devinst, buffer of `buffer_length` units, flags): the node's instance
// id; CR_BUFFER_SMALL when it and its NUL do not fit.
CmResult<std::u16string> cm_get_device_id(DevInst devinst, std::uint32_t buffer_length, std::uint32_t flags,
                                          World& w = world());
// CM_Get_DevNode_PropertyW(devinst, key, buffer of `buffer_size` bytes, flags).
CmResult<DevProperty> cm_get_devnode_property(DevInst devinst, const DevPropKey& key, std::uint32_t buffer_size,
                                              std::uint32_t flags, World& w = world());

}  // namespace quelto::winport
