#pragma once
// The front door to the per-model profiles: reading one model's profile, storing a whole
// edited profile (through the model's mapping engine when the live bindings change), the
// scene switching lock that orders explicit saves against the scene watcher's ticks, and
// the probe that says whether a scene may change now.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/profiles/breakable_lock.h"
#include "app/profiles/scene_resolution.h"
#include "app/settings/settings_store.h"
#include "base/result.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app {
class AppHandle;
}  // namespace quelto::app

namespace quelto::app::profiles {

inline constexpr std::string_view kSceneServiceBusy = "场景服务繁忙";
inline constexpr std::string_view kReleaseButtonsFirst = "请先松开按键并结束说话，再修改场景";

namespace detail {
using SceneSwitchLock = BreakableLock;
SceneSwitchLock& scene_switch_lock();
}  // namespace detail

// Runs `body` under the scene switching lock, taken by waiting. nullopt when the lock is
// broken. An internal fault inside (an exception) breaks the lock for the rest of the
// process, writes the line that says so to `log`, and is passed on.
//
// The lock orders the decisions of saves and watcher ticks and the commits made directly;
// it is never held across the engine's round trip (whose commit step checks, under the
// scene store lock, what the decision read), so a stuck engine delays only its requester.
template <class F>
auto with_scene_switch(F&& body, const LogSink& log = {}) -> std::optional<decltype(body())> {
  detail::SceneSwitchLock& l = detail::scene_switch_lock();
  std::lock_guard guard(l.mutex);
  if (l.broken) return std::nullopt;
  try {
    return std::forward<F>(body)();
  } catch (...) {
    detail::break_lock(l, "scene_switch", log);
    throw;
  }
}

// Makes the lock whole again (tests only).
void reset_scene_switch_lock_for_tests();

// What a save and the scene watcher need of the running application.
struct SceneContext {
  std::shared_ptr<PlatformBackend> platform;
  settings::SettingsStore store;
  LogSink log;
  // Whether the VOX3 remote records; null: no VOX3 remote is in use.
  std::function<bool()> vox3_recording;
};

// The context of the running application; kStateNotReady-like failure text before setup
// has registered the state.
base::Expected<SceneContext, std::string> scene_context(const AppHandle& app);

// False while the VOX3 remote records, a remote button is held or voice streams or drains.
bool scene_switch_allowed(const SceneContext& context);

// Runs at most once, right before the store write of a save; its failure aborts the save.
using PreCommitCheck = std::function<base::Expected<void, std::string>()>;

// The profile of `model` (creating the profile document first when it is missing).
base::Expected<model::ProfileSnapshot, std::string> get_remote_profile(const settings::SettingsStore& store,
                                                                       std::string_view model);

// Stores `profile` as the profile of `model`, read at revision `expected`. Bindings and
// profile are checked first; then, under the scene switching lock: refused while a button
// is held or voice streams; a profile of another model than the active one (or of "vox3")
// is committed directly and its bindings go to its engine unless that engine is the live
// one of the active model; unchanged live bindings are committed directly. Changed live
// bindings go through the engine once the lock is released: the engine commits (only while
// the stored revision is still `expected` and the model still the active one) before it
// installs them. Writes "remote_profile source=explicit model=<m> revision=<r> result=saved".
base::Expected<model::ProfileSnapshot, std::string> save_remote_profile(const SceneContext& context,
                                                                        std::string model, std::uint64_t expected,
                                                                        model::Profile profile,
                                                                        PreCommitCheck check = {});
// The same over the running application's state.
base::Expected<model::ProfileSnapshot, std::string> save_remote_profile(const AppHandle& app, std::string model,
                                                                        std::uint64_t expected, model::Profile profile,
                                                                        PreCommitCheck check = {});

// A scene completion that hands `payload` to `run` on its first call; a later call fails
// with `again` (the engine takes a copyable callable, the payload is used once).
template <class T, class Run>
SceneCompletion one_shot_completion(T payload, Run run, std::string_view again) {
  auto slot = std::make_shared<std::optional<T>>(std::move(payload));
  return [slot, run = std::move(run), again]() -> MessageResult<void> {
    if (!slot->has_value()) return base::fail(std::string(again));
    T taken = std::move(**slot);
    slot->reset();
    return run(std::move(taken));
  };
}

}  // namespace quelto::app::profiles
