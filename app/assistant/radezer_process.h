#pragma once
// The assistant's process side: where it lives, the process-wide state (the registered
// child, the power, exiting and updating flags), the launch with its command line and
// environment, the spawn under the assistant process lock, the queries on the registered
// child and the bridge probe.
//
// AssistantRuntime's methods live in three files named by what they hold:
// assistant_runtime_launch.cpp (state, launch, spawn, queries), assistant_runtime_stop.cpp
// (the managed stop) and assistant_runtime_power.cpp (power switch, autostart, supervisor).
//
// The assistant is never killed by the managed stop: it is asked to exit through its stop
// event. It ends with the application, however that ends (its start asks for it), and one
// that outlived an earlier run anyway is ended at the next start through its record
// (child_record.h). Every start goes through launch_assistant, which refuses quietly when
// the assistant must not or need not be started.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/value.h"
#include "base/result.h"
#include "base/thread.h"
#include "winport/create_process.h"

namespace quelto::app::assistant {

// What the application knows of the running child, read fresh on each query.
struct AssistantProcessIdentity {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time;  // Windows file time; always present when produced here
  std::string image_path;                   // UTF-8

  friend bool operator==(const AssistantProcessIdentity&, const AssistantProcessIdentity&) = default;
};

// The same child: pid and start time equal and the image paths equal component by component.
bool same_assistant_process(const AssistantProcessIdentity& a, const AssistantProcessIdentity& b);

// The registered child: its kept process handle (which names that process alone, whatever
// later process reuses its id). Read only under the assistant process lock.
struct ManagedChild {
  winport::KeptProcess process;
  bool end_logged = false;  // its end has had its log line
};

// The launch's outcome: launched or not, or the message shown to the user.
using LaunchResult = base::Expected<bool, std::string>;

// Runs the fixed-runtime preparation of a normal start on the assistant's app folder, in
// order: recovery, source-update resolution, apply; the first failure is returned.
using PrepareRuntime = std::function<base::Result<void>(const std::filesystem::path& app_folder)>;

// The values the child's environment carries from elsewhere, read at each launch.
struct LaunchValues {
  std::string config_dir;         // MIVORA_CONFIG_DIR: empty until setup records it
  std::string binding_owner;      // MIVORA_OFFICIAL_BINDING_OWNER: empty without one
  std::string app_version;        // MIVORA_APP_VERSION: "unknown" until setup records it
  std::string legacy_config;      // MIVORA_LEGACY_AI_CONFIG
  std::string modules_file;       // MIVORA_MODULES_FILE: empty while unknown
  bool subtitle_on = true;        // RADEZER_SUBTITLE: as the capsule file sync last recorded it
};

// Installs the reader of the official binding owner value (MIVORA_OFFICIAL_BINDING_OWNER);
// without one the value is empty.
void install_binding_owner_reader(std::function<std::string()> reader);

// How long a stop waits for the assistant to exit after its stop event (or for the event to
// appear).
inline constexpr std::chrono::seconds kAssistantStopGrace{20};

// The base URL of the maker's cloud service that the assistant is handed.
inline constexpr const char* kDesktopVoiceCloudUrl = "https://cloud.mivora.cn/quelto";

// What the assistant runtime works with; tests give their own.
struct AssistantDeps {
  base::Clock* clock = nullptr;                       // null: the process-wide clock
  std::function<void(std::string)> log;               // diagnostic log lines; null: none
  std::function<bool()> module_on;                    // the `radezer` feature-module switch
  std::function<bool()> probe_bridge;                 // probe_bridge_status
  std::function<bool()> component_installed;          // the component "ai" is installed
  std::function<std::filesystem::path()> assistant_dir;
  std::function<LaunchValues()> launch_values;
  PrepareRuntime prepare_runtime;
  std::function<winport::Win32Result<winport::KeptProcess>(const winport::DetachedProcessRequest&)> spawn;
  // Where radezer-power.json lives: beside the feature-module file; none while unknown.
  std::function<std::optional<std::filesystem::path>()> power_file;
  // Where the spawned child's record (radezer-child.json) lives: beside the feature-module
  // file; none while unknown (nothing is recorded then).
  std::function<std::optional<std::filesystem::path>()> child_record_file;
};

// The process's dependencies: the real probe, component catalogue, feature modules, set-once
// startup values, winport spawn and the fixed runtime preparation.
AssistantDeps default_assistant_deps();

// The process-wide assistant state and the operations on it.
class AssistantRuntime {
 public:
  explicit AssistantRuntime(AssistantDeps deps);

