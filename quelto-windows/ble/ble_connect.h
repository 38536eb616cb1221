#pragma once
// ble_connect: turns a paired Bluetooth LE remote, named by its Windows device id, into a
// live ATVV voice link. Runs on the remote's worker thread, blocks on each Windows call in
// turn, and runs ten named stages, each logged as requested / completed (and failure_detail
// on failure). Every object acquired sits in a pending set until all stages have passed;
// a failure anywhere rolls that set back. On success the link waits for the remote's
// capability reply (phase awaiting_capabilities) with a deadline 10 s ahead for the worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/ble/gatt_session.h"
#include "quelto-windows/ble/worker_message.h"
#include "winport/ble.h"

namespace quelto::winport {
class World;
}  // namespace quelto::winport

namespace quelto::windows {

// How long the remote has to answer the capability request after a successful connect.
inline constexpr std::chrono::seconds kCapabilityTimeout{10};

// The stages, in the order they run.
enum class ConnectStage : std::uint8_t {
  device_from_address,
  device_properties,
  service_discovery,
  characteristic_transmit,
  characteristic_audio,
  characteristic_control,
  subscribe_audio,
  subscribe_control,
  connection_status_handler,
  capabilities_request,
};

// "device_from_address", ... as logged.
std::string_view connect_stage_name(ConnectStage stage);

// The refusal of every model but the RC001, and the no-address failure.
inline constexpr std::string_view kRc001OnlyReconnectText = "当前公测版仅支持小米 RC001；型号尚未确认时等待自动重连";
inline constexpr std::string_view kNoPeerAddressText = "paired Bluetooth LE device identifier has no peer address";

// Model resolution as the set-up uses it. Empty members stand for the model resolution
// module's own remote_model_from_name and read_model_over_gatt.
struct RemoteModelSource {
  // The model a remote name stands for; unknown when the name does not tell.
  std::function<model::RemoteModel(std::string_view name)> from_name;
  // The model number read over GATT from the open device; nullopt when not recognised
  // (every failure reads so).
  std::function<std::optional<model::RemoteModel>(const winport::BluetoothLEDevice& device)> over_gatt;
};

// What a worker gives every connect of its life.
struct BleLinkEnv {
  winport::World* world = nullptr;  // null: the process-wide world
  base::Clock* clock = nullptr;     // null: base::default_clock()
  RemoteModelSource models;
  // Run after a connection has succeeded: the radio recovery's cache refresh
  // (refresh_radio_cache_after_connection of the worker's radio recovery). Empty: nothing
  // is refreshed, for tests without a radio recovery.
  std::function<void()> refresh_radio_cache;

  winport::World& world_ref() const;
  base::Clock& clock_ref() const;
};

// The worker's session release (its session teardown): cleans up and drops the session
// in the slot, increments the connection epoch and resets the voice decoder. Its failure
// ends the connect at once.
using SessionRelease = std::function<GattResult<void>()>;

// One call. The references are the worker's own state, changed by the call.
struct BleConnectCall {
  std::string_view device_id;
  bool reconnecting = false;
  std::uint32_t attempt = 0;  // 0 for a user connect
  // Cloned into the connection-status handler, both subscriptions and the battery reader.
  const WorkerSender& worker_sender;
  ConnectionSession& session;     // the published record
  GattSessionSlot& session_slot;  // replaced on success
  const SessionRelease& session_release;
  // Incremented by the release; its new value stamps everything this call sets up.
  std::uint64_t& connection_epoch;
  // Set to now + kCapabilityTimeout on success; untouched on failure.
  std::optional<base::Clock::Instant>& capability_deadline;
};

// The record image written at the end (phase awaiting_capabilities), or the error. On
// failure the record keeps what the call wrote before the failure (phase connecting or
// reconnecting, or discovering once the model was confirmed); the worker publishes the
// failure itself.
GattResult<ConnectionSessionRecord> ble_connect(const BleLinkEnv& env, const BleConnectCall& call);

// --- The stage shape ---

// "ble_connect_stage phase=requested ..." for the stage.
void log_connect_stage_requested(ConnectStage stage, bool reconnecting, std::uint32_t attempt);
// The completed line (passed when `error` is null) and, on failure, the failure_detail line.
void log_connect_stage_completed(ConnectStage stage, bool reconnecting, std::uint32_t attempt,
                                 const model::PlatformError* error, base::Clock::Duration elapsed);

// Whole milliseconds of `d`, as the log lines give them.
std::uint64_t elapsed_ms(base::Clock::Duration d);

// Runs one stage: requested line, `action`, completed line (and failure_detail), and
// returns the action's result unchanged. `action` returns a GattResult<T>.
template <class Action>
auto run_connect_stage(base::Clock& clock, ConnectStage stage, bool reconnecting, std::uint32_t attempt,
                       Action&& action) -> decltype(action()) {
  const auto start = clock.now();
  log_connect_stage_requested(stage, reconnecting, attempt);
  auto result = action();
  log_connect_stage_completed(stage, reconnecting, attempt, result ? nullptr : &result.error(), clock.now() - start);
  return result;
}

}  // namespace quelto::windows
