#pragma once
// The shell's long-lived threads started during setup and the two hooks the remote link
// calls around every remote voice session: the shortcut-capture event thread with its
// bounded capture queue, the raw-input supervisor, the button-map request thread, and the
// voice-session start and end hooks.

#include <cstddef>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/platform/platform_backend.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"

namespace quelto::app {

// Captured edges waiting for the front end; beyond this the capture drops them.
inline constexpr std::size_t kCaptureQueueCapacity = 32;
inline constexpr std::chrono::seconds kRawInputSupervisorPeriod{1};

// The capture callback around the queue's sending end: never blocks; an edge that finds the
// queue full or its receiver gone is dropped.
services::ShortcutCaptureSink make_capture_sink(base::Sender<services::CapturedKeyEdge> sender);

// Creates the capture queue, installs its callback with the key input and starts the
// detached thread "quelto-shortcut-capture-events", whose body is the profiles' forwarder.
// A thread the system refuses is left out silently.
void spawn_shortcut_capture_thread(const AppHandle& app);

// One cycle at a time of the raw-input supervisor: reads the listener's phase and the
// active connection, logs the status line when it changed, and asks the platform to switch
// raw input on exactly while an RC001 or RC003 is connected.
class RawInputSupervisor {
 public:
  RawInputSupervisor(std::shared_ptr<PlatformBackend> platform, LogSink log);

  void cycle();
  const std::string& last_line() const { return last_line_; }

  // "input_supervisor model=<Rc001...> phase=<Idle...> listener=<Stopped...> eligible=<b>".
  static std::string status_line(quelto::model::RemoteModel model, quelto::model::ConnectionPhase phase,
                                 quelto::model::RawInputPhase listener, bool eligible);

 private:
  std::shared_ptr<PlatformBackend> platform_;
  LogSink log_;
  std::string last_line_;
};

// The supervisor's loop: a cycle, then a one-second sleep on `clock`, until `stop` (which
// ends the sleep at once; no cycle starts after it).
void raw_input_supervisor_loop(std::shared_ptr<PlatformBackend> platform, base::Clock& clock, LogSink log,
                               const base::StopToken& stop);
// Starts the loop on the stoppable thread "quelto-raw-input-supervisor"; the shutdown stops
// it before the platform's. The system's refusal is the error (the caller leaves it out).
base::Result<base::StoppableThread> spawn_raw_input_supervisor(const AppHandle& app,
                                                               std::shared_ptr<PlatformBackend> platform);

// Starts the stoppable thread "quelto-button-map-request" with copies of the handles and
// the store; its body is the profiles' request loop, which ends on the stop. The system's
// refusal is the error (the caller leaves it out).
base::Result<base::StoppableThread> spawn_button_map_request_thread(const AppHandle& app,
                                                                    std::shared_ptr<PlatformBackend> platform,
                                                                    settings::SettingsStore store);

// The voice-session hooks. Start: interrupts the assistant, tells the bridge remote voice
// is active, and answers true (press the dictation chord) only for the listen mode
// "typing", logging the skip otherwise. End: tells the bridge remote voice has stopped.
bool on_remote_voice_session_start(const AppEnv& env);
void on_remote_voice_session_end(const AppEnv& env);
// Installs both with the platform core: the end hook first, then the start hook.
void install_voice_session_hooks(const AppHandle& app);

}  // namespace quelto::app
