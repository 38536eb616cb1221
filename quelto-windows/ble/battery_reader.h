#pragma once
// The remote's battery level, read once a minute from what Windows keeps on the device's
// node (the PnP properties the Bluetooth stack updates), not from the remote's own battery
// service. One reader thread (`quelto-battery`) per successful connection hands every
// reading to the worker as a BatteryLevel message stamped with that connection's epoch;
// after a reconnect the worker drops the old reader's readings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "quelto-windows/ble/gatt_session.h"
#include "quelto-windows/ble/worker_message.h"

namespace quelto::winport {
class World;
}  // namespace quelto::winport

namespace quelto::windows {

inline constexpr std::chrono::seconds kBatteryReadInterval{60};

// Where a reading came from, and why there is none.
inline constexpr std::string_view kBatterySourceDeviceCache = "windows_device_cache";
inline constexpr std::string_view kBatterySourceBluetoothCache = "windows_bluetooth_cache";
inline constexpr std::string_view kBatterySourceNone = "none";

struct BatteryReading {
  std::string source;  // one of the kBatterySource* values
  // "available", or why not: enumeration_size_failed, enumeration_changed,
  // enumeration_failed, device_missing, device_ambiguous, device_removed,
  // property_missing_or_invalid.
  std::string reason;
  bool level_present = false;
  std::uint8_t level = 0;  // percent

  friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// The remote's node among the present BTHLE nodes (matched by the address in upper-case
// hex), then its device-cache battery property, else its Bluetooth-cache one. A value
// counts only as one byte of type BYTE at most 100.
BatteryReading read_battery_from_device_properties(std::uint64_t address, winport::World& world);

// The last "xx:xx:xx:xx:xx:xx" in `text` (either letter case), first pair most
// significant. A device id names the local radio before the remote, so this is the
// remote's address. None when there is no such group.
std::optional<std::uint64_t> bluetooth_address_from_text(std::string_view text);

struct BatteryReaderContext {
  winport::World* world = nullptr;  // null: the process-wide world
  base::Clock* clock = nullptr;     // null: base::default_clock()
  std::uint64_t address = 0;
  std::uint64_t epoch = 0;  // of the connection that started the reader
  WorkerSender worker;
};

// Starts the detached thread `quelto-battery` reading every kBatteryReadInterval. Returns
// its stop sender: a message on it, or dropping it, ends the reader within one wait. None
// when the thread cannot start (logged; the connection goes on without readings).
std::optional<BatteryStopSender> start_battery_reader(BatteryReaderContext context);

// The reader's body: read, log, send BatteryLevel, wait `interval` for a stop; ends on a
// stop message, a dropped stop sender or a worker that is gone.
void read_remote_battery(base::Receiver<BatteryStop> stop, base::Clock::Duration interval,
                         BatteryReaderContext context);

}  // namespace quelto::windows
