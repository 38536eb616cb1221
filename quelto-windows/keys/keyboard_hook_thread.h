#pragma once
// The thread the key gate and the voice-key suppressor each run: it owns a global low-level
// keyboard hook and runs the message loop the system calls that hook in. Its message queue
// exists before it reports its id (a stop posts WM_QUIT as soon as it knows the id), the
// hook is re-installed on a timer (Windows drops hooks that were slow once) and on request,
// and its owner stops it with stop_message_loop (link/message_loop_stop.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/thread.h"
#include "quelto-windows/link/message_loop_stop.h"
#include "quelto-windows/link/thread_id.h"
#include "winport/input.h"

namespace quelto::winport {
class World;
}  // namespace quelto::winport

namespace quelto::windows {

// WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP: the messages a keyboard hook decides on.
bool is_keyboard_key_message(std::uint32_t message);

struct KeyboardHookThreadSpec {
  // The hook's decision for one event (nCode >= 0): true to swallow it; every other event
  // goes on to the next hook.
  std::function<bool(const winport::KeyboardHookEvent& event)> decide;
  // The re-installation timer's period.
  std::uint32_t reinstall_ms = 0;
  // A thread message that asks for a re-installation at once; 0: none.
  std::uint32_t reinstall_message = 0;
  // On the thread, once its id is reported and before the hook goes in.
  std::function<void()> id_reported;
  // On the thread: true once the hook and its timer are in place and the loop is about to
  // run; false once the loop has ended, before the hook goes.
  std::function<void(bool running, OsThreadId self)> running;
};

// The thread's body: creates its message queue, reports its thread id on `thread_id`,
// installs the hook and runs the message loop until WM_QUIT. Ends without an id when the
// module handle cannot be had, and after the id when the hook cannot be installed.
void run_keyboard_hook_thread(const KeyboardHookThreadSpec& spec, base::Sender<std::uint32_t> thread_id,
                              winport::World& w);

// A started hook thread: no thread (not joinable) when it could not be spawned; id 0 when
// it ended without reporting one.
struct HookThread {
  base::StoppableThread thread;
  std::uint32_t thread_id = 0;
};

// Spawns the thread `name` running `body` and waits, without a limit, for the id the body
// reports on its sender (the only one: a body that returns without reporting closes it).
HookThread start_hook_thread(std::string name, std::function<void(base::Sender<std::uint32_t>)> body);

}  // namespace quelto::windows
