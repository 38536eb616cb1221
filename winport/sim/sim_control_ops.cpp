// Control-socket ops of the simulated remotes, radio, device nodes and port failures.

#include <charconv>
#include <chrono>
#include <filesystem>

#include "base/hex.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/ble_sim.h"
#include "winport/remote_gatt.h"
#include "winport/sim/system_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace json = base::json;

namespace {

using Reply = SimWorld::ControlReply;
using Error = std::string;

// Reads the members of one request, naming the op in its errors.
class Request {
 public:
  Request(std::string_view op, const json::Value& v) : op_(op), v_(v) {}

  const json::Value* find(std::string_view key) const { return v_.get(key); }

  Error bad(std::string_view key, std::string_view expected) const {
    return std::string(op_) + ": \"" + std::string(key) + "\" " + std::string(expected);
  }

  base::Expected<std::string, Error> string(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr || !v->is_string()) return base::fail(bad(key, "must be a string"));
    return *v->as_string();
  }

  base::Expected<std::optional<bool>, Error> opt_bool(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::optional<bool>();
    if (!v->is_bool()) return base::fail(bad(key, "must be true or false"));
    return std::optional<bool>(*v->as_bool());
  }

  base::Expected<std::optional<std::uint64_t>, Error> opt_u64(std::string_view key, std::uint64_t max) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::optional<std::uint64_t>();
    auto n = v->as_u64();
    if (!n || *n > max) return base::fail(bad(key, "must be an integer 0.." + std::to_string(max)));
    return std::optional<std::uint64_t>(*n);
  }

  base::Expected<std::optional<double>, Error> opt_number(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::optional<double>();
    auto n = v->as_f64();
    if (!n) return base::fail(bad(key, "must be a number"));
    return std::optional<double>(*n);
  }

  // A code given as a number or as "0x..." text.
  base::Expected<std::optional<std::int64_t>, Error> opt_code(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::optional<std::int64_t>();
    if (auto n = v->as_i64()) return std::optional<std::int64_t>(*n);
    if (auto n = v->as_u64(); n && *n <= 0xFFFFFFFFull) return std::optional<std::int64_t>(static_cast<std::int64_t>(*n));
    if (const std::string* s = v->as_string(); s && s->size() > 2 && (*s)[0] == '0' && ((*s)[1] == 'x' || (*s)[1] == 'X')) {
      std::uint32_t value = 0;
      const auto [end, ec] = std::from_chars(s->data() + 2, s->data() + s->size(), value, 16);
      if (ec == std::errc() && end == s->data() + s->size()) {
        return std::optional<std::int64_t>(static_cast<std::int32_t>(value));
      }
    }
    return base::fail(bad(key, "must be a number or a \"0x...\" code"));
  }

  base::Expected<std::optional<std::vector<std::uint8_t>>, Error> opt_bytes(std::string_view key) const {
    const json::Value* v = find(key);
    if (v == nullptr) return std::optional<std::vector<std::uint8_t>>();
    const json::Array* a = v->as_array();
    std::vector<std::uint8_t> out;
    if (a == nullptr) return base::fail(bad(key, "must be an array of bytes"));
    for (const json::Value& b : *a) {
      auto n = b.as_u64();
      if (!n || *n > 255) return base::fail(bad(key, "must be an array of bytes"));
      out.push_back(static_cast<std::uint8_t>(*n));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
  }

  Request member(std::string_view key) const { return Request(op_, *find(key)); }

 private:
  std::string_view op_;
  const json::Value& v_;
};

