/*
 * Builds the environment the process runs with and the shared handle its handlers use.
 * process_default fills each sink, slot and cell from process-wide sources but leaves clock and
 * world null, so clock_ref and world_ref fall back to the process-wide ones. Every copy of an
 * AppHandle shares one Shared block, so a shell attached or a state registered through any copy is
 * seen by all. The shell pointer is atomic, and the state sits behind the block's mutex.
 */
#include "app/app_state.h"

#include <cstdlib>
#include <utility>

#include "app/capture_window.h"
#include "app/data_dirs.h"
#include "app/shutdown.h"
#include "base/log.h"

namespace quelto::app {

AppEnv AppEnv::process_default() {
  AppEnv e;
  e.services = services::current_services();
  e.log = base::diag_log_line;
  e.error_output = write_stderr_line;
  e.output = write_stdout_line;
  e.env = base::process_env;
  e.shutdown = &process_shutdown_state();
  e.startup_values = &app::startup_values();
  e.host_callbacks = &services::host_callback_slots();
  e.capture_cells = &process_capture_window_cells();
  return e;
}

// A null world means the process-wide world, as AppEnv's field documents.
winport::World& AppEnv::world_ref() const { return world ? *world : winport::world(); }

void PendingUpdateSlot::put(std::shared_ptr<updater::PendingUpdate> update) {
  std::lock_guard lock(m_);
  update_ = std::move(update);
}

std::shared_ptr<updater::PendingUpdate> PendingUpdateSlot::take() {
  std::lock_guard lock(m_);
  // exchange empties the slot under the lock, so of two racing takers only one gets the update;
  // the other gets null.
  return std::exchange(update_, nullptr);
}

bool PendingUpdateSlot::empty() const {
  std::lock_guard lock(m_);
  return update_ == nullptr;
}

// Each handle built here starts a fresh Shared with no shell and no state; copies of it reuse that
// block.
AppHandle::AppHandle(std::shared_ptr<const AppEnv> env) : shared_(std::make_shared<Shared>()) {
  shared_->env = std::move(env);
}

void AppHandle::attach(shell::Shell& shell) const { shared_->shell.store(&shell); }

bool AppHandle::has_shell() const { return shared_->shell.load() != nullptr; }

shell::Shell& AppHandle::shell() const {
  shell::Shell* s = shared_->shell.load();
  // Handlers and threads run only once the shell runs; reaching here earlier is a bug.
  if (s == nullptr) std::abort();
  return *s;
}

void AppHandle::log(std::string message) const {
  // A null sink drops the message without error, so tests may leave log unset.
  if (env().log) env().log(std::move(message));
}

void AppHandle::error_output(std::string_view text) const {
  if (env().error_output) env().error_output(text);
}

bool AppHandle::manage(std::shared_ptr<AppState> state) const {
  std::lock_guard lock(shared_->m);
  // The first registration wins and a later one is refused, so the state never changes under a
  // holder that already read it.
  if (shared_->state) return false;
  shared_->state = std::move(state);
  return true;
}

std::shared_ptr<AppState> AppHandle::state() const {
  std::lock_guard lock(shared_->m);
  return shared_->state;
}

}  // namespace quelto::app
