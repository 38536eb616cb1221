/*
 * Turns a KeyCode into the Windows virtual-key code and the injection form (scan code or virtual
 * key, extended flag) it is typed with, and into its wire and log names. The named keys come from
 * a table indexed by enumerator, and letters, digits and function keys are computed from the base
 * code of their run. key_form is the single lookup that both virtual-key and typing queries go
 * through.
 */
#include "quelto-model/key_code.h"

namespace quelto::model {
namespace {

// Pairs a key's virtual-key code with the way the injection sends it, so both come from one
// lookup.
struct KeyForm {
  std::uint16_t virtual_key;
  KeyTyping typing;
};

// Builds a scan-code typing, where the virtual-key code sent is 0 and only the scan code and
// extended flag count.
constexpr KeyTyping scan(std::uint16_t code, bool extended = false) { return {true, code, extended}; }
// Typing by virtual-key code, without and with the extended flag.
constexpr KeyTyping kVirtual{false, 0, false};
constexpr KeyTyping kVirtualExtended{false, 0, true};

// Control to media_play_pause; the letters, digits and function keys follow by rule below.
constexpr std::array<KeyForm, 33> kNamedKeys = {{
    {0x11, scan(0x1D)},        // control
    {0xA2, scan(0x1D)},        // left_control
    {0xA3, scan(0x1D, true)},  // right_control
    {0x10, scan(0x2A)},        // shift
    {0xA0, scan(0x2A)},        // left_shift
    {0xA1, scan(0x36)},        // right_shift
    {0x12, scan(0x38)},        // alt
    {0xA4, scan(0x38)},        // left_alt
    {0xA5, scan(0x38, true)},  // right_alt
    {0x5B, scan(0x5B, true)},  // left_windows
    {0x5C, scan(0x5C, true)},  // right_windows
    {0x08, kVirtual},          // backspace
    {0x09, kVirtual},          // tab
    {0x0D, kVirtual},          // enter
    {0x1B, kVirtual},          // escape
    {0x20, kVirtual},          // space
    {0x21, kVirtualExtended},  // page_up
    {0x22, kVirtualExtended},  // page_down
    {0x23, kVirtualExtended},  // end
    {0x24, kVirtualExtended},  // home
    {0x25, kVirtualExtended},  // left
    {0x26, kVirtualExtended},  // up
    {0x27, kVirtualExtended},  // right
    {0x28, kVirtualExtended},  // down
    {0x2D, kVirtualExtended},  // insert
    {0x2E, kVirtualExtended},  // delete
    {0x5D, kVirtualExtended},  // apps
    {0xAD, kVirtualExtended},  // volume_mute
    {0xAE, kVirtualExtended},  // volume_down
    {0xAF, kVirtualExtended},  // volume_up
    {0xB1, kVirtualExtended},  // media_prev
    {0xB0, kVirtualExtended},  // media_next
    {0xB3, kVirtualExtended},  // media_play_pause
}};

// Entries 0 to 32 of kNamedKeys must stay in enumerator order, because the enumerator's value is
// used directly as the index.
KeyForm key_form(KeyCode k) {
  const auto i = static_cast<std::size_t>(k);
  if (i < kNamedKeys.size()) return kNamedKeys[i];
  // Letters count from 0x41: c has index 35 and a has 33, so c gives 0x41 + 2 = 0x43.
  if (k <= KeyCode::z) return {static_cast<std::uint16_t>(0x41 + (i - static_cast<std::size_t>(KeyCode::a))), kVirtual};
  if (k <= KeyCode::digit9) {
    return {static_cast<std::uint16_t>(0x30 + (i - static_cast<std::size_t>(KeyCode::digit0))), kVirtual};
  }
  // Valid codes reach here only for f1 to f12 (indices 69 to 80), so f5 at 73 gives 0x70 + 4 =
  // 0x74.
  return {static_cast<std::uint16_t>(0x70 + (i - static_cast<std::size_t>(KeyCode::f1))), kVirtual};
}

}  // namespace

// Both names are table lookups by the enumerator's value, which is why the name tables must keep
// enum order.
std::string_view wire_name(KeyCode k) { return kKeyCodeNames[static_cast<std::size_t>(k)]; }
std::string_view debug_name(KeyCode k) { return kKeyCodeDebugNames[static_cast<std::size_t>(k)]; }

// Indices 0 to 80 map one to one, so 80 gives f12 and 81 or more gives nullopt.
std::optional<KeyCode> key_code_from_index(std::size_t index) {
  if (index >= kKeyCodeCount) return std::nullopt;
  return static_cast<KeyCode>(index);
}

std::uint16_t key_code_to_virtual_key(KeyCode k) { return key_form(k).virtual_key; }
KeyTyping key_typing(KeyCode k) { return key_form(k).typing; }

// Puts "+" only between keys, so a one-key chord has no separator and an empty chord gives an
// empty string.
std::string debug_text(const KeyChord& chord) {
  std::string out;
  for (KeyCode k : chord.keys) {
    if (!out.empty()) out += '+';
    out += debug_name(k);
  }
  return out;
}

}  // namespace quelto::model
