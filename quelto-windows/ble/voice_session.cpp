/*
 * Runs a BLE worker's voice stream, all on the worker thread. Control notifications first pass the
 * process-wide microphone gate, then go to the ATVV core, whose events (capabilities, search
 * request, stream start, stream stop) move the shared record's phase and voice state under its
 * mutex. A stream start bumps the stream epoch, sets the remote-model flags, may hold the
 * dictation chord until the input method starts capture, then opens the audio worker's session;
 * audio notifications are decoded and pushed into that session. drain_and_stop undoes the start in
 * reverse, and any failure on the way hands the stream to voice_stop_step through stop_voice.
 */
#include "quelto-windows/ble/voice_session.h"

#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "quelto-core/atvv_error.h"
#include "quelto-core/atvv_protocol.h"
#include "quelto-windows/ble/atvv_link.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/ble/t1_voice.h"
#include "quelto-windows/input/send_input.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/link/thread_id.h"
#include "quelto-windows/link/voice_key_state.h"
#include "quelto-windows/platform/windows_platform.h"

namespace quelto::windows {
namespace {

using model::ConnectionPhase;
using model::PlatformError;
using model::RemoteModel;
using model::VoiceSessionState;

TeardownHandles handles_of(BleWorker& w) { return w.teardown_handles(); }

// Forwards to voice_stop_step with the worker's current teardown handles; mic_close and stream_id
// say which remote microphone stream to close, and drain_and_stop passes false and 0 because the
// remote has already stopped.
void stop_voice(BleWorker& w, bool mic_close, std::uint8_t stream_id, std::optional<std::string> message) {
  voice_stop_step(w.link, w.record(), handles_of(w), mic_close, stream_id, std::move(message));
}

// Writes last_error under the record's mutex; passing nullopt clears it.
void set_voice_error(BleWorker& w, std::optional<std::string> text) {
  std::lock_guard lock(w.record().mutex);
  w.record().record.last_error = std::move(text);
}

// Only the microphone's owner streams: a start or a search of another remote is refused
// while one streams, and a refused remote must see its own audio stop before asking again.
// Returns whether the notification goes on to the voice core.
bool microphone_gate(BleWorker& w, std::span<const std::uint8_t> bytes) {
  // An empty notification carries no opcode, so the gate lets the voice core judge it.
  if (bytes.empty()) return true;
  auto& mic = microphone_ownership();
  const OsThreadId self = current_os_thread_id();
  switch (bytes[0]) {
    case core::kAtvvAudioStop:
      // A stop from a remote that does not own the microphone never reaches the core; forget
      // clears that remote's refused state so it may ask again.
      if (mic.owner() != self) {
        mic.forget(self);
        return false;
      }
      // The owner sent a stop with no session in progress: there is nothing to end, so ownership
      // is simply released and the core is skipped.
      if (w.link.voice.state == VoiceSessionState::idle) {
        mic.release(self);
        return false;
      }
      return true;
    case core::kAtvvAudioStart:
    case core::kAtvvStartSearch:
      // A refused start or search is dropped before the core, so no stream begins; the record
      // shows the busy text.
      if (mic.claim(self)) return true;
      set_voice_error(w, std::string(kMicrophoneBusyText));
      link_log_line(
          "multi_remote action=voice_start result=rejected reason=another_remote_owns_microphone "
          "release_required=true");
      return false;
    default:
      return true;
  }
}

void on_core_error(BleWorker& w, const core::AtvvError& error) {
  // Ownership is released only when no session is running; a streaming session keeps it until its
  // stop path.
  if (w.link.voice.state == VoiceSessionState::idle) microphone_ownership().release(current_os_thread_id());
  std::lock_guard lock(w.record().mutex);
  auto& r = w.record().record;
  r.last_error = core::atvv_event_error_text(error);
  // An error while waiting for capabilities fails the connection; in any other phase only
  // last_error changes.
  if (r.phase == ConnectionPhase::awaiting_capabilities) {
    r.phase = ConnectionPhase::failed;
    publish_phase(r.phase);
    r.voice_state = VoiceSessionState::idle;
  }
}

// Confirmed capabilities put the record in ready from any phase and clear the previous error.
void on_capabilities(BleWorker& w, const core::CapabilitiesConfirmed& caps) {
  std::lock_guard lock(w.record().mutex);
  auto& r = w.record().record;
  r.phase = ConnectionPhase::ready;
  publish_phase(r.phase);
  r.capabilities = caps.capabilities;
  r.voice_state = VoiceSessionState::idle;
  r.last_error.reset();
}

void on_search_requested(BleWorker& w) {
  const auto& caps = w.link.voice.capabilities;
  // The search opens the microphone only when idle, with known capabilities and a GATT link;
  // otherwise the request has no effect here.
  if (w.link.voice.state != VoiceSessionState::idle || !caps || !w.link.gatt) return;
  auto opened = send_mic_open(*w.link.gatt, caps->version, caps->selected_codec);
  if (opened) return;
  // A failed MIC_OPEN gives up the ownership the gate claimed for this search, so another remote
  // can start.
  set_voice_error(w, opened.error().display_text());
  microphone_ownership().release(current_os_thread_id());
}

// For example, stream_id 3 gives " session=3", appended to the log lines.
std::string session_word(std::uint8_t stream_id) { return " session=" + std::to_string(stream_id); }

base::Expected<void, PlatformError> key_up(BleWorker& w, const model::KeyChord& chord) {
  if (w.handles.chord_keys == nullptr) return base::fail(PlatformError::send_input_failed("no SendInput backend"));
  return w.handles.chord_keys->send_key_up(chord);
}

// Presses `chord` and records it held; a failed key-down is undone at once.
base::Expected<void, PlatformError> press_voice_chord(BleWorker& w, const model::KeyChord& chord) {
  if (w.handles.chord_keys == nullptr) return base::fail(PlatformError::send_input_failed("no SendInput backend"));
  return press_held_chord(*w.handles.chord_keys, chord, w.link.held_chord);
}

// Lets the held chord go and presses it again. A failed key-up keeps it recorded as held,
// so the stream's end tries again.
bool repress_held_chord(BleWorker& w) {
  // Nothing held means nothing to press again. The record is cleared only after a successful
  // key-up, and the new press records the chord again.
  if (!w.link.held_chord) return false;
  const model::KeyChord chord = *w.link.held_chord;
  if (!key_up(w, chord)) return false;
  w.link.held_chord.reset();
  return press_voice_chord(w, chord).has_value();
}

// Holds the dictation chord and waits for WeType to capture; false when the stream was
// stopped on the way (the voice-stop step has run).
bool hold_dictation_chord(BleWorker& w, const model::KeyChord& chord, std::uint8_t stream_id,
                          std::uint64_t stream_epoch) {
  const std::string session = session_word(stream_id);
  // The baseline is read before the chord goes down, so the reaction check compares against the
  // input method's state before this press.
  const WetypeMicObservation baseline = w.voice_steps.read_consent();
  // A failed IME activation is only recorded; the chord is still pressed. The record's error is
  // cleared again if the stream reaches streaming.
  if (auto message = w.voice_steps.activate_ime()) set_voice_error(w, std::move(*message));

  auto pressed = press_voice_chord(w, chord);
  if (!pressed) {
    link_log_line("chord_press result=err" + session +
                  " error_domain=send_input error_code=press_failed reason=injection_failed retryable=true");
    stop_voice(w, true, stream_id, std::string(kChordPressFailedText) + pressed.error().display_text());
    return false;
  }
  link_log_line("chord_press result=ok" + session + " gap_ms=" + std::to_string(kHeldChordPace.count()));

  // One retry only: release and press the chord again, then wait once more; a failed re-press or a
  // second timeout ends the stream with the remote microphone closed.
  if (w.voice_steps.wait_prefix() == VoicePrefixResult::timeout) {
    link_log_line("voice_prefix" + session + " action=retry reason=capture_not_started");
    const bool again = repress_held_chord(w) && w.voice_steps.wait_prefix() != VoicePrefixResult::timeout;
    if (!again) {
      link_log_line("voice_prefix" + session + " result=failed reason=consumer_not_ready");
      stop_voice(w, true, stream_id, std::string(kWetypeNotListeningText));
      return false;
    }
  }
  // The check starts at attempt 0 with this stream's epoch, so it and any ChordRetry it sends are
  // ignored once a newer stream has bumped the shared counter.
  start_wetype_check(w.self, w.session, 0, stream_epoch, w.voice_stream_epoch, baseline, w.wetype_env);
  return true;
}

void on_stream_started(BleWorker& w, const core::StreamStarted& started) {
  voice_start(w, started.generation, started.stream_id);
}

}  // namespace

void voice_start(BleWorker& w, std::uint64_t generation, std::uint8_t stream_id) {
  const bool typing = w.voice_steps.start_hook();

  // fetch_add returns the old value, so the stream's epoch equals the counter's new value: from 4,
  // stream_epoch and the counter are both 5, which is what handle_chord_retry compares against.
  const std::uint64_t stream_epoch = w.voice_stream_epoch->fetch_add(1) + 1;
  w.link.stream_samples = 0;
  if (w.link.gatt) w.link.gatt->mic_open = true;
  // The first MIC_EXTEND is due kMicExtendPeriod (2.5 s) after the start; on_mic_extend_deadline
  // rearms it.
  w.mic_extend_deadline = w.clock.now() + kMicExtendPeriod;

  const RemoteModel model = worker_remote_model(w);
  const bool t1 = model == RemoteModel::t1;
  const bool t1q5 = t1 || model == RemoteModel::q5;
  remote_voice_flags().t1_remote.store(t1);
  set_t1q5_voice_active(t1);
  set_t1q5_voice_active(t1q5);

  // The suppressor keeps the Xiaomi remotes' voice key (F5) from the foreground application.
  set_voice_key_guard(!t1q5);
  // The key-up is sent only for remotes other than T1/Q5, and its result is ignored.
  if (!t1q5 && w.handles.chord_keys != nullptr) (void)w.handles.chord_keys->send_single_key_up(model::KeyCode::f5);
  w.voice_steps.pause(kVoiceStartPause);

  std::optional<model::KeyChord> chord;
  if (w.handles.voice_hold_hotkey) chord = w.handles.voice_hold_hotkey->get();
  if (t1) {
    link_log_line(std::string("t1_voice action=route target=") + (typing ? "typing" : "assistant") +
                  " hotkey_configured=" + (chord ? "true" : "false"));
  }
  const std::string session = session_word(stream_id);
  // Three routes: not typing or no hotkey configured goes straight to audio without a chord;
  // typing with a hotkey must hold the chord, and a failure returns because the stop step has
  // already run.
  if (!typing) {
    link_log_line("chord_press result=skipped" + session + " reason=radezer_audio_mode");
  } else if (!chord) {
    link_log_line("chord_press result=skipped" + session + " reason=no_hotkey");
  } else if (!hold_dictation_chord(w, *chord, stream_id, stream_epoch)) {
    return;
  }

  // A missing audio worker or a refused session ends the stream and closes the remote microphone;
  // the record is not moved to streaming.
  if (w.handles.audio == nullptr) {
    link_log_line("audio_begin result=err" + session +
                  " error_domain=audio error_code=begin_failed reason=wasapi_rejected retryable=true");
    stop_voice(w, true, stream_id, PlatformError::wasapi_worker_unavailable().display_text());
    return;
  }
  auto begun = w.handles.audio->wasapi_begin_session(generation);
  if (!begun) {
    link_log_line("audio_begin result=err" + session +
                  " error_domain=audio error_code=begin_failed reason=wasapi_rejected retryable=true");
    stop_voice(w, true, stream_id, begun.error().display_text());
    return;
  }
  // The record turns streaming only once the chord and the audio session are both in place.
  std::lock_guard lock(w.record().mutex);
  auto& r = w.record().record;
  r.phase = ConnectionPhase::streaming;
  publish_phase(r.phase);
  r.voice_state = VoiceSessionState::streaming;
  r.generation = generation;
  r.last_error.reset();
}

void drain_and_stop(BleWorker& w, std::uint64_t generation) {
  // The GATT flag is cleared first and the record set to draining before the audio worker
  // finishes, so observers see the drain while the session flushes.
  if (w.link.gatt) w.link.gatt->mic_open = false;
  {
    std::lock_guard lock(w.record().mutex);
    auto& r = w.record().record;
    r.phase = ConnectionPhase::draining;
    publish_phase(r.phase);
    r.voice_state = VoiceSessionState::draining;
  }
  auto finished = w.handles.audio != nullptr
                      ? w.handles.audio->wasapi_finish_session(generation)
                      : AudioResult<model::AudioSnapshot>(base::fail(PlatformError::wasapi_worker_unavailable()));
  // A failed finish hands the stream to the stop step without a microphone close, and the cleared
  // deadline stops further MIC_EXTEND sends.
  if (!finished) {
    stop_voice(w, false, 0, finished.error().display_text());
    w.mic_extend_deadline.reset();
    return;
  }
  // The chord is released and the stop hook run only after the audio session finished.
  release_held_chord(w.handles.chord_keys.get(), w.link.held_chord);
  voice_stop_hook();

  auto stopped = core::atvv_stream_stop(w.link.voice, generation);
  // Ownership is released whether or not the core accepts the stop.
  microphone_ownership().release(current_os_thread_id());
  w.mic_extend_deadline.reset();
  if (stopped) {
    // Usage is recorded with the stream's sample count only on a stop the core accepts; the count
    // then restarts at zero.
    if (w.handles.voice_usage) w.handles.voice_usage->record_voice_session(w.link.stream_samples);
    w.link.stream_samples = 0;
    std::lock_guard lock(w.record().mutex);
    auto& r = w.record().record;
    r.phase = ConnectionPhase::ready;
    publish_phase(r.phase);
    r.voice_state = VoiceSessionState::idle;
    return;
  }
  // The core refused to stop: the stream is over all the same, so the record must not stay
  // draining (nothing would ever move it on).
  core::reset_voice_decoder(w.link.voice);
  w.link.stream_samples = 0;
  std::lock_guard lock(w.record().mutex);
  auto& r = w.record().record;
  // Without confirmed capabilities the record cannot return to ready, so it fails instead, and the
  // core's refusal becomes the shown error.
  r.phase = r.capabilities ? ConnectionPhase::ready : ConnectionPhase::failed;
  publish_phase(r.phase);
  r.voice_state = VoiceSessionState::idle;
  r.last_error = core::atvv_event_error_text(stopped.error());
}

void handle_control_notification(BleWorker& w, const ControlNotificationMessage& m) {
  // Bytes the gate refuses reach neither the core nor the record.
  if (!microphone_gate(w, m.bytes)) return;
  auto event = core::atvv_handle_control(w.link.voice, m.bytes);
  // A core error is recorded by on_core_error and no event is dispatched.
  if (!event) {
    on_core_error(w, event.error());
    return;
  }
  std::visit(
      [&w](const auto& e) {
        (void)e;
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, core::CapabilitiesConfirmed>) {
          on_capabilities(w, e);
        } else if constexpr (std::is_same_v<E, core::SearchRequested>) {
          on_search_requested(w);
        } else if constexpr (std::is_same_v<E, core::StreamStarted>) {
          on_stream_started(w, e);
        } else if constexpr (std::is_same_v<E, core::StreamStopped>) {
          drain_and_stop(w, e.generation);
        }
        // A sync and unknown opcodes change nothing here.
      },
      *event);
}

