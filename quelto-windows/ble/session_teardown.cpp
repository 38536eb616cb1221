/*
 * Carries out a worker's end-of-stream and end-of-connection steps on a WorkerLink.
 * voice_stop_step and session_teardown both begin with release_held_chord and stop audio only when
 * voice_owner_check passes. voice_stop_step then rewrites the record under its mutex and publishes
 * the phase. session_teardown collects the audio and GATT clean-up failures into one
 * ble_cleanup_failed error and leaves the record to the caller, which can hand the failure to
 * apply_cleanup_failure_rule. reset_and_publish writes the record under the mutex and publishes
 * only after releasing it.
 */
#include "quelto-windows/ble/session_teardown.h"

#include <mutex>
#include <utility>
#include <vector>

#include "quelto-windows/ble/atvv_link.h"
#include "quelto-windows/ble/remote_voice_flags.h"
#include "quelto-windows/ble/session_cleanup.h"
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

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "；";
    out += t;
  }
  return out;
}

// A clean-up failure already carries the "BLE cleanup failed: " prefix in its display text;
// the collected list keeps only what it says.
std::string collected_text(const PlatformError& error) {
  return error.kind() == model::PlatformErrorKind::ble_cleanup_failed ? error.text() : error.display_text();
}

// A fresh decoder for the next connection; the generation keeps growing so a late drain of
// an old stream is never taken for a new one.
void reset_decoder_for_new_connection(WorkerLink& link) {
  const std::uint64_t generation = link.voice.generation;
  link.voice = core::AtvvVoiceSession{};
  link.voice.generation = generation;
  // Zeroed with the decoder, since the count belongs to the old stream.
  link.stream_samples = 0;
}

}  // namespace

base::Expected<void, PlatformError> press_held_chord(ChordKeys& keys, const model::KeyChord& chord,
                                                     std::optional<model::KeyChord>& held) {
  auto down = keys.send_key_down(chord);
  if (down) {
    held = chord;
    return {};
  }
  // Some keys may be down already: let them go at once rather than at the stream's end.
  if (!keys.send_key_up(chord)) held = chord;
  // The caller always gets the key-down failure; held is set only when the undoing key-up failed
  // as well.
  return down;
}

void release_held_chord(ChordKeys* keys, std::optional<model::KeyChord>& held) {
  if (voice_owner_check()) set_voice_key_guard(false);
  if (held) {
    if (keys == nullptr) {
      held.reset();  // nothing can have pressed it
    } else if (keys->send_key_up(*held)) {
      held.reset();
      link_log_line("chord_release result=ok error_domain=none error_code=none reason=released retryable=false");
    } else {
      link_log_line(
          "chord_release result=err error_domain=send_input error_code=release_failed reason=backend_rejected "
          "retryable=true");
    }
  }
  // Cleared on every call, whether or not a chord was held or its key-up worked.
  // set_t1q5_voice_active counts a change only if the flag was still true.
  set_t1q5_voice_active(false);
  remote_voice_flags().t1_remote.store(false);
}

void voice_stop_step(WorkerLink& link, ConnectionSession& session, const TeardownHandles& handles,
                     bool send_mic_close_too, std::uint8_t stream_id, std::optional<std::string> message) {
  // The T1 start and deadline state ends with the stream, so check_t1_deadline finds no deadline
  // for a stream already stopped.
  if (link.gatt) {
    link.gatt->t1.started = false;
    link.gatt->t1.extended = false;
    link.gatt->t1.deadline.reset();
  }
  release_held_chord(handles.chord_keys, link.held_chord);
  // Asked once and used for both the stop hook and the audio interrupt, so both follow the same
  // answer.
  const bool may_stop_audio = voice_owner_check();
  if (may_stop_audio) voice_stop_hook();
  if (send_mic_close_too && link.gatt && link.voice.capabilities) {
    (void)send_mic_close(*link.gatt, link.voice.capabilities->version, stream_id);
  }
  if (may_stop_audio && handles.audio != nullptr) (void)handles.audio->wasapi_interrupt_session();
  // Only the decoder is reset here. session_teardown instead replaces the whole voice session,
  // keeping its generation.
  core::reset_voice_decoder(link.voice);
  link.stream_samples = 0;

  // Held to the end of the function, so publish_phase and the microphone release both run under
  // the record's mutex, in the header's lock order.
  std::lock_guard lock(session.mutex);
  auto& r = session.record;
  // Ready only when the record holds capabilities; otherwise failed.
  r.phase = r.capabilities ? ConnectionPhase::ready : ConnectionPhase::failed;
  r.voice_state = model::VoiceSessionState::idle;
  r.last_error = std::move(message);
  publish_phase(r.phase);
  microphone_ownership().release(current_os_thread_id());
}

