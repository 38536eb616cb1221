// Control-socket ops of the simulated audio endpoints, their sessions and recordings.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace json = base::json;

namespace {

using Reply = SimWorld::ControlReply;
using Error = std::string;


// The members of the control ops, read with the record layer.

// "endpoint": an id or a friendly name.
struct EndpointArgs {
  // The id or friendly name exactly as sent; endpoint_of turns it into an endpoint id before any
  // op uses it.
  std::string endpoint;
};
constexpr auto json_schema(json::Type<EndpointArgs>) {
  return json::record<EndpointArgs>("audio endpoint", json::required("endpoint", &EndpointArgs::endpoint))
      .without_sequence_form();
}

// Arguments of audio.endpoint. Every member except "endpoint" is optional, and an absent one
// leaves that property of the endpoint unchanged.
struct ChangeEndpointArgs {
  std::string endpoint;
  std::optional<bool> muted;
  std::optional<bool> stuck_mute;
  // Checked against 0.0..1.0 by is_unit before anything is changed.
  std::optional<double> level;
  // Read from the JSON member "default". change_endpoint accepts only true here.
  std::optional<bool> make_default;
  std::optional<std::string> name;
  // Kept as text here and turned into an EndpointState by parse_endpoint_state in change_endpoint.
  std::optional<std::string> state;
};
constexpr auto json_schema(json::Type<ChangeEndpointArgs>) {
  using A = ChangeEndpointArgs;
  // The JSON names are camelCase ("stuckMute", "default"), while the fields are snake_case.
  return json::record<A>("audio.endpoint", json::required("endpoint", &A::endpoint), json::optional("muted", &A::muted),
                         json::optional("stuckMute", &A::stuck_mute), json::optional("level", &A::level),
                         json::optional("default", &A::make_default), json::optional("name", &A::name),
                         json::optional("state", &A::state))
      .without_sequence_form();
}

// Arguments of audio.session. A missing pid means this program's own process.
struct SessionArgs {
  std::string endpoint;
  std::optional<std::uint32_t> pid;
  std::optional<bool> muted;
  std::optional<bool> stuck_mute;
  std::optional<double> volume;
  // Held as a raw value because the state may be given as a name or as a number; session_state_of
  // decides which.
  std::optional<json::Value> state;
};
constexpr auto json_schema(json::Type<SessionArgs>) {
  using A = SessionArgs;
  return json::record<A>("audio.session", json::required("endpoint", &A::endpoint), json::optional("pid", &A::pid),
                         json::optional("muted", &A::muted), json::optional("stuckMute", &A::stuck_mute),
                         json::optional("volume", &A::volume), json::optional("state", &A::state))
      .without_sequence_form();
}

// "endpoint" is required but may be null: no default endpoint.
struct DefaultArgs {
  std::string flow;
  // Held as a raw value so the handler can tell a string from null and refuse any other type.
  json::Value endpoint;
};
constexpr auto json_schema(json::Type<DefaultArgs>) {
  return json::record<DefaultArgs>("audio.default", json::required("flow", &DefaultArgs::flow),
                                   json::required("endpoint", &DefaultArgs::endpoint))
      .without_sequence_form();
}

// The endpoint `name` names (an id or a friendly name).
base::Expected<std::string, Error> endpoint_of(const AudioSim& sim, std::string_view op, const std::string& name) {
  // resolve gives nullopt when neither an id nor a name matches. The error then quotes the name as
  // given, prefixed with the op.
  auto id = sim.resolve(name);
  if (!id) return base::fail(std::string(op) + ": no audio endpoint \"" + name + "\"");
  return *id;
}

// A level or volume, 0.0..1.0.
bool is_unit(const std::optional<double>& v) { return !v || (*v >= 0.0 && *v <= 1.0); }

// Gives "" for any value outside the three named states. session_json relies on this to fall back
// to writing the number.
std::string_view session_state_name(AudioSessionState state) {
  switch (state) {
    case AudioSessionState::inactive: return "inactive";
    case AudioSessionState::active: return "active";
    case AudioSessionState::expired: return "expired";
  }
  return "";
}

// "inactive", "active", "expired", or a number (a state no session should report).
std::optional<AudioSessionState> session_state_of(const json::Value& v) {
  if (const std::string* name = v.as_string()) {
    // The lookup reuses session_state_name, so the names accepted here are the same names
    // session_json reports.
    for (auto s : {AudioSessionState::inactive, AudioSessionState::active, AudioSessionState::expired}) {
      if (session_state_name(s) == *name) return s;
    }
    return std::nullopt;
  }
  // Any integer in the 32-bit signed range is cast as it is. For example, 7 becomes a state with
  // no name, and session_json later reports it as the number 7. A larger number, or a value that
  // is neither a string nor an integer, gives nullopt, and the caller turns that into its error.
  if (auto n = v.as_i64(); n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()) return static_cast<AudioSessionState>(*n);
  return std::nullopt;
}

// Converts one session observation to JSON; the float volume is widened to double.
json::Object session_json(const AudioSessionObservation& s) {
  json::Object o;
  o.set("pid", s.pid);
  o.set("muted", s.muted);
  o.set("stuckMute", s.stuck_mute);
  o.set("volume", static_cast<double>(s.volume));
  o.set("duckingOptOut", s.ducking_opt_out);
  // For example, a state of 7 has no name, so "state": 7 is written instead of a string.
  if (auto name = session_state_name(s.state); !name.empty()) {
    o.set("state", name);
  } else {
    o.set("state", static_cast<std::int64_t>(s.state));
  }
  return o;
}

// Builds the reply view of one endpoint from sim.observe plus its sessions. An id that observe
// does not know gives an empty object rather than an error.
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

// Only the two exact lowercase names are accepted; "all" is not a flow for these ops.
base::Expected<AudioFlow, Error> flow_of(std::string_view op, const std::string& flow) {
  if (flow == "render") return AudioFlow::render;
  if (flow == "capture") return AudioFlow::capture;
  return base::fail(bad_arg(op, "flow", "must be \"render\" or \"capture\""));
}

// Handles audio.endpoint. All validation runs before the first change, so a rejected request
// leaves the endpoint untouched.
Reply change_endpoint(AudioSim& sim, const json::Value& request) {
  constexpr std::string_view op = "audio.endpoint";
  auto args = op_args<ChangeEndpointArgs>(op, request);
  if (!args) return base::fail(std::move(args).error());
  auto id = endpoint_of(sim, op, args->endpoint);
  if (!id) return base::fail(id.error());
  if (!is_unit(args->level)) return base::fail(bad_arg(op, "level", "must be a number 0.0..1.0"));
  std::optional<EndpointState> state;
  if (args->state) {
    state = parse_endpoint_state(*args->state);
    if (!state) return base::fail(bad_arg(op, "state", "must be \"active\", \"disabled\", \"notPresent\" or \"unplugged\""));
  }
  // An explicit false is refused, while an absent member passes: comparing an optional<bool> with
  // false is true only when a value is present and false.
  if (args->make_default == false) return base::fail(bad_arg(op, "default", "can only be true (see audio.default)"));
  // Changes are applied in a fixed order: name, mute, stuck mute, level, state, default. So with
  // muted:false and stuckMute:true in one request, the unmute runs before the mute becomes stuck.
  if (args->name) sim.rename(*id, std::move(*args->name));
  if (args->muted) sim.set_muted(*id, *args->muted);
  if (args->stuck_mute) sim.set_stuck_mute(*id, *args->stuck_mute);
  if (args->level) sim.set_level(*id, *args->level);
  if (state) sim.set_state(*id, *state);
  // The endpoint becomes the default for its own flow, so a capture endpoint becomes the capture
  // default.
  if (args->make_default) sim.set_default_endpoint(sim.observe(*id)->endpoint.flow, *id);
  json::Object reply;
  // The reply is built after all changes, so it shows the resulting state.
  reply.set("endpoint", endpoint_json(sim, *id));
  return reply;
}

Reply add_endpoint(AudioSim& sim, const json::Value& request) {
  // The current endpoint count is passed to the parser together with the op name used in its
  // errors.
  auto endpoint = parse_audio_endpoint(request, "audio.add", sim.endpoints().size());
  if (!endpoint) return base::fail(endpoint.error());
  if (request.get("id") == nullptr) endpoint->id.clear();  // a fresh one
  // sim.add returns the id actually used, and the reply is built from that id. Its error is
  // prefixed with the op name.
  auto id = sim.add(std::move(*endpoint));
  if (!id) return base::fail("audio.add: " + id.error());
  json::Object reply;
  reply.set("endpoint", endpoint_json(sim, *id));
  return reply;
}

// Handles audio.session: changes the session of one process on one endpoint.
Reply change_session(AudioSim& sim, const json::Value& request) {
  constexpr std::string_view op = "audio.session";
  auto args = op_args<SessionArgs>(op, request);
  if (!args) return base::fail(std::move(args).error());
  auto id = endpoint_of(sim, op, args->endpoint);
  if (!id) return base::fail(id.error());
  // Without a pid, the session is this program's own.
  const std::uint32_t pid = args->pid.value_or(current_process_id());
  if (!is_unit(args->volume)) return base::fail(bad_arg(op, "volume", "must be a number 0.0..1.0"));
  AudioSessionChange change;
  change.muted = args->muted;
  change.stuck_mute = args->stuck_mute;
  if (args->volume) change.volume = static_cast<float>(*args->volume);
  if (args->state) {
    // This check runs before the state is parsed, so a state given for this process fails with
    // this error even if its value is malformed.
    if (pid == current_process_id()) return base::fail(bad_arg(op, "state", "follows this program's own streams"));
    change.state = session_state_of(*args->state);
    if (!change.state) return base::fail(bad_arg(op, "state", "must be \"inactive\", \"active\", \"expired\" or a number"));
  }
  // Another application's session is made on demand; this process's comes from its streams.
  if (pid != current_process_id()) sim.add_session(*id, pid);
  // For this process, the change fails unless its session already exists. Initialize creates it
  // through session_for_locked when one of its clients is set up on the endpoint.
  if (!sim.change_session(*id, pid, change)) {
    return base::fail(std::string(op) + ": process " + std::to_string(pid) + " has no session on " + *id);
  }
  // The reply picks the session by pid from the endpoint's sessions. If none matches, an empty
  // object is returned.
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

// Each handler builds its own AudioSim over the world for that one request. The handlers keep a
// raw pointer to the world, so the world must outlive the registered ops.
void register_audio_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("audio.endpoints", [w](const json::Value& request) -> Reply {
    auto args = op_args<NoArgs>("audio.endpoints", request);
    if (!args) return base::fail(std::move(args).error());
    AudioSim sim(*w);
    json::Array list;
    // Endpoints are listed in the order of sim.endpoints(), each expanded by endpoint_json.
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
    auto args = op_args<EndpointArgs>("audio.remove", request);
    if (!args) return base::fail(std::move(args).error());
    auto id = endpoint_of(sim, "audio.remove", args->endpoint);
    if (!id) return base::fail(id.error());
    // After removal, the endpoint's trace can still be read by id through audio.recording and
    // audio.underruns.
    sim.remove(*id);
    return json::Object{};
  });
  w->register_control_op("audio.invalidate", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    auto args = op_args<EndpointArgs>("audio.invalidate", request);
    if (!args) return base::fail(std::move(args).error());
    auto id = endpoint_of(sim, "audio.invalidate", args->endpoint);
    if (!id) return base::fail(id.error());
    // The endpoint stays in place. Objects activated before this call then fail with
    // AUDCLNT_E_DEVICE_INVALIDATED.
    sim.invalidate(*id);
    return json::Object{};
  });
  w->register_control_op("audio.default", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    auto args = op_args<DefaultArgs>("audio.default", request);
    if (!args) return base::fail(std::move(args).error());
    auto flow = flow_of("audio.default", args->flow);
    if (!flow) return base::fail(flow.error());
    const std::string* named = args->endpoint.as_string();
    // Any member that is neither a string nor null is refused.
    if (named == nullptr && !args->endpoint.is_null()) {
      return base::fail(bad_arg("audio.default", "endpoint", "must be an endpoint or null"));
    }
    std::optional<std::string_view> endpoint;
    if (named != nullptr) endpoint = *named;
    // A null endpoint clears the default for the flow. A failure message then quotes an empty
    // name.
    if (!sim.set_default_endpoint(*flow, endpoint)) {
      return base::fail("audio.default: no " + std::string(audio_flow_name(*flow)) + " endpoint \"" +
                        std::string(endpoint.value_or("")) + "\"");
    }
    json::Object reply;
    // The reply reports the default as it now stands, or null when there is none.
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
    auto args = op_args<EndpointArgs>("audio.recording", request);
    if (!args) return base::fail(std::move(args).error());
    // A removed endpoint is still named by its id.
    const std::string endpoint = sim.resolve(args->endpoint).value_or(args->endpoint);
    // The path, sample count and underruns in the reply all come from whatever is kept under this
    // name.
    auto path = sim.recording_file(endpoint);
    if (!path) return base::fail("audio.recording: " + path.error());
    json::Object reply;
    reply.set("path", path->string());
    // The sample count is the length of the recorded first-channel samples.
    reply.set("samples", static_cast<std::uint64_t>(sim.recording(endpoint).size()));
    reply.set("underruns", sim.underruns(endpoint));
    return reply;
  });
  w->register_control_op("audio.underruns", [w](const json::Value& request) -> Reply {
    AudioSim sim(*w);
    auto args = op_args<EndpointArgs>("audio.underruns", request);
    if (!args) return base::fail(std::move(args).error());
    const auto id = sim.resolve(args->endpoint);
    const std::string endpoint = id.value_or(args->endpoint);
    // A name that resolves to no endpoint is still accepted when a recording exists under it, as
    // for a removed endpoint's id. Otherwise the op fails.
    if (!id && sim.recording(endpoint).empty()) {
      return base::fail("audio.underruns: no audio endpoint \"" + endpoint + "\"");
    }
    json::Object reply;
    reply.set("underruns", sim.underruns(endpoint));
    return reply;
  });
}

}  // namespace quelto::winport
