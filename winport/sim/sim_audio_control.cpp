// Control-socket ops of the simulated audio endpoints, their sessions and recordings.

#include <string>

#include "winport/sim/audio_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace json = base::json;

namespace {

using Reply = SimWorld::ControlReply;
using Error = std::string;

Error bad(std::string_view op, std::string_view key, std::string_view expected) {
  return std::string(op) + ": \"" + std::string(key) + "\" " + std::string(expected);
}

// The endpoint the request names in "endpoint" (an id or a friendly name).
base::Expected<std::string, Error> endpoint_of(const AudioSim& sim, std::string_view op, const json::Value& request) {
  const json::Value* v = request.get("endpoint");
  if (v == nullptr || !v->is_string()) return base::fail(bad(op, "endpoint", "must be a string"));
  auto id = sim.resolve(*v->as_string());
  if (!id) return base::fail(std::string(op) + ": no audio endpoint \"" + *v->as_string() + "\"");
  return *id;
}

base::Expected<std::optional<bool>, Error> opt_bool(std::string_view op, const json::Value& request, std::string_view key) {
  const json::Value* v = request.get(key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool()) return base::fail(bad(op, key, "must be true or false"));
  return std::optional<bool>(*v->as_bool());
}

base::Expected<std::optional<double>, Error> opt_unit(std::string_view op, const json::Value& request, std::string_view key) {
  const json::Value* v = request.get(key);
  if (v == nullptr) return std::optional<double>();
  auto n = v->as_f64();
  if (!n || !(*n >= 0.0 && *n <= 1.0)) return base::fail(bad(op, key, "must be a number 0.0..1.0"));
  return std::optional<double>(*n);
}

json::Object session_json(const AudioSessionObservation& s) {
  json::Object o;
  o.set("pid", s.pid);
  o.set("muted", s.muted);
  o.set("stuckMute", s.stuck_mute);
  o.set("volume", static_cast<double>(s.volume));
  o.set("duckingOptOut", s.ducking_opt_out);
  return o;
}

json::Object endpoint_json(const AudioSim& sim, const std::string& id) {
  json::Object o;
  const auto seen = sim.observe(id);
  if (!seen) return o;
  const AudioEndpointScenario& e = seen->endpoint;
  o.set("id", e.id);
  o.set("name", e.name);
  o.set("flow", audio_flow_name(e.flow));
  o.set("state", endpoint_state_name(e.state));
  o.set("muted", e.muted);
  o.set("stuckMute", seen->stuck_mute);
  o.set("level", e.level);
  o.set("default", e.is_default);
  o.set("openClients", seen->open_clients);
  o.set("startedStreams", seen->started_streams);
  o.set("padding", seen->padding);
  o.set("samples", seen->recorded_samples);
  o.set("underruns", seen->underruns);
  o.set("mutedFrames", seen->muted_frames);
  json::Array sessions;
  for (const AudioSessionObservation& s : sim.sessions(id)) sessions.emplace_back(session_json(s));
  o.set("sessions", std::move(sessions));
  return o;
}

base::Expected<AudioFlow, Error> flow_of(std::string_view op, const json::Value& request) {
  const json::Value* v = request.get("flow");
  const std::string* s = v != nullptr ? v->as_string() : nullptr;
  if (s != nullptr && *s == "render") return AudioFlow::render;
  if (s != nullptr && *s == "capture") return AudioFlow::capture;
  return base::fail(bad(op, "flow", "must be \"render\" or \"capture\""));
}

Reply change_endpoint(AudioSim& sim, const json::Value& request) {
  constexpr std::string_view op = "audio.endpoint";
  auto id = endpoint_of(sim, op, request);
  if (!id) return base::fail(id.error());
  auto muted = opt_bool(op, request, "muted");
  if (!muted) return base::fail(muted.error());
  auto stuck = opt_bool(op, request, "stuckMute");
  if (!stuck) return base::fail(stuck.error());
  auto level = opt_unit(op, request, "level");
  if (!level) return base::fail(level.error());
  auto make_default = opt_bool(op, request, "default");
  if (!make_default) return base::fail(make_default.error());
  std::optional<std::string> name;
  if (const json::Value* v = request.get("name")) {
    if (!v->is_string()) return base::fail(bad(op, "name", "must be a string"));
    name = *v->as_string();
  }
  std::optional<EndpointState> state;
  if (const json::Value* v = request.get("state")) {
    const std::string* s = v->as_string();
    if (s != nullptr) state = parse_endpoint_state(*s);
    if (!state) return base::fail(bad(op, "state", "must be \"active\", \"disabled\", \"notPresent\" or \"unplugged\""));
  }
  if (*make_default && !**make_default) return base::fail(bad(op, "default", "can only be true (see audio.default)"));
  if (name) sim.rename(*id, std::move(*name));
  if (*muted) sim.set_muted(*id, **muted);
  if (*stuck) sim.set_stuck_mute(*id, **stuck);
  if (*level) sim.set_level(*id, **level);
  if (state) sim.set_state(*id, *state);
  if (*make_default) sim.set_default_endpoint(sim.observe(*id)->endpoint.flow, *id);
  json::Object reply;
  reply.set("endpoint", endpoint_json(sim, *id));
  return reply;
}

Reply add_endpoint(AudioSim& sim, const json::Value& request) {
  auto endpoint = parse_audio_endpoint(request, "audio.add", sim.endpoints().size());
  if (!endpoint) return base::fail(endpoint.error());
  if (request.get("id") == nullptr) endpoint->id.clear();  // a fresh one
  auto id = sim.add(std::move(*endpoint));
  if (!id) return base::fail("audio.add: " + id.error());
  json::Object reply;
  reply.set("endpoint", endpoint_json(sim, *id));
  return reply;
}

Reply change_session(AudioSim& sim, const json::Value& request) {
  constexpr std::string_view op = "audio.session";
  auto id = endpoint_of(sim, op, request);
  if (!id) return base::fail(id.error());
  std::uint32_t pid = current_process_id();
  if (const json::Value* v = request.get("pid")) {
    auto n = v->as_u64();
    if (!n || *n > 0xFFFFFFFFull) return base::fail(bad(op, "pid", "must be a process id"));
    pid = static_cast<std::uint32_t>(*n);
  }
  AudioSessionChange change;
  auto muted = opt_bool(op, request, "muted");
  if (!muted) return base::fail(muted.error());
  auto stuck = opt_bool(op, request, "stuckMute");
  if (!stuck) return base::fail(stuck.error());
  auto volume = opt_unit(op, request, "volume");
  if (!volume) return base::fail(volume.error());
  change.muted = *muted;
  change.stuck_mute = *stuck;
  if (*volume) change.volume = static_cast<float>(**volume);
  // Another application's session is made on demand; this process's comes from its streams.
  if (pid != current_process_id()) sim.add_session(*id, pid);
  if (!sim.change_session(*id, pid, change)) {
    return base::fail(std::string(op) + ": process " + std::to_string(pid) + " has no session on " + *id);
  }
  for (const AudioSessionObservation& s : sim.sessions(*id)) {
    if (s.pid == pid) {
      json::Object reply;
      reply.set("session", session_json(s));
      return reply;
    }
  }
  return json::Object{};
}

}  // namespace