base::Expected<void, PlatformError> session_teardown(WorkerLink& link, const TeardownHandles& handles) {
  // Bumped first, so any message stamped with the old epoch is stale from here on, even when the
  // rest of the teardown fails.
  ++link.epoch;
  release_held_chord(handles.chord_keys, link.held_chord);
  const bool may_stop_audio = voice_owner_check();
  if (may_stop_audio) voice_stop_hook();

  std::vector<std::string> failures;
  // Unlike in voice_stop_step, an interrupt error here is collected as a failure.
  if (may_stop_audio && handles.audio != nullptr) {
    auto stopped = handles.audio->wasapi_interrupt_session();
    if (!stopped) failures.push_back("音频中断：" + stopped.error().display_text());
  }
  if (link.gatt) {
    auto cleaned = session_cleanup(*link.gatt);
    if (cleaned) {
      // Dropped only after a successful clean-up. On failure link.gatt stays set, so the next
      // teardown calls session_cleanup on the same session, which repeats only the closes still
      // open.
      drop_gatt_session(std::move(link.gatt));
      link.gatt.reset();
    } else {
      failures.push_back(collected_text(cleaned.error()));
    }
  }
  // Runs even after a failed clean-up, so the next connection always starts with a fresh decoder.
  reset_decoder_for_new_connection(link);
  microphone_ownership().release_and_forget(current_os_thread_id());

  // For example, an audio failure x and a GATT failure y give the audio prefix + x, then "；", then
  // y. Here y is the cleanup error's own text, so the cleanup prefix appears only once.
  if (!failures.empty()) return base::fail(PlatformError::ble_cleanup_failed(join_texts(failures)));
  return {};
}

void apply_cleanup_failure_rule(ConnectionSession& session, bool has_target, ReconnectState& reconnect,
                                base::Clock& clock, const PlatformError& failure) {
  // The early return keeps the record reset below from running; the record is left to
  // schedule_reconnect.
  if (has_target) {
    schedule_reconnect(session, reconnect, clock, failure.display_text() + "；旧会话清理失败，将继续重试并再次清理");
    return;
  }
  // The pending reconnect is cancelled before the record goes to failed, so nothing is retried.
  reconnect.deadline.reset();
  reset_and_publish(session, RecordReset(ConnectionPhase::failed, failure.display_text()));
}

void reset_session_record(ConnectionSessionRecord& record, RecordReset reset) {
  // Starts from a default record, so every field that RecordReset does not carry goes back to its
  // default.
  record = ConnectionSessionRecord{};
  record.phase = reset.phase;
  record.last_error = std::move(reset.last_error);
  record.remote_name = std::move(reset.remote_name);
  record.remote_model = reset.remote_model;
}

void reset_and_publish(ConnectionSession& session, RecordReset reset) {
  // Copied before `reset` is moved, and published only after the lock is released.
  const ConnectionPhase phase = reset.phase;
  {
    std::lock_guard lock(session.mutex);
    reset_session_record(session.record, std::move(reset));
  }
  publish_phase(phase);
}

}  // namespace quelto::windows
