#pragma once
// What the platform knows of the Xiaomi voice remotes' HID input: which raw input
// interfaces are the remote's, the report shapes its HID interface sends, and the one set of
// tables from the remote's keyboard keys, HID usages and the enhanced-keys helper's codes to
// buttons. The raw-input listener, the key gate and the Xiaomi mapping engine all use these
// tables as they stand. Also the process-wide "just seen from the remote" deadlines the
// listener and the key gate share, and the default chords of the T1's consumer keys.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quelto-model/key_code.h"
#include "quelto-model/raw_hid_report_error.h"
#include "quelto-model/remote_button.h"

namespace quelto::windows {

// The remote's voice key as keyboard input (VK_F5).
inline constexpr std::uint16_t kRemoteVoiceVirtualKey = 0x74;
// How long a button stays claimed after the remote itself reported it.
inline constexpr std::uint64_t kRemoteClaimWindowMs = 4000;

// Vendor 0x2717 with product 0x32B8, in the plain form or in either Bluetooth LE
// vendor-source form; ASCII letter case does not matter.
bool is_xiaomi_remote_hid_path(std::string_view path);
// The paths that pass is_xiaomi_remote_hid_path, in their order. The caller binds when
// exactly one remains.
std::vector<std::string> choose_remote_hid_path(std::span<const std::string> paths);
// ASCII upper-case letters turned to lower case (the form bound paths are kept in).
std::string lower_ascii_path(std::string_view path);

// One HID report of the remote (6, 7 or 9 bytes, three 16-bit usage slots): the non-zero
// usages, ascending and without duplicates; empty when every key is up.
base::Expected<std::vector<std::uint16_t>, model::RawHidReportError> parse_remote_hid_report(
    std::span<const std::uint8_t> report);

// Keyboard packets: by virtual key, and by make code for the remote's virtual key 0xFF.
std::optional<model::RemoteButton> remote_button_for_key(std::uint16_t make_code, std::uint16_t virtual_key);
// HID keyboard-page usages of the remote's reports.
std::optional<model::RemoteButton> remote_button_for_hid_usage(std::uint16_t usage);
// Key codes of the enhanced-keys helper's reports: only 0x80, 0x81 and 0xF1.
std::optional<model::RemoteButton> remote_button_for_helper_code(std::uint16_t code);

// The default chord of a T1 consumer key, by its virtual key.
std::optional<model::KeyChord> t1_consumer_key_chord(std::uint16_t virtual_key);

// Whole milliseconds since a process-wide base instant, fixed by the first call, on the
// process-wide default clock. The listener's and the key gate's deadlines use it.
std::uint64_t input_clock_ms();

// One deadline per RemoteButton (by code), in input_clock_ms; 0 = none. An entry in the
// future means the remote itself has just produced that button.
std::array<std::atomic<std::uint64_t>, model::kRemoteButtonCount>& remote_edge_seen_until();
// Whether the button's deadline is set and after `now_ms`.
bool remote_button_claimed(model::RemoteButton button, std::uint64_t now_ms);
// Sets the button's deadline to input_clock_ms() + window (at least 1 ms), and wakes the
// waits for it.
void claim_remote_button(model::RemoteButton button, std::uint64_t window_ms);
// Waits on the process-wide clock until the button is claimed (true) or input_clock_ms()
// has reached `deadline_ms` (false); a claim wakes it at once.
bool wait_for_remote_claim(model::RemoteButton button, std::uint64_t deadline_ms);
// Every deadline back to 0.
void clear_remote_edge_claims();
// Forgets the clock's base instant (fixed again by the next use) and clears the claims.
// Tests only.
void reset_remote_edges_for_tests();

}  // namespace quelto::windows
