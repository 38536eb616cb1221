#pragma once
// The system's request to end the program with the user's session. On Windows it reaches the
// application's windows when the user logs off or the machine shuts down; on Linux it is a
// signal: SIGTERM (a logout, a shutdown, `kill`) or SIGINT (Ctrl-C in the terminal the
// program was started from).
//
// The signal handler only writes the signal's number to a pipe (async-signal-safe); a
// thread of its own reads the pipe and runs the program's handler, so that handler may log,
// lock and post like any other code.

#include <functional>
#include <string_view>

#include "base/result.h"

namespace quelto::winport {

struct SessionEndRequest {
  std::string_view signal;  // "SIGTERM" or "SIGINT"
};
using SessionEndHandler = std::function<void(const SessionEndRequest&)>;

// From now on, for the rest of the process, these requests no longer end the process by
// themselves: each one runs `handler` on the detached thread "quelto-session-end", in the
// order they came. Children started later are not affected (exec restores the default).
// Once per process: a later call fails with ERROR_ALREADY_EXISTS and changes nothing. A pipe
// or thread the system refuses fails the call and leaves the signals as they were.
base::Result<void> watch_session_end(SessionEndHandler handler);

}  // namespace quelto::winport
