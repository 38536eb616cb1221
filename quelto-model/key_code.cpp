#include "quelto-model/key_code.h"

namespace quelto::model {

std::string_view wire_name(KeyCode k) { return kKeyCodeNames[static_cast<std::size_t>(k)]; }
std::string_view debug_name(KeyCode k) { return kKeyCodeDebugNames[static_cast<std::size_t>(k)]; }

std::string debug_text(const KeyChord& chord) {
  std::string out;
  for (KeyCode k : chord.keys) {
    if (!out.empty()) out += '+';
    out += debug_name(k);
  }
  return out;
}

}  // namespace quelto::model
