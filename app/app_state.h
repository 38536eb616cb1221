#pragma once
// The application as its handlers, threads and command bodies see it: AppHandle, a cheap
// copyable handle to the shell, to what the application runs with (AppEnv) and to the
// application state that setup registers (AppState).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/services/host_callbacks.h"
#include "app/services/services.h"
#include "app/settings/settings_store.h"
#include "app/updater/pending_update.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/shell.h"
#include "winport/world.h"

namespace quelto::app {

class ShutdownState;
class CaptureWindowCells;
struct StartupValues;

inline constexpr const char* kGracefulExitEventName = "Local\\Quelto-GracefulExit";

// What the application runs with. The process uses process_default(); tests swap in fakes
// and their own clock, log, world and process-wide cells.
struct AppEnv {
  services::Services services;
  base::Clock* clock = nullptr;     // null: the process-wide clock
  LogSink log;                      // diagnostic log lines
  TextSink error_output;            // standard error
  TextSink output;                  // standard output; null: nothing is written
  base::EnvLookup env;              // the environment the folders are resolved from
  winport::World* world = nullptr;  // null: the process-wide world
  shell::ControlOpSink control_ops;  // where the shell's control-socket operations go; null: nowhere
  // Starts serving the simulated world's control socket. Start-up calls it once it holds
  // the single-instance guard, so a second instance never touches the running one's
  // socket; an error text ends start-up as a fatal failure. Null: no control socket.
  std::function<base::Expected<void, std::string>()> serve_control;
  std::string graceful_exit_event = kGracefulExitEventName;
  ShutdownState* shutdown = nullptr;
  StartupValues* startup_values = nullptr;
  services::HostCallbackSlots* host_callbacks = nullptr;
  CaptureWindowCells* capture_cells = nullptr;

  // This build's services, the process's log, standard error, environment, world and cells.
  static AppEnv process_default();

  base::Clock& clock_ref() const { return clock ? *clock : base::default_clock(); }
  winport::World& world_ref() const;
};

// The update of the last check, guarded by its own lock.
class PendingUpdateSlot {
 public:
  void put(std::shared_ptr<updater::PendingUpdate> update);
  // The update, leaving the slot empty.
  std::shared_ptr<updater::PendingUpdate> take();
  bool empty() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<updater::PendingUpdate> update_;
};

// The one application state of the process, registered by setup and kept to the end.
struct AppState {
  std::shared_ptr<PlatformBackend> platform;
  settings::SettingsStore settings;
  PendingUpdateSlot pending_update;  // empty at start
  // The workers that use the platform on their own (the raw-input supervisor, the
  // button-map requests): the shutdown stops them before the platform's.
  base::StoppableThreads platform_workers;
  // The assistant's autostart and supervisor: the shutdown stops them before the assistant's
  // own stop, so neither starts it again meanwhile.
  base::StoppableThreads assistant_workers;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<const AppEnv> env);

  // Binds the shell once it is built (handlers are registered before it exists). The
  // shell must outlive every holder that uses it; the process keeps it to the end.
  void attach(shell::Shell& shell) const;
  bool has_shell() const;
  shell::Shell& shell() const;

  const AppEnv& env() const { return *shared_->env; }
  void log(std::string message) const;
  void error_output(std::string_view text) const;

  // Registers the state; false when one was registered before (the first stays).
  bool manage(std::shared_ptr<AppState> state) const;
  // The registered state; null before setup registered it.
  std::shared_ptr<AppState> state() const;

 private:
  struct Shared {
    std::shared_ptr<const AppEnv> env;
    std::atomic<shell::Shell*> shell{nullptr};
    mutable std::mutex m;
    std::shared_ptr<AppState> state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelto::app
