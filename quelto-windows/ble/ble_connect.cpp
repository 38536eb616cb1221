/*
 * Carries out the connect that ble_connect.h declares. ble_connect releases the worker's previous
 * session, resets the published record to connecting or reconnecting, and hands the rest to a
 * one-shot Connector. Connector::run resolves the address and the model, then walks the logged
 * stages through run_connect_stage, parking every acquired Windows object in a local
 * PendingGattObjects until commit_gatt_session turns the set into a session slot. Only after the
 * capability request succeeds does it start the battery reader, rewrite the record as
 * awaiting_capabilities, swap the session into the caller's slot and arm the capability deadline.
 * ble_connect then writes one completed line with the total elapsed time, whichever way it ended.
 */
#include "quelto-windows/ble/ble_connect.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "quelto-windows/ble/atvv_link.h"
#include "quelto-windows/ble/battery_reader.h"
#include "quelto-windows/ble/gatt_subscriptions.h"
#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/ble/model_resolution.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"
#include "quelto-windows/platform/windows_errors.h"
#include "winport/devices.h"
#include "winport/remote_gatt.h"
#include "winport/world.h"
#include "base/log.h"

namespace quelto::windows {
namespace {

using model::ConnectionPhase;
using model::PlatformError;
using model::RemoteModel;

// connect_stage_name indexes this array by the ConnectStage value, so the entries must stay in the
// enum's order: ten names for ten enumerators, with capabilities_request at index 9.
constexpr std::array<std::string_view, 10> kStageNames = {
    "device_from_address",       "device_properties",      "service_discovery", "characteristic_transmit",
    "characteristic_audio",      "characteristic_control", "subscribe_audio",   "subscribe_control",
    "connection_status_handler", "capabilities_request",
};


// The suffix shared by every ble_connect and ble_connect_stage line; attempt 3 gives "
// reconnecting=" plus bool_text's text, then " attempt=3".
std::string identity(bool reconnecting, std::uint32_t attempt) {
  return std::string(" reconnecting=") + base::bool_text(reconnecting) + " attempt=" + std::to_string(attempt);
}

// The failure_detail text: a Windows failure without its fixed prefix, anything else whole.
std::string raw_error(const PlatformError& error) {
  if (error.kind() == model::PlatformErrorKind::windows_api) return error.text();
  return error.display_text();
}

// A short alias so each stage lambda can turn a WinError into the PlatformError that every stage
// result carries.
PlatformError from_windows(const winport::WinError& error) { return platform_error_from_windows(error); }

// Everything after the record was reset, up to the finished record image. Objects acquired
// sit in `pending` (a local here) so any early return hands them to release_pending_set
// before the caller writes the failed line.
class Connector {
 public:
  // Holds only references and lives for a single run() inside ble_connect, whose parameters env
  // and call outlive it.
  Connector(const BleLinkEnv& env, const BleConnectCall& call)
      : env_(env), call_(call), clock_(env.clock_ref()), world_(env.world_ref()) {}

