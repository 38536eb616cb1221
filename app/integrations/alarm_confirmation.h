#pragma once
// The alarm confirmation worker: several times a second it asks the assistant's bridge which
// alarm rings, keeps the answer in the process-wide AlarmConfirmationCache (where the
// mapping engines let one `ok` press confirm it) and acknowledges every confirmation it finds
// there. Its traces are log lines only, each written when what it reports changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/integrations/bridge_trust.h"
#include "app/output.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "quelto-windows/keys/alarm_press.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::integrations {

inline constexpr std::chrono::milliseconds kAlarmPollPause{200};
inline constexpr std::chrono::milliseconds kAlarmRequestLimit{1000};

struct AlarmWorkerDeps {
  std::function<bool()> automation_on;  // the `automation` feature switch, read under its lock
  BridgeCall request;                    // null: bridge_request
  // The check of each request's connection: the managed child's server end by default.
  assistant::BridgePeerCheck admit_peer = assistant::admit_managed_child;
  // Whether the bridge port is the managed child's now; asked before an acknowledgement and
  // when a poll reports a ringing alarm. Null: bridge_served_by_managed_child(port).
  std::function<bool()> trusted;
  std::function<std::string()> origin;  // the front end's origin; empty: no Origin header
  LogSink log;
  base::Clock* clock = nullptr;                      // null: the process-wide clock
  windows::AlarmConfirmationCache* cache = nullptr;  // null: the process-wide cache
  std::uint16_t port = assistant::assistant_bridge_port();
};

// What the worker keeps between cycles.
struct AlarmWorkerState {
  std::string last_poll_result;
};

// The acknowledgement body: {"action":"acknowledge","alert_id":"<id>"}, compact.
std::string alarm_ack_body(const std::string& alert_id);

// One cycle: the switch, the pending acknowledgement, the poll and the cache store.
void run_alarm_confirmation_cycle(const AlarmWorkerDeps& deps, AlarmWorkerState& state);
// Cycles with a 200 ms pause until `stop`.
void run_alarm_confirmation_worker(const AlarmWorkerDeps& deps, const base::StopToken& stop);

// The running application's deps.
AlarmWorkerDeps app_alarm_worker_deps(const AppHandle& app);
// Starts the worker thread "quelto-alarm-confirmation", kept by the process to its end.
base::Result<void> spawn_alarm_confirmation_worker(AlarmWorkerDeps deps);

}  // namespace quelto::app::integrations
