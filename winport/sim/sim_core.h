#pragma once
// The simulation's shared state behind the Bluetooth, device-enumeration and power
// families of the port: remotes, radio, device nodes, open objects and their event
// registrations, failure rules, and the timer thread that paces the remotes' audio.
//
// One mutex guards it all. Port objects hold the core by shared_ptr, so a handle that
// outlives its World fails cleanly instead of touching freed memory. Handlers are never
// called, and nothing a handler may own is destroyed, while the mutex is held: whatever
// leaves the state under the lock is moved into a local Graveyard declared before the lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "winport/ble.h"
#include "winport/sim/ble_sim.h"
#include "winport/devices.h"
#include "winport/sim/sim_adpcm.h"
#include "winport/power.h"
#include "winport/sim/scenario.h"

namespace quelto::winport {
class World;
}

namespace quelto::winport::detail {

using Instant = base::Clock::Instant;
using Duration = base::Clock::Duration;

// Things to destroy after the lock is released.
using Graveyard = std::vector<std::shared_ptr<void>>;

// --- Port object state ------------------------------------------------------------------------

class SimCore;
class SimAudio;
class SimInput;
class SimIme;
class SimSystem;
struct SimRawInput;
struct AppShellState;
struct ElevationState;
struct WindowOpsState;
struct GeolocationState;

struct DeviceObject {
  std::shared_ptr<SimCore> core;
  std::size_t remote = 0;
  std::uint64_t id = 0;
  bool closed = false;  // guarded by the core's mutex
  ~DeviceObject();
};

struct ServiceObject {
  std::shared_ptr<SimCore> core;
  std::size_t remote = 0;
  std::size_t service = 0;  // index in the remote's database
  Guid uuid;                // the service's, to notice a database replaced under it
  std::uint64_t id = 0;
  bool closed = false;
  ~ServiceObject();
};

struct CharacteristicObject {
  std::shared_ptr<ServiceObject> service;
  std::size_t index = 0;  // in the service
  Guid uuid;
};

struct RequestObject {
  std::shared_ptr<SimCore> core;
  std::size_t remote = 0;
  std::uint64_t id = 0;
  bool closed = false;
  ~RequestObject();
};

struct ValueChangedData {
  std::vector<std::uint8_t> value;
  std::optional<WinError> read_error;
};

struct DeviceInfoData {
  std::shared_ptr<SimCore> core;
  std::string id;
  std::string name;
  DeviceInformationKind kind = DeviceInformationKind::unknown;
  int remote = -1;  // a remote's index, or -1 (a radio)
};

enum class Selector { paired, unpaired, connected, radios };

struct WatcherObject {
  std::shared_ptr<SimCore> core;
  Selector selector = Selector::paired;
  DeviceInformationKind kind = DeviceInformationKind::association_endpoint;
  // Guarded by the core's mutex:
  DeviceWatcherStatus status = DeviceWatcherStatus::created;
  std::map<std::int64_t, std::shared_ptr<DeviceWatcher::AddedHandler>> added;
  std::map<std::int64_t, std::shared_ptr<DeviceWatcher::UpdateHandler>> updated;
  std::map<std::int64_t, std::shared_ptr<DeviceWatcher::UpdateHandler>> removed;
  std::map<std::string, std::string> reported;  // id → name, as last reported
};

struct PairingObject {
  std::shared_ptr<SimCore> core;
  std::size_t remote = 0;
  std::map<std::int64_t, std::shared_ptr<DeviceInformationCustomPairing::PairingRequestedHandler>> handlers;
};

struct PairingRequest {
  std::shared_ptr<SimCore> core;
  std::size_t remote = 0;
  DevicePairingKinds kind = DevicePairingKinds::confirm_only;
  std::atomic<bool> accepted{false};
  bool done = false;  // every handler has run; guarded by the core's mutex
};

struct AdvertisementWatcherObject {
  std::shared_ptr<SimCore> core;
  BluetoothLEAdvertisementWatcherStatus status = BluetoothLEAdvertisementWatcherStatus::created;
  std::map<std::int64_t, std::shared_ptr<BluetoothLEAdvertisementWatcher::ReceivedHandler>> received;
  std::vector<bool> seen;  // per remote: reported since it last came into view
};

struct AdvertisementData {
  std::shared_ptr<SimCore> core;
  std::size_t remote = 0;
  BluetoothAddress address = 0;
  std::string local_name;
  std::int16_t rssi = -60;
};

struct RadioObject {
  std::shared_ptr<SimCore> core;
  bool bluetooth = false;
};

// Builds port objects from their state (the classes' private members).
struct Access {
  template <class T, class P>
  static T with_obj(std::shared_ptr<P> p) {
    T t;
    t.obj_ = std::move(p);
    return t;
  }
  template <class T, class P>
  static T with_data(std::shared_ptr<P> p) {
    T t;
    t.data_ = std::move(p);
    return t;
  }
  template <class T>
  static const auto& obj(const T& t) {
    return t.obj_;
  }
  template <class T>
  static const auto& data(const T& t) {
    return t.data_;
  }
  static DevicePairingRequestedEventArgs pairing_args(std::shared_ptr<PairingRequest> r) {
    DevicePairingRequestedEventArgs a;
    a.request_ = std::move(r);
    return a;
  }
  static const std::shared_ptr<PairingRequest>& request(const DevicePairingRequestedEventArgs& a) { return a.request_; }
  static BluetoothLEPreferredConnectionParameters parameters(PreferredConnectionParametersKind kind) {
    BluetoothLEPreferredConnectionParameters p;
    p.kind_ = kind;
    return p;
  }
};

// --- Simulated world state -------------------------------------------------------------------

struct SimCharacteristic {
  GattCharacteristicSpec spec;
  bool value_cached = false;
  std::uint16_t cccd = 0;  // kept by the remote for its bonded host
};

struct SimService {
  Guid uuid;
  std::vector<SimCharacteristic> characteristics;
};

struct AudioStream {
  bool active = false;
  std::uint8_t id = 0;
  std::uint8_t codec = 2;
  std::uint32_t rate = 16000;
  AdpcmEncoder encoder;
  Instant start{};
  std::uint64_t frames = 0;            // frames encoded in this stream
  std::vector<std::uint8_t> pending;   // encoded bytes not yet notified
  bool sync_requested = false;
};

struct SimRemote {
  RemoteScenario cfg;
  BluetoothAddress address = 0;
  std::string paired_name;  // empty: cfg.name
  std::vector<SimService> db;
  bool db_custom = false;
  bool db_cached = false;  // Windows holds the remote's services and characteristics
  RemoteVoiceProfile voice;
  PairingScript pairing;
  bool link_up = false;

