/*
 * Sorts out which raw input paths belong to the Xiaomi remote, decodes its HID reports, and maps
 * its keyboard keys, HID usages and helper codes to buttons through fixed switch tables. It also
 * keeps one claim deadline per button, measured on a millisecond clock that counts from the first
 * call. The listener calls claim_remote_button when the remote produces a key. The key gate checks
 * remote_button_claimed, or blocks in wait_for_remote_claim, to learn whether a key press came
 * from the remote. A shared StampSignal wakes those waiters as soon as a claim is made.
 */
#include "quelto-windows/keys/remote_hid.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/clock.h"
#include "quelto-windows/link/stamp_signal.h"

namespace quelto::windows {

using model::KeyCode;
using model::RemoteButton;

namespace {

// The minimum int64 marks "no base yet"; input_clock_ms swaps in the first reading it takes.
constexpr std::int64_t kNoInputClockBase = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_input_clock_base_ns{kNoInputClockBase};

// Indexed by the button's code and zero-initialised, so every button starts unclaimed.
std::array<std::atomic<std::uint64_t>, model::kRemoteButtonCount> g_remote_edge_seen_until{};

// Never destroyed: a hook still waiting at exit finds it.
StampSignal& claim_signal() {
  static auto* signal = new StampSignal;
  return *signal;
}

std::uint16_t hid_slot_at(std::span<const std::uint8_t> report, std::size_t offset) {
  return static_cast<std::uint16_t>(report[offset] | (report[offset + 1] << 8));
}

}  // namespace

std::string lower_ascii_path(std::string_view path) { return base::ascii_to_lower(path); }

// The path is lowered first so the substring tests ignore case; for example
// "...VID_2717&PID_32B8..." becomes "vid_2717" and "pid_32b8" and passes the first test.
bool is_xiaomi_remote_hid_path(std::string_view path) {
  const std::string p = lower_ascii_path(path);
  auto has = [&p](std::string_view part) { return p.find(part) != std::string::npos; };
  return (has("vid_2717") && has("pid_32b8")) || (has("dev_vid&002717") && has("pid&32b8")) ||
         (has("dev_vid&012717") && has("pid&32b8"));
}

// Keeps duplicates and the input order, and returns an empty result when nothing matches; the
// caller decides between zero, one or many.
std::vector<std::string> choose_remote_hid_path(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (is_xiaomi_remote_hid_path(p)) out.push_back(p);
  }
  return out;
}

base::Expected<std::vector<std::uint16_t>, model::RawHidReportError> parse_remote_hid_report(
    std::span<const std::uint8_t> report) {
  // The report length selects where the three 2-byte slots start and which prefix bytes must be
  // checked.
  std::size_t first = 0;
  switch (report.size()) {
    case 6:
      first = 0;
      break;
    case 7:
      if (report[0] != 0x01) return base::fail(model::RawHidReportError::invalid_report_prefix());
      first = 1;
      break;
    case 9:
      if (report[0] != 0x01 || report[1] != 0x00 || report[2] != 0x00) {
        return base::fail(model::RawHidReportError::invalid_report_prefix());
      }
      first = 3;
      break;
    default:
      return base::fail(model::RawHidReportError::unsupported_report_shape(report.size()));
  }
  std::vector<std::uint16_t> usages;
  // Example: the 7-byte report 01 52 00 28 00 52 00 gives first=1, slots 0x0052, 0x0028 and
  // 0x0052, and the result [0x28, 0x52].
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint16_t usage = hid_slot_at(report, first + 2 * i);
    if (usage != 0) usages.push_back(usage);
  }
  std::sort(usages.begin(), usages.end());
  usages.erase(std::unique(usages.begin(), usages.end()), usages.end());
  return usages;
}

