#pragma once
// What the shell uses of the assistant runtime: its power switch and capsule owner file at
// setup, the autostart task and the supervisor, the work-action relay, the exiting flag and
// the managed stop at shutdown, and the bridge's answer at each remote voice session.

#include <memory>
#include <optional>
#include <string>

#include "app/platform/platform_backend.h"
#include "base/thread.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::services {

class AssistantService {
 public:
  virtual ~AssistantService() = default;

  // Reads radezer-power.json and logs it; callers ignore the outcome.
  virtual MessageResult<void> load_assistant_power() = 0;
  // Writes ai-capsule-owner.json into the shared data folder, installs the capsule
  // automation host on the main window and syncs the capsule's files and window.
  virtual MessageResult<void> record_capsule_owner(const AppHandle& app) = 0;
  // Runs the autostart task on the calling thread (setup's autostart thread); `stop` (the
  // shutdown's) ends its wait for an assistant left by an earlier run.
  virtual MessageResult<void> start_assistant_autostart(const AppHandle& app, const base::StopToken& stop) = 0;
  // Body of the supervisor thread: relaunches the assistant when enabled and not running,
  // until `stop` (the shutdown's) or the exit.
  virtual void assistant_supervisor_loop(const AppHandle& app, const base::StopToken& stop) = 0;
  // Starts the relay of one work action to the assistant (not awaited); reports its own
  // outcome.
  virtual void relay_assistant_work_action(const AppHandle& app, std::string action) = 0;
  // Sets the exiting flag under the assistant's lock: from then on nothing relaunches or
  // updates the assistant.
  virtual void mark_assistant_exiting() = 0;
  virtual bool assistant_exiting() const = 0;
  // Asks the managed assistant to exit through its stop event and waits (never kills).
  // Success when none runs or it has exited; otherwise why the stop was deferred.
  virtual MessageResult<void> stop_assistant_process() = 0;
  // Tells the bridge whether remote voice is active; the assistant's listen mode, or none
  // when the bridge cannot be reached. "typing" at once while the assistant is not selected
  // or switched off.
  virtual std::optional<std::string> notify_remote_voice(bool active) = 0;
  // The assistant's power switch (the process-wide flag of the assistant runtime).
  virtual bool assistant_power_on() const = 0;
};

// This build's: no assistant exists, so it cannot be selected (the bridge is never asked and
// the answer is "typing") and no assistant process runs to be stopped; the rest is not
// available yet.
std::shared_ptr<AssistantService> make_assistant_service();

}  // namespace quelto::app::services
