/*
 * Answers one JSON button-map request and returns the reply as compact JSON text.
 * handle_button_map_request parses the bytes and builds a RequestContext, holding the connection
 * snapshot, the checked button, the model id and that model's stored profile. It then dispatches
 * on "op". Edits go through apply_request_mappings, which locks the profile and saves it against
 * the revision it was read at. Launches are refused once their request window has closed. Optional
 * services in ButtonMapRequestDeps that are not set turn into failure replies, not errors.
 */
#include "app/profiles/button_map_request.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/profiles/mapping_file.h"
#include "app/profiles/mapping_updates.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log_sink.h"
#include "base/unicode.h"

namespace quelto::app::profiles {

namespace json = base::json;

namespace {

// A clock in deps overrides the default one; launch expiry reads the time only through this.
base::Clock& clock_of(const ButtonMapRequestDeps& deps) { return deps.clock ? *deps.clock : base::default_clock(); }

// A member as text, or empty when it is missing or of another type.
std::string text_member(const json::Value& request, std::string_view key) {
  const json::Value* v = request.get(key);
  const std::string* s = v != nullptr ? v->as_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names, std::string_view text) {
  // The match's position in the names array becomes the enum value, so button_named and
  // trigger_named depend on kRemoteButtonNames and kButtonTriggerNames listing names in enum
  // order; when a name is repeated, the first position wins.
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

std::optional<model::RemoteButton> button_named(std::string_view text) {
  auto i = name_index(model::kRemoteButtonNames, text);
  if (!i) return std::nullopt;
  return static_cast<model::RemoteButton>(*i);
}

std::optional<model::ButtonTrigger> trigger_named(std::string_view text) {
  auto i = name_index(model::kButtonTriggerNames, text);
  if (!i) return std::nullopt;
  return static_cast<model::ButtonTrigger>(*i);
}

std::string compact(json::Object o) {
  auto text = json::to_compact(json::Value(std::move(o)));
  // Built from our own values, so it always writes; an empty reply would be a fault.
  return text ? std::move(*text) : std::string();
}

std::string fail_reply(const RequestContext& context, std::string_view message) {
  return build_request_reply(context, false, message);
}

// --- operations -----------------------------------------------------------------------------

std::string key_preset_reply(const RequestContext& context, const json::Value& request,
                             std::optional<KeyPresetBinding> binding, const ButtonMapRequestDeps& deps) {
  // set_scoped and create_app_scene both come here; without the preset service either one gets a
  // failure reply instead of touching the profile store.
  if (!deps.apply_key_preset) return fail_reply(context, "key presets are not available in this build");
  auto reply = deps.apply_key_preset(key_preset_request(context, request), std::move(binding));
  if (!reply) return fail_reply(context, reply.error());
  return std::move(*reply);
}

std::string op_get(const RequestContext& context) {
  if (!context.snapshot) return fail_reply(context, context.snapshot.error());
  // The reply shows validated_scene of the stored profile, that is, the active scene's mappings as
  // they would be checked.
  const model::ButtonMappings& current = validated_scene(context.snapshot->profile);
  return build_request_reply(context, true, "", &current);
}

std::string op_set(const RequestContext& context, const json::Value& request, const ButtonMapRequestDeps& deps) {
  const std::string button_text = text_member(request, "button");
  const std::string trigger_text = text_member(request, "trigger");
  const json::Value* action_value = request.get("action");
  // Checks run in a fixed order, so the first problem decides the error: missing action, unknown
  // button name, button not valid for the connected model, unknown trigger, then an action that
  // does not decode.
  if (action_value == nullptr) return fail_reply(context, kMissingAction);
  std::optional<model::RemoteButton> named = button_named(button_text);
  if (!named) return fail_reply(context, std::string(kUnknownButtonPrefix) + button_text);
  // The resolved button can differ from the named one: on g10, "home" becomes back, and that
  // button is the one written.
  auto resolved = check_request_button(context.remote_model, context.phase, *named);
  if (!resolved) return fail_reply(context, resolved.error());
  std::optional<model::ButtonTrigger> trigger = trigger_named(trigger_text);
  if (!trigger) return fail_reply(context, std::string(kUnknownTriggerPrefix) + trigger_text);
  auto action = json::decode_value<model::ButtonAction>(*action_value);
  if (!action) return fail_reply(context, std::string(kInvalidActionPrefix) + action.error());

  // A scoped set goes to the key-preset service with the resolved button and decoded action; it
  // never reads or saves the remote profile here.
  if (context.op == "set_scoped") {
    return key_preset_reply(context, request, KeyPresetBinding{.trigger = *trigger, .button = *resolved, .action = std::move(*action)},
                            deps);
  }

  // A remote without a profile (T1, Q5) is refused as the store step would refuse it.
  if (context.model_id == "unknown") return fail_reply(context, kConnectRemoteFirst);
  if (!context.snapshot) return fail_reply(context, context.snapshot.error());
  model::ButtonMappings mappings = validated_scene(context.snapshot->profile);
  // An open-app target is resolved against the applications of the scene being edited before
  // storing, so the saved cell holds the resolved target and not the requested text.
  if (auto* open = std::get_if<model::OpenAppAction>(&*action)) {
    if (!deps.resolve_open_app_target) return fail_reply(context, "the application launcher is not available in this build");
    auto target = deps.resolve_open_app_target(open->target, mappings.applications);
    if (!target) return fail_reply(context, target.error());
    open->target = std::move(*target);
  }
  model::ButtonActionsCells& cells = mappings.actions[*resolved];  // a new entry starts all disabled
  model::cell(cells, *trigger) = std::move(*action);
  // The edited copy is saved whole through apply_request_mappings; the reply then carries the
  // mappings as saved, not this local copy.
  auto stored = apply_request_mappings(context, std::move(mappings), deps);
  if (!stored) return fail_reply(context, stored.error());
  base::log_to(deps.log, "shortcut_settings feature=button_mapping action=voice_set terminal_result=passed model=" +
                             std::string(model::debug_name(context.remote_model)) +
                             " requested_button=" + sanitize_log_text(button_text) + " resolved_button=" +
                             std::string(model::debug_name(*resolved)) + " trigger=" + sanitize_log_text(trigger_text));
  return build_request_reply(context, true, "", &*stored);
}

std::string op_reset(const RequestContext& context, const ButtonMapRequestDeps& deps) {
  auto stored = apply_request_mappings(context, reset_mappings_set(), deps);
  if (!stored) return fail_reply(context, stored.error());
  return build_request_reply(context, true, "", &*stored);
}

base::Expected<void, std::string> launch_requested_app(const std::string& target, std::uint64_t expires_at,
                                                       const ButtonMapRequestDeps& deps) {
  // Checked again right before launching because resolving the target can take time; a request
  // that expired meanwhile is refused without launching.
  if (launch_request_expired(expires_at, clock_of(deps))) return base::fail(std::string(kLaunchExpired));
  auto launched = deps.platform->launch_app_target(target);
  if (!launched) return base::fail(launched.error().display_text());
  return {};
}

std::string op_launch_app(const RequestContext& context, const json::Value& request, const ButtonMapRequestDeps& deps) {
  const std::string target = base::unicode_trim(text_member(request, "target"));
  // Trimmed first, so a target of only spaces counts as empty; a "mivora:" target is refused like
  // an empty one.
  if (target.empty() || target.starts_with("mivora:")) return fail_reply(context, kLaunchNeedsName);
  const std::uint64_t expires_at = request_expires_at(request);
  // Expiry is checked before resolving so an expired request costs no resolution; the log line
  // below is written only for requests that get past this check.
  if (launch_request_expired(expires_at, clock_of(deps))) return fail_reply(context, kLaunchExpired);
  base::Expected<void, std::string> outcome;
  if (!deps.resolve_open_app_target) {
    outcome = base::fail(std::string("the application launcher is not available in this build"));
  } else if (auto resolved = deps.resolve_open_app_target(target, deps.platform->button_mappings().applications);
             !resolved) {
    outcome = base::fail(std::move(resolved).error());
  } else {
    outcome = launch_requested_app(*resolved, expires_at, deps);
  }
  base::log_to(deps.log, std::string("voice_app_launch source=button_launcher terminal_result=") +
                             (outcome ? "passed" : "failed"));
  return outcome ? build_request_reply(context, true, "") : fail_reply(context, outcome.error());
}

std::string op_software_control(const RequestContext& context, const json::Value& request,
                                const ButtonMapRequestDeps& deps) {
  // The reply is a data reply (data or error), not a mapping reply; the log names the requested
  // action, or "unknown" when it is missing or not text.
  JsonOutcome outcome = deps.software_control
                            ? deps.software_control(request)
                            : JsonOutcome(base::fail(std::string("voice settings requests are not available in this build")));
  const json::Value* action = request.get("action");
  const std::string* action_text = action != nullptr ? action->as_string() : nullptr;
  base::log_to(deps.log,
               "voice_settings action=" + (action_text ? sanitize_log_text(*action_text) : std::string("unknown")) +
                   " ok=" + (outcome ? "true" : "false"));
  return build_data_reply(context, outcome);
}

}  // namespace

std::optional<std::string> read_request_id(std::string_view bytes) {
  // Used when only the id of a request is wanted; malformed JSON or an id that is not a string
  // gives nullopt rather than an empty id.
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  const json::Value* id = parsed->get("id");
  const std::string* text = id != nullptr ? id->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

base::Expected<model::RemoteButton, std::string> check_request_button(model::RemoteModel model,
                                                                      model::ConnectionPhase phase,
                                                                      model::RemoteButton button) {
  using model::RemoteButton;
  using model::RemoteModel;
  // A disconnected phase is refused before the model is looked at, whatever the button.
  if (!model::is_connected_phase(phase)) return base::fail(std::string(kConnectTargetFirst));
  switch (model) {
    case RemoteModel::rc001:
    case RemoteModel::rc003:
      // Compared by enum position: for Xiaomi models every button declared after volume_down is
      // one the remote lacks.
      if (static_cast<int>(button) > static_cast<int>(RemoteButton::volume_down)) {
        return base::fail(std::string(kXiaomiLacksButton));
      }
      return button;
    case RemoteModel::g10:
      if (button == RemoteButton::tv) return base::fail(std::string(kG10NoTvKey));
      if (button == RemoteButton::home) return RemoteButton::back;
      return button;
    // Remotes without a profile (t1, q5) accept any button unchanged; only unknown is refused
    // here.
    case RemoteModel::unknown: return base::fail(std::string(kConnectTargetFirst));
    case RemoteModel::t1:
    case RemoteModel::q5: return button;
  }
  // Reached only for a value outside the listed enumerators.
  return base::fail(std::string(kConnectTargetFirst));
}

std::string build_request_reply(const RequestContext& context, bool ok, std::string_view message,
                                const model::ButtonMappings* mappings) {
  json::Object o;
  o.set("id", context.id);
  o.set("ok", ok);
  o.set("remote_model", std::string(model::wire_name(context.remote_model)));
  o.set("connected", context.connected);
  o.set("mapping_scope", std::string(kMappingScope));
  // "button" appears only when the request named a known button and it passed
  // check_request_button; a refused button leaves it out.
  if (context.button_check && *context.button_check) {
    o.set("button", std::string(model::wire_name(**context.button_check)));
  }
  if (!message.empty()) o.set("error", std::string(message));
  // Mappings are added only by callers that pass them; a fail_reply never carries them.
  if (mappings != nullptr) o.set("mappings", json::to_value(*mappings));
  return compact(std::move(o));
}

std::string build_data_reply(const RequestContext& context, const JsonOutcome& outcome) {
  json::Object o;
  if (outcome) {
    o.set("data", *outcome);
  } else {
    o.set("error", outcome.error());
  }
  o.set("id", context.id);
  o.set("ok", outcome.has_value());
  return compact(std::move(o));
}

std::string not_json_reply(std::string_view description) {
  // The fixed order of this one reply: id, ok, error.
  std::string out = R"({"id":"","ok":false,"error":)";
  json::append_string_literal(out, std::string(kNotJsonPrefix) + std::string(description));
  out += "}";
  return out;
}

std::optional<std::uint64_t> unix_seconds(const base::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // A wall clock before the epoch gives nullopt, which launch_request_expired treats as expired.
  if (since_epoch < base::Clock::Duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool launch_request_expired(std::uint64_t expires_at, base::Clock& clock) {
  std::optional<std::uint64_t> now = unix_seconds(clock);
  // A missing time counts as expired, so an unreadable clock refuses every launch rather than
  // allowing one.
  return !now || !request_window_open(*now, expires_at, kLaunchWindowSeconds);
}

std::string sanitize_log_text(std::string_view text) {
  constexpr std::size_t kLimit = 64;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // Only a well-formed character is kept whole: a byte that begins none (a lead byte
    // without its continuation bytes, an overlong form, a surrogate) becomes "_" on its own.
    const std::optional<char32_t> c = base::decode_utf8(text, i);
    const bool blank_or_control = !c || *c <= 0x20 || (*c >= 0x7F && *c <= 0xA0);  // C0, DEL, C1, no-break space
    const std::string_view piece = blank_or_control ? std::string_view("_") : text.substr(start, i - start);
    // The limit is 64 bytes and a piece is never split: with 62 bytes written, a 3-byte character
    // makes 65 and stops the loop, leaving 62 bytes.
    if (out.size() + piece.size() > kLimit) break;
    out += piece;
  }
  return out;
}

KeyPresetRequest key_preset_request(const RequestContext& context, const json::Value& request) {
  KeyPresetRequest r;
  r.id = context.id;
  r.op = context.op;
  r.remote_model = context.remote_model;
  r.connected = context.connected;
  r.connection_generation = context.connection_generation;
  // The preset request gets a button only when the context's check succeeded; a refused or unnamed
  // button stays unset.
  if (context.button_check && *context.button_check) r.button = **context.button_check;
  r.model_id = context.model_id;
  r.snapshot = context.snapshot;
  r.request = request;
  return r;
}

RequestContext build_request_context(const json::Value& request, const ButtonMapRequestDeps& deps) {
  RequestContext c;
  c.id = text_member(request, "id");
  c.op = text_member(request, "op");
  // The connection is read once per request, so the phase, model and generation in every reply
  // come from the same snapshot.
  const model::ConnectionSnapshot link = deps.platform->connection_snapshot();
  c.phase = link.phase;
  c.remote_model = link.remote_model;
  c.connection_generation = link.connection_generation;
  c.connected = model::is_connected_phase(c.phase);
  if (const json::Value* b = request.get("button"); b != nullptr && b->is_string()) {
    if (auto named = button_named(*b->as_string())) c.button_check = check_request_button(c.remote_model, c.phase, *named);
  }
  switch (c.remote_model) {
    case model::RemoteModel::rc001:
    case model::RemoteModel::rc003:
    case model::RemoteModel::g10: c.model_id = std::string(model::wire_name(c.remote_model)); break;
    // t1, q5 and unknown all share the id "unknown", which later steps use to refuse profile
    // edits.
    default: c.model_id = "unknown"; break;
  }
  c.store_folder = configuration_folder(deps.store);
  // The stored profile is read for every request on a profiled model, whatever the op; for
  // "unknown" nothing is read.
  if (c.model_id != "unknown") c.snapshot = remote_profile_snapshot(c.store_folder, c.model_id);
  return c;
}

base::Expected<model::ButtonMappings, std::string> apply_request_mappings(const RequestContext& context,
                                                                          model::ButtonMappings mappings,
                                                                          const ButtonMapRequestDeps& deps) {
  // Refusals come in this order: no profiled model, then not connected, then a profile that could
  // not be read.
  if (context.model_id == "unknown") return base::fail(std::string(kConnectRemoteFirst));
  if (!context.connected) return base::fail(std::string(kRemoteNotConnected));
  if (!context.snapshot) return base::fail(context.snapshot.error());
  model::Profile next = context.snapshot->profile;
  // A change made by request keeps the scene from switching by itself afterwards.
  next.locked = true;
  if (auto set = set_active_scene_mappings(next, std::move(mappings)); !set) return base::fail(std::move(set).error());
  if (!deps.save_remote_profile) return base::fail(std::string("the scene service is not available in this build"));
  // The save is given the revision the profile had when the context was built, so a profile saved
  // meanwhile by someone else can be caught by the save instead of being overwritten.
  auto saved = deps.save_remote_profile(context.model_id, context.snapshot->profile.revision, std::move(next));
  if (!saved) return base::fail(std::move(saved).error());
  // The answer is validated_scene of the profile the save returned, so the caller sees the stored
  // result.
  return validated_scene(saved->profile);
}

std::string handle_button_map_request(std::string_view bytes, const ButtonMapRequestDeps& deps) {
  auto request = json::parse(bytes);
  if (!request) return not_json_reply(request.error());
  // The context is built before dispatch so that even an unknown op's reply carries the model and
  // connection fields.
  const RequestContext context = build_request_context(*request, deps);
  const std::string& op = context.op;
  if (op == "get") return op_get(context);
  if (op == "set" || op == "set_scoped") return op_set(context, *request, deps);
  if (op == "reset") return op_reset(context, deps);
  if (op == "launch_app") return op_launch_app(context, *request, deps);
  if (op == "software_control") return op_software_control(context, *request, deps);
  if (op == "document_control") {
    // document_control answers in the data form; when the service is present its own reply is
    // returned as is.
    if (!deps.document_control) return build_data_reply(context, base::fail(std::string("document control is not available in this build")));
    return deps.document_control(context, *request);
  }
  if (op == "create_app_scene") return key_preset_reply(context, *request, std::nullopt, deps);
  // Each op is matched exactly and with case; anything else is answered with the unknown-op prefix
  // followed by the op text.
  return fail_reply(context, std::string(kUnknownOpPrefix) + op);
}

}  // namespace quelto::app::profiles