void handle_audio_notification(BleWorker& w, const AudioNotificationMessage& m) {
  // T1 audio is counted before the streaming check, so notifications outside a stream are counted
  // too, whenever a GATT link exists.
  if (w.link.gatt && worker_remote_model(w) == RemoteModel::t1) count_t1_audio(w, m.bytes.size());
  if (w.link.voice.state != VoiceSessionState::streaming) return;
  // 0 when no stream is active; it pairs with mic_close being stream_active in the two calls
  // below.
  const auto close_id = [&w] { return w.link.voice.stream_active ? w.link.voice.stream_id : std::uint8_t{0}; };
  if (w.handles.audio == nullptr) return;
  // A failure the audio worker reports ends the stream before any more audio is decoded.
  if (auto failed = w.handles.audio->wasapi_stream_failed()) {
    const std::uint8_t id = close_id();
    stop_voice(w, w.link.voice.stream_active, id, std::move(*failed));
    return;
  }
  auto decoded = core::atvv_handle_audio(w.link.voice, m.bytes);
  // A decode error is recorded but the stream keeps running; the next notification is tried again.
  if (!decoded) {
    set_voice_error(w, core::atvv_event_error_text(decoded.error()));
    return;
  }
  if (decoded->samples.empty()) return;
  // The count and generation are taken before the samples are moved into the audio worker.
  const std::uint64_t count = decoded->samples.size();
  const std::uint64_t generation = decoded->generation;
  auto pushed = w.handles.audio->wasapi_push_pcm(std::move(decoded->samples), generation);
  if (!pushed) {
    const std::uint8_t id = close_id();
    stop_voice(w, w.link.voice.stream_active, id, pushed.error().display_text());
    return;
  }
  // Both counters saturate: UINT64_MAX - 1 plus 5 stays at UINT64_MAX instead of wrapping.
  w.link.stream_samples = add_saturating(w.link.stream_samples, count);
  std::lock_guard lock(w.record().mutex);
  auto& r = w.record().record;
  r.decoded_samples = add_saturating(r.decoded_samples, count);
  r.generation = generation;
}

