#pragma once
// The simulated Bluetooth side of a World: the adapter and its radio, the remotes (each
// with its GATT database and its own voice-protocol behaviour), the device nodes Windows
// keeps for paired remotes, and the power notifications. The program sees all of it only
// through the port (ble.h, devices.h, power.h, runtime.h); tests drive and observe it here
// and through the control socket. Every port operation can be made to fail, wait or hang
// (OpRule). The link rules are written down in docs/simulation.md.
//
// Timing runs on the world's clock. While a remote streams audio or holds its voice key
// for a set time, a thread of the simulation ("quelto-sim-ble") waits on that clock;
// otherwise it does not, so with a ManualClock it counts as a waiter only while it has
// something to do. settle() waits until everything due by the clock's current time has
// happened and every callback it caused has run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "winport/ble.h"
#include "winport/devices.h"
#include "winport/guid.h"
#include "winport/power.h"
#include "winport/sim/scenario.h"
#include "winport/win_error.h"

namespace quelto::winport {

class World;
class SimWorld;

namespace detail {
class SimCore;
}  // namespace detail

// --- GATT databases -----------------------------------------------------------------------

struct GattCharacteristicSpec {
  Guid uuid;
  std::uint32_t properties = 0;      // gatt_property bits
  std::vector<std::uint8_t> value;   // what a read gives
  friend bool operator==(const GattCharacteristicSpec&, const GattCharacteristicSpec&) = default;
};

struct GattServiceSpec {
  Guid uuid;
  std::vector<GattCharacteristicSpec> characteristics;
  friend bool operator==(const GattServiceSpec&, const GattServiceSpec&) = default;
};

using GattDatabase = std::vector<GattServiceSpec>;

// The database of a voice remote, and its variants for the edge cases of the set-up.
struct VoiceDatabaseOptions {
  int voice_services = 1;                       // copies of the voice service: 0, 1 or 2
  std::optional<Guid> duplicated_characteristic;  // a voice characteristic present twice
  bool write_without_response = true;           // offered by the transmit characteristic
  std::uint32_t audio_properties = gatt_property::notify;
  std::uint32_t control_properties = gatt_property::notify;
  std::optional<std::string> model_number;      // Device Information with it; none: no such service
};
GattDatabase voice_remote_database(const VoiceDatabaseOptions& options);

// --- The remote's own voice behaviour -------------------------------------------------------

struct RemoteVoiceProfile {
  std::uint16_t protocol_version = 0x0100;  // below 0x0100: the 0.x reply and command forms
  std::uint8_t codecs = 0x03;               // bit 0: ADPCM 8 kHz, bit 1: ADPCM 16 kHz
  std::uint8_t interaction = 0x01;          // in the 1.x reply and AUDIO_START byte 1
  std::uint16_t frame_size = 120;           // ADPCM bytes per frame (two samples each)
  std::uint16_t notification_size = 0;      // audio bytes per notification; 0: frame_size
  std::uint8_t audio_start_length = 4;      // AUDIO_START is 1 to 4 bytes long
  std::optional<std::uint8_t> audio_start_codec;  // none: the codec MIC_OPEN asked for (0.x) or the best one
  bool answers_capabilities = true;
  bool streams_on_mic_open = true;  // false: MIC_OPEN is counted but starts no stream
  std::optional<std::vector<std::uint8_t>> capability_reply;  // sent instead of the reply of its version

  friend bool operator==(const RemoteVoiceProfile&, const RemoteVoiceProfile&) = default;
};

// What the remote's microphone hears: 16 kHz mono samples.
class VoiceSource {
 public:
  static VoiceSource silence();
  static VoiceSource tone(double hz, double amplitude = 0.3);  // amplitude: of full scale
  // A RIFF/WAVE file of 16-bit PCM at 16000 Hz, mono or stereo (stereo is mixed down).
  static base::Expected<VoiceSource, std::string> wav_file(const std::filesystem::path& path);
  static VoiceSource samples(std::vector<std::int16_t> pcm_16k);

  // Sample `index` at `rate` Hz (16000 or 8000); silence past the end of recorded audio.
  std::int16_t sample(std::uint64_t index, std::uint32_t rate) const;
  // Length of recorded audio; nullopt for a tone or silence.
  std::optional<std::chrono::milliseconds> duration() const;

 private:
  double tone_hz_ = 0;
  double amplitude_ = 0;
  std::shared_ptr<const std::vector<std::int16_t>> pcm_;
};

// How the remote answers pairing.
struct PairingScript {
  DevicePairingResultStatus basic_status = DevicePairingResultStatus::paired;  // PairAsync() in range
  DevicePairingKinds ceremony = DevicePairingKinds::confirm_only;           // asked of a custom pairing
  DevicePairingResultStatus custom_status = DevicePairingResultStatus::paired;  // once the ceremony is accepted
  bool paired_despite_failure = false;  // a final Failed (19) still leaves the remote paired