  // --- State -------------------------------------------------------------------------
  // The power switch (initially on), exiting (set once at shutdown) and updating flags;
  // read without the lock.
  bool power_on() const { return power_on_.load(); }
  bool exiting() const { return exiting_.load(); }
  bool updating() const { return updating_.load(); }
  // Sets `exiting` under the assistant process lock, then waits for a launch's preparation
  // under way to end (it then spawns nothing).
  void mark_exiting();
  // The updating flag's end: the update flow clears it on every path.
  void clear_updating() { updating_.store(false); }

  // Runs `fn` with the registered child (null when none) under the assistant process lock.
  // `fn` must not wait for the network or take the feature-module lock.
  template <class Fn>
  auto with_child(Fn&& fn) {
    std::lock_guard g(lock_);
    return fn(child_ ? &*child_ : static_cast<ManagedChild*>(nullptr));
  }

  // --- Process: launch and queries (assistant_runtime_launch.cpp) --------------------
  std::filesystem::path assistant_dir() const;
  // The child's command: program, arguments, working folder, flags and the 15 variables.
  winport::DetachedProcessRequest prepare_command(const std::filesystem::path& dir) const;
  // While a restart is under way (below), every start but the restart's own declines.
  LaunchResult launch_assistant(bool during_update);
  LaunchResult start_assistant_task() { return launch_assistant(false); }
  // Success true: spawned and registered; the child is reaped as soon as it ends.
  base::Result<bool> spawn_assistant_child(const winport::DetachedProcessRequest& command, bool during_update,
                                           const std::filesystem::path& app_folder);
  base::Result<bool> is_assistant_child_running();
  base::Result<bool> assistant_child_has_exited();
  base::Result<std::optional<AssistantProcessIdentity>> query_assistant_process_identity();
  bool probe_bridge_status() const;

  // --- Restart (assistant_runtime_launch.cpp) ----------------------------------------
  // A restart owns the start that follows its stop: from claim_restart() until the claim's
  // launch() (or its end, on any path) no other start spawns the assistant, so the pause
  // between the stop and the start is not taken by the supervisor or another command.
  class RestartClaim {
   public:
    RestartClaim(RestartClaim&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
    RestartClaim& operator=(RestartClaim&&) = delete;
    RestartClaim(const RestartClaim&) = delete;
    RestartClaim& operator=(const RestartClaim&) = delete;
    ~RestartClaim() { release(); }
    // The restart's own start, let through by the claim, which ends with it.
    LaunchResult launch();
    void release();

   private:
    friend class AssistantRuntime;
    explicit RestartClaim(AssistantRuntime* runtime) : runtime_(runtime) {}
    AssistantRuntime* runtime_;
  };
  RestartClaim claim_restart();
  // Whether a restart holds its claim now (read under the assistant process lock).
  bool restart_under_way();

  // --- Managed stop (assistant_runtime_stop.cpp) -------------------------------------
  // Asks the registered child to exit through its stop event and waits up to 20 s; never
  // kills. The wait holds no lock: the child's queries are answered meanwhile, and no start
  // replaces the child until the stop has ended. The failure's message is what callers show.
  base::Result<void> stop_assistant_process();
  // Claims `updating` for an assistant update; fails with "岚宝正在更新或退出，请稍后重试".
  base::Expected<void, std::string> ensure_assistant_not_busy();

