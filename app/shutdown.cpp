/*
 * Runs the process's single shutdown and the listeners that can trigger it. ShutdownState pairs an
 * atomic once-flag with a finished flag guarded by a lock. The first caller of platform_shutdown
 * wins begin(); it stops the state's worker groups, notifies the assistant, voice and VOX3
 * services, and stops the assistant process. It then shuts the platform backend down, while
 * FinishOnExit releases any later caller waiting in wait_finished. The session-end handler reaches
 * this routine by asking the shell to exit so handle_run_event runs it; the graceful-exit listener
 * calls it directly, then asks the shell to exit.
 */
#include "app/shutdown.h"

#include <atomic>
#include <memory>
#include <string>

#include "base/os_error.h"
#include "base/thread.h"
#include "winport/process.h"

namespace quelto::app {
namespace {

// Ends the shutdown for the waiting losers however the winner leaves.
class FinishOnExit {
 public:
  explicit FinishOnExit(ShutdownState& state) : state_(state) {}
  // The destructor runs on every way out of platform_shutdown, including an exception, so losers
  // are released rather than waiting out kShutdownWaitLimit.
  ~FinishOnExit() { state_.finish(); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  ShutdownState& state_;
};

// Stops one group of workers within `limit`; one still running is logged and left behind.
void stop_workers(const AppHandle& app, base::StoppableThreads& workers, base::Clock::Duration limit,
                  base::Clock& clock) {
  // stop_and_join_until returns the names of threads still running at the deadline; each gets its
  // own join_timeout line and is left behind.
  for (const std::string& name : workers.stop_and_join_until(clock.now() + limit, clock)) {
    app.log(
        "app_exit worker_stop phase=completed terminal_result=failed error_domain=thread error_code=join_timeout "
        "reason=worker_still_running retryable=false thread=" +
        name);
  }
}

PlatformResult<void> shutdown_backend(const AppHandle& app) {
  auto state = app.state();
  // Every exit path runs after setup registered the state; without one there is no
  // platform whose sessions could be confirmed.
  if (!state || !state->platform) return base::fail(quelto::model::PlatformError::platform_unavailable());
  // The backend gets kBackendShutdownLimit (5 s) to confirm its sessions are cleaned up.
  return state->platform->shutdown_backend(kBackendShutdownLimit);
}

}  // namespace

// exchange returns the previous value, so only the first caller sees false and gets true; every
// later caller gets false.
bool ShutdownState::begin() { return !exiting_.exchange(true); }

void ShutdownState::finish() {
  {
    std::lock_guard lock(m_);
    // Set under the lock so a waiter checking its predicate cannot miss it; the notify follows
    // once the lock is released.
    finished_ = true;
  }
  cv_.notify_all();
}

bool ShutdownState::wait_finished(base::Clock& clock, base::Clock::Instant deadline) {
  std::unique_lock lock(m_);
  // The predicate covers a finish() that happened before the wait began, as well as spurious
  // wake-ups; the call returns false if the deadline passes first.
  return clock.wait_until(lock, cv_, deadline, [this] { return finished_; });
}

ShutdownState& process_shutdown_state() {
  // Allocated once and never deleted, so it stays valid for threads still running during static
  // destruction.
  static auto* state = new ShutdownState;
  return *state;
}

bool app_exiting() { return process_shutdown_state().exiting(); }

void platform_shutdown(const AppHandle& app) {
  const AppEnv& env = app.env();
  ShutdownState& state = *env.shutdown;
  base::Clock& clock = env.clock_ref();
  if (!state.begin()) {
    app.log("app_exit platform_shutdown phase=completed terminal_result=passed reason=already_shutdown elapsed_ms=0");
    // The result is ignored: after the limit, the caller returns whether or not the winner has
    // finished.
    state.wait_finished(clock, clock.now() + kShutdownWaitLimit);
    return;
  }
  FinishOnExit finish(state);
  const base::Clock::Instant started = clock.now();

  if (auto app_state = app.state()) {
    // Workers stop before the backend shuts down, so none of them uses the platform meanwhile;
    // without a managed state, this step is skipped.
    stop_workers(app, app_state->platform_workers, kPlatformWorkerStopLimit, clock);
    stop_workers(app, app_state->assistant_workers, kAssistantWorkerStopLimit, clock);
  }

  env.services.assistant->mark_assistant_exiting();
  (void)env.services.voice->local_voice_shutdown_status();
  if (auto stopped = env.services.integrations->stop_vox3_helper(); !stopped) {
    app.log("vox3 shutdown_failed " + stopped.error());
  }
  // The stop never kills; an assistant it leaves running is killed as the application ends
  // (it was started to end with its parent), and the line says so.
  if (auto stopped = env.services.assistant->stop_assistant_process(); !stopped) {
    app.log("radezer_shutdown stop=failed then=killed_with_application reason=" + stopped.error());
  }
  const auto result = shutdown_backend(app);

  // Covers the winner's whole run, worker joins included; for example, a 3 s join timeout plus a 1
  // s backend shutdown logs about elapsed_ms=4000.
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  if (result) {
    app.log(
        "app_exit platform_shutdown phase=completed terminal_result=passed reason=session_cleanup_acked elapsed_ms=" +
        std::to_string(elapsed_ms));
  } else {
    app.log(
        "app_exit platform_shutdown phase=completed terminal_result=failed error_domain=platform "
        "error_code=shutdown_failed retryable=false reason=session_cleanup_unconfirmed elapsed_ms=" +
        std::to_string(elapsed_ms) + " detail=" + result.error().display_text());
  }
}

void handle_run_event(const AppHandle& app, const shell::RunEvent& event) {
  // Other run events are ignored. Trace: after the graceful-exit listener has shut down, its
  // request_exit produces exit_requested; the call here takes the already_shutdown path and
  // returns promptly, because finish has already run.
  if (event.kind == shell::RunEventKind::exit_requested) platform_shutdown(app);
}

winport::SessionEndHandler session_end_handler(const AppHandle& app) {
  // Shared by every copy of the returned handler, so the once-rule holds even if the handler is
  // copied.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  return [app, asked](const winport::SessionEndRequest& request) {
    // A second Ctrl-C while the shutdown runs must not start another one.
    if (asked->exchange(true)) return;
    app.log("app_exit session_end_signal phase=completed terminal_result=passed reason=session_end_requested signal=" +
            std::string(request.signal));
    // Only asks for the exit; the shutdown itself runs later through handle_run_event on the main
    // thread.
    app.shell().request_exit(0);
  };
}

void watch_session_end_requests(const AppHandle& app) {
  if (auto watched = winport::watch_session_end(session_end_handler(app)); !watched) {
    app.log(
        "app_exit session_end_signal phase=completed terminal_result=failed error_domain=os "
        "error_code=watch_failed retryable=false detail=" +
        base::os_error_message(watched.error()));
  }
}

void spawn_graceful_exit_listener(const AppHandle& app) {
  base::SpawnOptions options;
  // Detached: nothing joins this thread, and it is not in any worker group the shutdown stops.
  options.detached = true;
  auto spawned = base::spawn_named(
      "quelto-graceful-exit", [app] { graceful_exit_listener(app); }, options);
  if (!spawned) {
    app.log(
        "app_exit graceful_exit_signal phase=completed terminal_result=failed error_domain=thread "
        "error_code=spawn_failed retryable=false detail=" +
        base::os_error_message(spawned.error()));
  }
}

void graceful_exit_listener(const AppHandle& app) {
  auto opened = winport::create_event(app.env().graceful_exit_event, app.env().clock_ref());
  if (!opened) {
    app.log(
        "app_exit graceful_exit_signal phase=completed terminal_result=failed error_domain=windows "
        "error_code=create_event_failed retryable=false detail=" +
        base::os_error_message(opened.error()));
    return;
  }
  winport::NamedEvent event = std::move(opened->handle);
  app.log("app_exit graceful_exit_signal phase=completed terminal_result=passed reason=listening");
  // Any other wait result skips the shutdown and exit; the event is closed either way.
  if (event.wait() == winport::WaitResult::signaled) {
    app.log("app_exit graceful_exit_signal phase=completed terminal_result=passed reason=installer_requested_exit");
    platform_shutdown(app);
    app.shell().request_exit(0);
  }
  event.close();
}

}  // namespace quelto::app
