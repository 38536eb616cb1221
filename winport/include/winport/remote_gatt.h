#pragma once
// The GATT layout of the voice remotes: the ATVV voice service with its three
// characteristics, and the Device Information service with the model number. The remotes
// define these; the platform code looks them up and the simulated remotes serve them.

#include "winport/guid.h"

namespace quelto::winport {

inline constexpr Guid kAtvvServiceUuid = Guid::from_fields(0xAB5E0001, 0x5A21, 0x4F05, 0xBC7DAF01F617B664ull);
// Host → remote: commands.
inline constexpr Guid kAtvvTransmitUuid = Guid::from_fields(0xAB5E0002, 0x5A21, 0x4F05, 0xBC7DAF01F617B664ull);
// Remote → host: audio bytes.
inline constexpr Guid kAtvvAudioUuid = Guid::from_fields(0xAB5E0003, 0x5A21, 0x4F05, 0xBC7DAF01F617B664ull);
// Remote → host: control messages.
inline constexpr Guid kAtvvControlUuid = Guid::from_fields(0xAB5E0004, 0x5A21, 0x4F05, 0xBC7DAF01F617B664ull);

inline constexpr Guid kDeviceInformationServiceUuid = bluetooth_uuid(0x180A);
inline constexpr Guid kModelNumberStringUuid = bluetooth_uuid(0x2A24);

}  // namespace quelto::winport
