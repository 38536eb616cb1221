/*
 * Starts the app's background threads and hooks. Shortcut capture edges flow from the key input
 * service through a bounded channel to a detached thread that hands them to the profiles service.
 * A stoppable supervisor thread polls the platform, logs state changes and enables the raw-input
 * listener only while an rc001 or rc003 is connected. Another stoppable thread runs the profiles
 * service's button-map request loop. Voice session hooks registered on the platform core spawn the
 * voice thread and notify the assistant when a remote voice session starts or ends.
 */
#include "app/lifecycle.h"

#include <utility>

#include "base/thread.h"

namespace quelto::app {
namespace {

// Spawn options for a detached thread; the capture thread is never joined.
base::SpawnOptions detached() {
  base::SpawnOptions options;
  options.detached = true;
  return options;
}

}  // namespace

services::ShortcutCaptureSink make_capture_sink(base::Sender<services::CapturedKeyEdge> sender) {
  return [sender = std::move(sender)](std::optional<quelto::model::KeyCode> key, bool pressed) mutable {
    // Full or gone: the edge is dropped; the keyboard capture must never wait.
    (void)sender.try_send(services::CapturedKeyEdge{key, pressed});
  };
}

void spawn_shortcut_capture_thread(const AppHandle& app) {
  // The channel holds at most kCaptureQueueCapacity edges; the sender goes into the key input sink
  // and the receiver moves into the thread.
  auto [sender, receiver] = base::channel<services::CapturedKeyEdge>(app.env().clock_ref(), kCaptureQueueCapacity);
  (void)app.env().services.key_input->set_shortcut_capture_sink(make_capture_sink(std::move(sender)));
  // The thread's refusal is discarded: shortcut capture is then absent for the run.
  (void)base::spawn_named(
      "quelto-shortcut-capture-events",
      [app, receiver = std::move(receiver)]() mutable {
        // The thread keeps a copy of the app handle and gives the receiver to the profiles
        // service, which reads edges from it.
        app.env().services.profiles->forward_shortcut_capture_edges(app, std::move(receiver));
      },
      detached());
}

RawInputSupervisor::RawInputSupervisor(std::shared_ptr<PlatformBackend> platform, LogSink log)
    : platform_(std::move(platform)), log_(std::move(log)) {}

// Builds a line of the form "input_supervisor model=<m> phase=<p> listener=<l> eligible=true" or
// "eligible=false".
std::string RawInputSupervisor::status_line(quelto::model::RemoteModel model, quelto::model::ConnectionPhase phase,
                                            quelto::model::RawInputPhase listener, bool eligible) {
  return "input_supervisor model=" + std::string(quelto::model::debug_name(model)) +
         " phase=" + std::string(quelto::model::debug_name(phase)) +
         " listener=" + std::string(quelto::model::debug_name(listener)) + " eligible=" + (eligible ? "true" : "false");
}

void RawInputSupervisor::cycle() {
  using quelto::model::RemoteModel;
  // The listener phase and the connection are read again on every pass.
  const auto listener = platform_->raw_input_snapshot().phase;
  const auto connection = platform_->connection_snapshot();
  // The two models whose keys the raw-input listener serves.
  const bool eligible =
      platform_->model_connected(RemoteModel::rc001) || platform_->model_connected(RemoteModel::rc003);
  std::string line = status_line(connection.remote_model, connection.phase, listener, eligible);
  // A line is logged only when it differs from the previous pass, so an unchanged state logs once.
  if (line != last_line_) {
    if (log_) log_(line);
    last_line_ = std::move(line);
  }
  // A failed switch is not acted on here: the next pass reads the listener's phase and
  // asks again.
  (void)platform_->set_raw_input_enabled(eligible);
}

void raw_input_supervisor_loop(std::shared_ptr<PlatformBackend> platform, base::Clock& clock, LogSink log,
                               const base::StopToken& stop) {
  RawInputSupervisor supervisor(std::move(platform), std::move(log));
  // Once the shutdown has begun, a cycle could restart the listener the platform is
  // tearing down.
  while (!stop.stop_requested()) {
    supervisor.cycle();
    // A false return from the sleep ends the loop at once, with no further cycle.
    if (!stop.sleep_for(clock, kRawInputSupervisorPeriod)) return;
  }
}

base::Result<base::StoppableThread> spawn_raw_input_supervisor(const AppHandle& app,
                                                               std::shared_ptr<PlatformBackend> platform) {
  // The clock is captured by pointer, so it must outlive the thread.
  base::Clock* clock = &app.env().clock_ref();
  return base::spawn_stoppable(
      "quelto-raw-input-supervisor",
      [platform = std::move(platform), clock, log = app.env().log](base::StopToken stop) mutable {
        raw_input_supervisor_loop(std::move(platform), *clock, std::move(log), stop);
      });
}

base::Result<base::StoppableThread> spawn_button_map_request_thread(const AppHandle& app,
                                                                    std::shared_ptr<PlatformBackend> platform,
                                                                    settings::SettingsStore store) {
  // The thread hands its stop token to the profiles service's loop, which owns the platform and
  // store copies from then on.
  return base::spawn_stoppable(
      "quelto-button-map-request",
      [app, platform = std::move(platform), store = std::move(store)](base::StopToken stop) mutable {
        app.env().services.profiles->button_map_request_loop(app, std::move(platform), std::move(store), stop);
      });
}

// The voice thread is always spawned first. The function returns true only when the assistant
// answers with typing mode; for any other or empty answer it logs the skip and returns false.
bool on_remote_voice_session_start(const AppEnv& env) {
  env.services.voice->spawn_voice_session_thread(*env.services.assistant);
  const auto mode = env.services.assistant->notify_remote_voice(true);
  if (mode && *mode == "typing") return true;
  if (env.log) env.log("voice_session mode=radezer action=skip_chord reason=direct_audio");
  return false;
}

// Tells the assistant that the voice session has ended and discards the answer.
void on_remote_voice_session_end(const AppEnv& env) { (void)env.services.assistant->notify_remote_voice(false); }

// The end hook goes on the audio listener and the start hook on the connection listener. Each
// captures the app handle and reads its environment only when called.
void install_voice_session_hooks(const AppHandle& app) {
  auto& core = *app.env().services.platform_core;
  core.register_audio_listener(
      std::make_shared<const quelto::model::VoiceSessionEndHook>([app] { on_remote_voice_session_end(app.env()); }));
  core.register_connection_listener(std::make_shared<const quelto::model::VoiceSessionStartHook>(
      [app] { return on_remote_voice_session_start(app.env()); }));
}

}  // namespace quelto::app
