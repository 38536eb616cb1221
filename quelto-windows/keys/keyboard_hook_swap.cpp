#include "quelto-windows/keys/keyboard_hook_swap.h"

#include <utility>

#include "winport/messages.h"

namespace quelto::windows {

bool replace_keyboard_hook(std::optional<winport::KeyboardHook>& current, winport::LowLevelKeyboardProc proc,
                           winport::World& w) {
  auto fresh = winport::set_windows_hook_ex_keyboard_ll(std::move(proc), w);
  if (!fresh) return false;
  auto previous = std::exchange(current, std::move(*fresh));
  if (previous) {
    // A peek that removes nothing answers the hook calls sent to this thread.
    (void)winport::peek_message(0, 0, 0, winport::kPmNoRemove, w);
    (void)previous->unhook();
  }
  return true;
}

}  // namespace quelto::windows
