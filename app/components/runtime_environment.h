#pragma once
// What the fixed runtime transaction, its recovery and its backups act through besides the
// paths they are given: the file-system seam every change goes through, the world whose
// processes and volumes the guards look at, the clock that names parked folders, where the
// components are installed, and the package the program carries with what packages are
// checked against. The process's defaults are the real ones; tests give their own.

#include <filesystem>
#include <functional>
#include <string>

#include "app/components/embedded_capsule.h"
#include "app/components/install_state.h"
#include "app/components/runtime_error.h"
#include "app/components/runtime_fs.h"
#include "app/components/runtime_package.h"
#include "base/clock.h"

namespace quelto::app::components {

struct RuntimeEnvironment {
  RuntimeFs& fs;
  winport::World& world = winport::world();
  const base::Clock& clock = base::default_clock();
  ComponentPaths paths = current_component_paths();
  // The carried layout (binding.embedded_layout), the family, the wheel and the signing key.
  PackageBinding binding = embedded_package_binding();
  // The carried capsule's envelope text.
  std::function<RuntimeResult<std::string>()> open_capsule = open_embedded_capsule;
  // Tests only (null otherwise): called with each successor backup folder once it is listed
  // and before it is verified, where another process could take it away.
  std::function<void(const std::filesystem::path&)> successor_listed = nullptr;
};

// The carried package as the apply and the recovery load it: the capsule opened, checked
// against the carried layout with this program's host version required.
struct CarriedPackage {
  std::string capsule_text;
  CheckedPackage package;
};
RuntimeResult<CarriedPackage> load_carried_package(const RuntimeEnvironment& env);

}  // namespace quelto::app::components
