/*
 * Checks, reads and writes the assistant's configuration over the bridge's /config endpoint.
 * Writes pass validate_config_updates first, so an invalid update is never sent.
 * exchange_assistant_config brackets the request between two checks that the child process owns
 * the bridge port and that no update or exit is under way. It reports any doubt as the
 * "unconfirmed" text and reduces the reply to the command's result object. The ConfigDeps
 * callbacks supply every outside fact, so a test can replace them.
 */
#include "app/assistant/radezer_config.h"

#include <charconv>

#include "app/assistant/bridge_peer.h"
#include "app/assistant/radezer_official_line.h"  // generated: the build's official hosts
#include "base/json/writer.h"

namespace quelto::app::assistant {
namespace {

using base::json::Object;
using base::json::Value;

// Linear scan with an exact byte comparison; nullptr for any key outside kAssistantConfigKeys.
const AssistantConfigKey* find_config_key(std::string_view key) {
  for (const AssistantConfigKey& row : kAssistantConfigKeys) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// An optional sign, then at least one ASCII digit and nothing else, within the signed 64-bit
// range.
bool is_decimal_i64(std::string_view text) {
  // For example, "+12" strips to "12" and parses. "-" leaves no digits and is refused. "1e3" fails
  // the digit loop.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  const std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
  std::int64_t out = 0;
  // Digits alone can still overflow: "9223372036854775808" passes the loop, but from_chars reports
  // out of range and it is refused. text.front() above is safe because a nonempty digits implies a
  // nonempty text.
  const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), out);
  return ec == std::errc() && end == parsed.data() + parsed.size();
}

bool accepts(ConfigValueType type, const Value& value) {
  switch (type) {
    case ConfigValueType::str:
      return value.is_string();
    case ConfigValueType::bool_:
      return value.is_bool();
    case ConfigValueType::float_:
      return value.is_number();
    case ConfigValueType::int_:
      // An int_ key takes either a JSON number or a string holding a decimal integer; the other
      // types match only their JSON kind.
      return value.is_number() || (value.is_string() && is_decimal_i64(*value.as_string()));
  }
  return false;
}

// The address a network key must name, or none for every other key.
const std::string* required_text(std::string_view key, const OfficialLine& line) {
  // The returned pointer refers either to this static or into `line`, so it is valid only while
  // `line` is.
  static const std::string kOfficialProvider = "official";
  if (key == "SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER") return &kOfficialProvider;
  if (key == "SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL") return &line.websocket_url;
  if (key == "SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL") return &line.ota_url;
  if (key == "SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL") return &line.authorization_url;
  return nullptr;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The owner of the port is exactly the child `pid`.
bool port_owned_by(const ConfigDeps& deps, std::uint32_t pid) {
  // Any other owner kind, or another pid, counts as not owned.
  return deps.port_owner(pid) == BridgePortOwner{BridgePortOwner::Kind::single, pid};
}

}  // namespace

OfficialLine official_line() {
  return OfficialLine{.websocket_url = std::string("wss://") + kRadezerApiHost + "/radezer/v1/",
                      .ota_url = std::string("https://") + kRadezerApiHost + "/radezer/ota/",
                      .authorization_url = std::string("https://") + kRadezerWebHost + "/"};
}

base::Expected<void, std::string> validate_config_updates(const Object& updates, const OfficialLine& line) {
  auto fail = [](std::string_view text) { return base::fail(std::string(text)); };
  // The checks run in order: empty, then not encodable, then over 65536 bytes; each returns at
  // once.
  if (updates.empty()) return fail(kConfigEmptyOrTooLarge);
  auto text = base::json::to_compact(Value(updates));
  if (!text) return fail(kConfigNotJson);
  if (text->size() > kMaxConfigUpdateBytes) return fail(kConfigEmptyOrTooLarge);
  // The object yields its members in ascending byte order of their keys.
  for (const auto& [key, value] : updates) {
    const AssistantConfigKey* row = find_config_key(key);
    if (row == nullptr) return fail(kConfigNotWritable);
    // This check comes before the read-only and type checks, so a network key given a number fails
    // with kConfigOfficialLineOnly, not kConfigNotWritable.
    if (const std::string* required = required_text(key, line)) {
      if (!value.is_string() || *value.as_string() != *required) return fail(kConfigOfficialLineOnly);
    }
    // AUDIO_DEVICES keys are in the table so reads return them, but writing them is refused here.
    if (key.starts_with(kReadOnlyConfigPrefix)) return fail(kConfigNotWritable);
    if (!accepts(row->type, value)) return fail(kConfigNotWritable);
  }
  return {};
}

std::optional<std::pair<std::string, Value>> pick_config_value(std::string_view key, const Object& values) {
  const Value* found = values.find(key);
  if (found == nullptr) return std::nullopt;
  return std::pair<std::string, Value>(std::string(key), *found);
}

base::Expected<Value, std::string> exchange_assistant_config(const std::optional<Object>& updates,
                                                             const ConfigDeps& deps) {
  const bool write = updates.has_value();
  const std::string_view unconfirmed = write ? kConfigWriteUnconfirmed : kConfigReadUnconfirmed;
  auto fail = [](std::string_view text) { return base::fail(std::string(text)); };

  auto first = deps.identity();
  // Both a failed identity query and the absence of a child end with the unconfirmed text.
  if (!first || !*first) return fail(unconfirmed);
  const AssistantProcessIdentity child = **first;
  if (deps.updating() || deps.exiting()) return fail(unconfirmed);
  if (!port_owned_by(deps, child.pid)) return fail(unconfirmed);

  std::optional<std::string> body;
  if (write) {
    Object wrapped;
    // The bridge receives {"updates":{...}} with the already validated object inside.
    wrapped.set("updates", Value(*updates));
    auto text = base::json::to_compact(Value(std::move(wrapped)));
    if (!text) return fail(unconfirmed);  // validated already; cannot happen
    body = std::move(*text);
  }
  // An empty origin, or no origin callback, sends no Origin header.
  std::string origin = deps.origin ? deps.origin() : std::string();
  auto reply = bridge_request(BridgeRequest{.method = write ? "POST" : "GET",
                                            .path = "/config",
                                            .body = std::move(body),
                                            .origin = origin.empty() ? std::nullopt : std::optional(std::move(origin)),
                                            .timeout = deps.timeout,
                                            .read_body = true,
                                            .port = deps.port,
                                            // Only over a connection whose server end the child
                                            // holds while it is still the same process (pid and
                                            // start time), as every request to it is checked.
                                            .admit_peer = [&deps, &child](const BridgeConnection& connection) {
                                              return child_serves_connection(child, connection, deps.identity,
                                                                             deps.served_by);
                                            }});
  if (!reply) return fail(unconfirmed);
  const bool success_status = is_2xx(reply->status);
  auto parsed = parse_bridge_body(reply->body);
  // A body that does not parse gives the unconfirmed text whatever the status was.
  if (!parsed) return fail(unconfirmed);

  // The reply speaks for the child only if the child still owns the port now.
  auto again = deps.identity();
  // The process is re-read after the reply. It must be the same process as before (pid and start
  // time, via same_assistant_process), still own the port, and not be updating or exiting;
  // otherwise another process may have answered.
  if (!again || !*again || !same_assistant_process(child, **again)) return fail(unconfirmed);
  if (!port_owned_by(deps, child.pid)) return fail(unconfirmed);
  if (deps.updating() || deps.exiting()) return fail(unconfirmed);

  const Value* ok = parsed->get("ok");
  // Only a 2xx status together with "ok" exactly true succeeds. A non-2xx status, a missing "ok",
  // or "ok" of false or a non-boolean gives the read or write failed text.
  if (!success_status || ok == nullptr || ok->as_bool() != std::optional<bool>(true)) {
    return fail(write ? kConfigWriteFailed : kConfigReadFailed);
  }
  const std::string owner_line = " owned_pid=" + std::to_string(child.pid) + " port_owner_matches=true";

  Object result;
  result.set("ok", Value(true));
  if (write) {
    if (deps.log) deps.log("radezer_config action=write phase=completed" + owner_line);
    const Value* restart = parsed->get("restart_required");
    // restart_required is passed through as the child sent it, and is null when absent.
    result.set("restart_required", restart != nullptr ? *restart : Value(nullptr));
    return Value(std::move(result));
  }
  const Value* values = parsed->get("values");
  const Object* values_object = values != nullptr ? values->as_object() : nullptr;
  // A reply without a "values" object is unconfirmed rather than incomplete.
  if (values_object == nullptr) return fail(unconfirmed);
  Object picked;
  // Every one of the 27 keys must be in the reply; a single missing key fails the read with
  // kConfigReadIncomplete. Keys outside the table are dropped, so "values" holds exactly the
  // table's keys.
  for (const AssistantConfigKey& row : kAssistantConfigKeys) {
    auto entry = pick_config_value(row.key, *values_object);
    if (!entry) return fail(kConfigReadIncomplete);
    picked.set(std::move(entry->first), std::move(entry->second));
  }
  if (deps.log) deps.log("radezer_config action=read phase=completed" + owner_line);
  result.set("values", Value(std::move(picked)));
  return Value(std::move(result));
}

base::Expected<Value, std::string> get_radezer_config(const ConfigDeps& deps) {
  return exchange_assistant_config(std::nullopt, deps);
}

base::Expected<Value, std::string> set_radezer_config(const Object& updates, const ConfigDeps& deps,
                                                      const OfficialLine& line) {
  if (auto valid = validate_config_updates(updates, line); !valid) return base::fail(std::move(valid).error());
  return exchange_assistant_config(updates, deps);
}

ConfigDeps default_config_deps(std::function<void(std::string)> log, std::function<std::string()> origin) {
  ConfigDeps deps;
  // served_by, port and timeout keep their member defaults (connection_served_by, the assistant
  // bridge port, 3000 ms).
  deps.identity = [] { return assistant_runtime().query_assistant_process_identity(); };
  deps.port_owner = [](std::uint32_t child) { return bridge_port_owner(child, assistant_bridge_port()); };
  deps.updating = [] { return assistant_runtime().updating(); };
  deps.exiting = [] { return assistant_runtime().exiting(); };
  deps.log = std::move(log);
  deps.origin = std::move(origin);
  return deps;
}

}  // namespace quelto::app::assistant
