#pragma once
// The BLE session worker: one per remote, on a thread named `quelto-ble`. It is the only
// owner of the remote's GATT session, its voice decoder and all reconnection state, and the
// only writer of the remote's ConnectionSession record. Every outside event reaches it as a
// WorkerMessage on its own channel, and every timer (the capability deadline, the next
// reconnect) is a deadline that bounds its wait on that channel; the operations in between
// (GATT set-up, clean-up, radio recovery) block it while they last.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "quelto-windows/audio/audio_worker.h"
#include "quelto-windows/ble/ble_connect.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/ble/reconnect_policy.h"
#include "quelto-windows/ble/session_teardown.h"
#include "quelto-windows/ble/worker_message.h"
#include "quelto-windows/input/wetype_revive.h"
#include "quelto-windows/link/failure_episode.h"
#include "quelto-windows/platform/shared_cells.h"

namespace quelto::winport {
class World;
class Registry;
}  // namespace quelto::winport

namespace quelto::windows {

inline constexpr std::string_view kCapabilityTimeoutText = "等待小米语音遥控器返回 ATVV 能力超时";
inline constexpr std::string_view kLinkLostText = "小米语音遥控器蓝牙连接已断开";
inline constexpr std::string_view kCapabilityFailedText = "ATVV 能力确认失败";
inline constexpr std::string_view kMicrophoneBusyText = "另一只遥控器正在录音；请先松开语音键再试";

// The shared handles the pool gives every worker; any may be absent.
struct BleWorkerHandles {
  std::shared_ptr<AudioWorker> audio;
  std::shared_ptr<VoiceUsage> voice_usage;
  std::shared_ptr<ChordKeys> chord_keys;  // the SendInput backend's chord injection
  std::shared_ptr<VoiceHoldHotkeyCell> voice_hold_hotkey;
};

// The outside steps of a voice start. Empty members: the real ones (the voice-start hook,
// WeType's consent store and capture probe, the input-method switch, the worker's clock).
struct VoiceStartSteps {
  std::function<bool()> start_hook;  // true: typing, false: the assistant takes the voice
  std::function<WetypeMicObservation()> read_consent;
  // The text to show when WeType could not be made the input method; none when it is.
  std::function<std::optional<std::string>()> activate_ime;
  std::function<VoicePrefixResult()> wait_prefix;
  std::function<void(base::Clock::Duration)> pause;
};

// Where a worker runs: the port, the clock, model resolution and radio recovery. Tests give
// their own world and clock; the defaults are the process-wide ones.
struct BleWorkerEnv {
  winport::World* world = nullptr;            // null: the process-wide world
  base::Clock* clock = nullptr;               // null: base::default_clock()
  RemoteModelSource models;                   // empty members: the name tests and the GATT model read
  RadioCycleFn radio_cycle;                   // empty: the process-wide radio recovery
  std::function<void()> refresh_radio_cache;  // empty: the process-wide radio recovery's
  winport::Registry* registry = nullptr;      // WeType's consent store; null: the process-wide registry
  VoiceStartSteps voice;

  winport::World& world_ref() const;
  base::Clock& clock_ref() const;
};

// The worker's state, owned by its loop.
struct BleWorker {
  BleWorker(WorkerSender self, std::shared_ptr<ConnectionSession> session, BleWorkerHandles handles,
            const BleWorkerEnv& env);

  WorkerSender self;  // the worker posts to itself and hands clones to its subscriptions
  std::shared_ptr<ConnectionSession> session;
  BleWorkerHandles handles;
  BleLinkEnv link_env;
  RadioCycleFn radio_cycle;
  base::Clock& clock;

  std::optional<std::string> target;  // the remote to be connected to; none: stay disconnected
  WorkerLink link;
  ReconnectState reconnect;
  std::optional<base::Clock::Instant> capability_deadline;
  std::optional<base::Clock::Instant> mic_extend_deadline;
  WetypeEnv wetype_env;
  VoiceStartSteps voice_steps;  // every member set
  bool suspended = false;
  FailureEpisode episode;
  // Read by the WeType check threads of a stream to know whether it is still current.
  std::shared_ptr<std::atomic<std::uint64_t>> voice_stream_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);

  ConnectionSession& record() { return *session; }
  TeardownHandles teardown_handles() const { return {handles.audio.get(), handles.chord_keys.get()}; }
};

// The thread's body: runs until Shutdown or until every sender of `receiver` is gone.
void ble_worker_loop(base::Receiver<WorkerMessage> receiver, WorkerSender self,
                     std::shared_ptr<ConnectionSession> session, BleWorkerHandles handles, BleWorkerEnv env);

// --- Steps the handlers of several files share ---

// Session teardown with the worker's handles.
base::Expected<void, model::PlatformError> worker_session_teardown(BleWorker& w);
// The cleanup-failure rule with the worker's target.
void worker_cleanup_failure(BleWorker& w, const model::PlatformError& failure);

}  // namespace quelto::windows
