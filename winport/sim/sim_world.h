#pragma once
// The simulated machine: the world the program runs on, built from a scenario (the file
// named by QUELTO_SIM_SCENARIO, or the built-in default world) and driven while the
// program runs through its control socket (QUELTO_SIM_CONTROL) and, in tests, through this
// API. Only the entry point, the simulation and tests see this side of the world.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "winport/sim/scenario.h"
#include "winport/world.h"

namespace quelto::winport {

class BleSim;
class ControlServer;

class SimWorld final : public World {
 public:
  using ControlReply = base::Expected<base::json::Object, std::string>;
  using ControlOp = std::function<ControlReply(const base::json::Value& request)>;

  explicit SimWorld(Scenario scenario, WorldOptions options = {});
  // A world for tests, from a scenario document.
  static base::Expected<std::unique_ptr<SimWorld>, std::string> from_scenario(const base::json::Value& doc,
                                                                              WorldOptions options = {});
  ~SimWorld() override;

  // The scenario as it stands now (control ops may have changed parts of it).
  Scenario scenario() const;
  WindowsVersion windows_version() const override;
  MessageLanguage ui_language() const override;
  void set_ui_language(MessageLanguage language);
  base::Clock& clock() const override;

  // Replaces the external application's window (the scenario's "foreground" member) and
  // brings the new one to the foreground; returns its handle. The application it replaces
  // has ended.
  WindowHandle set_foreground_app(ForegroundApp app);

  // --- Processes (the table is SystemSim's) ---------------------------------------------
  // A fresh id for a simulated process: above the kernel's limit (2^22), so it never names
  // a real process, and a multiple of 8; the process's own thread is the id plus 4.
  std::uint32_t allocate_pid();
  // Destroys every window of process `pid` (it has ended).
  void destroy_windows_of(std::uint32_t pid);

  // Recorded, written to standard error, answered as if dismissed: a message box never
  // blocks the simulation.
  DialogResult show_message_box(MessageBoxRecord box) override;
  std::vector<MessageBoxRecord> message_boxes() const;

  // --- Bluetooth, device nodes and power notifications (ble_sim.h) ---------------------
  BleSim& ble();

  // --- Power --------------------------------------------------------------------------
  // Also delivers the power broadcasts of the suspend/resume notifications (power.h).
  void suspend();
  void resume();
  bool suspended() const;

  // --- Control ------------------------------------------------------------------------
  // Registers (or replaces) the handler of `op`. The members of the Object it returns are
  // merged into the {"ok": true} reply; an error becomes {"ok": false, "error": text}.
  void register_control_op(std::string op, ControlOp handler);
  // Answers one request line with one reply line (without the newline).
  std::string handle_control_line(std::string_view line);
  // Serves the control socket at `path` (mode 0600; a stale socket there is replaced),
  // until stop_control() or destruction.
  base::Result<void> serve_control(const std::filesystem::path& path);
  void stop_control();

 private:
  void register_builtin_ops();
  void window_created(WindowHandle handle, const WindowInfo& info) override;

  // Guarded by m_ (the world's lock).
  Scenario scenario_;
  WindowHandle external_window_ = 0;
  std::atomic<std::uint32_t> next_pid_;
  std::vector<MessageBoxRecord> message_boxes_;
  bool suspended_ = false;
  std::map<std::string, std::shared_ptr<ControlOp>, std::less<>> control_ops_;

  std::mutex control_m_;
  std::unique_ptr<ControlServer> control_;

  std::unique_ptr<BleSim> ble_;
};

// The simulation behind a world of the port: every world here is a simulated one.
SimWorld& sim_world_of(World& world);
const SimWorld& sim_world_of(const World& world);

// The process-wide world: built once from QUELTO_SIM_SCENARIO (the built-in default world
// when unset), serving QUELTO_SIM_CONTROL when set. Never destroyed. Fails, with a message
// naming the file and the member, when the scenario cannot be read or is malformed, or the
// control socket cannot be served; main() reports that and stops.
base::Expected<SimWorld*, std::string> start_world();
// The process-wide world; start_world() must have succeeded.
SimWorld& sim_world();

}  // namespace quelto::winport