  bool key_down = false;
  std::optional<Instant> release_at;
  // How long the key stays down once the microphone opened (the press counts until then).
  std::optional<Duration> hold;
  // The key came up at the end of its timed hold, not by a release (cleared at each press).
  bool hold_ran_out = false;
  VoiceSource source = VoiceSource::silence();
  AudioStream stream;
  std::uint8_t last_stream_id = 0;

  RemoteObservation counters;  // only the counter members are kept here
  std::vector<std::pair<Guid, GattWriteRecord>> writes;

  std::map<DevPropKey, std::optional<DevProperty>> property_overrides;
  bool locate_fails = false;

  std::size_t open_devices = 0;
  std::size_t open_services = 0;
  std::size_t open_requests = 0;
};

struct StatusRegistration {
  std::size_t remote = 0;
  std::uint64_t device = 0;  // the device object's id
  std::weak_ptr<DeviceObject> device_object;
  std::shared_ptr<BluetoothLEDevice::ConnectionStatusHandler> handler;
};

struct ValueRegistration {
  std::size_t remote = 0;
  std::size_t service = 0;
  std::size_t characteristic = 0;
  std::uint64_t service_object = 0;
  std::weak_ptr<ServiceObject> service_ref;
  std::shared_ptr<GattCharacteristic::ValueChangedHandler> handler;
};

struct RadioSim {
  bool present = true;
  bool on = true;
  std::optional<bool> pending_on;  // a granted change not yet in effect
  std::optional<Instant> settle_at;
  Duration settle_delay{0};
  bool stuck = false;
  RadioAccessStatus request_access = RadioAccessStatus::allowed;
  RadioAccessStatus set_state_access = RadioAccessStatus::allowed;
};

struct PowerRegistration {
  std::shared_ptr<PowerBroadcastCallback> callback;
};

struct DeviceNode {
  std::u16string id;
  int remote = -1;  // -1: an extra node
};

class SimCore : public std::enable_shared_from_this<SimCore> {
 public:
  SimCore(World& world, base::Clock& clock, const Scenario& scenario);
  ~SimCore();

