#include "app/components/download_job.h"

#include <exception>
#include <utility>

namespace quelto::app::components {

base::Expected<void, std::string> run_component_download_job(std::string_view id, const DownloadJobEnv& env) {
  auto row = find_component(id);
  if (!row) return base::fail(std::move(row).error());
  // A component that is present never reaches the installer, whatever else runs.
  if (is_row_installed(*row, env.installer.paths)) return {};

  ComponentDownloadState& state =
      env.installer.state != nullptr ? *env.installer.state : component_download_state();
  {
    ComponentDownloadState::Guard guard(state);
    if (guard.broken()) return base::fail(std::string(kDownloadStateBusyText));
    if (guard.value().id.has_value()) return base::fail(std::string(kAnotherDownloadText));
    guard.value().id = row->id;
    guard.value().percent = 0;
  }

  base::Expected<void, std::string> outcome;
  try {
    outcome = env.run_installer ? env.run_installer(*row, env.installer) : run_component_installer(*row, env.installer);
  } catch (...) {
    outcome = base::fail(std::string(kDownloadTaskFailedText));
  }

  {
    // Cleared whatever the outcome; the percent stays, unseen while no id is registered.
    ComponentDownloadState::Guard guard(state);
    guard.value().id.reset();
  }
  return outcome;
}

}  // namespace quelto::app::components