  GattResult<ConnectionSessionRecord> run() {
    // The address is parsed before anything is acquired, so a device id without one fails before
    // any stage line is written.
    const auto address = bluetooth_address_from_text(call_.device_id);
    if (!address) return base::fail(PlatformError::windows_api(std::string(kNoPeerAddressText)));
    PendingGattObjects pending;

    auto device = stage(ConnectStage::device_from_address, [&]() -> GattResult<winport::BluetoothLEDevice> {
      auto found = winport::BluetoothLEDevice::from_bluetooth_address(*address, world_);
      if (!found) return base::fail(from_windows(found.error()));
      // The lookup call succeeded but found no device; reporting it as element-not-found lets it
      // classify and log like any other Windows failure.
      if (!*found) {
        // Windows knows no such device.
        return base::fail(
            from_windows(winport::win_error(winport::kEElementNotFound, world_.ui_language())));
      }
      return std::move(**found);
    });
    if (!device) return base::fail(std::move(device).error());
    pending.device = std::move(*device);

    // Runs outside any stage, so it writes no stage line and can never end the connect. A granted
    // request is moved into the pending set and goes wherever the other pending objects go.
    request_connection_parameters(pending);

    auto name = stage(ConnectStage::device_properties, [&]() -> GattResult<std::string> {
      auto read = pending.device->name();
      if (!read) return base::fail(from_windows(read.error()));
      return std::move(*read);
    });
    if (!name) return base::fail(std::move(name).error());
    std::string remote_name = std::move(*name);

    // resolve_model may replace remote_name with the paired endpoint's name, which is why
    // remote_name stays a mutable local until confirm_model records it.
    auto remote_model = resolve_model(*pending.device, remote_name);
    if (!remote_model) return base::fail(std::move(remote_model).error());
    // Every model but rc001 ends the connect here, before any service discovery. That includes
    // unknown, which is what remains when neither name nor GATT told. The record still shows
    // connecting or reconnecting.
    if (*remote_model != RemoteModel::rc001) {
      link_log_line("remote_restore phase=model_check result=failed model=" + std::string(debug_name(*remote_model)));
      return base::fail(PlatformError::atvv_protocol(std::string(kRc001OnlyReconnectText)));
    }
    // From here the record shows discovering with the resolved name and model, and keeps that
    // phase if a later stage fails.
    confirm_model(remote_name, *remote_model);

    // Characteristics must be found first: subscribe dereferences pending.audio and
    // pending.control.
    if (auto found = find_objects(pending); !found) return base::fail(std::move(found).error());
    if (auto subscribed = subscribe(pending); !subscribed) return base::fail(std::move(subscribed).error());

    // The capability request goes out on the committed session, so the commit must come before it.
    GattSessionSlot session = commit_gatt_session(pending, remote_name, *remote_model);
    // A failed request drops the new session here: its clean-up runs, then every release.
    if (auto requested = request_capabilities(*session, clock_, call_.reconnecting, call_.attempt); !requested) {
      return base::fail(std::move(requested).error());
    }
    // Started only after the request was sent, and stamped with the same epoch as the
    // subscriptions. If the thread cannot start, battery_stop stays empty and the connect still
    // succeeds.
    session->battery_stop = start_battery_reader(
        BatteryReaderContext{&world_, &clock_, *address, call_.connection_epoch, call_.worker_sender});
    // Empty in tests that have no radio recovery, hence the check.
    if (env_.refresh_radio_cache) env_.refresh_radio_cache();

    // Rebuilding from a default record drops anything earlier phases left, such as last_error or
    // battery fields. The image is copied under the same lock, so the returned value matches what
    // other threads can read.
    ConnectionSessionRecord image;
    {
      std::lock_guard lock(call_.session.mutex);
      auto& record = call_.session.record;
      record = ConnectionSessionRecord{};
      record.phase = ConnectionPhase::awaiting_capabilities;
      record.remote_name = remote_name;
      record.remote_model = *remote_model;
      record.connection_generation = call_.connection_epoch;
      record.reconnect_attempt = call_.attempt;
      image = record;
    }
    publish_phase(ConnectionPhase::awaiting_capabilities);

    // Any session still in the caller's slot is dropped before the new one takes its place, so the
    // worker never holds two.
    if (call_.session_slot) drop_gatt_session(std::move(call_.session_slot));
    call_.session_slot = std::move(session);
    // Set only on success and last of all. With the clock at 5 s, the worker's deadline becomes 15
    // s.
    call_.capability_deadline = clock_.now() + kCapabilityTimeout;
    return image;
  }

 private:
  // Supplies the clock, the reconnecting flag and the attempt, so each stage site passes only its
  // ConnectStage and action. The action's GattResult type passes through unchanged.
  template <class Action>
  auto stage(ConnectStage s, Action&& action) -> decltype(action()) {
    return run_connect_stage(clock_, s, call_.reconnecting, call_.attempt, std::forward<Action>(action));
  }

  // Never fatal: without the request the link runs on Windows' own parameters.
  void request_connection_parameters(PendingGattObjects& pending) {
    // Parameters that cannot be built and a request that fails both end in the same unavailable
    // line below.
    auto parameters = winport::BluetoothLEPreferredConnectionParameters::throughput_optimized(world_);
    if (parameters) {
      auto request = pending.device->request_preferred_connection_parameters(*parameters);
      if (request) {
        link_log_line("conn_params result=ok mode=throughput_optimized");
        pending.connection_request = std::move(*request);
        return;
      }
    }
    link_log_line(
        "conn_params result=unavailable error_domain=bluetooth error_code=request_failed "
        "reason=connection_parameter_api_failed retryable=true mode=throughput_optimized");
  }

  // These fallbacks serve a BleLinkEnv built without models. make_link_env in the worker fills
  // both members, so the worker never reaches them.
  RemoteModel model_from_name(std::string_view name) const {
    return env_.models.from_name ? env_.models.from_name(name) : remote_model_from_name(name);
  }

  std::optional<RemoteModel> model_over_gatt(const winport::BluetoothLEDevice& device) const {
    return env_.models.over_gatt ? env_.models.over_gatt(device) : read_model_over_gatt(device);
  }

