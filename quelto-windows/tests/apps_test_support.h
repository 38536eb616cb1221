#pragma once
// A simulated desktop for the launcher's tests: a world of its own, a registry in a scratch
// folder, the log lines kept, and a registered-application list the test sets.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelto-windows/apps/apps_env.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "winport/registry.h"
#include "winport/sim/app_shell_sim.h"
#include "winport/sim/system_sim.h"

namespace quelto::windows::testing {

class AppsDesktop {
 public:
  AppsDesktop() : world(quelto::testing::make_world("{}")), registry(dir / "registry.json") {
    env.world = world.get();
    env.registry = &registry;
    env.log = [this](std::string line) {
      std::lock_guard g(m_);
      lines_.push_back(std::move(line));
    };
    env.registered_apps = [this]() -> AppListResult {
      std::lock_guard g(m_);
      return registered_;
    };
  }

  void set_registered(AppListResult apps) {
    std::lock_guard g(m_);
    registered_ = std::move(apps);
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }
  winport::AppShellSim shell() { return winport::AppShellSim(*world); }
  winport::SystemSim system() { return winport::SystemSim(*world); }

  // A window of another running application.
  winport::WindowHandle add_window(std::string exe, std::string title, std::string class_name, bool visible = true) {
    winport::WindowInfo info;
    info.exe = std::move(exe);
    info.title = std::move(title);
    info.class_name = std::move(class_name);
    info.visible = visible;
    return shell().add_window(std::move(info));
  }

  quelto::testing::ScratchDir dir;
  std::unique_ptr<winport::SimWorld> world;
  winport::Registry registry;
  AppsEnv env;

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  AppListResult registered_ = AppList{};
};

}  // namespace quelto::windows::testing