  friend bool operator==(const PairingScript&, const PairingScript&) = default;
};

// --- Failures, delays and hangs -------------------------------------------------------------

enum class FailureKind {
  hresult,      // a failing Windows Runtime / COM call (code: the HRESULT)
  gatt_status,  // a GattCommunicationStatus answer
  config_ret,   // a CONFIGRET of the configuration manager
  win32,        // a Win32 error code (power calls, SetProcessInformation)
  pairing_status,  // a DevicePairingResultStatus answer
  accepted_records,  // SendInput takes only the first `code` records of the call
};

struct SimFailure {
  FailureKind kind = FailureKind::hresult;
  std::int64_t code = 0;
  std::optional<std::string> message;  // hresult only; none: the system's text in the world's language

  static SimFailure hresult_code(HResult hr, std::optional<std::string> text = std::nullopt) {
    return SimFailure{FailureKind::hresult, hr, std::move(text)};
  }
  static SimFailure gatt(GattCommunicationStatus status) {
    return SimFailure{FailureKind::gatt_status, static_cast<std::int64_t>(status), std::nullopt};
  }
  static SimFailure config(ConfigRet code) { return SimFailure{FailureKind::config_ret, code, std::nullopt}; }
  static SimFailure win32_code(std::uint32_t code) { return SimFailure{FailureKind::win32, code, std::nullopt}; }
  static SimFailure pairing(DevicePairingResultStatus status) {
    return SimFailure{FailureKind::pairing_status, static_cast<std::int64_t>(status), std::nullopt};
  }
  static SimFailure accepting(std::uint32_t records) {
    return SimFailure{FailureKind::accepted_records, records, std::nullopt};
  }
};

// Applies to the calls of `op` (the Windows call's name, see sim_op_names()) on `remote`
// (a remote's key; empty: every call). The call first waits `delay` on the world's clock,
// or hangs until release_all(); then it fails with `failure` or proceeds normally.
struct OpRule {
  std::string op;
  std::string remote;
  std::optional<base::Clock::Duration> delay;
  bool hang = false;
  std::optional<SimFailure> failure;
  std::optional<std::uint32_t> times;  // applies to this many calls; none: to every call

  static OpRule failing(std::string op, SimFailure failure) {
    OpRule r;
    r.op = std::move(op);
    r.failure = std::move(failure);
    return r;
  }
  static OpRule hanging(std::string op) {
    OpRule r;
    r.op = std::move(op);
    r.hang = true;
    return r;
  }
  static OpRule delayed(std::string op, base::Clock::Duration delay) {
    OpRule r;
    r.op = std::move(op);
    r.delay = delay;
    return r;
  }
  OpRule& on(std::string remote_key) {
    remote = std::move(remote_key);
    return *this;
  }
  OpRule& limit(std::uint32_t calls) {
    times = calls;
    return *this;
  }
};

// Every operation name a rule can name, with the failure kinds it can give.
struct SimOpInfo {
  std::string_view name;
  std::vector<FailureKind> failures;
};
const std::vector<SimOpInfo>& sim_op_names();

// --- Observation ----------------------------------------------------------------------------

struct GattWriteRecord {
  std::vector<std::uint8_t> bytes;
  bool with_response = true;
  friend bool operator==(const GattWriteRecord&, const GattWriteRecord&) = default;
};

struct RemoteObservation {
  bool in_range = false;
  bool paired = false;
  bool link_up = false;
  bool voice_key_down = false;
  bool streaming = false;
  std::uint8_t stream_id = 0;
  std::size_t open_devices = 0;   // device objects not yet closed (nor dropped)
  std::size_t open_services = 0;
  std::size_t open_requests = 0;  // connection-parameter requests
  std::size_t connection_status_handlers = 0;
  std::map<Guid, std::size_t> value_changed_handlers;  // by characteristic
  std::map<Guid, std::uint16_t> cccd;                  // the remote's configuration, by characteristic
  std::uint64_t capability_requests = 0;
  std::uint64_t mic_opens = 0;
  std::uint64_t mic_closes = 0;
  std::uint64_t mic_extends = 0;
  std::uint64_t audio_syncs = 0;
  std::uint64_t frames = 0;               // audio frames encoded
  std::uint64_t audio_notifications = 0;  // notifications sent on the audio characteristic
  std::uint64_t control_notifications = 0;
};

// A press or release of one of the remote's buttons that is not its voice key. Returns an
// error text when the press cannot be delivered.
using RemoteButtonListener =
    std::function<base::Expected<void, std::string>(const std::string& remote, const std::string& button, bool pressed)>;

// The name of the voice key in button operations.
inline constexpr std::string_view kVoiceButton = "voice";

class BleSim {
 public:
  // Built by the World from its scenario; reached as world.ble().
  BleSim(World& world, base::Clock& clock, const Scenario& scenario);
  ~BleSim();
  BleSim(const BleSim&) = delete;
  BleSim& operator=(const BleSim&) = delete;

