/*
 * Simulates an elevated ShellExecuteW launch for one world. A per-world ElevationState, created
 * lazily and kept on the core, holds the configured answer, the outcome used for the fail answer,
 * a log of every request, and the buttons each remote holds. shell_execute snapshots the answer,
 * then either builds a refusal or failure outcome or really starts a detached process, and appends
 * the request to the log. ElevationSim and the control ops registered here read and change that
 * same state under its own mutex. A button listener keeps the held-button sets that
 * "remote.held_buttons" reports.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/json/value.h"
#include "base/windows_command_line.h"
#include "winport/create_process.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/elevation_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport::detail {

struct ElevationState {
  std::mutex m;
  ElevationAnswer answer = ElevationAnswer::allow;
  // The outcome shell_execute reports for the fail answer; the other answers overwrite it.
  std::intptr_t fail_instance = 0;
  std::uint32_t fail_error = 0;
  std::vector<ElevationRequest> requests;
  // Remote key -> buttons held now.
  std::map<std::string, std::set<std::string>, std::less<>> held;
};

}  // namespace quelto::winport::detail

namespace quelto::winport {

namespace json = base::json;

namespace {

// SE_ERR_ACCESSDENIED and SE_ERR_FNF as ShellExecuteW returns them.
constexpr std::intptr_t kSeErrAccessDenied = 5;
// Reported whenever create_detached_process fails, whatever the cause; its error becomes
// last_error.
constexpr std::intptr_t kSeErrFileNotFound = 2;
// What ShellExecuteW returns on success: any value above 32.
constexpr std::intptr_t kStartedInstance = 42;

using detail::ElevationState;

// The world's own state, so a world never sees another's answer or record.
std::shared_ptr<ElevationState> elevation_state_of(World& w) {
  // Created under core->m, so concurrent first calls share one state; callers then lock the
  // state's own mutex, not core->m.
  auto core = sim_core_of(w);
  std::lock_guard g(core->m);
  if (!core->elevation) core->elevation = std::make_shared<ElevationState>();
  return core->elevation;
}

}  // namespace

ShellExecuteOutcome shell_execute(const ShellExecuteInfo& info, World& w) {
  auto state = elevation_state_of(w);
  ElevationRequest request;
  request.info = info;
  ElevationAnswer answer;
  {
    // The answer and fail outcome are copied under the lock, which is released before a process is
    // started.
    std::lock_guard g(state->m);
    answer = state->answer;
    request.outcome = {.instance = state->fail_instance, .last_error = state->fail_error};
  }
  switch (answer) {
    case ElevationAnswer::cancel:
      request.outcome = {.instance = kSeErrAccessDenied, .last_error = kErrorCancelled};
      break;
    case ElevationAnswer::deny:
      request.outcome = {.instance = kSeErrAccessDenied, .last_error = 5};
      break;
    // Keeps the configured instance and error set above.
    case ElevationAnswer::fail:
      break;
    case ElevationAnswer::allow: {
      DetachedProcessRequest start;
      start.application = info.file;
      // Split by Windows command-line rules into separate arguments.
      start.arguments = base::split_windows_parameters(info.parameters);
      start.working_directory = info.directory;
      // The consent prompt's program keeps the caller's standard error, so its messages
      // show beside the program's own.
      start.null_standard_streams = false;
      auto started = create_detached_process(start);
      if (started) {
        request.started = true;
        request.pid = *started;
        request.outcome = {.instance = kStartedInstance, .last_error = 0};
      } else {
        request.outcome = {.instance = kSeErrFileNotFound, .last_error = started.error()};
      }
      break;
    }
  }
  // Every call is logged, refusals included, in call order.
  std::lock_guard g(state->m);
  state->requests.push_back(request);
  return request.outcome;
}

ElevationSim::ElevationSim(World& world) : world_(&world) {}

// instance and error are kept for every answer but only the fail answer uses them.
void ElevationSim::set_answer(ElevationAnswer answer, std::intptr_t instance, std::uint32_t error) {
  auto s = elevation_state_of(*world_);
  std::lock_guard g(s->m);
  s->answer = answer;
  s->fail_instance = instance;
  s->fail_error = error;
}

// Returns a copy, so callers can read it without holding the state's lock.
std::vector<ElevationRequest> ElevationSim::requests() const {
  auto s = elevation_state_of(*world_);
  std::lock_guard g(s->m);
  return s->requests;
}

void ElevationSim::clear_requests() {
  auto s = elevation_state_of(*world_);
  std::lock_guard g(s->m);
  s->requests.clear();
}

void register_elevation_control_ops(SimWorld& world) {
  auto state = elevation_state_of(world);
  // A release erases the button, but the remote's entry stays in held even when its set is empty.
  world.ble().add_button_listener(
      [state](const std::string& remote, const std::string& button, bool pressed) -> base::Expected<void, std::string> {
        std::lock_guard g(state->m);
        if (pressed) {
          state->held[remote].insert(button);
        } else {
          state->held[remote].erase(button);
        }
        return {};
      });
  World* w = &world;
  world.register_control_op("elevation.configure", [w](const json::Value& request) -> SimWorld::ControlReply {
    const json::Value* answer = request.get("answer");
    const std::string* text = answer ? answer->as_string() : nullptr;
    // A missing or non-string answer fails without changing the configuration.
    if (!text) return base::fail(std::string("elevation.configure: \"answer\" expected"));
    static const std::map<std::string, ElevationAnswer, std::less<>> kAnswers = {
        {"allow", ElevationAnswer::allow},
        {"cancel", ElevationAnswer::cancel},
        {"deny", ElevationAnswer::deny},
        {"fail", ElevationAnswer::fail}};
    auto found = kAnswers.find(*text);
    if (found == kAnswers.end()) return base::fail("elevation.configure: unknown answer \"" + *text + "\"");
    std::int64_t instance = 0;
    std::uint64_t error = 0;
    // instance and error are optional; absent or of the wrong type, they stay 0.
    if (const json::Value* v = request.get("instance"); v && v->as_i64()) instance = *v->as_i64();
    if (const json::Value* v = request.get("error"); v && v->as_u64()) error = *v->as_u64();
    ElevationSim(*w).set_answer(found->second, static_cast<std::intptr_t>(instance), static_cast<std::uint32_t>(error));
    return json::Object{};
  });
  world.register_control_op("elevation.requests", [w](const json::Value& request) -> SimWorld::ControlReply {
    json::Array list;
    for (const ElevationRequest& r : ElevationSim(*w).requests()) {
      json::Object o;
      o.set("verb", r.info.verb);
      o.set("file", r.info.file);
      o.set("parameters", r.info.parameters);
      o.set("directory", r.info.directory);
      o.set("show", static_cast<std::int64_t>(r.info.show));
      o.set("started", r.started);
      o.set("pid", r.pid);
      o.set("instance", static_cast<std::int64_t>(r.outcome.instance));
      o.set("lastError", r.outcome.last_error);
      list.emplace_back(std::move(o));
    }
    // Cleared after the list is built, so the reply still holds the cleared requests.
    if (const json::Value* clear = request.get("clear"); clear && clear->as_bool().value_or(false)) {
      ElevationSim(*w).clear_requests();
    }
    json::Object reply;
    reply.set("requests", std::move(list));
    return reply;
  });
  // Without a remote key, the union of every remote's held buttons is reported; the set sorts the
  // names and drops duplicates.
  world.register_control_op("remote.held_buttons", [state](const json::Value& request) -> SimWorld::ControlReply {
    const json::Value* remote = request.get("remote");
    const std::string* key = remote ? remote->as_string() : nullptr;
    std::set<std::string> held;
    {
      std::lock_guard g(state->m);
      for (const auto& [name, buttons] : state->held) {
        if (key == nullptr || *key == name) held.insert(buttons.begin(), buttons.end());
      }
    }
    json::Array list;
    for (const std::string& b : held) list.emplace_back(b);
    json::Object reply;
    reply.set("buttons", std::move(list));
    return reply;
  });
}

}  // namespace quelto::winport
