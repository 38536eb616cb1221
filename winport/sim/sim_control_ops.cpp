// Control-socket ops of the simulated remotes, radio, device nodes and port failures.

#include <charconv>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "base/hex.h"
#include "base/json/record.h"
#include "winport/sim/window_text_ops.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/input_sim.h"
#include "winport/remote_gatt.h"
#include "winport/sim/op_args.h"
#include "winport/sim/system_sim.h"
#include "winport/sim/app_shell_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace json = base::json;

namespace {

using Reply = SimWorld::ControlReply;
using Error = std::string;
using U64 = std::optional<std::uint64_t>;
using Flag = std::optional<bool>;
using Text = std::optional<std::string>;

// --- The members of the control ops, read with the record layer -----------------------------

struct RemoteArgs {
  // Names the simulated remote; every op that reads this struct passes it through remote_key
  // before acting, so an unknown remote is rejected before the simulation changes.
  std::string remote;
};
// Used by remote.voice_release, remote.audio_sync and remote.state, which need nothing but the
// remote.
constexpr auto json_schema(json::Type<RemoteArgs>) {
  return json::record<RemoteArgs>("remote", json::required("remote", &RemoteArgs::remote)).without_sequence_form();
}

struct DropLinkArgs {
  std::string remote;
  // When absent, remote.drop_link passes false to drop_link.
  Flag reachable;
};
constexpr auto json_schema(json::Type<DropLinkArgs>) {
  return json::record<DropLinkArgs>("remote.drop_link", json::required("remote", &DropLinkArgs::remote),
                                    json::optional("reachable", &DropLinkArgs::reachable))
      .without_sequence_form();
}

struct ButtonArgs {
  std::string remote;
  std::string button;
  // The schema makes "pressed" required, so this default only matters before parsing.
  bool pressed = false;
};
constexpr auto json_schema(json::Type<ButtonArgs>) {
  return json::record<ButtonArgs>("remote.button", json::required("remote", &ButtonArgs::remote),
                                  json::required("button", &ButtonArgs::button),
                                  json::required("pressed", &ButtonArgs::pressed))
      .without_sequence_form();
}

// A voice press: the remote, how long (the hold of "remote.voice" in "ms", the limit of a held
// "remote.voice_press" in "limitMs") and what the microphone hears.
template <class Op>
struct VoicePressArgsOf {
  std::string remote;
  // Read from the key named by Op::kLengthKey; remote.voice allows 0..kLongestVoiceMs, while
  // remote.voice_press also rejects 0.
  U64 length_ms;
  // Excluded when "wav" is given; with a tone, a missing amplitude becomes 0.3 in voice_source.
  std::optional<double> tone_hz;
  std::optional<double> amplitude;
  // Must be an absolute path; a WAV file also supplies the hold length of remote.voice when "ms"
  // is absent.
  Text wav;
};
template <class Op>
constexpr auto json_schema(json::Type<VoicePressArgsOf<Op>>) {
  using A = VoicePressArgsOf<Op>;
  // Op supplies both the record name used in errors and the length key, so one struct and schema
  // serve both voice ops.
  return json::record<A>(Op::kName, json::required("remote", &A::remote),
                         json::optional(Op::kLengthKey, &A::length_ms), json::optional("toneHz", &A::tone_hz),
                         json::optional("amplitude", &A::amplitude), json::optional("wav", &A::wav))
      .without_sequence_form();
}
// Trait for the fixed-length press, whose length is read from "ms".
struct VoiceOp {
  static constexpr const char* kName = "remote.voice";
  static constexpr const char* kLengthKey = "ms";
};
// Trait for the held press, whose length is the automatic release limit read from "limitMs".
struct HeldVoiceOp {
  static constexpr const char* kName = "remote.voice_press";
  static constexpr const char* kLengthKey = "limitMs";
};
using VoiceArgs = VoicePressArgsOf<VoiceOp>;
using VoicePressArgs = VoicePressArgsOf<HeldVoiceOp>;

struct VoiceProfileArgs {
  // Every field is optional and range-checked in configure_voice; only the given ones overwrite
  // the remote's current profile.
  U64 protocol_version, codecs, interaction, frame_size, notification_size, audio_start_length, audio_start_codec;
  Flag answers_capabilities;
  // Copied into the profile as given, with no length check here.
  std::optional<std::vector<std::uint8_t>> capability_reply;
};
constexpr auto json_schema(json::Type<VoiceProfileArgs>) {
  using A = VoiceProfileArgs;
  return json::record<A>("voice", json::optional("protocolVersion", &A::protocol_version),
                         json::optional("codecs", &A::codecs), json::optional("interaction", &A::interaction),
                         json::optional("frameSize", &A::frame_size),
                         json::optional("notificationSize", &A::notification_size),
                         json::optional("audioStartLength", &A::audio_start_length),
                         json::optional("audioStartCodec", &A::audio_start_codec),
                         json::optional("answersCapabilities", &A::answers_capabilities),
                         json::optional("capabilityReply", &A::capability_reply))
      .without_sequence_form();
}

// The properties are a bit set or a list of names, read by properties().
struct DatabaseArgs {
  // Limited to 0..2 by configure_database before it reaches VoiceDatabaseOptions::voice_services.
  U64 voice_services;
  Flag write_without_response;
  std::optional<json::Value> audio_properties;
  std::optional<json::Value> control_properties;
  // One of "transmit", "audio" or "control", naming the ATVV characteristic the rebuilt database
  // holds twice.
  Text duplicate;
};
constexpr auto json_schema(json::Type<DatabaseArgs>) {
  using A = DatabaseArgs;
  return json::record<A>("database", json::optional("voiceServices", &A::voice_services),
                         json::optional("writeWithoutResponse", &A::write_without_response),
                         json::optional("audioProperties", &A::audio_properties),
                         json::optional("controlProperties", &A::control_properties),
                         json::optional("duplicate", &A::duplicate))
      .without_sequence_form();
}

struct PairingArgs {
  // basicStatus and customStatus are limited to 0..19 and ceremony to 0..31 before being cast to
  // the pairing enums.
  U64 basic_status, ceremony, custom_status;
  Flag paired_despite_failure;
};
constexpr auto json_schema(json::Type<PairingArgs>) {
  using A = PairingArgs;
  return json::record<A>("pairing", json::optional("basicStatus", &A::basic_status),
                         json::optional("ceremony", &A::ceremony), json::optional("customStatus", &A::custom_status),
                         json::optional("pairedDespiteFailure", &A::paired_despite_failure))
      .without_sequence_form();
}

struct DevPropertyArgs {
  // When absent, configure_battery_properties uses kDevPropTypeByte for the type and an empty byte
  // vector for the value.
  std::optional<std::uint32_t> type;
  std::optional<std::vector<std::uint8_t>> value;
};
constexpr auto json_schema(json::Type<DevPropertyArgs>) {
  return json::record<DevPropertyArgs>("device property", json::optional("type", &DevPropertyArgs::type),
                                       json::optional("value", &DevPropertyArgs::value))
      .without_sequence_form();
}

// A property given as null is removed, so the section's own object says which are present.
struct BatteryPropertiesArgs {
  // Maps to kDevPKeyBatteryLevelDevice; "bluetooth" below maps to kDevPKeyBatteryLevelBluetooth.
  std::optional<DevPropertyArgs> device;
  std::optional<DevPropertyArgs> bluetooth;
};
constexpr auto json_schema(json::Type<BatteryPropertiesArgs>) {
  using A = BatteryPropertiesArgs;
  return json::record<A>("batteryProperties", json::optional("device", &A::device),
                         json::optional("bluetooth", &A::bluetooth))
      .without_sequence_form();
}

// "battery" and "modelNumber" given as null are cleared; the request says which are present.
struct ConfigureArgs {
  // Only "remote" is required; any field left out keeps the remote's current setting, apart from
  // the nested database and pairing sections, which are rebuilt from defaults whenever they are
  // given.
  std::string remote;
  Flag in_range, advertising, paired, locate_fails;
  Text name, paired_name, model_number;
  // Limited to 0..100 by configure and then narrowed to a byte.
  U64 battery;
  std::optional<VoiceProfileArgs> voice;
  std::optional<DatabaseArgs> database;
  std::optional<PairingArgs> pairing;
  std::optional<BatteryPropertiesArgs> battery_properties;
};
constexpr auto json_schema(json::Type<ConfigureArgs>) {
  using A = ConfigureArgs;
  return json::record<A>("remote.configure", json::required("remote", &A::remote),
                         json::optional("inRange", &A::in_range), json::optional("advertising", &A::advertising),
                         json::optional("paired", &A::paired), json::optional("locateFails", &A::locate_fails),
                         json::optional("name", &A::name), json::optional("pairedName", &A::paired_name),
                         json::optional("modelNumber", &A::model_number), json::optional("battery", &A::battery),
                         json::optional("voice", &A::voice), json::optional("database", &A::database),
                         json::optional("pairing", &A::pairing),
                         json::optional("batteryProperties", &A::battery_properties))
      .without_sequence_form();
}

// The codes are a number or "0x..." text, read by code_of().
struct FailArgs {
  // Names the port call to fail; is_ime_op and is_audio_op send the rule to ImeSim or AudioSim,
  // and any other call goes to the BLE simulation.
  std::string call;
  Text remote;
  Text endpoint;
  // Each of these is parsed by code_of into a signed 64-bit code.
  std::optional<json::Value> hresult, config_ret, win32;
  // gattStatus is limited to 0..3, pairingStatus to 0..19, accept and times to 32 bits, and
  // delayMs to one day.
  U64 gatt_status, pairing_status, delay_ms, times, accept;
  Flag hang;
  // Accepted only together with "hresult".
  Text message;
};
constexpr auto json_schema(json::Type<FailArgs>) {
  using A = FailArgs;
  return json::record<A>("port.fail", json::required("call", &A::call), json::optional("remote", &A::remote),
                         json::optional("endpoint", &A::endpoint), json::optional("hresult", &A::hresult),
                         json::optional("configRet", &A::config_ret), json::optional("win32", &A::win32),
                         json::optional("gattStatus", &A::gatt_status),
                         json::optional("pairingStatus", &A::pairing_status),
                         json::optional("delayMs", &A::delay_ms), json::optional("times", &A::times),
                         json::optional("hang", &A::hang), json::optional("message", &A::message),
                         json::optional("accept", &A::accept))
      .without_sequence_form();
}

struct RadioArgs {
  // "state" takes on/off/absent; both access fields take the names listed in access_status.
  Text state, request_access, set_state_access;
  // Limited to one hour; radio_set passes it on only when it or "stuck" is given.
  U64 settle_ms;
  Flag stuck;
};
constexpr auto json_schema(json::Type<RadioArgs>) {
  using A = RadioArgs;
  return json::record<A>("radio.set", json::optional("state", &A::state),
                         json::optional("requestAccess", &A::request_access),
                         json::optional("setStateAccess", &A::set_state_access),
                         json::optional("settleMs", &A::settle_ms), json::optional("stuck", &A::stuck))
      .without_sequence_form();
}

struct DevnodesArgs {
  // Limited to 0..1000 before being narrowed to 32 bits.
  U64 buffer_small;
  // Each id is widened one byte per UTF-16 unit, so only ASCII ids come through unchanged.
  std::optional<std::vector<std::string>> add;
};
constexpr auto json_schema(json::Type<DevnodesArgs>) {
  return json::record<DevnodesArgs>("devnodes.set", json::optional("bufferSmall", &DevnodesArgs::buffer_small),
                                    json::optional("add", &DevnodesArgs::add))
      .without_sequence_form();
}

struct LanguageArgs {
  std::string language;
};
constexpr auto json_schema(json::Type<LanguageArgs>) {
  return json::record<LanguageArgs>("system.language", json::required("language", &LanguageArgs::language))
      .without_sequence_form();
}

// --- Checks the record layer leaves to the op ------------------------------------------------


// The simulated fields are narrower than the JSON integers.
base::Expected<U64, Error> at_most(std::string_view op, std::string_view key, U64 v, std::uint64_t max) {
  // An absent value passes through untouched. For example, codecs = 300 with max 0xFF fails with
  // "must be an integer 0..255".
  if (v && *v > max) return base::fail(bad_arg(op, key, "must be an integer 0.." + std::to_string(max)));
  return v;
}

// A code given as a number or as "0x..." text.
base::Expected<std::optional<std::int64_t>, Error> code_of(std::string_view op, std::string_view key,
                                                           const std::optional<json::Value>& code) {
  // An absent code is not an error and yields an empty optional, which fail_op treats as "this
  // kind not given".
  if (!code) return std::optional<std::int64_t>();
  const json::Value& v = *code;
  // Whatever as_i64 accepts is kept as it is, including negative numbers.
  if (auto n = v.as_i64()) return std::optional<std::int64_t>(*n);
  // Otherwise an unsigned value is kept only if it fits in 32 bits.
  if (auto n = v.as_u64(); n && *n <= 0xFFFFFFFFull) return std::optional<std::int64_t>(static_cast<std::int64_t>(*n));
  // The text form needs at least one digit after "0x" or "0X"; "0x" alone falls through to the
  // error.
  if (const std::string* s = v.as_string(); s && s->size() > 2 && (*s)[0] == '0' && ((*s)[1] == 'x' || (*s)[1] == 'X')) {
    std::uint32_t value = 0;
    // Parsing into a uint32_t makes from_chars report out of range for more than eight significant
    // hex digits, so those fail below.
    const auto [end, ec] = std::from_chars(s->data() + 2, s->data() + s->size(), value, 16);
    // The whole rest of the string must be hex digits; "0x12g" stops early and is rejected.
    if (ec == std::errc() && end == s->data() + s->size()) {
      // The 32 bits are reinterpreted as signed. For example, "0x80070005" yields -2147024891,
      // whereas the number 2147942405 is kept positive by as_i64 above.
      return std::optional<std::int64_t>(static_cast<std::int32_t>(value));
    }
  }
  return base::fail(bad_arg(op, key, "must be a number or a \"0x...\" code"));
}

// Evaluates expr once; on failure it returns that error from the enclosing function, otherwise it
// binds target to the moved value. The temporary's name includes target, so several TRYs can share
// one scope.
#define TRY(target, expr)                                  \
  auto target##_result_ = (expr);                          \
  if (!target##_result_) return base::fail(target##_result_.error()); \
  auto target = std::move(*target##_result_)

// Returns the key itself on success so callers can bind it with TRY; the message quotes the
// unknown key.
base::Expected<std::string, Error> remote_key(SimWorld& w, const std::string& key) {
  if (!w.ble().remote(key)) return base::fail("no remote \"" + key + "\"");
  return key;
}

// What the microphone hears during a press: a WAV file, a tone, or silence.
base::Expected<VoiceSource, Error> voice_source(std::string_view op, const std::optional<double>& tone_hz,
                                                const std::optional<double>& amplitude, const Text& wav_path) {
  // A WAV file takes priority, and combining it with a tone is an error rather than a choice; any
  // amplitude is ignored for WAV and for silence.
  if (wav_path) {
    if (tone_hz) return base::fail(std::string(op) + ": give \"toneHz\" or \"wav\", not both");
    // The simulation's working folder is not the caller's.
    if (!std::filesystem::path(*wav_path).is_absolute()) return base::fail(bad_arg(op, "wav", "must be an absolute path"));
    auto wav = VoiceSource::wav_file(*wav_path);
    // The loader's error is prefixed with the op name, so the caller sees which op failed.
    if (!wav) return base::fail(std::string(op) + ": " + wav.error());
    return std::move(*wav);
  }
  if (tone_hz) return VoiceSource::tone(*tone_hz, amplitude.value_or(0.3));
  return VoiceSource::silence();
}

// A held press comes up by itself this long after the microphone opened, unless released.
constexpr std::uint64_t kVoicePressLimitMs = 60 * 1000;
// One hour, the upper bound for "ms" of remote.voice and for "limitMs" of remote.voice_press.
constexpr std::uint64_t kLongestVoiceMs = 3600 * 1000;

constexpr std::string_view kConfigure = "remote.configure";

// An absent value returns fallback, the database option's default. A number up to 0xFF is taken as
// a raw bit set, and a larger number fails with the same message as non-array input. An array ORs
// the gatt_property bits of its names; for example, ["read","notify"] gives read|notify, and an
// empty array gives 0.
base::Expected<std::uint32_t, Error> properties(std::string_view key, const std::optional<json::Value>& v,
                                                std::uint32_t fallback) {
  if (!v) return fallback;
  if (auto n = v->as_u64(); n && *n <= 0xFF) return static_cast<std::uint32_t>(*n);
  const json::Array* names = v->as_array();
  if (names == nullptr) return base::fail(bad_arg(kConfigure, key, "must be a bit set or a list of property names"));
  std::uint32_t bits = 0;
  for (const json::Value& n : *names) {
    const std::string* s = n.as_string();
    if (s == nullptr) return base::fail(bad_arg(kConfigure, key, "must list property names"));
    if (*s == "read") bits |= gatt_property::read;
    else if (*s == "write") bits |= gatt_property::write;
    else if (*s == "writeWithoutResponse") bits |= gatt_property::write_without_response;
    else if (*s == "notify") bits |= gatt_property::notify;
    else if (*s == "indicate") bits |= gatt_property::indicate;
    else return base::fail(bad_arg(kConfigure, key, "has an unknown property \"" + *s + "\""));
  }
  return bits;
}

// Starts from the remote's current profile, which is dereferenced without a check because
// configure has already validated the key. Changes go into the local copy and are stored by
// set_voice_profile only at the end, so any failure here leaves the stored profile untouched.
base::Expected<void, Error> configure_voice(BleSim& sim, const std::string& key, const VoiceProfileArgs& a) {
  constexpr std::string_view op = kConfigure;
  RemoteVoiceProfile p = *sim.voice_profile(key);
  TRY(version, at_most(op, "protocolVersion", a.protocol_version, 0xFFFF));
  TRY(codecs, at_most(op, "codecs", a.codecs, 0xFF));
  TRY(interaction, at_most(op, "interaction", a.interaction, 0xFF));
  TRY(frame_size, at_most(op, "frameSize", a.frame_size, 0xFFFF));
  TRY(notification_size, at_most(op, "notificationSize", a.notification_size, 0xFFFF));
  // Capped at 4 here; the zero check below narrows the valid range to 1..4.
  TRY(start_length, at_most(op, "audioStartLength", a.audio_start_length, 4));
  TRY(start_codec, at_most(op, "audioStartCodec", a.audio_start_codec, 0xFF));
  if (version) p.protocol_version = static_cast<std::uint16_t>(*version);
  if (codecs) p.codecs = static_cast<std::uint8_t>(*codecs);
  if (interaction) p.interaction = static_cast<std::uint8_t>(*interaction);
  if (frame_size) {
    // A zero frame size is rejected separately because at_most allows 0.
    if (*frame_size == 0) return base::fail(bad_arg(op, "frameSize", "must not be 0"));
    p.frame_size = static_cast<std::uint16_t>(*frame_size);
  }
  if (notification_size) p.notification_size = static_cast<std::uint16_t>(*notification_size);
  if (start_length) {
    if (*start_length == 0) return base::fail(bad_arg(op, "audioStartLength", "must be 1 to 4"));
    p.audio_start_length = static_cast<std::uint8_t>(*start_length);
  }
  if (start_codec) p.audio_start_codec = static_cast<std::uint8_t>(*start_codec);
  if (a.answers_capabilities) p.answers_capabilities = *a.answers_capabilities;
  if (a.capability_reply) p.capability_reply = *a.capability_reply;
  sim.set_voice_profile(key, std::move(p));
  return {};
}

// Builds the options from their defaults, not from the remote's present database, so a section
// leaves out fields only to get defaults; only the model number is carried over from the remote.
base::Expected<void, Error> configure_database(BleSim& sim, const std::string& key, const DatabaseArgs& a) {
  VoiceDatabaseOptions o;
  o.model_number = sim.remote(key)->model_number;
  TRY(services, at_most(kConfigure, "voiceServices", a.voice_services, 2));
  // Both property sets are parsed before any option is changed, and their fallback is the options'
  // default.
  TRY(audio, properties("audioProperties", a.audio_properties, o.audio_properties));
  TRY(control, properties("controlProperties", a.control_properties, o.control_properties));
  if (services) o.voice_services = static_cast<int>(*services);
  if (a.write_without_response) o.write_without_response = *a.write_without_response;
  o.audio_properties = audio;
  o.control_properties = control;
  if (a.duplicate) {
    const std::string& which = *a.duplicate;
    if (which == "transmit") o.duplicated_characteristic = kAtvvTransmitUuid;
    else if (which == "audio") o.duplicated_characteristic = kAtvvAudioUuid;
    else if (which == "control") o.duplicated_characteristic = kAtvvControlUuid;
    else return base::fail(bad_arg(kConfigure, "duplicate", "must be \"transmit\", \"audio\" or \"control\""));
  }
  // Replaces the remote's whole GATT database with one generated from the options.
  sim.set_database(key, voice_remote_database(o));
  return {};
}

// A fresh PairingScript each time, so fields left out of the "pairing" section return to the
// script's defaults.
base::Expected<void, Error> configure_pairing(BleSim& sim, const std::string& key, const PairingArgs& a) {
  PairingScript s;
  TRY(basic, at_most(kConfigure, "basicStatus", a.basic_status, 19));
  TRY(ceremony, at_most(kConfigure, "ceremony", a.ceremony, 31));
  TRY(custom, at_most(kConfigure, "customStatus", a.custom_status, 19));
  if (basic) s.basic_status = static_cast<DevicePairingResultStatus>(*basic);
  if (ceremony) s.ceremony = static_cast<DevicePairingKinds>(*ceremony);
  if (custom) s.custom_status = static_cast<DevicePairingResultStatus>(*custom);
  if (a.paired_despite_failure) s.paired_despite_failure = *a.paired_despite_failure;
  sim.set_pairing_script(key, s);
  return {};
}

// `section` is the request's "batteryProperties" object, which says which are given as null.
base::Expected<void, Error> configure_battery_properties(BleSim& sim, const std::string& key,
                                                         const BatteryPropertiesArgs& a, const json::Value& section) {
  // Each entry pairs a JSON name and its property key with a pointer to the parsed optional. Given
  // properties are set, properties present but null are removed, and names missing from the
  // section are left alone.
  for (const auto& [name, property, given] :
       {std::tuple{"device", kDevPKeyBatteryLevelDevice, &a.device},
        std::tuple{"bluetooth", kDevPKeyBatteryLevelBluetooth, &a.bluetooth}}) {
    if (*given) {
      const DevPropertyArgs& p = **given;
      sim.set_device_property(key, property,
                              DevProperty{p.type.value_or(kDevPropTypeByte), p.value.value_or(std::vector<std::uint8_t>{})});
    } else if (section.get(name) != nullptr) {
      sim.set_device_property(key, property, std::nullopt);
    }
  }
  return {};
}

// Settings are applied in request order with no rollback. A later failure, such as battery 150 or
// a bad "voice" section, returns an error after earlier fields like inRange or name have already
// changed.
Reply configure(SimWorld& w, const json::Value& request) {
  TRY(args, op_args<ConfigureArgs>(kConfigure, request));
  TRY(key, remote_key(w, args.remote));
  BleSim& sim = w.ble();
  if (args.in_range) sim.set_in_range(key, *args.in_range);
  if (args.advertising) sim.set_advertising(key, *args.advertising);
  if (args.paired) sim.set_paired(key, *args.paired);
  if (args.locate_fails) sim.set_device_node_locate_fails(key, *args.locate_fails);
  if (args.name) sim.set_name(key, *args.name);
  if (args.paired_name) sim.set_paired_name(key, *args.paired_name);
  // A number sets the level, an explicit null clears it, and an absent key leaves it unchanged;
  // modelNumber below follows the same three cases.
  TRY(battery, at_most(kConfigure, "battery", args.battery, 100));
  if (battery) {
    sim.set_battery(key, static_cast<std::uint8_t>(*battery));
  } else if (request.get("battery") != nullptr) {
    sim.set_battery(key, std::nullopt);
  }
  if (args.model_number) {
    sim.set_model_number(key, *args.model_number);
  } else if (request.get("modelNumber") != nullptr) {
    sim.set_model_number(key, std::nullopt);
  }
  if (args.voice) {
    if (auto r = configure_voice(sim, key, *args.voice); !r) return base::fail(r.error());
  }
  if (args.database) {
    if (auto r = configure_database(sim, key, *args.database); !r) return base::fail(r.error());
  }
  if (args.pairing) {
    if (auto r = configure_pairing(sim, key, *args.pairing); !r) return base::fail(r.error());
  }
  if (args.battery_properties) {
    // args.battery_properties being set means the request has this key, so the result of get() is
    // dereferenced directly.
    const json::Value& section = *request.get("batteryProperties");
    if (auto r = configure_battery_properties(sim, key, *args.battery_properties, section); !r) {
      return base::fail(r.error());
    }
  }
  // Success replies with an empty object.
  return json::Object{};
}

// Builds a JSON snapshot of one remote for remote.state. Handler counts and CCCD values are keyed
// by UUID text, and transmitWrites lists each write to the ATVV transmit characteristic as hex, in
// the order writes() gives them.
json::Object observation(SimWorld& w, const std::string& key) {
  const RemoteObservation o = *w.ble().observe(key);
  json::Object out;
  out.set("inRange", o.in_range);
  out.set("paired", o.paired);
  out.set("linkUp", o.link_up);
  out.set("voiceKeyDown", o.voice_key_down);
  out.set("streaming", o.streaming);
  out.set("streamId", o.stream_id);
  out.set("openDevices", o.open_devices);
  out.set("openServices", o.open_services);
  out.set("openRequests", o.open_requests);
  out.set("connectionStatusHandlers", o.connection_status_handlers);
  json::Object handlers;
  for (const auto& [uuid, n] : o.value_changed_handlers) handlers.set(uuid.to_string(), n);
  out.set("valueChangedHandlers", std::move(handlers));
  json::Object cccd;
  for (const auto& [uuid, v] : o.cccd) cccd.set(uuid.to_string(), v);
  out.set("cccd", std::move(cccd));
  out.set("capabilityRequests", o.capability_requests);
  out.set("micOpens", o.mic_opens);
  out.set("micCloses", o.mic_closes);
  out.set("micExtends", o.mic_extends);
  out.set("audioSyncs", o.audio_syncs);
  out.set("frames", o.frames);
  out.set("audioNotifications", o.audio_notifications);
  out.set("controlNotifications", o.control_notifications);
  json::Array writes;
  for (const GattWriteRecord& r : w.ble().writes(key, kAtvvTransmitUuid)) writes.emplace_back(base::format_hex_bytes(r.bytes));
  out.set("transmitWrites", std::move(writes));
  return out;
}

// Builds one OpRule from the request. At most one failure kind may be given; with none,
// rule.failure stays unset and the rule carries only delay, hang and times.
Reply fail_op(SimWorld& w, const json::Value& request) {
  constexpr std::string_view op = "port.fail";
  TRY(args, op_args<FailArgs>(op, request));
  OpRule rule;
  rule.op = args.call;
  if (args.remote) rule.remote = *args.remote;
  // All codes and limits are validated before the kind count, so a bad value is reported even when
  // too many kinds are also given.
  TRY(hresult, code_of(op, "hresult", args.hresult));
  TRY(gatt, at_most(op, "gattStatus", args.gatt_status, 3));
  TRY(config_ret, code_of(op, "configRet", args.config_ret));
  TRY(win32, code_of(op, "win32", args.win32));
  TRY(pairing, at_most(op, "pairingStatus", args.pairing_status, 19));
  TRY(accept, at_most(op, "accept", args.accept, 0xFFFFFFFF));
  TRY(delay, at_most(op, "delayMs", args.delay_ms, 24ull * 3600 * 1000));
  TRY(times, at_most(op, "times", args.times, 0xFFFFFFFF));
  // Counts the failure kinds given, so that, for example, hresult together with win32 is rejected.
  const int kinds = (hresult ? 1 : 0) + (gatt ? 1 : 0) + (config_ret ? 1 : 0) + (win32 ? 1 : 0) + (pairing ? 1 : 0) +
                    (accept ? 1 : 0);
  if (kinds > 1) {
    return base::fail(std::string("port.fail: give one of hresult, gattStatus, configRet, win32, pairingStatus, accept"));
  }
  if (hresult) rule.failure = SimFailure{FailureKind::hresult, *hresult, std::nullopt};
  if (gatt) rule.failure = SimFailure{FailureKind::gatt_status, static_cast<std::int64_t>(*gatt), std::nullopt};
  if (config_ret) rule.failure = SimFailure{FailureKind::config_ret, *config_ret, std::nullopt};
  if (win32) rule.failure = SimFailure{FailureKind::win32, *win32, std::nullopt};
  if (pairing) rule.failure = SimFailure{FailureKind::pairing_status, static_cast<std::int64_t>(*pairing), std::nullopt};
  // "accept" makes the call succeed with this value instead of failing.
  if (accept) rule.failure = SimFailure::accepting(static_cast<std::uint32_t>(*accept));
  if (args.message) {
    // Since message requires hresult, rule.failure was set above and can be dereferenced.
    if (!hresult) return base::fail(std::string("port.fail: \"message\" goes with \"hresult\""));
    rule.failure->message = *args.message;
  }
  if (delay) rule.delay = std::chrono::milliseconds(*delay);
  // A missing "hang" becomes false.
  rule.hang = args.hang.value_or(false);
  if (times) rule.times = static_cast<std::uint32_t>(*times);
  // Input-method rules cannot name a remote; "endpoint" is not used on this path.
  if (is_ime_op(args.call)) {
    if (!rule.remote.empty()) return base::fail(std::string("port.fail: input-method calls take no \"remote\""));
    if (auto added = ImeSim(w).add_rule(std::move(rule)); !added) return base::fail("port.fail: " + added.error());
    return json::Object{};
  }
  if (is_audio_op(args.call)) {
    // Audio calls are limited to one endpoint (id or name) instead of a remote.
    if (!rule.remote.empty()) return base::fail(std::string("port.fail: audio calls take \"endpoint\", not \"remote\""));
    // The endpoint is stored in rule.remote, the field the audio simulation matches on.
    if (args.endpoint) rule.remote = *args.endpoint;
    if (auto added = AudioSim(w).add_rule(std::move(rule)); !added) return base::fail("port.fail: " + added.error());
    return json::Object{};
  }
  // Other calls become BLE rules, with or without a remote, and "endpoint" is ignored.
  if (auto added = w.ble().add_rule(std::move(rule)); !added) return base::fail("port.fail: " + added.error());
  return json::Object{};
}

// A missing field counts as "allowed", which radio_set relies on when only one of the two access
// fields is given.
base::Expected<RadioAccessStatus, Error> access_status(std::string_view key, const Text& v) {
  if (!v) return RadioAccessStatus::allowed;
  if (*v == "allowed") return RadioAccessStatus::allowed;
  if (*v == "deniedByUser") return RadioAccessStatus::denied_by_user;
  if (*v == "deniedBySystem") return RadioAccessStatus::denied_by_system;
  if (*v == "unspecified") return RadioAccessStatus::unspecified;
  return base::fail(bad_arg("radio.set", key, "must be \"allowed\", \"deniedByUser\", \"deniedBySystem\" or \"unspecified\""));
}

// Applies state, then access, then settle, replying with the radio state. A bad access or settle
// value fails after a given state has already been applied.
Reply radio_set(SimWorld& w, const json::Value& request) {
  constexpr std::string_view op = "radio.set";
  TRY(args, op_args<RadioArgs>(op, request));
  BleSim& sim = w.ble();
  if (args.state) {
    const std::string& state = *args.state;
    if (state == "on") sim.set_radio_state(RadioState::on);
    else if (state == "off") sim.set_radio_state(RadioState::off);
    else if (state == "absent") sim.set_radio_state(RadioState::absent);
    else return base::fail(bad_arg(op, "state", "must be \"on\", \"off\" or \"absent\""));
  }
  TRY(request_access, access_status("requestAccess", args.request_access));
  TRY(set_access, access_status("setStateAccess", args.set_state_access));
  // Both statuses are set together, so giving only requestAccess resets setStateAccess to allowed,
  // and the reverse.
  if (args.request_access || args.set_state_access) sim.set_radio_access(request_access, set_access);
  TRY(settle, at_most(op, "settleMs", args.settle_ms, 3600 * 1000));
  // With only "stuck" given, the settle time is 0 ms; with only settleMs given, stuck becomes
  // false.
  if (settle || args.stuck) {
    sim.set_radio_settle(std::chrono::milliseconds(settle.value_or(0)), args.stuck.value_or(false));
  }
  json::Object reply;
  // Reports the current state even when the request set none.
  reply.set("state", radio_state_name(sim.radio_state()));
  return reply;
}

}  // namespace

// The lambdas capture the world by pointer, so each registered op works only while that world
// lives.
void register_ble_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("remote.drop_link", [w](const json::Value& request) -> Reply {
    TRY(args, op_args<DropLinkArgs>("remote.drop_link", request));
    TRY(key, remote_key(*w, args.remote));
    // By default the link drops as if the remote were out of reach.
    w->ble().drop_link(key, args.reachable.value_or(false));
    return json::Object{};
  });
  w->register_control_op("remote.button", [w](const json::Value& request) -> Reply {
    TRY(args, op_args<ButtonArgs>("remote.button", request));
    TRY(key, remote_key(*w, args.remote));
    // Failures from the BLE button call are reported with the op name in front.
    if (auto done = w->ble().button(key, args.button, args.pressed); !done) {
      return base::fail("remote.button: " + done.error());
    }
    return json::Object{};
  });
  w->register_control_op("remote.voice", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "remote.voice";
    TRY(args, op_args<VoiceArgs>(op, request));
    TRY(key, remote_key(*w, args.remote));
    // Unlike remote.voice_press, 0 is accepted here.
    TRY(ms, at_most(op, "ms", args.length_ms, kLongestVoiceMs));
    TRY(source, voice_source(op, args.tone_hz, args.amplitude, args.wav));
    std::optional<std::chrono::milliseconds> hold;
    if (ms) hold = std::chrono::milliseconds(*ms);
    // Without "ms", the source's own duration sets the hold. For example, a 2.5 s WAV file gives
    // holdMs 2500, while a tone or silence gives none and fails below.
    if (!hold) hold = source.duration();
    if (!hold) return base::fail(std::string("remote.voice: \"ms\" is needed unless a WAV file gives the length"));
    w->ble().press_voice(key, std::move(source), *hold);
    json::Object reply;
    // Replies with the hold actually used, which may come from the WAV file.
    reply.set("holdMs", static_cast<std::uint64_t>(hold->count()));
    return reply;
  });
  // The press a test releases itself, once it has seen what it waits for during the press.
  w->register_control_op("remote.voice_press", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "remote.voice_press";
    TRY(args, op_args<VoicePressArgs>(op, request));
    TRY(key, remote_key(*w, args.remote));
    // Checked by hand because at_most would let 0 through.
    if (args.length_ms && (*args.length_ms == 0 || *args.length_ms > kLongestVoiceMs)) {
      return base::fail(bad_arg(op, "limitMs", "must be an integer 1.." + std::to_string(kLongestVoiceMs)));
    }
    TRY(source, voice_source(op, args.tone_hz, args.amplitude, args.wav));
    // With no "limitMs", the press releases itself after kVoicePressLimitMs (60000 ms).
    const std::uint64_t limit = args.length_ms.value_or(kVoicePressLimitMs);
    if (auto pressed = w->ble().press_voice_held(key, std::move(source), std::chrono::milliseconds(limit)); !pressed) {
      return base::fail(std::string(op) + ": " + pressed.error());
    }
    json::Object reply;
    // Echoes the limit in effect, including the default.
    reply.set("limitMs", limit);
    return reply;
  });
  w->register_control_op("remote.voice_release", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "remote.voice_release";
    TRY(args, op_args<RemoteArgs>(op, request));
    TRY(key, remote_key(*w, args.remote));
    // Errors from the BLE release call are passed back with the op name in front.
    if (auto released = w->ble().release_voice_held(key); !released) {
      return base::fail(std::string(op) + ": " + released.error());
    }
    return json::Object{};
  });
  w->register_control_op("remote.audio_sync", [w](const json::Value& request) -> Reply {
    TRY(args, op_args<RemoteArgs>("remote.audio_sync", request));
    TRY(key, remote_key(*w, args.remote));
    w->ble().request_audio_sync(key);
    return json::Object{};
  });
  // The request is handled by configure, which applies its fields in order with no rollback.
  w->register_control_op("remote.configure", [w](const json::Value& request) { return configure(*w, request); });
  w->register_control_op("remote.state", [w](const json::Value& request) -> Reply {
    TRY(args, op_args<RemoteArgs>("remote.state", request));
    TRY(key, remote_key(*w, args.remote));
    json::Object reply;
    // The device id is dereferenced directly because remote_key accepted the key.
    reply.set("deviceId", *w->ble().device_id(key));
    reply.set("state", observation(*w, key));
    return reply;
  });
  w->register_control_op("radio.set", [w](const json::Value& request) { return radio_set(*w, request); });
  w->register_control_op("devnodes.set", [w](const json::Value& request) -> Reply {
    TRY(args, op_args<DevnodesArgs>("devnodes.set", request));
    // The buffer limit is applied before any ids are added.
    TRY(buffer_small, at_most("devnodes.set", "bufferSmall", args.buffer_small, 1000));
    if (buffer_small) w->ble().set_id_list_buffer_small(static_cast<std::uint32_t>(*buffer_small));
    if (args.add) {
      for (const std::string& id : *args.add) w->ble().add_device_node(std::u16string(id.begin(), id.end()));
    }
    return json::Object{};
  });
  w->register_control_op("port.fail", [w](const json::Value& request) { return fail_op(*w, request); });
  // Calls the BLE simulation's clear_rules; the request body is ignored.
  w->register_control_op("port.clear", [w](const json::Value&) -> Reply {
    w->ble().clear_rules();
    return json::Object{};
  });
  w->register_control_op("port.release", [w](const json::Value&) -> Reply {
    // Calls the BLE simulation's release_all; the request body is ignored.
    w->ble().release_all();
    return json::Object{};
  });
  w->register_control_op("system.language", [w](const json::Value& request) -> Reply {
    TRY(args, op_args<LanguageArgs>("system.language", request));
    auto language = parse_message_language(args.language);
    // The language name is parsed by parse_message_language; anything it rejects fails with this
    // message.
    if (!language) return base::fail(bad_arg("system.language", "language", "must be \"en\" or \"zh\""));
    w->set_ui_language(*language);
    return json::Object{};
  });
  // The other simulated areas register their own ops on the same world.
  register_audio_control_ops(*w);
  register_system_control_ops(*w);
  register_input_control_ops(*w);
  register_ime_control_ops(*w);
  register_app_shell_control_ops(*w);
  register_window_control_ops(*w);
}

}  // namespace quelto::winport
