/*
 * Holds the single process-wide download registration behind a mutex and builds the front end's
 * component list from the catalogue while that lock is held. Guards note whether an exception left
 * their scope, which marks the state broken.
 */
#include "app/components/download_state.h"

#include <exception>

namespace quelto::app::components {

ComponentDownloadState::Guard::Guard(ComponentDownloadState& state)
    : state_(state), lock_(state.m_), exceptions_(std::uncaught_exceptions()) {}

ComponentDownloadState::Guard::~Guard() {
  // The destructor body runs before lock_ is destroyed, so broken_ is written while the mutex is
  // still held.
  if (std::uncaught_exceptions() > exceptions_) state_.broken_ = true;
}

ComponentDownloadState::Snapshot ComponentDownloadState::snapshot() {
  std::lock_guard g(m_);
  return value_;
}

void ComponentDownloadState::mark_broken_for_test() {
  std::lock_guard g(m_);
  broken_ = true;
}

ComponentDownloadState& component_download_state() {
  static auto* state = new ComponentDownloadState();
  return *state;
}

std::vector<DownloadComponent> get_download_components(const ComponentPaths& paths, ComponentDownloadState& state) {
  ComponentDownloadState::Guard guard(state);
  const ComponentDownloadState::Snapshot& now = guard.value();
  std::vector<DownloadComponent> rows;
  for (Component& c : catalogue()) {
    DownloadComponent row;
    const bool downloading = now.id.has_value() && *now.id == c.id;
    row.installed = is_row_installed(c, paths);
    row.downloading = downloading;
    // Rows not being downloaded report 0, so a stale percent is never shown.
    row.percent = downloading ? now.percent : 0;
    row.id = std::move(c.id);
    row.name = std::move(c.name);
    row.version = std::move(c.version);
    row.filename = std::move(c.filename);
    row.sha256 = std::move(c.sha256);
    row.bytes = c.bytes;
    row.required = std::move(c.required);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quelto::app::components
