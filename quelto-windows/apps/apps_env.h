#pragma once
// What the launcher and the registered-application scan run against: the world of the
// port, the clock, the registry, the diagnostic log and the registered-application
// request. Every member has the process-wide default; tests replace them.

#include <functional>
#include <string>

#include "base/clock.h"
#include "quelto-windows/apps/app_list.h"

namespace quelto::winport {
class World;
class Registry;
}  // namespace quelto::winport

namespace quelto::windows {

struct AppsEnv {
  winport::World* world = nullptr;        // null: winport::world()
  base::Clock* clock = nullptr;           // null: base::default_clock()
  winport::Registry* registry = nullptr;  // null: winport::registry()
  std::function<void(std::string)> log;   // null: the diagnostic log
  // The registered applications; null: request_registered_apps over this environment.
  std::function<AppListResult()> registered_apps;

  winport::World& world_ref() const;
  base::Clock& clock_ref() const;
  winport::Registry& registry_ref() const;
  void log_line(std::string line) const;
  AppListResult request_registered() const;
};

}  // namespace quelto::windows