void on_mic_extend_deadline(BleWorker& w) {
  // The deadline is cleared first, so a send that is skipped or fails leaves no keep-alive pending
  // for this stream.
  w.mic_extend_deadline.reset();
  const auto& v = w.link.voice;
  // The keep-alive is sent only while the stream is active with known capabilities and a GATT
  // link.
  if (v.state != VoiceSessionState::streaming || !w.link.gatt || !v.capabilities || !v.stream_active) return;
  auto sent = send_mic_extend(*w.link.gatt, v.capabilities->version, v.stream_id);
  if (!sent) {
    set_voice_error(w, std::string(kMicExtendFailedText) + sent.error().display_text());
    return;
  }
  // A remote whose protocol has no MIC_EXTEND keeps its stream without one.
  if (*sent) w.mic_extend_deadline = w.clock.now() + kMicExtendPeriod;
}

void handle_chord_retry(BleWorker& w, const ChordRetryMessage& m) {
  const std::string epoch = std::to_string(m.epoch);
  // A retry from an older stream, or one arriving after the stream stopped, is dropped.
  if (w.link.voice.state != VoiceSessionState::streaming || m.epoch != w.voice_stream_epoch->load()) {
    link_log_line("chord_retry skipped reason=stale epoch=" + epoch);
    return;
  }
  const WetypeMicObservation now = w.voice_steps.read_consent();
  // The same test as unchanged_and_inactive in the reaction check, taken again because time has
  // passed since the check sent this message.
  const bool unchanged = now.state == MicUseState::inactive && m.baseline.state != MicUseState::unknown &&
                         now.last_used_start == m.baseline.last_used_start &&
                         now.entry_count >= m.baseline.entry_count;
  if (!unchanged) {
    link_log_line("chord_retry skipped reason=mic_active_or_unknown epoch=" + epoch);
    return;
  }
  std::optional<model::KeyChord> chord;
  if (w.handles.voice_hold_hotkey) chord = w.handles.voice_hold_hotkey->get();
  // Both the configured hotkey and a held chord are needed: the held one is released and the
  // currently configured one is pressed.
  if (!chord || !w.link.held_chord) {
    link_log_line("chord_retry skipped reason=no_chord");
    return;
  }
  // A failed release keeps the chord recorded as held, so the stream's end releases it.
  if (!key_up(w, *w.link.held_chord)) {
    link_log_line("chord_retry result=err reason=release_failed epoch=" + epoch);
    return;
  }
  w.link.held_chord.reset();
  const std::string attempt = std::to_string(m.attempt);
  if (!press_voice_chord(w, *chord)) {
    link_log_line("chord_retry result=err attempt=" + attempt + " epoch=" + epoch +
                  " error_domain=send_input error_code=retry_failed reason=injection_failed retryable=true");
    return;
  }
  link_log_line("chord_retry result=ok attempt=" + attempt + " epoch=" + epoch);
  // The next check carries this retry's attempt and uses the reading just taken as its baseline,
  // not the original press's.
  start_wetype_check(w.self, w.session, m.attempt, m.epoch, w.voice_stream_epoch, now, w.wetype_env);
}

}  // namespace quelto::windows