  // --- Power switch, autostart, supervisor (assistant_runtime_power.cpp) -------------
  void load_assistant_power();
  base::Expected<void, std::string> save_assistant_power(bool enabled);
  // The autostart task's body: an assistant left by an earlier run ended, then one launch
  // and its line. `stop` (the shutdown's) ends the wait for a leftover early.
  void assistant_autostart_task(const base::StopToken& stop = {});
  // Ends the assistant that an earlier run recorded, if the process of the recorded pid is
  // still that child (pid, start time and image path read afresh), its image is this
  // installation's interpreter, it is not this process, and the application recorded with it
  // has ended: its stop event first, then a kill after kAssistantStopGrace; then the record
  // is removed. A record that is no regular file, or names another process or none, is
  // removed and nothing is signalled; one that cannot be read for now, or whose application
  // still runs, is kept. Stale temporaries of the record's writes are removed first. No
  // start spawns meanwhile. Does nothing once this run has registered a child of its own.
  void end_leftover_child(const base::StopToken& stop = {});
  // The supervisor thread's body; returns once `exiting` is seen at a wake-up, or at once
  // when `stop` is requested (its sleeps end with it).
  void assistant_supervisor_loop(const base::StopToken& stop = {});
  // Why a launch declines at its gates right now (exiting, updating, power or module off, a
  // restart under way), or null: a declined start that reads as "already running" names its
  // reason in the log.
  const char* decline_reason();

 private:
  // Who starts: a restart's own start passes the restart's claim.
  enum class Starter { ordinary, restart };
  // launch_assistant and spawn_assistant_child for `starter`; a start that declines names
  // why in `declined` (the gate's reason, "bridge_answering", "stopping", "restarting",
  // "launch_in_progress" or "existing_child_alive").
  LaunchResult launch_as(bool during_update, Starter starter, const char** declined);
  base::Result<bool> spawn_child_as(const winport::DetachedProcessRequest& command, bool during_update,
                                    const std::filesystem::path& app_folder, Starter starter, const char** declined);
  // The gates' reason of decline_reason() without the restart's.
  const char* gate_reason() const;
  // One look of the supervisor: the relaunch, or why there is none (logged when the reason
  // differs from the last look's). True when it ran the launch (the pause after a relaunch
  // follows).
  bool supervisor_pass();
  // The skip line, unless the previous look skipped for the same reason.
  void log_supervisor_skip(const char* reason);
  base::Clock& clock() const;
  void log(std::string line) const;
  // The child test without waiting, under the lock: none registered, running or exited.
  enum class ChildState { none, running, exited };
  base::Result<ChildState> test_child_locked();
  // The stop's wait for child `pid` (its subtitles closed, its event set, its exit), taking
  // the lock only for each look at the child.
  base::Result<void> wait_for_stopped_child(std::uint32_t pid);
  // The registered child's record written (under the lock, right after its spawn), and
  // removed once that child is seen to have ended.
  void record_child_locked();
  void forget_child_record_locked();
  // The registered child's end, once: its exit code (and the signal it names), and its pid.
  void log_child_end_locked();
  // Waits, with `held` locked on lock_, until no launch prepares the runtime.
  void wait_for_launches_locked(std::unique_lock<std::mutex>& held);

  AssistantDeps deps_;
  std::atomic<bool> power_on_{true};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> updating_{false};
  std::mutex lock_;  // the assistant process lock
  // A launch prepares the runtime without the lock, so the child's queries (status, the
  // relay's identity) are answered meanwhile; what must not overlap a preparation (a stop, an
  // update's claim, the exit) waits on `launch_ended_` for `launches_under_way_` to be zero.
  std::condition_variable launch_ended_;
  int launches_under_way_ = 0;  // under lock_: while above zero no other start prepares or spawns
  std::optional<ManagedChild> child_;
  int stops_under_way_ = 0;     // under lock_: while above zero no spawn replaces child_
  int restarts_under_way_ = 0;  // under lock_: while above zero only a restart's start spawns
  int leftover_endings_ = 0;    // under lock_: while above zero no start spawns
  std::uint32_t recorded_pid_ = 0;  // under lock_: the child whose record is on file (0: none)
  // The supervisor's last skip reason since its last launch ("" after a launch or none yet);
  // only the supervisor's thread touches it.
  std::string last_supervisor_skip_;
};

// The process-wide runtime over default_assistant_deps() (never destroyed).
AssistantRuntime& assistant_runtime();

// The process-wide switch, for readers outside this folder (window policy, voice hooks).
bool assistant_power_enabled();
bool assistant_updating();

// Whether a /status reply shows the assistant idle enough to be updated (radezer_status.cpp).
bool status_is_standby(const base::json::Value& reply);

// GET http://127.0.0.1:8931/status, 1.5 s in all: true for a 2xx answer.
bool probe_bridge_status_http();

}  // namespace quelto::app::assistant
