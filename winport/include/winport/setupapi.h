#pragma once
// SetupAPI device information sets of the port (SetupDiGetClassDevsW and the calls on the
// set): the present device nodes of one setup class, their device properties and instance
// ids. Failures are the Win32 error code GetLastError gives after the call.
//
// Without a World argument the process-wide world is used. A set must not outlive the
// world it came from (the process-wide one is never destroyed).

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "winport/devices.h"
#include "winport/guid.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct DeviceInfoSetObject;
}  // namespace detail

// The Bluetooth setup class (GUID_DEVCLASS_BLUETOOTH): radios, adapters and the nodes of
// paired devices.
inline constexpr Guid kGuidDevClassBluetooth = Guid::from_fields(0xE0CBF06C, 0xCD8B, 0x4647, 0xBB8A263B43F0F974ull);

// DEVPKEY_Device_Service: the name of the device's driver service (DEVPROP_TYPE_STRING).
inline constexpr DevPropKey kDevPKeyDeviceService{
    Guid::from_fields(0xA45C254E, 0xDF1C, 0x4EFD, 0x802067D146A850E0ull), 6};

// SetupDiGetClassDevsW flags.
inline constexpr std::uint32_t kDigcfDefault = 0x01;
inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfAllClasses = 0x04;


// A failed call: the error code, and the size the call reported as required (bytes for a
// property, UTF-16 units for an instance id; 0 when it reported none).
struct SetupApiFailure {
  std::uint32_t error = 0;
  std::uint32_t required_size = 0;
  friend bool operator==(const SetupApiFailure&, const SetupApiFailure&) = default;
};

template <class T>
using SetupApiResult = base::Expected<T, SetupApiFailure>;

// SP_DEVINFO_DATA: one member of a set.
struct SpDevInfoData {
  Guid class_guid;
  DevInst dev_inst = 0;
  std::uint32_t member_index = 0;
  friend bool operator==(const SpDevInfoData&, const SpDevInfoData&) = default;
};

// HDEVINFO. Destroying the last copy destroys the list, as SetupDiDestroyDeviceInfoList
// does; calls on a destroyed list fail with ERROR_INVALID_HANDLE.
class DeviceInfoSet {
 public:
  bool valid() const { return obj_ != nullptr; }

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::DeviceInfoSetObject> obj_;
};

// SetupDiGetClassDevsW(class guid, no enumerator, no window, flags): the device nodes of
// the class as they are now (DIGCF_PRESENT: only present ones).
SetupApiResult<DeviceInfoSet> setup_di_get_class_devs(const Guid& class_guid, std::uint32_t flags,
                                                      World& w = world());
// SetupDiEnumDeviceInfo(set, index): ERROR_NO_MORE_ITEMS past the last member.
SetupApiResult<SpDevInfoData> setup_di_enum_device_info(const DeviceInfoSet& set, std::uint32_t member_index);
// SetupDiGetDevicePropertyW(set, data, key, buffer of `buffer_size` bytes, flags 0): the
// property's type and bytes. A buffer too small fails with ERROR_INSUFFICIENT_BUFFER and the
// required size; a property the node does not have with ERROR_NOT_FOUND (required size 0).
SetupApiResult<DevProperty> setup_di_get_device_property(const DeviceInfoSet& set, const SpDevInfoData& data,
                                                         const DevPropKey& key, std::uint32_t buffer_size);
// SetupDiGetDeviceInstanceIdW(set, data, buffer of `buffer_length` UTF-16 units): the
// instance id and its terminating NUL. A buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and the required length (the NUL counted).
SetupApiResult<std::u16string> setup_di_get_device_instance_id(const DeviceInfoSet& set, const SpDevInfoData& data,
                                                               std::uint32_t buffer_length);
// SetupDiDestroyDeviceInfoList: 0, or the error code (ERROR_INVALID_HANDLE for a list
// already destroyed). Afterwards every copy of the set refers to the destroyed list.
std::uint32_t setup_di_destroy_device_info_list(const DeviceInfoSet& set);

}  // namespace quelto::winport
