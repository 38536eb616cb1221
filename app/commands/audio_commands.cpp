/*
 * Registers the audio output commands and applies endpoint selections. Bodies read the platform
 * and settings store through AudioDeps at each call and fail while either is not ready. A
 * selection goes through apply_audio_endpoint_selection, which holds a process-wide SelectionLock
 * across both the platform's switch and the save to settings. Concurrent selections therefore
 * apply and save in the same order.
 */
#include "app/commands/audio_commands.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace quelto::app::commands {

namespace json = base::json;
namespace model = quelto::model;

namespace {

// Held from the worker's apply to the end of the save. The settings lock alone would let
// two selections save in one order and apply in the other, leaving settings.json naming an
// endpoint that is not in force. Waits go through the clock like every other wait.
class SelectionLock {
 public:
  void acquire(base::Clock& clock) {
    std::unique_lock lock(m_);
    // The wait goes through the injected clock together with the predicate. It is the flag, not
    // the mutex, that stays held across the selection.
    clock.wait(lock, cv_, [this] { return !held_; });
    held_ = true;
  }
  void release() {
    {
      // The notify comes after the mutex is released, so woken waiters do not block on it at once.
      // notify_all wakes every waiter; each one rechecks the flag under the lock, so only one sets
      // it and the rest wait again.
      std::lock_guard lock(m_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

SelectionLock& selection_lock() {
  static SelectionLock* lock = new SelectionLock;  // never destroyed: selections may outlive exit
  return *lock;
}

class SelectionGuard {
 public:
  // The destructor releases the lock on every exit from the enclosing scope, early failure returns
  // included.
  explicit SelectionGuard(base::Clock& clock) { selection_lock().acquire(clock); }
  ~SelectionGuard() { selection_lock().release(); }
  SelectionGuard(const SelectionGuard&) = delete;
  SelectionGuard& operator=(const SelectionGuard&) = delete;
};

struct AudioDeps {
  AudioCommandDeps d;

  base::Expected<std::shared_ptr<PlatformBackend>, std::string> platform() const {
    return require_ready(d.platform);
  }
  base::Expected<settings::SettingsStore, std::string> store() const {
    return require_ready(d.settings_store);
  }
  // Falls back to base::default_clock when no clock was injected.
  base::Clock& clock() const { return d.clock != nullptr ? *d.clock : base::default_clock(); }
};

}  // namespace

base::Expected<model::AudioSnapshot, std::string> apply_audio_endpoint_selection(PlatformBackend& platform,
                                                                                 const settings::SettingsStore& store,
                                                                                 std::string endpoint_id,
                                                                                 base::Clock& clock) {
  SelectionGuard serialised(clock);
  auto selected = platform.select_output_endpoint(std::move(endpoint_id));
  if (!selected) return base::fail(selected.error().display_text());
  const model::AudioSnapshot& snapshot = *selected;
  // The saved setting needs both the id and the name of the endpoint now in force. A snapshot
  // missing either fails before anything is written to settings.
  if (!snapshot.selected_endpoint_id || !snapshot.selected_endpoint_name) {
    return base::fail(std::string(kSelectedEndpointIdentityMissing));
  }
  if (auto saved =
          settings::save_audio_endpoint_settings(store, snapshot.selected_endpoint_id, snapshot.selected_endpoint_name);
      !saved) {
    return base::fail(std::move(saved).error());
  }
  // On success, the reply is the snapshot the platform reported after switching.
  return std::move(*selected);
}

void register_audio_commands(CommandRegistry& registry, AudioCommandDeps deps) {
  // One immutable copy is shared by all three bodies.
  auto shared = std::make_shared<const AudioDeps>(AudioDeps{std::move(deps)});

  // The register runs these bodies on the blocking pool and words their task failures.
  registry.add_call("list_audio_endpoints", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    auto endpoints = (*platform)->list_output_endpoints();
    if (!endpoints) return base::fail(endpoints.error().display_text());
    return json_result(*endpoints);
  });

  registry.add_call("get_audio_snapshot", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    return json_result((*platform)->audio_snapshot());
  });

  registry.add_typed<std::string>(
      "select_audio_endpoint", [shared](const CommandCall&, std::string endpoint_id) -> BodyResult {
        auto platform = shared->platform();
        if (!platform) return base::fail(std::move(platform).error());
        auto store = shared->store();
        if (!store) return base::fail(std::move(store).error());
        // The clock passed here also times the wait for the selection lock.
        auto snapshot = apply_audio_endpoint_selection(**platform, *store, std::move(endpoint_id), shared->clock());
        if (!snapshot) return base::fail(std::move(snapshot).error());
        return json_result(*snapshot);
      });
}

}  // namespace quelto::app::commands