  // --- Rules ---
  // Applies the first rule matching `op` on `remote` (-1: no remote): waits or hangs, then
  // gives its failure. Must be called without the mutex.
  std::optional<SimFailure> enter(std::string_view op, int remote);
  // The same for a call on `target` (an audio endpoint's id; empty: none): rules naming a
  // target apply only to calls on it.
  std::optional<SimFailure> enter_on(std::string_view op, std::string_view target);
  WinError to_win_error(const SimFailure& failure) const;
  WinError error(HResult hr) const;
  // The wording of the simulated Windows' system texts.
  MessageLanguage language() const;
  void set_language(MessageLanguage language);

  // --- Callbacks ---
  // Runs `task` on the world's event thread (dropped after shutdown).
  void post_locked(std::function<void()> task);
  bool on_event_thread() const { return std::this_thread::get_id() == event_thread_.load(); }
  bool drain_events(std::chrono::milliseconds limit);

  // --- Remote state (mutex held) ---
  int find_remote_locked(std::string_view key) const;
  int remote_by_address_locked(BluetoothAddress address) const;
  int remote_by_device_id_locked(std::string_view id) const;
  std::string device_id_locked(std::size_t r) const;
  std::string paired_name_locked(std::size_t r) const;
  bool reachable_locked(std::size_t r) const;  // in range, radio on, awake
  bool visible_locked(std::size_t r) const;    // reachable and advertising
  bool bluetooth_on_locked() const;
  // An over-the-air step: brings the link up, or unreachable.
  GattCommunicationStatus over_the_air_locked(std::size_t r);
  void link_down_locked(std::size_t r, bool notify);
  void post_connection_status_locked(std::size_t r);
  void release_link_if_unheld_locked(std::size_t r);
  void set_paired_locked(std::size_t r, bool paired);
  void rebuild_database_locked(std::size_t r);
  bool is_voice_characteristic_locked(std::size_t r, std::size_t s, std::size_t c, const Guid& uuid) const;

  // Sends a notification on the first characteristic with `uuid`, when the remote's link
  // is up and its configuration asks for it.
  bool notify_locked(std::size_t r, const Guid& uuid, std::vector<std::uint8_t> bytes);
  // The remote's own behaviour (sim_remote.cpp).
  void remote_received_write_locked(std::size_t r, const Guid& uuid, const std::vector<std::uint8_t>& bytes);
  void press_voice_locked(std::size_t r, VoiceSource source, std::optional<Duration> hold);
  void release_voice_locked(std::size_t r);
  void start_stream_locked(std::size_t r, std::uint8_t requested_codec);
  void stop_stream_locked(std::size_t r, bool send_stop);
  void produce_frames_locked(std::size_t r, Instant now);
  std::vector<std::uint8_t> capability_reply_locked(std::size_t r) const;

  // --- Radio, power ---
  void set_radio_locked(bool present, bool on, Graveyard& dead);
  void apply_radio_locked(bool on, Graveyard& dead);
  void post_power_locked(std::uint32_t event_type);
  void power_changed(bool suspended);

  // --- Watchers ---
  // (id, name) of the devices a selector matches now, in the remotes' order.
  std::vector<std::pair<std::string, std::string>> matches_locked(Selector selector) const;
  // Reports to running watchers what changed since they last looked.
  void refresh_watchers_locked(Graveyard& dead);
  void post_watcher_event_locked(const std::shared_ptr<WatcherObject>& watcher, int which,
                                 std::shared_ptr<DeviceInfoData> info);

  // --- Device nodes ---
  std::vector<DeviceNode> device_nodes_locked() const;
  std::optional<DevProperty> node_property_locked(std::size_t r, const DevPropKey& key) const;

  // --- Objects ---
  void object_dropped(int kind, std::size_t remote, std::uint64_t id, bool closed);
  void close_device_locked(DeviceObject& device, Graveyard& dead);
  void close_service_locked(ServiceObject& service, Graveyard& dead);

  // --- Timer thread ---
  void wake_timer_locked();
  bool settle();
  void shutdown();

  std::int64_t next_token_locked() { return ++next_token_; }
  std::uint64_t next_object_id_locked() { return ++next_object_id_; }

  // Everything below is guarded by m (the clock and world pointer are fixed).
  mutable std::mutex m;
  std::condition_variable rule_cv;   // hangs and delays
  mutable std::condition_variable hung_cv;   // observers of hung calls (real time)
  std::condition_variable timer_cv;
  std::condition_variable settle_cv;
  std::condition_variable power_cv;
  std::condition_variable pairing_cv;

