#pragma once
// The system's request to end the program with the user's session. On Windows it reaches the
// application's windows when the user logs off or the machine shuts down; on Linux it is a
// signal: SIGTERM (a logout, a shutdown, `kill`), SIGINT (Ctrl-C in the terminal the
// program was started from), SIGHUP (that terminal closed) or SIGQUIT (Ctrl-\ there). A
// quit from the terminal is a request to leave like the others: ending without the
// shutdown would leave the remote's session open and the control socket behind, and a core
// file is not what a user of the terminal asks for.
//
// The program holds these signals back from its first line (hold_session_end_signals), so
// one that comes while it starts waits, pending, instead of ending it half-started. The
// watch then takes them: the signal handler only writes the signal's number to a pipe
// (async-signal-safe), and a thread of its own, the only one that lets the signals through,
// reads the pipe and runs the program's handler, so that handler may log, lock and post like
// any other code.

#include <functional>
#include <string_view>

#include "base/result.h"

namespace quelto::winport {

struct SessionEndRequest {
  std::string_view signal;  // "SIGTERM", "SIGINT", "SIGHUP" or "SIGQUIT"
};
using SessionEndHandler = std::function<void(const SessionEndRequest&)>;

// Blocks the session-end signals in the calling thread, and so in every thread it starts
// from now on. Called first thing in main, before any other thread exists: a request that
// comes before the watch stays pending until the watch takes it.
void hold_session_end_signals();
// Lets them through the calling thread again (a helper mode of the executable, which is not
// the application, ends on them as any program does).
void release_session_end_signals();

// From now on, for the rest of the process, these requests no longer end the process by
// themselves: each one (a pending one first) runs `handler` on the detached thread
// "quelto-session-end", in the order they came. Programs started later get the default
// signals back (winport/linux/child_signals.h).
// Once per process: a later call fails with ERROR_ALREADY_EXISTS and changes nothing. A pipe,
// handler or thread the system refuses fails the call and leaves the signals as they were,
// let through the calling thread, so that they end the process as before.
base::Result<void> watch_session_end(SessionEndHandler handler);

}  // namespace quelto::winport
