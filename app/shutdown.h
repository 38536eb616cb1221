#pragma once
// Shutdown: the one routine that releases what lives outside the process (VOX3 helper,
// assistant, remote sessions, key helpers), run once whatever started the exit; the
// run-event handler that runs it on an exit request of the shell; and the graceful-exit
// listener through which another process (the installer) asks the application to leave.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app_state.h"
#include "base/clock.h"
#include "shell/handlers.h"
#include "winport/session_end.h"

namespace quelto::app {

// The limit platform_shutdown gives the platform to shut its remote sessions down.
inline constexpr std::chrono::seconds kBackendShutdownLimit{5};
// How long platform_shutdown waits for the workers that use the platform on their own to
// end once asked (a request being answered finishes first); one still running is logged
// and left behind.
inline constexpr std::chrono::seconds kPlatformWorkerStopLimit{3};
// The same for the assistant's autostart and supervisor (a launch under way finishes first).
inline constexpr std::chrono::seconds kAssistantWorkerStopLimit{3};
// How long a caller that lost the race waits for the winner's shutdown to finish, so the
// process never ends in the middle of it.
inline constexpr std::chrono::seconds kShutdownWaitLimit{60};

// app_exiting and the once-guard it forms, with the winner's completion for the losers.
class ShutdownState {
 public:
  // Sets the exiting flag. True for the first caller only, which must call finish() once
  // its shutdown is done.
  bool begin();
  bool exiting() const { return exiting_.load(); }
  void finish();
  // Waits on `clock` until the first caller has finished or `deadline` has passed.
  bool wait_finished(base::Clock& clock, base::Clock::Instant deadline);

 private:
  std::atomic<bool> exiting_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool finished_ = false;
};

ShutdownState& process_shutdown_state();  // never destroyed
// Set once the shutdown has begun; loops and helper starts check it to stop or refuse.
bool app_exiting();

// Runs the shutdown once per process: the first call does the work and returns when it is
// done; a later call logs "already_shutdown" and waits (bounded) for the first to finish.
// The work begins with the state's platform workers: asked to stop and joined (bounded), so
// none of them uses the platform while it shuts down.
// Safe from any thread, but never from one the shutdown itself waits for.
void platform_shutdown(const AppHandle& app);

// The shell's run-event handler: an exit request runs platform_shutdown; the exit goes on.
void handle_run_event(const AppHandle& app, const shell::RunEvent& event);

// The system's request to end the session (on this platform SIGTERM, SIGINT or SIGQUIT from
// a terminal's Ctrl-C or Ctrl-\, SIGHUP when that terminal closes): the first one is logged and asks the shell to exit with code 0, as the
// tray's quit item does, so the shutdown runs once, on the main thread, through the
// run-event handler. Later ones change nothing. Needs the shell attached.
winport::SessionEndHandler session_end_handler(const AppHandle& app);
// Takes those requests for the rest of the process with session_end_handler. Start-up calls
// it before the event loop runs: a request held back since the process began, or one that
// comes during setup, waits in the loop's queue, so setup completes and the shutdown of
// what it started follows. A watch the system refuses is logged; the application then runs
// without it (the signals end the process as they do any program).
void watch_session_end_requests(const AppHandle& app);

// Starts the detached thread "quelto-graceful-exit" (default stack). A thread the system
// refuses is logged; the application then runs without the graceful-exit path.
void spawn_graceful_exit_listener(const AppHandle& app);
// The thread's body: waits on the graceful-exit event, then shuts down and asks the shell
// to exit with code 0.
void graceful_exit_listener(const AppHandle& app);

}  // namespace quelto::app
