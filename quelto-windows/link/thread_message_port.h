#pragma once
// The port through which the platform posts thread messages (post_thread_message of
// voice_key_state.h) to its message-loop threads, and the world those threads run in: the
// process-wide one, or a test's.

namespace quelto::winport {
class World;
}  // namespace quelto::winport

namespace quelto::windows {

// The world of the key gate's and the suppressor's message loops.
winport::World& message_loop_world();
// Tests only: the loops and the port use `world` (nullptr: the process-wide one again).
void set_message_loop_world_for_tests(winport::World* world);

// Installs the poster of post_thread_message: PostThreadMessageW with both parameters 0
// into message_loop_world(); true when the system took the message.
void install_thread_message_port();

}  // namespace quelto::windows
