/*
 * Keeps two leaked, mutex-guarded maps keyed by worker thread id, one of phases and one of models,
 * and recomputes derived state on every phase change. publish_phase writes a phase, sets the key
 * gate's xiaomi_linked from both maps, and raises or lowers the voice-key link guard.
 * deregister_worker takes a worker out through the same path by publishing idle before erasing its
 * entries. In this file the model lock is taken either alone or inside the phase lock, never the
 * other way round.
 */
#include "quelto-windows/link/phase_registry.h"

#include <atomic>
#include <mutex>
#include <string>

#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/microphone_ownership.h"
#include "quelto-windows/link/voice_key_state.h"

namespace quelto::windows {
namespace {

using model::ConnectionPhase;
using model::RemoteModel;

// Created on first use and never freed: a worker may deregister late at exit.
struct PhaseRegistry {
  std::mutex mutex;
  PhaseRegistryMap phases;
};
struct ModelRegistry {
  std::mutex mutex;
  RemoteModelRegistryMap models;
};

PhaseRegistry& phase_registry() {
  static PhaseRegistry* const instance = new PhaseRegistry;
  return *instance;
}

ModelRegistry& model_registry() {
  static ModelRegistry* const instance = new ModelRegistry;
  return *instance;
}

// Read only through multi_remote_switch; constinit gives it its value before any dynamic
// initialisation runs.
constinit std::atomic<bool> g_multi_remote_switch{false};

// connecting and discovering are transition phases but not linked ones, while reconnecting counts
// as both.
bool is_linked_phase(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::awaiting_capabilities:
    case ConnectionPhase::ready:
    case ConnectionPhase::streaming:
    case ConnectionPhase::draining:
    case ConnectionPhase::reconnecting:
      return true;
    default:
      return false;
  }
}

// Only rc001 and rc003 count here; any other model, or a worker with no model entry, does not make
// xiaomi_linked true.
bool is_xiaomi_model(RemoteModel m) { return m == RemoteModel::rc001 || m == RemoteModel::rc003; }

void log_guard(bool active) {
  link_log_line(std::string("voice_f5_guard active=") + (active ? "true" : "false") + " reason=ble_link_transition");
}

}  // namespace

bool is_link_transition_phase(ConnectionPhase phase) {
  return phase == ConnectionPhase::connecting || phase == ConnectionPhase::discovering ||
         phase == ConnectionPhase::awaiting_capabilities || phase == ConnectionPhase::reconnecting;
}

// Runs with the phase lock held and takes the model lock inside it; the first linked Xiaomi worker
// ends the scan.
bool compute_xiaomi_remote_linked(const PhaseRegistryMap& phases) {
  auto& registry = model_registry();
  std::lock_guard lock(registry.mutex);
  for (const auto& [worker, phase] : phases) {
    if (!is_linked_phase(phase)) continue;
    const auto it = registry.models.find(worker);
    if (it != registry.models.end() && is_xiaomi_model(it->second)) return true;
  }
  return false;
}

void publish_phase(ConnectionPhase phase) { publish_phase(current_os_thread_id(), phase); }

void publish_phase(OsThreadId worker, ConnectionPhase phase) {
  auto& registry = phase_registry();
  std::lock_guard lock(registry.mutex);
  registry.phases[worker] = phase;
  // Recomputed from the whole map under the phase lock, so the stored value matches the map just
  // written even when several workers publish at once.
  key_gate_state().xiaomi_linked.store(compute_xiaomi_remote_linked(registry.phases));

  bool transition = false;
  for (const auto& [id, p] : registry.phases) {
    if (is_link_transition_phase(p)) {
      transition = true;
      break;
    }
  }
  auto& voice = voice_key_suppressor_state();
  // Example: worker A is reconnecting and B is ready, so the guard is up. When A publishes ready,
  // no transition is found, exchange returns true and the grace deadline is set kVoiceKeyGraceMs
  // ahead. A later publish with no transition finds the guard already false and does nothing.
  if (transition) {
    // exchange lets only the false-to-true change notify and log, so repeated transition
    // publications from several workers give a single line.
    if (!voice.link_guard.exchange(true)) {
      voice_key_guard_changed();
      log_guard(true);
    }
  } else if (voice.link_guard.exchange(false)) {
    // The tail keeps a voice-key edge that trails the link change guarded.
    set_voice_key_grace_until(voice_clock_ms() + kVoiceKeyGraceMs);
    log_guard(false);
  }
}

void set_multi_remote_switch(bool enabled) {
  g_multi_remote_switch.store(enabled);
  auto& registry = phase_registry();
  std::lock_guard lock(registry.mutex);
  // Recomputed under the phase lock, as publish_phase does.
  key_gate_state().xiaomi_linked.store(compute_xiaomi_remote_linked(registry.phases));
}

bool multi_remote_switch() { return g_multi_remote_switch.load(); }

void deregister_worker() { deregister_worker(current_os_thread_id()); }

void deregister_worker(OsThreadId worker) {
  microphone_ownership().release_and_forget(worker);
  // Publishing idle first removes the worker from the guard and xiaomi_linked computations before
  // its entry disappears. The erase then takes the phase lock again, so another publish can run in
  // between.
  publish_phase(worker, ConnectionPhase::idle);
  {
    auto& registry = phase_registry();
    std::lock_guard lock(registry.mutex);
    registry.phases.erase(worker);
  }
  // The model entry goes last, outside the phase lock.
  remove_remote_model(worker);
}

void set_remote_model_for_current_thread(RemoteModel remote_model) {
  set_remote_model(current_os_thread_id(), remote_model);
}

void set_remote_model(OsThreadId worker, RemoteModel remote_model) {
  auto& registry = model_registry();
  std::lock_guard lock(registry.mutex);
  registry.models[worker] = remote_model;
}

void remove_remote_model(OsThreadId worker) {
  auto& registry = model_registry();
  std::lock_guard lock(registry.mutex);
  registry.models.erase(worker);
}

PhaseRegistryMap phase_registry_snapshot() {
  auto& registry = phase_registry();
  std::lock_guard lock(registry.mutex);
  return registry.phases;
}

RemoteModelRegistryMap remote_model_registry_snapshot() {
  auto& registry = model_registry();
  std::lock_guard lock(registry.mutex);
  return registry.models;
}

void reset_link_state_for_tests() {
  {
    auto& registry = phase_registry();
    std::lock_guard lock(registry.mutex);
    registry.phases.clear();
  }
  {
    auto& registry = model_registry();
    std::lock_guard lock(registry.mutex);
    registry.models.clear();
  }
  microphone_ownership().reset_for_tests();
  g_multi_remote_switch.store(false);
  reset_voice_key_state_for_tests();
}

}  // namespace quelto::windows
