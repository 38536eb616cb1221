#pragma once
// The process-wide exiting mark of the Q5 key mapping: once the platform shuts down, Q5
// mapping can no longer be switched on, even though the platform object still exists.

namespace quelto::windows {

void set_q5_exiting();
bool q5_exiting();
// Tests only: a fresh process's state.
void reset_q5_exiting_for_tests();

}  // namespace quelto::windows