void register_audio_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("audio.endpoints", [w](const json::Value&) -> Reply {
    AudioSim sim(*w);
    json::Array list;
    for (const AudioEndpointScenario& e : sim.endpoints()) list.emplace_back(endpoint_json(sim, e.id));
    json::Object reply;
    reply.set("endpoints", std::move(list));
    return reply;
  });
  w->register_control_op("audio.endpoint", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    return change_endpoint(sim, request);
  });
  w->register_control_op("audio.add", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    return add_endpoint(sim, request);
  });
  w->register_control_op("audio.remove", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    auto id = endpoint_of(sim, "audio.remove", request);
    if (!id) return base::fail(id.error());
    sim.remove(*id);
    return json::Object{};
  });
  w->register_control_op("audio.invalidate", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    auto id = endpoint_of(sim, "audio.invalidate", request);
    if (!id) return base::fail(id.error());
    sim.invalidate(*id);
    return json::Object{};
  });
  w->register_control_op("audio.default", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    auto flow = flow_of("audio.default", request);
    if (!flow) return base::fail(flow.error());
    const json::Value* v = request.get("endpoint");
    if (v == nullptr || !(v->is_null() || v->is_string())) {
      return base::fail(bad("audio.default", "endpoint", "must be an endpoint or null"));
    }
    std::optional<std::string_view> endpoint;
    if (v->is_string()) endpoint = *v->as_string();
    if (!sim.set_default_endpoint(*flow, endpoint)) {
      return base::fail("audio.default: no " + std::string(audio_flow_name(*flow)) + " endpoint \"" +
                        std::string(endpoint.value_or("")) + "\"");
    }
    json::Object reply;
    const auto now = sim.default_endpoint(*flow);
    reply.set("endpoint", now ? json::Value(*now) : json::Value(nullptr));
    return reply;
  });
  w->register_control_op("audio.session", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    return change_session(sim, request);
  });
  w->register_control_op("audio.recording", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    const json::Value* v = request.get("endpoint");
    if (v == nullptr || !v->is_string()) return base::fail(bad("audio.recording", "endpoint", "must be a string"));
    // A removed endpoint is still named by its id.
    const std::string endpoint = sim.resolve(*v->as_string()).value_or(*v->as_string());
    auto path = sim.recording_file(endpoint);
    if (!path) return base::fail("audio.recording: " + path.error());
    json::Object reply;
    reply.set("path", path->string());
    reply.set("samples", static_cast<std::uint64_t>(sim.recording(endpoint).size()));
    reply.set("underruns", sim.underruns(endpoint));
    return reply;
  });
  w->register_control_op("audio.underruns", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    const json::Value* v = request.get("endpoint");
    if (v == nullptr || !v->is_string()) return base::fail(bad("audio.underruns", "endpoint", "must be a string"));
    const auto id = sim.resolve(*v->as_string());
    const std::string endpoint = id.value_or(*v->as_string());
    if (!id && sim.recording(endpoint).empty()) {
      return base::fail("audio.underruns: no audio endpoint \"" + endpoint + "\"");
    }
    json::Object reply;
    reply.set("underruns", sim.underruns(endpoint));
    return reply;
  });
}

}  // namespace quelto::winport