std::optional<RemoteButton> remote_button_for_key(std::uint16_t make_code, std::uint16_t virtual_key) {
  switch (virtual_key) {
    case 0x0D: return RemoteButton::ok;
    case 0x24: return RemoteButton::home;
    case 0x25: return RemoteButton::left;
    case 0x26: return RemoteButton::up;
    case 0x27: return RemoteButton::right;
    case 0x28: return RemoteButton::down;
    case 0x5D: return RemoteButton::menu;
    case 0x5F: return RemoteButton::power;
    case 0xAD: return RemoteButton::volume_mute;
    case 0xAE: return RemoteButton::volume_down;
    case 0xAF: return RemoteButton::volume_up;
    case 0xC0: return RemoteButton::tv;
    // Volume and power can arrive either by their own virtual key or by make code under 0xFF, and
    // both routes give the same button.
    case 0xFF:
      // The remote's keys without a virtual key of their own come by scan code.
      switch (make_code) {
        case 0x20: return RemoteButton::volume_mute;
        case 0x2E: return RemoteButton::volume_down;
        case 0x30: return RemoteButton::volume_up;
        case 0x5E: return RemoteButton::power;
        case 0x6A: return RemoteButton::back;
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

std::optional<RemoteButton> remote_button_for_hid_usage(std::uint16_t usage) {
  switch (usage) {
    case 0x28: return RemoteButton::ok;
    case 0x35: return RemoteButton::tv;
    case 0x4A: return RemoteButton::home;
    case 0x4F: return RemoteButton::right;
    case 0x50: return RemoteButton::left;
    case 0x51: return RemoteButton::down;
    case 0x52: return RemoteButton::up;
    case 0x65: return RemoteButton::menu;
    case 0x66: return RemoteButton::power;
    case 0x7F: return RemoteButton::volume_mute;
    case 0x80: return RemoteButton::volume_up;
    case 0x81: return RemoteButton::volume_down;
    case 0xF1: return RemoteButton::back;
    default: return std::nullopt;
  }
}

// These three codes give the same buttons as the equal values in remote_button_for_hid_usage.
std::optional<RemoteButton> remote_button_for_helper_code(std::uint16_t code) {
  switch (code) {
    case 0x80: return RemoteButton::volume_up;
    case 0x81: return RemoteButton::volume_down;
    case 0xF1: return RemoteButton::back;
    default: return std::nullopt;
  }
}

// t1_consumer_key_filter treats only the virtual keys that have a chord here as consumer keys;
// every other key passes through untouched.
std::optional<model::KeyChord> t1_consumer_key_chord(std::uint16_t virtual_key) {
  switch (virtual_key) {
    case 0xA6: return model::KeyChord{{KeyCode::escape}};
    case 0xAC: return model::KeyChord{{KeyCode::left_windows, KeyCode::d}};
    case 0xAD: return model::KeyChord{{KeyCode::volume_mute}};
    case 0xAE: return model::KeyChord{{KeyCode::volume_down}};
    case 0xAF: return model::KeyChord{{KeyCode::volume_up}};
    default: return std::nullopt;
  }
}

std::uint64_t input_clock_ms() {
  const std::int64_t now = base::default_clock().now().time_since_epoch().count();
  std::int64_t base_ns = g_input_clock_base_ns.load(std::memory_order_acquire);
  if (base_ns == kNoInputClockBase) {
    // The first caller fixes the base; a racing one adopts the winner's.
    if (g_input_clock_base_ns.compare_exchange_strong(base_ns, now, std::memory_order_acq_rel)) base_ns = now;
  }
  // Covers a clock reading at or before the base, which can happen when the base was fixed by
  // another thread's later reading, so the unsigned subtraction below never wraps. Example:
  // 2,500,000 ns after the base gives 2 ms.
  if (now <= base_ns) return 0;
  return static_cast<std::uint64_t>(now - base_ns) / 1'000'000u;
}

std::array<std::atomic<std::uint64_t>, model::kRemoteButtonCount>& remote_edge_seen_until() {
  return g_remote_edge_seen_until;
}

bool remote_button_claimed(RemoteButton button, std::uint64_t now_ms) {
  const std::uint64_t until = g_remote_edge_seen_until[static_cast<std::size_t>(button)].load(std::memory_order_acquire);
  // A value of 0 means the button was never claimed or has been cleared, so it never counts as a
  // claim even when now_ms is 0.
  return until != 0 && now_ms < until;
}

void claim_remote_button(RemoteButton button, std::uint64_t window_ms) {
  // Raising the window to at least 1 ms keeps the deadline above 0, so it cannot be read as
  // "none", and a window of 0 still claims the button until the next millisecond.
  const std::uint64_t deadline = input_clock_ms() + std::max<std::uint64_t>(window_ms, 1);
  g_remote_edge_seen_until[static_cast<std::size_t>(button)].store(deadline, std::memory_order_release);
  claim_signal().notify();
}

bool wait_for_remote_claim(RemoteButton button, std::uint64_t deadline_ms) {
  // The predicate rereads both the deadline and the clock on every check, so a claim that has
  // already expired does not end the wait.
  return claim_signal().wait(input_clock_ms, deadline_ms,
                             [button] { return remote_button_claimed(button, input_clock_ms()); });
}

void clear_remote_edge_claims() {
  for (auto& entry : g_remote_edge_seen_until) entry.store(0, std::memory_order_release);
}

void reset_remote_edges_for_tests() {
  g_input_clock_base_ns.store(kNoInputClockBase);
  clear_remote_edge_claims();
}

}  // namespace quelto::windows