  // The name, then the paired endpoint's name (it may name a G10 or Q5 whose LE name does
  // not), then the model number over GATT. `remote_name` takes the endpoint's name when
  // that one told the model.
  GattResult<RemoteModel> resolve_model(const winport::BluetoothLEDevice& device, std::string& remote_name) {
    RemoteModel m = model_from_name(remote_name);
    if (m != RemoteModel::unknown) return m;

    // Only paired LE devices are listed, and only the entry whose id equals call_.device_id is
    // read. A failed id or name read on any entry before it fails the whole connect.
    auto endpoints = winport::DeviceInformation::find_all(
        winport::BluetoothLEDevice::get_device_selector_from_pairing_state(true), world_);
    if (!endpoints) return base::fail(from_windows(endpoints.error()));
    for (const auto& endpoint : *endpoints) {
      auto id = endpoint.id();
      if (!id) return base::fail(from_windows(id.error()));
      if (*id != call_.device_id) continue;
      auto endpoint_name = endpoint.name();
      if (!endpoint_name) return base::fail(from_windows(endpoint_name.error()));
      const RemoteModel named = model_from_name(*endpoint_name);
      if (named == RemoteModel::g10 || named == RemoteModel::q5) {
        remote_name = std::move(*endpoint_name);
        link_log_line("remote_identity source=selected_paired_endpoint result=candidate services_required=true");
      }
      break;
    }

    m = model_from_name(remote_name);
    if (m != RemoteModel::unknown) return m;
    // The GATT read is the last resort. Its nullopt becomes unknown, which run refuses.
    return model_over_gatt(device).value_or(RemoteModel::unknown);
  }

  // Sets the thread's model and publishes discovering while holding the record's mutex. Clearing
  // last_error keeps an earlier attempt's error from showing during discovery.
  void confirm_model(const std::string& remote_name, RemoteModel remote_model) {
    std::lock_guard lock(call_.session.mutex);
    set_remote_model_for_current_thread(remote_model);
    auto& record = call_.session.record;
    record.phase = ConnectionPhase::discovering;
    publish_phase(ConnectionPhase::discovering);
    record.remote_name = remote_name;
    record.remote_model = remote_model;
    record.last_error.reset();
  }

  GattResult<void> find_objects(PendingGattObjects& pending) {
    // Cached mode lets Windows answer from its cache instead of querying the remote.
    auto service = stage(ConnectStage::service_discovery, [&]() -> GattResult<winport::GattDeviceService> {
      auto result =
          pending.device->get_gatt_services_for_uuid(winport::kAtvvServiceUuid, winport::BluetoothCacheMode::cached);
      if (!result) return base::fail(from_windows(result.error()));
      // Any status other than success becomes a GATT failure carrying the numeric status.
      if (result->status != winport::GattCommunicationStatus::success) {
        return base::fail(PlatformError::gatt_operation_failed(
            "发现 ATVV 服务返回状态 " + std::to_string(static_cast<std::int32_t>(result->status))));
      }
      // Two services would leave it open which one carries the voice.
      if (result->services.size() != 1) return base::fail(PlatformError::gatt_service_missing());
      // Reached only with exactly one service; zero services fails as missing too.
      return std::move(result->services.front());
    });
    if (!service) return base::fail(std::move(service).error());
    pending.service = std::move(*service);

    // Binds each characteristic's stage, UUID, log label and pending slot so the three lookups
    // share one loop. Because slot is a reference, assigning to it writes straight into pending.
    struct Role {
      ConnectStage stage;
      const winport::Guid& uuid;
      std::string_view label;
      std::optional<winport::GattCharacteristic>& slot;
    };
    // The array order is the stage order in the log. The first lookup that fails ends the loop,
    // and the ones after it are never attempted.
    const Role roles[] = {
        {ConnectStage::characteristic_transmit, winport::kAtvvTransmitUuid, "transmit", pending.transmit},
        {ConnectStage::characteristic_audio, winport::kAtvvAudioUuid, "audio", pending.audio},
        {ConnectStage::characteristic_control, winport::kAtvvControlUuid, "control", pending.control},
    };
    for (const Role& role : roles) {
      auto found = stage(role.stage, [&] { return find_atvv_characteristic(*pending.service, role.uuid, role.label); });
      if (!found) return base::fail(std::move(found).error());
      role.slot = std::move(*found);
    }
    return {};
  }