  World* world;
  base::Clock& clock;
  std::string local_address;
  WindowsVersion windows_version;
  std::vector<SimRemote> remotes;
  RadioSim radio;
  bool suspended = false;
  bool shut_down = false;

  std::vector<OpRule> rules;
  std::uint64_t release_generation = 0;
  bool released_all = false;
  std::size_t hung = 0;
  std::map<std::string, std::uint64_t, std::less<>> op_calls;

  std::map<std::int64_t, StatusRegistration> status_registrations;
  std::map<std::int64_t, ValueRegistration> value_registrations;
  std::vector<std::weak_ptr<WatcherObject>> watchers;
  std::vector<std::weak_ptr<AdvertisementWatcherObject>> advertisement_watchers;

  std::map<PowerNotificationHandle, PowerRegistration> power_registrations;
  std::map<PowerNotificationHandle, int> power_in_flight;
  PowerNotificationHandle next_power_handle = 0x5000;
  std::optional<ProcessPowerThrottlingState> power_throttling;

  std::uint32_t id_list_buffer_small = 0;
  std::vector<std::u16string> extra_nodes;

  std::vector<RemoteButtonListener> button_listeners;

  // The audio endpoints, streams and sessions (sim_audio.h).
  std::unique_ptr<SimAudio> audio;
  // The device nodes of SetupAPI, the system folder and the launched programs
  // (sim_system.h).
  std::unique_ptr<SimSystem> system;
  // The keyboard hook chain, key state, cursor and what the foreground application
  // received (sim_input.h).
  std::unique_ptr<SimInput> input;
  // The input methods and WeType (sim_ime.h).
  std::unique_ptr<SimIme> ime;
  // Raw input devices, registrations and message-only windows (sim_raw_input.h).
  std::unique_ptr<SimRawInput> raw_input;
  // The shell's Apps folder, known folders, shell links, window states and the foreground
  // lock (app_shell_sim.h); made on first use.
  std::shared_ptr<AppShellState> app_shell;
  // The answer to the consent prompt, the elevation requests and the remotes' held buttons
  // (elevation_sim.h); made on first use.
  std::shared_ptr<ElevationState> elevation;
  // Monitors, window rectangles, properties, procedures, registered messages, the mouse
  // capture and menu modes (window_ops_sim.h); made on first use.
  std::shared_ptr<WindowOpsState> window_ops;
  // The location service's answers and what the program asked of it (geolocation_sim.h);
  // made on first use.
  std::shared_ptr<GeolocationState> geolocation;

 private:
  std::optional<SimFailure> enter_matching(std::string_view op, const std::function<bool(const OpRule&)>& applies);
  void timer_loop();
  std::optional<Instant> next_deadline_locked() const;
  void run_due_locked(Instant now, Graveyard& dead);

  std::atomic<int> language_{static_cast<int>(MessageLanguage::english)};

  std::int64_t next_token_ = 0;
  std::uint64_t next_object_id_ = 0;
  std::atomic<std::thread::id> event_thread_{};

  base::JoinHandle timer_thread_;
  bool timer_started_ = false;
  bool timer_kick_ = false;
  Instant processed_through_ = Instant::min();
};

inline constexpr std::string_view kRadioSelector =
    "System.Devices.InterfaceClassGuid:=\"{a8804298-2d5f-42e3-9531-9c8c39eb29ce}\"";
inline constexpr std::string_view kWifiRadioId = "\\\\?\\SWD#RADIO#WiFi#{a8804298-2d5f-42e3-9531-9c8c39eb29ce}";
inline constexpr std::string_view kBluetoothRadioId =
    "\\\\?\\SWD#RADIO#Bluetooth#{a8804298-2d5f-42e3-9531-9c8c39eb29ce}";

// From a stream's start to the end of frame `k` (0-based): a frame goes out once all its
// samples have been heard.
Duration frame_end(std::uint64_t k, std::uint32_t samples_per_frame, std::uint32_t rate);

// The ASCII upper-case copy of an address "e4:aa:ec:12:34:56" as "E4AAEC123456".
std::string address_hex12(BluetoothAddress address);
std::optional<BluetoothAddress> parse_address(std::string_view text);
std::string format_address(BluetoothAddress address);

}  // namespace quelto::winport::detail
