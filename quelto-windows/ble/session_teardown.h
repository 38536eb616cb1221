#pragma once
// The steps a BLE worker runs whenever a voice stream or a connection ends: releasing the
// dictation chord it holds for WeType, the voice-stop step that ends a stream and puts the
// link back to ready (or failed), the session teardown that gives up a connection and
// reports what could not be cleaned up, and the cleanup-failure rule that decides what the
// user sees after a failed teardown.
//
// All of it runs on the worker thread; microphone ownership is asked for the calling thread.
// Lock order: the record's mutex before the microphone registry and the phase registry.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-core/atvv_session.h"
#include "quelto-model/key_code.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/audio/audio_worker.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/ble/gatt_session.h"
#include "quelto-windows/ble/reconnect_policy.h"

namespace quelto::windows {

// The dictation chord's key injection, as the SendInput backend offers it. A worker without
// one never holds a chord.
class ChordKeys {
 public:
  virtual ~ChordKeys() = default;
  // Presses the chord's keys in order.
  virtual base::Expected<void, model::PlatformError> send_key_down(const model::KeyChord& chord) = 0;
  // Releases the chord's keys.
  virtual base::Expected<void, model::PlatformError> send_key_up(const model::KeyChord& chord) = 0;
  // One key-up event of `key` alone (the voice key's, so the foreground never sees it held).
  virtual base::Expected<void, model::PlatformError> send_single_key_up(model::KeyCode key) = 0;
};

// The worker's connection state that the teardown steps work on.
struct WorkerLink {
  std::uint64_t epoch = 0;  // connection epoch: messages stamped earlier are stale
  GattSessionSlot gatt;
  core::AtvvVoiceSession voice;
  std::uint64_t stream_samples = 0;  // decoded in the current stream
  // The chord held down for dictation. It stays here until its key-up has succeeded, so
  // every later release tries again and no path leaves a key down.
  std::optional<model::KeyChord> held_chord;
};

// The shared handles the steps reach (either may be absent).
struct TeardownHandles {
  AudioWorker* audio = nullptr;
  ChordKeys* chord_keys = nullptr;
};

// Presses `chord` and records it as held. A key-down that fails is undone at once with a
// key-up of the chord; only when that undo fails too does the chord stay recorded as held,
// for the next release to try again. Returns the key-down's failure.
base::Expected<void, model::PlatformError> press_held_chord(ChordKeys& keys, const model::KeyChord& chord,
                                                            std::optional<model::KeyChord>& held);

// Switches the voice-key suppressor off when this worker owns the microphone or nobody does,
// keys the held chord up (logging chord_release), and clears the T1 remote-voice flags. A
// failed key-up keeps the chord recorded as held.
void release_held_chord(ChordKeys* keys, std::optional<model::KeyChord>& held);

// Ends a voice stream: clears the T1/Q5 voice state, releases the chord, tells the
// voice-stop hook, sends MIC_CLOSE when asked (with a session and known capabilities),
// stops the audio worker's stream, resets the decoder, sets phase ready (failed without
// capabilities in the record) with voice idle and lastError `message`, and gives up the
// microphone. Never fails.
void voice_stop_step(WorkerLink& link, ConnectionSession& session, const TeardownHandles& handles, bool send_mic_close,
                     std::uint8_t stream_id, std::optional<std::string> message);

// Gives up the connection: a new epoch, the chord released, the voice stopped when this
// worker owns the microphone or nobody does, the GATT session cleaned up and dropped, the
// decoder reset, the microphone and its waiting place given up. Every step runs; the
// failures (audio stop, GATT clean-up) come back as one BleCleanupFailed, texts joined by
// "；". A session whose clean-up failed stays for the next teardown. The record is left to
// the caller.
base::Expected<void, model::PlatformError> session_teardown(WorkerLink& link, const TeardownHandles& handles);

// After a failed teardown: with a target, a reconnect is scheduled with the failure's text +
// "；旧会话清理失败，将继续重试并再次清理"; without one, the reconnect deadline is cleared and the
// record reset to failed with the failure's text.
void apply_cleanup_failure_rule(ConnectionSession& session, bool has_target, ReconnectState& reconnect,
                                base::Clock& clock, const model::PlatformError& failure);

// What a reset of the record keeps.
struct RecordReset {
  explicit RecordReset(model::ConnectionPhase p, std::optional<std::string> error = std::nullopt)
      : phase(p), last_error(std::move(error)) {}

  model::ConnectionPhase phase;
  std::optional<std::string> last_error;
  std::optional<std::string> remote_name;  // kept name, if any
  model::RemoteModel remote_model = model::RemoteModel::unknown;
};

// Writes the whole record at once: everything cleared but what `reset` names.
void reset_session_record(ConnectionSessionRecord& record, RecordReset reset);

// reset_session_record under the record's mutex, then publishes the phase.
void reset_and_publish(ConnectionSession& session, RecordReset reset);

}  // namespace quelto::windows