  GattResult<void> subscribe(PendingGattObjects& pending) {
    // Copied once after the release has incremented it. This value stamps both subscriptions and
    // the status handler, so all three report under the same epoch.
    const std::uint64_t epoch = call_.connection_epoch;
    auto audio = stage(ConnectStage::subscribe_audio,
                       [&] { return subscribe_notifications(*pending.audio, call_.worker_sender, epoch, false); });
    if (!audio) return base::fail(std::move(audio).error());
    // Each token and its flag are stored as soon as that step succeeds. If a later step fails, the
    // pending set already shows which subscriptions exist.
    pending.audio_token = *audio;
    pending.audio_subscribed = true;

    auto control = stage(ConnectStage::subscribe_control,
                         [&] { return subscribe_notifications(*pending.control, call_.worker_sender, epoch, true); });
    if (!control) return base::fail(std::move(control).error());
    pending.control_token = *control;
    pending.control_subscribed = true;

    // Registered last, with the worker's sender and this connect's epoch.
    auto status = stage(ConnectStage::connection_status_handler, [&]() -> GattResult<winport::EventRegistrationToken> {
      auto handler = new_connection_status_handler(call_.worker_sender, epoch);
      auto token = pending.device->add_connection_status_changed(connection_status_callback(std::move(handler)));
      if (!token) return base::fail(from_windows(token.error()));
      return *token;
    });
    if (!status) return base::fail(std::move(status).error());
    pending.status_token = *status;
    pending.status_registered = true;
    return {};
  }

  const BleLinkEnv& env_;
  const BleConnectCall& call_;
  base::Clock& clock_;
  winport::World& world_;
};

}  // namespace

// The enum's underlying value is the index: service_discovery, value 2, gives "service_discovery".
std::string_view connect_stage_name(ConnectStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

winport::World& BleLinkEnv::world_ref() const { return world != nullptr ? *world : winport::world(); }
base::Clock& BleLinkEnv::clock_ref() const { return clock != nullptr ? *clock : base::default_clock(); }

// A negative duration logs as 0. duration_cast truncates toward zero, so 1.9 ms logs as 1.
std::uint64_t elapsed_ms(base::Clock::Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log_connect_stage_requested(ConnectStage stage, bool reconnecting, std::uint32_t attempt) {
  link_log_line("ble_connect_stage phase=requested" + identity(reconnecting, attempt) +
                " stage=" + std::string(connect_stage_name(stage)));
}

// retryable is true exactly when there is an error, and error_domain on failure is always
// bluetooth.
void log_connect_stage_completed(ConnectStage stage, bool reconnecting, std::uint32_t attempt,
                                 const PlatformError* error, base::Clock::Duration elapsed) {
  const std::string name(connect_stage_name(stage));
  link_log_line(std::string("ble_connect_stage phase=completed terminal_result=") + (error ? "failed" : "passed") +
                identity(reconnecting, attempt) + " stage=" + name + " error_domain=" + (error ? "bluetooth" : "none") +
                " error_code=" + std::string(error ? classify_platform_error(*error) : "none") +
                " retryable=" + base::bool_text(error != nullptr) + " elapsed_ms=" + std::to_string(elapsed_ms(elapsed)));
  // The detail line repeats the attempt but not the reconnecting flag.
  if (error) {
    link_log_line("ble_connect_stage phase=failure_detail stage=" + name + " attempt=" + std::to_string(attempt) +
                  " raw_error=" + raw_error(*error));
  }
}

GattResult<ConnectionSessionRecord> ble_connect(const BleLinkEnv& env, const BleConnectCall& call) {
  base::Clock& clock = env.clock_ref();
  const auto start = clock.now();
  link_log_line("ble_connect phase=requested" + identity(call.reconnecting, call.attempt));

  // A failed release returns before the record is reset and before any completed line is written,
  // so only the requested line appears.
  if (auto released = call.session_release(); !released) return base::fail(std::move(released).error());

  const ConnectionPhase starting = call.reconnecting ? ConnectionPhase::reconnecting : ConnectionPhase::connecting;
  {
    std::lock_guard lock(call.session.mutex);
    auto& record = call.session.record;
    ConnectionSessionRecord reset;
    // A reconnect keeps the last known remote name and model; a user connect starts with both at
    // their defaults.
    if (call.reconnecting) {
      reset.remote_name = record.remote_name;
      reset.remote_model = record.remote_model;
    }
    // Every other field, last_error and battery included, goes back to its default.
    reset.connection_generation = call.connection_epoch;
    reset.reconnect_attempt = call.attempt;
    reset.phase = starting;
    record = std::move(reset);
  }
  publish_phase(starting);

  auto connected = Connector(env, call).run();
  // Measured from before the release, so it covers the release and every stage.
  const std::string elapsed = std::to_string(elapsed_ms(clock.now() - start));
  if (!connected) {
    // The worker publishes the failure itself; this line only classifies it.
    link_log_line("ble_connect phase=completed terminal_result=failed" + identity(call.reconnecting, call.attempt) +
                  " error_domain=bluetooth error_code=" + std::string(classify_platform_error(connected.error())) +
                  " retryable=true elapsed_ms=" + elapsed);
    return connected;
  }
  link_log_line("ble_connect phase=completed terminal_result=passed" + identity(call.reconnecting, call.attempt) +
                " next_phase=awaiting_capabilities elapsed_ms=" + elapsed);
  return connected;
}

}  // namespace quelto::windows
