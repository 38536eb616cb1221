/*
 * Chooses the world the message loops and the thread-message poster run in: a test's override when
 * one is set, else the process-wide world.
 */
#include "quelto-windows/link/thread_message_port.h"

#include <atomic>

#include "quelto-windows/link/voice_key_state.h"
#include "winport/messages.h"
#include "winport/world.h"

namespace quelto::windows {

namespace {

// Null means no test override is set.
constinit std::atomic<winport::World*> g_loop_world{nullptr};

}  // namespace

winport::World& message_loop_world() {
  winport::World* w = g_loop_world.load(std::memory_order_acquire);
  return w != nullptr ? *w : winport::world();
}

void set_message_loop_world_for_tests(winport::World* world) { g_loop_world.store(world, std::memory_order_release); }

void install_thread_message_port() {
  set_post_thread_message([](OsThreadId thread_id, std::uint32_t message) {
    // The world is looked up on every post, so an override set later also reaches a poster that is
    // already installed.
    return winport::post_thread_message(thread_id, message, 0, 0, message_loop_world()).has_value();
  });
}

}  // namespace quelto::windows
