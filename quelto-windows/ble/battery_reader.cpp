/*
 * Reads a remote's battery level from the Windows device properties cached for its Bluetooth LE
 * device node. It lists the present BTHLE device IDs and picks the single one that starts with the
 * node prefix built from the address. From that node it takes the device battery property, or
 * failing that the Bluetooth one. A detached thread repeats the read at an interval and sends each
 * result to the worker, tagged with the connection epoch. It stops on a stop message, a dropped
 * stop sender or a refused send. bluetooth_address_from_text parses colon-separated addresses out
 * of text.
 */
#include "quelto-windows/ble/battery_reader.h"

#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "quelto-windows/ble/ble_connect.h"
#include "quelto-windows/link/link_log.h"
#include "winport/devices.h"
#include "winport/world.h"

namespace quelto::windows {
namespace {

constexpr std::u16string_view kBthleEnumerator = u"BTHLE";
constexpr std::uint32_t kIdListFlags = winport::kCmGetIdListFilterEnumerator | winport::kCmGetIdListFilterPresent;
// A reported list size of zero or above this bound is treated as a failed enumeration.
constexpr std::uint32_t kMaxIdListLength = 0x100000;
constexpr int kMaxIdListCalls = 3;
constexpr std::uint64_t kMaxAddress = 0xFFFFFFFFFFFFull;
// The buffer holds up to four bytes, but only a one-byte BYTE value is accepted.
constexpr std::uint32_t kBatteryPropertyBufferSize = 4;

BatteryReading none(std::string_view reason) {
  return BatteryReading{std::string(kBatterySourceNone), std::string(reason), false, 0};
}

// The address becomes 12 uppercase hex digits, for example 0x1A2B3C4D5E6F gives
// BTHLE\DEV_1A2B3C4D5E6F.
std::u16string node_prefix(std::uint64_t address) {
  std::u16string prefix = u"BTHLE\\DEV_";
  for (char c : base::format_hex(address, 12, base::HexCase::upper)) prefix.push_back(static_cast<char16_t>(c));
  return prefix;
}

std::optional<std::uint8_t> battery_property(winport::DevInst node, const winport::DevPropKey& key,
                                             winport::World& world) {
  auto property = winport::cm_get_devnode_property(node, key, kBatteryPropertyBufferSize, 0, world);
  // A missing property, a wrong type or length, or a level above 100 all count as no reading, so
  // the caller can try the next key.
  if (!property || property->type != winport::kDevPropTypeByte || property->value.size() != 1 ||
      property->value[0] > 100) {
    return std::nullopt;
  }
  return property->value[0];
}

}  // namespace

BatteryReading read_battery_from_device_properties(std::uint64_t address, winport::World& world) {
  std::u16string list;
  for (int calls = 1;; ++calls) {
    auto size = winport::cm_get_device_id_list_size(kBthleEnumerator, kIdListFlags, world);
    if (!size || *size < 1 || *size > kMaxIdListLength) return none("enumeration_size_failed");
    auto ids = winport::cm_get_device_id_list(kBthleEnumerator, *size, kIdListFlags, world);
    if (ids) {
      list = std::move(*ids);
      break;
    }
    // The device set changed between the two calls.
    if (ids.error() == winport::kCrBufferSmall) {
      // After the third BUFFER_SMALL in a row the read gives up; any other error ends it at once.
      if (calls >= kMaxIdListCalls) return none("enumeration_changed");
      continue;
    }
    return none("enumeration_failed");
  }

  const std::u16string prefix = node_prefix(address);
  std::optional<std::u16string_view> match;
  // The list is NUL-separated; an empty entry marks its end, and a last entry with no trailing NUL
  // ends the walk through npos.
  std::u16string_view rest = list;
  while (!rest.empty()) {
    const auto end = rest.find(u'\0');
    const std::u16string_view id = rest.substr(0, end);
    if (id.empty()) break;
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    // An address wider than 48 bits can match no node, so the read ends with device_missing. The
    // prefix is compared ignoring ASCII case.
    if (!base::is_valid_utf16(id) || address > kMaxAddress || !base::starts_with_ignoring_ascii_case(id, prefix)) continue;
    // A second matching node makes the result ambiguous rather than picking either one.
    if (match) return none("device_ambiguous");
    match = id;
  }
  if (!match) return none("device_missing");

  auto node = winport::cm_locate_devnode(std::u16string(*match), winport::kCmLocateDevnodeNormal, world);
  if (!node) return none("device_removed");
  // The device-level battery property takes priority over the Bluetooth one.
  if (auto level = battery_property(*node, winport::kDevPKeyBatteryLevelDevice, world)) {
    return BatteryReading{std::string(kBatterySourceDeviceCache), "available", true, *level};
  }
  if (auto level = battery_property(*node, winport::kDevPKeyBatteryLevelBluetooth, world)) {
    return BatteryReading{std::string(kBatterySourceBluetoothCache), "available", true, *level};
  }
  return none("property_missing_or_invalid");
}

std::optional<std::uint64_t> bluetooth_address_from_text(std::string_view text) {
  constexpr std::size_t kWindow = 17;
  std::optional<std::uint64_t> found;
  // Every 17-character window is tried, and the last valid one wins. For example, "ab
  // 01:23:45:67:89:AB" yields 0x0123456789AB, each pair shifting the earlier ones up by 8 bits.
  for (std::size_t at = 0; at + kWindow <= text.size(); ++at) {
    std::uint64_t address = 0;
    std::size_t pair = 0;
    for (; pair < 6; ++pair) {
      const std::size_t i = at + pair * 3;
      const int high = base::hex_digit_value(text[i]);
      const int low = base::hex_digit_value(text[i + 1]);
      // Only the first five pairs need a following colon; the sixth ends the window.
      if (high < 0 || low < 0 || (pair < 5 && text[i + 2] != ':')) break;
      address = (address << 8) | static_cast<std::uint64_t>(high * 16 + low);
    }
    if (pair == 6) found = address;
  }
  return found;
}

std::optional<BatteryStopSender> start_battery_reader(BatteryReaderContext context) {
  base::Clock& clock = context.clock != nullptr ? *context.clock : base::default_clock();
  // The stop channel is unbounded, so a stop can always be sent without waiting on the reader.
  auto [stop_sender, stop_receiver] = base::unbounded_channel<BatteryStop>(clock);
  base::SpawnOptions options;
  // The thread is detached and never joined; it ends through the stop channel or a refused send.
  options.detached = true;
  auto spawned = base::spawn_named(
      "quelto-battery",
      [stop = std::move(stop_receiver), context = std::move(context)]() mutable {
        read_remote_battery(std::move(stop), kBatteryReadInterval, std::move(context));
      },
      options);
  if (!spawned) {
    link_log_line("remote_battery phase=start result=failed reason=thread_unavailable");
    return std::nullopt;
  }
  return std::move(stop_sender);
}

void read_remote_battery(base::Receiver<BatteryStop> stop, base::Clock::Duration interval,
                         BatteryReaderContext context) {
  base::Clock& clock = context.clock != nullptr ? *context.clock : base::default_clock();
  winport::World& world = context.world != nullptr ? *context.world : winport::world();
  for (;;) {
    // A stop message or a dropped sender (the session ended) both end the reader.
    if (auto polled = stop.try_recv(); polled || polled.error() == base::RecvError::disconnected) break;
    const auto start = clock.now();
    const BatteryReading reading = read_battery_from_device_properties(context.address, world);
    link_log_line("remote_battery phase=read source=" + reading.source + " reason=" + reading.reason +
                  " level=" + (reading.level_present ? std::to_string(reading.level) : std::string("unknown")) +
                  " elapsed_ms=" + std::to_string(elapsed_ms(clock.now() - start)) +
                  " connection_generation=" + std::to_string(context.epoch));
    // A refused send means the worker no longer takes levels, so the reader ends.
    if (!context.worker.send(BatteryLevelMessage{context.epoch, reading.level_present, reading.level})) break;
    // The timed wait doubles as the sleep between reads; only a plain timeout leads to another
    // read, and a stop or a dropped sender during the wait ends the reader at once.
    if (auto waited = stop.recv_for(interval); waited || waited.error() != base::RecvError::timeout) break;
  }
}

}  // namespace quelto::windows