  // --- Remotes (by key); false when there is no such remote ---
  std::vector<std::string> remote_keys() const;
  std::optional<RemoteScenario> remote(std::string_view key) const;
  // "BluetoothLE#BluetoothLE" + the adapter's address + "-" + the remote's address.
  std::optional<std::string> device_id(std::string_view key) const;
  // Drops the link now (connection status 0 to the device's handlers) and leaves the
  // remote in range or not.
  bool drop_link(std::string_view key, bool reachable);
  bool set_in_range(std::string_view key, bool in_range);
  bool set_advertising(std::string_view key, bool advertising);
  bool set_paired(std::string_view key, bool paired);
  bool set_name(std::string_view key, std::string name);
  // The name of the paired endpoint (what device enumeration shows); empty: the LE name.
  bool set_paired_name(std::string_view key, std::string name);
  bool set_battery(std::string_view key, std::optional<std::uint8_t> level);
  // Also rebuilds the Device Information value of the database.
  bool set_model_number(std::string_view key, std::optional<std::string> model);
  bool set_database(std::string_view key, GattDatabase database);
  bool set_voice_profile(std::string_view key, RemoteVoiceProfile profile);
  std::optional<RemoteVoiceProfile> voice_profile(std::string_view key) const;
  bool set_pairing_script(std::string_view key, PairingScript script);

  // --- The remote's voice key ---
  // Presses the voice key (the remote asks for the microphone with START_SEARCH when its
  // link is up) with `source` as what the microphone hears; with `hold`, the key is
  // released that long after the press, or after the stream started when it started later.
  bool press_voice(std::string_view key, VoiceSource source, std::optional<base::Clock::Duration> hold = std::nullopt);
  bool release_voice(std::string_view key);
  // A press the caller releases itself (release_voice_held), with `limit` as a timed hold's
  // length: the key comes up by then however the caller fares. Refused while the key is
  // down; the release is refused while it is up, saying when the limit ended the press.
  base::Expected<void, std::string> press_voice_held(std::string_view key, VoiceSource source,
                                                     base::Clock::Duration limit);
  base::Expected<void, std::string> release_voice_held(std::string_view key);
  // Sends AUDIO_SYNC with the encoder's state before the next frame of the stream.
  bool request_audio_sync(std::string_view key);
  // Presses or releases a button: the voice key here, others through the listeners
  // (the simulated HID input registers one). Fails for an unknown remote, or a button no
  // listener takes.
  base::Expected<void, std::string> button(std::string_view key, std::string_view button, bool pressed);
  void add_button_listener(RemoteButtonListener listener);

  // --- Device nodes ---
  // Overrides one property of the remote's node (nullopt: the property is absent); the
  // battery level sets both battery keys unless overridden.
  bool set_device_property(std::string_view key, const DevPropKey& property, std::optional<DevProperty> value);
  bool clear_device_property_overrides(std::string_view key);
  // The next `count` CM_Get_Device_ID_ListW calls answer CR_BUFFER_SMALL.
  void set_id_list_buffer_small(std::uint32_t count);
  // A further present node with this instance id (to make an id ambiguous, or malformed).
  void add_device_node(std::u16string instance_id);
  // CM_Locate_DevNodeW fails for the remote's node while it is listed.
  bool set_device_node_locate_fails(std::string_view key, bool fails);

  // --- The radio and the adapter ---
  RadioState radio_state() const;
  void set_radio_state(RadioState state);
  // What Radio.RequestAccessAsync and Radio.SetStateAsync answer.
  void set_radio_access(RadioAccessStatus request_access, RadioAccessStatus set_state_access);
  // A granted state change takes effect this long after it was asked for; `stuck`: never.
  void set_radio_settle(base::Clock::Duration delay, bool stuck = false);

  // --- Failures ---
  // Refuses an unknown op or a failure kind the op cannot give.
  base::Expected<void, std::string> add_rule(OpRule rule);
  void clear_rules();
  // Ends every hang and delay now, and lets hangs that start later pass at once until
  // clear_rules() (for test teardown).
  void release_all();
  // Calls waiting in a hang right now; wait_for_hung waits (in real time, bounded) until at
  // least `n` are.
  std::size_t hung_calls() const;
  bool wait_for_hung(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // --- Observation ---
  std::optional<RemoteObservation> observe(std::string_view key) const;
  // Writes to the characteristic(s) with this UUID, in order.
  std::vector<GattWriteRecord> writes(std::string_view key, const Guid& characteristic) const;
  std::size_t power_registrations() const;
  std::optional<ProcessPowerThrottlingState> power_throttling() const;
  std::uint64_t op_calls(std::string_view op) const;

  // Waits until what is due by the clock's current time has happened and the callbacks it
  // caused have run (bounded in real time; false if that did not happen).
  bool settle();

  // --- For World ---
  // The clock chosen when the world was built.
  base::Clock& clock() const;
  MessageLanguage message_language() const;
  void set_message_language(MessageLanguage language);
  void update_scenario(Scenario& scenario) const;
  void power_changed(bool suspended);
  void shutdown();
  const std::shared_ptr<detail::SimCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::SimCore> core_;
};

// The control-socket ops of the remotes, the radio, the failures and the power
// notifications (see docs/simulation.md).
void register_ble_control_ops(SimWorld& world);

// The simulated BLE machine of the world, for the port calls that run over it.
std::shared_ptr<detail::SimCore> sim_core_of(World& world);

}  // namespace quelto::winport
