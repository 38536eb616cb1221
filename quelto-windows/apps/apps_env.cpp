/*
 * Resolves each unset AppsEnv member to its process-wide default. ApartmentScope pairs COM
 * uninitialisation only with an initialisation that succeeded.
 */
#include "quelto-windows/apps/apps_env.h"

#include "base/log_sink.h"
#include "quelto-windows/apps/launch_thread.h"
#include "quelto-windows/apps/registered_apps.h"
#include "winport/registry.h"
#include "winport/runtime.h"
#include "winport/world.h"

namespace quelto::windows {

winport::World& AppsEnv::world_ref() const { return world != nullptr ? *world : winport::world(); }

base::Clock& AppsEnv::clock_ref() const { return clock != nullptr ? *clock : base::default_clock(); }

winport::Registry& AppsEnv::registry_ref() const { return registry != nullptr ? *registry : winport::registry(); }

void AppsEnv::log_line(std::string line) const { base::log_to(log, std::move(line)); }

AppListResult AppsEnv::request_registered() const {
  // An installed registered_apps function takes the place of the real scan.
  if (registered_apps) return registered_apps();
  return request_registered_apps(*this);
}

ApartmentScope::ApartmentScope(winport::World& world) {
  auto entered = winport::co_initialize_ex(winport::kCoInitApartmentThreaded, world);
  // Only success sets entered_, so the destructor undoes nothing after a failed call. The failure
  // text is kept for callers.
  if (entered) {
    entered_ = true;
  } else {
    error_text_ = entered.error().text();
  }
}

ApartmentScope::~ApartmentScope() {
  if (entered_) winport::co_uninitialize();
}

}  // namespace quelto::windows
