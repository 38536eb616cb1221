#pragma once
// A GUID (GATT UUIDs, device property keys) in the textual byte order
// "AB5E0001-5A21-4F05-BC7D-AF01F617B664".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::winport {

struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  // From the textual fields: data1-data2-data3-data4 (the last two groups as one 64-bit
  // value).
  static constexpr Guid from_fields(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint64_t d4) {
    Guid g;
    for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<std::uint8_t>(d1 >> (24 - 8 * i));
    g.bytes[4] = static_cast<std::uint8_t>(d2 >> 8);
    g.bytes[5] = static_cast<std::uint8_t>(d2);
    g.bytes[6] = static_cast<std::uint8_t>(d3 >> 8);
    g.bytes[7] = static_cast<std::uint8_t>(d3);
    for (int i = 0; i < 8; ++i) g.bytes[8 + i] = static_cast<std::uint8_t>(d4 >> (56 - 8 * i));
    return g;
  }

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", either letter case, optionally in braces.
  static std::optional<Guid> parse(std::string_view text);
  // Lower-case, without braces.
  std::string to_string() const;

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

// The Bluetooth SIG's 16-bit UUIDs on the Bluetooth base UUID
// (0000xxxx-0000-1000-8000-00805F9B34FB).
constexpr Guid bluetooth_uuid(std::uint16_t short_uuid) {
  return Guid::from_fields(short_uuid, 0x0000, 0x1000, 0x800000805F9B34FBull);
}

}  // namespace quelto::winport
