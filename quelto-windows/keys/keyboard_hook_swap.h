// Re-installing a low-level keyboard hook without a gap.

#pragma once

#include <optional>

#include "winport/input.h"
#include "winport/world.h"

namespace quelto::windows {

// Installs `proc` as a fresh hook of the calling thread and then removes `current`'s, so no
// key passes between the two. The calls already waiting for the old hook on this thread are
// answered before it goes: the system would skip them, and the fresh hook, newer than those
// keys, never sees them. A refused installation keeps the hook there was.
bool replace_keyboard_hook(std::optional<winport::KeyboardHook>& current, winport::LowLevelKeyboardProc proc,
                           winport::World& w);

}  // namespace quelto::windows
