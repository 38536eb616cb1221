/*
 * Runs the T1/Q5 voice session on the worker. handle_t1_voice turns Start, Stop and Toggle
 * messages into MIC_OPEN or a full stop. apply_t1_control_rules watches control notifications,
 * count_t1_audio counts incoming audio, and check_t1_deadline stops a session whose bound has
 * passed. The shared state is the GATT session's t1 fields: started, extended, and a deadline set
 * to kT1StartBound on a start and replaced once with kT1StreamBound when the device reports an
 * audio start. A T1's Start Search byte is posted back to the worker as a Toggle rather than
 * handled in place.
 */
#include "quelto-windows/ble/t1_voice.h"

#include <limits>
#include <mutex>
#include <string>

#include "quelto-core/atvv_protocol.h"
#include "quelto-windows/ble/atvv_link.h"
#include "quelto-windows/ble/voice_session.h"
#include "quelto-windows/link/link_log.h"

namespace quelto::windows {
namespace {

using model::RemoteModel;

// The first packet is logged and then every 128th, for example packets 1, 128 and 256.
constexpr std::uint64_t kT1AudioLogEvery = 128;

std::string_view action_name(T1VoiceAction a) {
  switch (a) {
    case T1VoiceAction::start: return "Start";
    case T1VoiceAction::stop: return "Stop";
    case T1VoiceAction::toggle: return "Toggle";
  }
  // Reached only for a value outside the enum.
  return "Start";
}

std::string_view source_name(T1VoiceSource s) {
  switch (s) {
    case T1VoiceSource::ui: return "Ui";
    case T1VoiceSource::hid: return "Hid";
    case T1VoiceSource::control: return "Control";
    case T1VoiceSource::confirm: return "Confirm";
  }
  return "Ui";
}

std::string_view state_name(model::VoiceSessionState s) {
  switch (s) {
    case model::VoiceSessionState::idle: return "Idle";
    case model::VoiceSessionState::streaming: return "Streaming";
    case model::VoiceSessionState::draining: return "Draining";
  }
  return "Idle";
}

void clear_session(T1VoiceFields& t1) {
  t1.started = false;
  t1.extended = false;
  t1.deadline.reset();
}

void effective_stop(BleWorker& w, T1VoiceSource source) {
  GattSession& gatt = *w.link.gatt;
  link_log_line("t1_voice action=stop_audio_summary packets=" + std::to_string(gatt.t1.audio_packets) +
                " bytes=" + std::to_string(gatt.t1.audio_bytes) +
                " decoded_samples=" + std::to_string(w.link.stream_samples));
  // Only a confirm-sourced stop releases the chord before MIC_CLOSE; the release inside
  // voice_stop_step then finds no held chord and only clears the flags.
  if (source == T1VoiceSource::confirm) release_held_chord(w.handles.chord_keys.get(), w.link.held_chord);
  const auto& v = w.link.voice;
  // Version 0 without capabilities, and stream id 0 when no stream is active.
  const std::uint16_t version = v.capabilities ? v.capabilities->version : 0;
  auto closed = send_mic_close(gatt, version, v.stream_active ? v.stream_id : 0);
  // send_mic_close_too is false because MIC_CLOSE was already sent above.
  voice_stop_step(w.link, w.record(), w.teardown_handles(), false, 0, std::nullopt);
  // Written after voice_stop_step, replacing the nullopt it set, so only a failed MIC_CLOSE leaves
  // an error.
  std::lock_guard lock(w.record().mutex);
  w.record().record.last_error = closed ? std::nullopt : std::optional<std::string>(closed.error().display_text());
}

void effective_start(BleWorker& w) {
  GattSession& gatt = *w.link.gatt;
  const auto& caps = *w.link.voice.capabilities;
  auto opened = send_mic_open(gatt, caps.version, caps.selected_codec);
  if (opened) return;
  // Undoes started and the deadline, so the next Start or Toggle tries MIC_OPEN again instead of
  // finding a session that seems to be running.
  clear_session(gatt.t1);
  std::lock_guard lock(w.record().mutex);
  w.record().record.last_error = opened.error().display_text();
}

}  // namespace

void handle_t1_voice(BleWorker& w, const T1VoiceMessage& m) {
  const RemoteModel model = worker_remote_model(w);
  // The guards run in order: only T1 or Q5 pass, a stamped message must carry the current epoch,
  // Q5 takes only UI messages, and both later paths need capabilities and a session.
  if (model != RemoteModel::t1 && model != RemoteModel::q5) return;
  if (m.has_epoch && m.epoch != w.link.epoch) return;
  if (model == RemoteModel::q5 && m.source != T1VoiceSource::ui) return;
  if (!w.link.voice.capabilities || !w.link.gatt) return;
  T1VoiceFields& t1 = w.link.gatt->t1;
  const auto now = w.clock.now();

  bool stop = false;
  switch (m.action) {
    case T1VoiceAction::stop:
      clear_session(t1);
      stop = true;
      break;
    case T1VoiceAction::toggle:
      if (m.source != T1VoiceSource::ui) {
        // The same key press can arrive from two listeners: the second within the
        // debounce is the same press.
        if (t1.last_toggle_time && t1.last_toggle_source != m.source && now - *t1.last_toggle_time < kT1ToggleDebounce) {
          return;
        }
        // Same-source toggles and UI toggles are never debounced. For example, Hid at t and then
        // Control within kT1ToggleDebounce: the Control toggle is dropped.
        t1.last_toggle_source = m.source;
        t1.last_toggle_time = now;
      }
      // A Toggle on a started session stops it; otherwise it falls through to Start.
      if (t1.started) {
        clear_session(t1);
        stop = true;
        break;
      }
      [[fallthrough]];
    case T1VoiceAction::start:
      // A Start on a session already started is dropped without a log line.
      if (t1.started) return;
      t1.started = true;
      t1.extended = false;
      t1.deadline = now + kT1StartBound;
      break;
  }
  // Logs the effective action, so a Toggle appears as Start or Stop.
  link_log_line(std::string("t1_voice action=") + std::string(action_name(stop ? T1VoiceAction::stop : T1VoiceAction::start)) +
                " source=" + std::string(source_name(m.source)));
  if (stop) {
    effective_stop(w, m.source);
  } else {
    effective_start(w);
  }
}

bool apply_t1_control_rules(BleWorker& w, const ControlNotificationMessage& m) {
  const RemoteModel model = worker_remote_model(w);
  if (model != RemoteModel::t1 && model != RemoteModel::q5) return false;
  if (m.bytes.empty()) return false;
  // T1 only. The byte is posted as a Control Toggle with the current epoch, and true reports the
  // notification as consumed.
  if (model == RemoteModel::t1 && m.bytes[0] == core::kAtvvStartSearch) {
    (void)w.self.send(T1VoiceMessage{true, w.link.epoch, T1VoiceAction::toggle, T1VoiceSource::control});
    return true;
  }
  auto parsed = core::atvv_parse_control(m.bytes);
  if (parsed && std::holds_alternative<core::AtvvAudioStart>(*parsed) && w.link.voice.capabilities && w.link.gatt) {
    T1VoiceFields& t1 = w.link.gatt->t1;
    // Only the first device audio start sets the deadline to kT1StreamBound; extended keeps later
    // starts from pushing it further out.
    if (!t1.extended) {
      t1.started = true;
      t1.extended = true;
      t1.deadline = w.clock.now() + kT1StreamBound;
    }
    link_log_line("remote_voice model=" + std::string(model == RemoteModel::t1 ? "T1" : "Q5") +
                  " action=start source=device_stream bounded=true");
  }
  // An audio-stop byte only clears the T1 fields, without MIC_CLOSE or the stop step.
  if (m.bytes[0] == core::kAtvvAudioStop && w.link.gatt) clear_session(w.link.gatt->t1);
  return false;
}

void count_t1_audio(BleWorker& w, std::size_t length) {
  T1VoiceFields& t1 = w.link.gatt->t1;
  t1.audio_packets = add_saturating(t1.audio_packets, 1);
  t1.audio_bytes = add_saturating(t1.audio_bytes, length);
  // packets == 1 catches the first packet of each session's count.
  if (t1.audio_packets == 1 || t1.audio_packets % kT1AudioLogEvery == 0) {
    link_log_line("t1_audio action=received packets=" + std::to_string(t1.audio_packets) +
                  " bytes=" + std::to_string(t1.audio_bytes) + " state=" + std::string(state_name(w.link.voice.state)) +
                  " decoded_samples=" + std::to_string(w.link.stream_samples));
  }
}

void check_t1_deadline(BleWorker& w) {
  // Returns without a session or deadline, or while the deadline is still ahead; a deadline equal
  // to now counts as reached.
  if (!w.link.gatt || !w.link.gatt->t1.deadline || *w.link.gatt->t1.deadline > w.clock.now()) return;
  link_log_line("t1_voice action=stop reason=deadline");
  // Cleared before the stop is handled: the handler drops a stop it cannot carry out (a
  // session a failed teardown left without capabilities or model), and a deadline left
  // standing would come due again on every turn of the loop.
  clear_session(w.link.gatt->t1);
  // A UI stop stamped with the current epoch passes the source and epoch guards for both T1 and
  // Q5.
  handle_t1_voice(w, T1VoiceMessage{true, w.link.epoch, T1VoiceAction::stop, T1VoiceSource::ui});
}

}  // namespace quelto::windows
