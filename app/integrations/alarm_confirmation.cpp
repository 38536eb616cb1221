/*
 * Runs the background loop that polls the assistant bridge for the ringing alarm, stores the
 * answer in the confirmation cache and acknowledges each confirmation taken from that cache. Any
 * AlarmWorkerDeps member may be left null; it then falls back to the process-wide clock, cache,
 * trust check or bridge_request. Each cycle first drains the pending confirmation, then polls,
 * then stores the poll's alarm, so an acknowledgement goes out before the poll that follows it.
 * spawn_alarm_confirmation_worker runs the loop on its own thread and keeps that thread in a
 * static list.
 */
#include "app/integrations/alarm_confirmation.h"

#include <utility>

#include "app/app_state.h"
#include "app/settings/feature_modules.h"
#include "base/json/writer.h"

namespace quelto::app::integrations {
namespace {

using assistant::BridgeFailure;
using assistant::BridgeRequest;

base::Clock& clock_of(const AlarmWorkerDeps& deps) { return deps.clock ? *deps.clock : base::default_clock(); }

windows::AlarmConfirmationCache& cache_of(const AlarmWorkerDeps& deps) {
  return deps.cache ? *deps.cache : windows::alarm_confirmation_cache();
}

bool trusted_now(const AlarmWorkerDeps& deps) {
  return deps.trusted ? deps.trusted() : bridge_served_by_managed_child(deps.port);
}

// Each request has its timeout, port and peer check overwritten with the worker's own values. An
// Origin header is set only when the origin callback returns a non-empty string.
auto send(const AlarmWorkerDeps& deps, BridgeRequest request) {
  request.timeout = kAlarmRequestLimit;
  request.port = deps.port;
  request.admit_peer = deps.admit_peer;
  if (deps.origin) {
    std::string origin = deps.origin();
    if (!origin.empty()) request.origin = std::move(origin);
  }
  return deps.request ? deps.request(request) : assistant::bridge_request(request);
}

void log_line(const AlarmWorkerDeps& deps, std::string line) {
  if (deps.log) deps.log(std::move(line));
}

// Returns false without sending anything while the port is not trusted. It also returns false on a
// transport failure or a status outside 200–299.
bool acknowledge(const AlarmWorkerDeps& deps, const std::string& alert_id) {
  // An acknowledgement goes only to the managed child's bridge.
  if (!trusted_now(deps)) return false;
  auto reply = send(deps, BridgeRequest{.method = "POST", .path = "/clock-alarms", .body = alarm_ack_body(alert_id)});
  return reply && reply->status >= 200 && reply->status <= 299;
}

// `result` is the short code that gets logged when it changes; `active` is the id of the ringing
// alarm, if any.
struct PollOutcome {
  std::string result;
  std::optional<std::string> active;
};

PollOutcome poll(const AlarmWorkerDeps& deps) {
  BridgeRequest query;
  query.method = "GET";
  query.path = "/clock-alarm-current";
  query.read_body = true;
  auto reply = send(deps, std::move(query));
  if (!reply) {
    const BridgeFailure& failure = reply.error();
    // An oversized body is reported the same way as an unparseable one.
    if (failure.kind == BridgeFailure::Kind::oversize) return {"invalid_json", std::nullopt};
    return {failure.timed_out ? "timeout" : "transport_error", std::nullopt};
  }
  // For example, a 503 reply becomes "http_503".
  if (reply->status < 200 || reply->status > 299) return {"http_" + std::to_string(reply->status), std::nullopt};
  auto body = assistant::parse_bridge_body(reply->body);
  if (!body) return {"invalid_json", std::nullopt};
  const base::json::Value* id = body->get("id");
  // A body with no string `id` means no alarm is ringing. The result is "ok" with no active alarm,
  // and no trust check is needed.
  if (id == nullptr || !id->is_string()) return {"ok", std::nullopt};
  // A ringing alarm counts only from the managed child; from anyone else the report takes
  // the path of a bridge that could not be reached.
  if (!trusted_now(deps)) return {"transport_error", std::nullopt};
  return {"ok", *id->as_string()};
}

}  // namespace

std::string alarm_ack_body(const std::string& alert_id) {
  base::json::Writer w;
  w.begin_object();
  w.key("action");
  w.string("acknowledge");
  w.key("alert_id");
  w.string(alert_id);
  w.end_object();
  auto text = std::move(w).finish();
  // If the writer fails, the body is empty.
  return text ? std::move(*text) : std::string();
}

void run_alarm_confirmation_cycle(const AlarmWorkerDeps& deps, AlarmWorkerState& state) {
  windows::AlarmConfirmationCache& cache = cache_of(deps);
  base::Clock& clock = clock_of(deps);
  // A null automation_on counts as switched off.
  const bool on = deps.automation_on && deps.automation_on();
  if (!on) {
    (void)windows::take_pending_alarm_confirmation(cache);
    windows::cache_alarm_confirmation(cache, std::nullopt, clock, deps.log);
    return;
  }
  // Taking the pending confirmation removes it, so each one is acknowledged at most once. Its
  // outcome is logged every time, not only on change.
  if (std::optional<std::string> confirmed = windows::take_pending_alarm_confirmation(cache)) {
    const bool success = acknowledge(deps, *confirmed);
    log_line(deps, std::string("alarm_confirmation action=acknowledge success=") + (success ? "true" : "false"));
  }
  PollOutcome outcome = poll(deps);
  // The first cycle always logs, because the state starts with an empty result and every result
  // code is non-empty.
  if (outcome.result != state.last_poll_result) {
    log_line(deps, "alarm_confirmation phase=poll result=" + outcome.result);
    state.last_poll_result = std::move(outcome.result);
  }
  // Every failed poll stores no alarm, so a failure clears whatever alarm was cached.
  windows::cache_alarm_confirmation(cache, std::move(outcome.active), clock, deps.log);
}

void run_alarm_confirmation_worker(const AlarmWorkerDeps& deps, const base::StopToken& stop) {
  log_line(deps, "alarm_confirmation phase=worker result=started");
  AlarmWorkerState state;
  base::Clock& clock = clock_of(deps);
  while (!stop.stop_requested()) {
    run_alarm_confirmation_cycle(deps, state);
    // A false return from sleep_for ends the loop without running another cycle.
    if (!stop.sleep_for(clock, kAlarmPollPause)) break;
  }
}

// request, trusted, cache and port keep their defaults; only the switch, origin, log and clock
// come from the application.
AlarmWorkerDeps app_alarm_worker_deps(const AppHandle& app) {
  AlarmWorkerDeps deps;
  deps.automation_on = [] {
    return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.automation; });
  };
  // Without a shell the origin is empty, so requests carry no Origin header.
  deps.origin = [app] { return app.has_shell() ? app.shell().origin() : std::string(); };
  deps.log = [app](std::string line) { app.log(std::move(line)); };
  deps.clock = &app.env().clock_ref();
  return deps;
}

base::Result<void> spawn_alarm_confirmation_worker(AlarmWorkerDeps deps) {
  auto thread = base::spawn_stoppable("quelto-alarm-confirmation", [deps = std::move(deps)](base::StopToken stop) {
    run_alarm_confirmation_worker(deps, stop);
  });
  if (!thread) return base::fail(std::move(thread).error());
  // The worker runs for the life of the process; nothing stops it.
  static auto* kept = new std::vector<base::StoppableThread>();
  static std::mutex kept_m;
  std::lock_guard lock(kept_m);
  kept->push_back(std::move(*thread));
  return {};
}

}  // namespace quelto::app::integrations
