#pragma once
// The only way to read a model's profile or store a changed one: every operation takes the
// process-wide scene store lock, reads remote-profiles-v2.json afresh, works on that copy
// and, where it changes something, writes it back before releasing the lock. A commit
// names the revision its caller read and is refused when the stored one moved on.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/profiles/breakable_lock.h"
#include "base/result.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kSceneStoreBusy = "场景存储繁忙";

namespace detail {
using SceneStoreLock = BreakableLock;
SceneStoreLock& scene_store_lock();
}  // namespace detail

// Runs `body` (returning base::Expected<T, std::string>) under the scene store lock, taken
// by waiting. An internal fault inside breaks the lock for the rest of the process (logged
// to the diagnostic log): that operation and every later one answer "场景存储繁忙" instead
// of ending the program.
template <class F>
auto with_scene_store(F&& body) -> decltype(body()) {
  detail::SceneStoreLock& l = detail::scene_store_lock();
  std::lock_guard guard(l.mutex);
  if (l.broken) return base::fail(std::string(kSceneStoreBusy));
  try {
    return std::forward<F>(body)();
  } catch (const std::exception&) {
    break_lock(l, "scene_store", {});
    return base::fail(std::string(kSceneStoreBusy));
  }
}

// Makes the lock whole again (tests only).
void reset_scene_store_lock_for_tests();

// That model's profile with the document's active model; "未知设备型号" for a model
// without a profile.
base::Expected<model::ProfileSnapshot, std::string> remote_profile_snapshot(const std::filesystem::path& folder,
                                                                            std::string_view model);
// The active model's profile (model and activeModel both that model).
base::Expected<model::ProfileSnapshot, std::string> active_profile_snapshot(const std::filesystem::path& folder);

// Stores `next` as the profile of `model` when the stored revision is still `expected`
// (and, with `require_active`, the model is still the active one), normalised and at
// revision expected + 1. Nothing is written on any refusal: "当前设备已经切换，请刷新后重试",
// "未知设备型号", "方案已变化，请刷新后重试；未覆盖现有配置", the normalisation's text,
// "版本号溢出", or the document's texts.
base::Expected<model::ProfileSnapshot, std::string> commit_profile(const std::filesystem::path& folder,
                                                                   std::string_view model, std::uint64_t expected,
                                                                   model::Profile next, bool require_active);

// Makes `model` the document's active model (rewriting the document even when it was) and
// returns its current scene's mappings. With `expected_revision`, refused with
// "方案已变化，请刷新后重试；未覆盖现有配置" (nothing written) when the model's profile has moved
// on from the revision the caller read its scene at.
base::Expected<model::ButtonMappings, std::string> activate_model(
    const std::filesystem::path& folder, std::string_view model,
    std::optional<std::uint64_t> expected_revision = std::nullopt);

}  // namespace quelto::app::profiles