#define TRY(target, expr)                                  \
  auto target##_result_ = (expr);                          \
  if (!target##_result_) return base::fail(target##_result_.error()); \
  auto target = std::move(*target##_result_)

base::Expected<std::string, Error> remote_key(SimWorld& w, const Request& req) {
  auto key = req.string("remote");
  if (!key) return key;
  if (!w.ble().remote(*key)) return base::fail("no remote \"" + *key + "\"");
  return key;
}

base::Expected<std::uint32_t, Error> properties(const Request& req, std::string_view key, std::uint32_t fallback) {
  const json::Value* v = req.find(key);
  if (v == nullptr) return fallback;
  if (auto n = v->as_u64(); n && *n <= 0xFF) return static_cast<std::uint32_t>(*n);
  const json::Array* names = v->as_array();
  if (names == nullptr) return base::fail(req.bad(key, "must be a bit set or a list of property names"));
  std::uint32_t bits = 0;
  for (const json::Value& n : *names) {
    const std::string* s = n.as_string();
    if (s == nullptr) return base::fail(req.bad(key, "must list property names"));
    if (*s == "read") bits |= gatt_property::read;
    else if (*s == "write") bits |= gatt_property::write;
    else if (*s == "writeWithoutResponse") bits |= gatt_property::write_without_response;
    else if (*s == "notify") bits |= gatt_property::notify;
    else if (*s == "indicate") bits |= gatt_property::indicate;
    else return base::fail(req.bad(key, "has an unknown property \"" + *s + "\""));
  }
  return bits;
}

base::Expected<void, Error> configure_voice(BleSim& sim, const std::string& key, const Request& req) {
  RemoteVoiceProfile p = *sim.voice_profile(key);
  TRY(version, req.opt_u64("protocolVersion", 0xFFFF));
  TRY(codecs, req.opt_u64("codecs", 0xFF));
  TRY(interaction, req.opt_u64("interaction", 0xFF));
  TRY(frame_size, req.opt_u64("frameSize", 0xFFFF));
  TRY(notification_size, req.opt_u64("notificationSize", 0xFFFF));
  TRY(start_length, req.opt_u64("audioStartLength", 4));
  TRY(start_codec, req.opt_u64("audioStartCodec", 0xFF));
  TRY(answers, req.opt_bool("answersCapabilities"));
  TRY(reply, req.opt_bytes("capabilityReply"));
  if (version) p.protocol_version = static_cast<std::uint16_t>(*version);
  if (codecs) p.codecs = static_cast<std::uint8_t>(*codecs);
  if (interaction) p.interaction = static_cast<std::uint8_t>(*interaction);
  if (frame_size) {
    if (*frame_size == 0) return base::fail(req.bad("frameSize", "must not be 0"));
    p.frame_size = static_cast<std::uint16_t>(*frame_size);
  }
  if (notification_size) p.notification_size = static_cast<std::uint16_t>(*notification_size);
  if (start_length) {
    if (*start_length == 0) return base::fail(req.bad("audioStartLength", "must be 1 to 4"));
    p.audio_start_length = static_cast<std::uint8_t>(*start_length);
  }
  if (start_codec) p.audio_start_codec = static_cast<std::uint8_t>(*start_codec);
  if (answers) p.answers_capabilities = *answers;
  if (reply) p.capability_reply = std::move(*reply);
  sim.set_voice_profile(key, std::move(p));
  return {};
}

base::Expected<void, Error> configure_database(BleSim& sim, const std::string& key, const Request& req) {
  VoiceDatabaseOptions o;
  o.model_number = sim.remote(key)->model_number;
  TRY(services, req.opt_u64("voiceServices", 2));
  TRY(wwr, req.opt_bool("writeWithoutResponse"));
  TRY(audio, properties(req, "audioProperties", o.audio_properties));
  TRY(control, properties(req, "controlProperties", o.control_properties));
  if (services) o.voice_services = static_cast<int>(*services);
  if (wwr) o.write_without_response = *wwr;
  o.audio_properties = audio;
  o.control_properties = control;
  if (req.find("duplicate") != nullptr) {
    TRY(which, req.string("duplicate"));
    if (which == "transmit") o.duplicated_characteristic = kAtvvTransmitUuid;
    else if (which == "audio") o.duplicated_characteristic = kAtvvAudioUuid;
    else if (which == "control") o.duplicated_characteristic = kAtvvControlUuid;
    else return base::fail(req.bad("duplicate", "must be \"transmit\", \"audio\" or \"control\""));
  }
  sim.set_database(key, voice_remote_database(o));
  return {};
}

base::Expected<void, Error> configure_pairing(BleSim& sim, const std::string& key, const Request& req) {
  PairingScript s;
  TRY(basic, req.opt_u64("basicStatus", 19));
  TRY(ceremony, req.opt_u64("ceremony", 31));
  TRY(custom, req.opt_u64("customStatus", 19));
  TRY(despite, req.opt_bool("pairedDespiteFailure"));
  if (basic) s.basic_status = static_cast<DevicePairingResultStatus>(*basic);
  if (ceremony) s.ceremony = static_cast<DevicePairingKinds>(*ceremony);
  if (custom) s.custom_status = static_cast<DevicePairingResultStatus>(*custom);
  if (despite) s.paired_despite_failure = *despite;
  sim.set_pairing_script(key, s);
  return {};
}

base::Expected<void, Error> configure_battery_properties(BleSim& sim, const std::string& key, const Request& req) {
  for (const auto& [name, property] : {std::pair{"device", kDevPKeyBatteryLevelDevice},
                                       std::pair{"bluetooth", kDevPKeyBatteryLevelBluetooth}}) {
    const json::Value* v = req.find(name);
    if (v == nullptr) continue;
    if (v->is_null()) {
      sim.set_device_property(key, property, std::nullopt);
      continue;
    }
    if (!v->is_object()) return base::fail(req.bad(name, "must be null or {\"type\", \"value\"}"));
    const Request member = req.member(name);
    TRY(type, member.opt_u64("type", 0xFFFFFFFF));
    TRY(value, member.opt_bytes("value"));
    sim.set_device_property(key, property,
                            DevProperty{static_cast<std::uint32_t>(type.value_or(kDevPropTypeByte)), value.value_or(std::vector<std::uint8_t>{})});
  }
  return {};
}

Reply configure(SimWorld& w, const json::Value& request) {
  const Request req("remote.configure", request);
  TRY(key, remote_key(w, req));
  BleSim& sim = w.ble();
  TRY(in_range, req.opt_bool("inRange"));
  TRY(advertising, req.opt_bool("advertising"));
  TRY(paired, req.opt_bool("paired"));
  TRY(locate_fails, req.opt_bool("locateFails"));
  if (in_range) sim.set_in_range(key, *in_range);
  if (advertising) sim.set_advertising(key, *advertising);
  if (paired) sim.set_paired(key, *paired);
  if (locate_fails) sim.set_device_node_locate_fails(key, *locate_fails);
  if (req.find("name") != nullptr) {
    TRY(name, req.string("name"));
    sim.set_name(key, name);
  }
  if (req.find("pairedName") != nullptr) {
    TRY(name, req.string("pairedName"));
    sim.set_paired_name(key, name);
  }
  if (const json::Value* battery = req.find("battery")) {
    if (battery->is_null()) {
      sim.set_battery(key, std::nullopt);
    } else {
      TRY(level, req.opt_u64("battery", 100));
      sim.set_battery(key, static_cast<std::uint8_t>(*level));
    }
  }
  if (const json::Value* model = req.find("modelNumber")) {
    if (model->is_null()) {
      sim.set_model_number(key, std::nullopt);
    } else {
      TRY(text, req.string("modelNumber"));
      sim.set_model_number(key, text);
    }
  }
  auto section = [&](std::string_view name, auto apply) -> base::Expected<void, Error> {
    const json::Value* v = req.find(name);
    if (v == nullptr) return {};
    if (!v->is_object()) return base::fail(req.bad(name, "must be an object"));
    return apply(sim, key, Request("remote.configure", *v));
  };
  if (auto r = section("voice", configure_voice); !r) return base::fail(r.error());
  if (auto r = section("database", configure_database); !r) return base::fail(r.error());
  if (auto r = section("pairing", configure_pairing); !r) return base::fail(r.error());
  if (auto r = section("batteryProperties", configure_battery_properties); !r) return base::fail(r.error());
  return json::Object{};
}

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

Reply fail_op(SimWorld& w, const json::Value& request) {
  const Request req("port.fail", request);
  OpRule rule;
  TRY(call, req.string("call"));
  rule.op = call;
  if (req.find("remote") != nullptr) {
    TRY(remote, req.string("remote"));
    rule.remote = remote;
  }
  TRY(hresult, req.opt_code("hresult"));
  TRY(gatt, req.opt_u64("gattStatus", 3));
  TRY(config_ret, req.opt_code("configRet"));
  TRY(win32, req.opt_code("win32"));
  TRY(pairing, req.opt_u64("pairingStatus", 19));
  TRY(delay, req.opt_u64("delayMs", 24ull * 3600 * 1000));
  TRY(hang, req.opt_bool("hang"));
  TRY(times, req.opt_u64("times", 0xFFFFFFFF));
  const int kinds = (hresult ? 1 : 0) + (gatt ? 1 : 0) + (config_ret ? 1 : 0) + (win32 ? 1 : 0) + (pairing ? 1 : 0);
  if (kinds > 1) return base::fail(std::string("port.fail: give one of hresult, gattStatus, configRet, win32, pairingStatus"));
  if (hresult) rule.failure = SimFailure{FailureKind::hresult, *hresult, std::nullopt};
  if (gatt) rule.failure = SimFailure{FailureKind::gatt_status, static_cast<std::int64_t>(*gatt), std::nullopt};
  if (config_ret) rule.failure = SimFailure{FailureKind::config_ret, *config_ret, std::nullopt};
  if (win32) rule.failure = SimFailure{FailureKind::win32, *win32, std::nullopt};
  if (pairing) rule.failure = SimFailure{FailureKind::pairing_status, static_cast<std::int64_t>(*pairing), std::nullopt};
  if (req.find("message") != nullptr) {
    if (!hresult) return base::fail(std::string("port.fail: \"message\" goes with \"hresult\""));
    TRY(message, req.string("message"));
    rule.failure->message = message;
  }
  if (delay) rule.delay = std::chrono::milliseconds(*delay);
  rule.hang = hang.value_or(false);
  if (times) rule.times = static_cast<std::uint32_t>(*times);
  if (is_audio_op(call)) {
    // Audio calls are limited to one endpoint (id or name) instead of a remote.
    if (!rule.remote.empty()) return base::fail(std::string("port.fail: audio calls take \"endpoint\", not \"remote\""));
    if (req.find("endpoint") != nullptr) {
      TRY(endpoint, req.string("endpoint"));
      rule.remote = endpoint;
    }
    if (auto added = AudioSim(w).add_rule(std::move(rule)); !added) return base::fail("port.fail: " + added.error());
    return json::Object{};
  }
  if (auto added = w.ble().add_rule(std::move(rule)); !added) return base::fail("port.fail: " + added.error());
  return json::Object{};
}

base::Expected<RadioAccessStatus, Error> access_status(const Request& req, std::string_view key, RadioAccessStatus fallback) {
  const json::Value* v = req.find(key);
  if (v == nullptr) return fallback;
  const std::string* s = v->as_string();
  if (s != nullptr && *s == "allowed") return RadioAccessStatus::allowed;
  if (s != nullptr && *s == "deniedByUser") return RadioAccessStatus::denied_by_user;
  if (s != nullptr && *s == "deniedBySystem") return RadioAccessStatus::denied_by_system;
  if (s != nullptr && *s == "unspecified") return RadioAccessStatus::unspecified;
  return base::fail(req.bad(key, "must be \"allowed\", \"deniedByUser\", \"deniedBySystem\" or \"unspecified\""));
}

Reply radio_set(SimWorld& w, const json::Value& request) {
  const Request req("radio.set", request);
  BleSim& sim = w.ble();
  if (req.find("state") != nullptr) {
    TRY(state, req.string("state"));
    if (state == "on") sim.set_radio_state(RadioState::on);
    else if (state == "off") sim.set_radio_state(RadioState::off);
    else if (state == "absent") sim.set_radio_state(RadioState::absent);
    else return base::fail(req.bad("state", "must be \"on\", \"off\" or \"absent\""));
  }
  TRY(request_access, access_status(req, "requestAccess", RadioAccessStatus::allowed));
  TRY(set_access, access_status(req, "setStateAccess", RadioAccessStatus::allowed));
  if (req.find("requestAccess") != nullptr || req.find("setStateAccess") != nullptr) {
    sim.set_radio_access(request_access, set_access);
  }
  TRY(settle, req.opt_u64("settleMs", 3600 * 1000));
  TRY(stuck, req.opt_bool("stuck"));
  if (settle || stuck) sim.set_radio_settle(std::chrono::milliseconds(settle.value_or(0)), stuck.value_or(false));
  json::Object reply;
  reply.set("state", radio_state_name(sim.radio_state()));
  return reply;
}

}  // namespace

void register_ble_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("remote.drop_link", [w](const json::Value& request) -> Reply {
    const Request req("remote.drop_link", request);
    TRY(key, remote_key(*w, req));
    TRY(reachable, req.opt_bool("reachable"));
    w->ble().drop_link(key, reachable.value_or(false));
    return json::Object{};
  });
  w->register_control_op("remote.button", [w](const json::Value& request) -> Reply {
    const Request req("remote.button", request);
    TRY(key, remote_key(*w, req));
    TRY(button, req.string("button"));
    TRY(pressed, req.opt_bool("pressed"));
    if (!pressed) return base::fail(req.bad("pressed", "must be true or false"));
    if (auto done = w->ble().button(key, button, *pressed); !done) return base::fail("remote.button: " + done.error());
    return json::Object{};
  });
  w->register_control_op("remote.voice", [w](const json::Value& request) -> Reply {
    const Request req("remote.voice", request);
    TRY(key, remote_key(*w, req));
    TRY(ms, req.opt_u64("ms", 3600 * 1000));
    TRY(tone, req.opt_number("toneHz"));
    TRY(amplitude, req.opt_number("amplitude"));
    VoiceSource source = VoiceSource::silence();
    if (req.find("wav") != nullptr) {
      if (tone) return base::fail(std::string("remote.voice: give \"toneHz\" or \"wav\", not both"));
      TRY(path, req.string("wav"));
      // The simulation's working folder is not the caller's.
      if (!std::filesystem::path(path).is_absolute()) return base::fail(req.bad("wav", "must be an absolute path"));
      auto wav = VoiceSource::wav_file(path);
      if (!wav) return base::fail("remote.voice: " + wav.error());
      source = std::move(*wav);
    } else if (tone) {
      source = VoiceSource::tone(*tone, amplitude.value_or(0.3));
    }
    std::optional<std::chrono::milliseconds> hold;
    if (ms) hold = std::chrono::milliseconds(*ms);
    if (!hold) hold = source.duration();
    if (!hold) return base::fail(std::string("remote.voice: \"ms\" is needed unless a WAV file gives the length"));
    w->ble().press_voice(key, std::move(source), *hold);
    json::Object reply;
    reply.set("holdMs", static_cast<std::uint64_t>(hold->count()));
    return reply;
  });
  w->register_control_op("remote.audio_sync", [w](const json::Value& request) -> Reply {
    const Request req("remote.audio_sync", request);
    TRY(key, remote_key(*w, req));
    w->ble().request_audio_sync(key);
    return json::Object{};
  });
  w->register_control_op("remote.configure", [w](const json::Value& request) { return configure(*w, request); });
  w->register_control_op("remote.state", [w](const json::Value& request) -> Reply {
    const Request req("remote.state", request);
    TRY(key, remote_key(*w, req));
    json::Object reply;
    reply.set("deviceId", *w->ble().device_id(key));
    reply.set("state", observation(*w, key));
    return reply;
  });
  w->register_control_op("radio.set", [w](const json::Value& request) { return radio_set(*w, request); });
  w->register_control_op("devnodes.set", [w](const json::Value& request) -> Reply {
    const Request req("devnodes.set", request);
    TRY(buffer_small, req.opt_u64("bufferSmall", 1000));
    if (buffer_small) w->ble().set_id_list_buffer_small(static_cast<std::uint32_t>(*buffer_small));
    if (const json::Value* add = req.find("add")) {
      const json::Array* ids = add->as_array();
      if (ids == nullptr) return base::fail(req.bad("add", "must be a list of instance ids"));
      for (const json::Value& id : *ids) {
        const std::string* s = id.as_string();
        if (s == nullptr) return base::fail(req.bad("add", "must be a list of instance ids"));
        w->ble().add_device_node(std::u16string(s->begin(), s->end()));
      }
    }
    return json::Object{};
  });
  w->register_control_op("port.fail", [w](const json::Value& request) { return fail_op(*w, request); });
  w->register_control_op("port.clear", [w](const json::Value&) -> Reply {
    w->ble().clear_rules();
    return json::Object{};
  });
  w->register_control_op("port.release", [w](const json::Value&) -> Reply {
    w->ble().release_all();
    return json::Object{};
  });
  w->register_control_op("system.language", [w](const json::Value& request) -> Reply {
    const Request req("system.language", request);
    TRY(text, req.string("language"));
    auto language = parse_message_language(text);
    if (!language) return base::fail(req.bad("language", "must be \"en\" or \"zh\""));
    w->set_ui_language(*language);
    return json::Object{};
  });
  register_audio_control_ops(*w);
  register_system_control_ops(*w);
}

}  // namespace quelto::winport
