/*
 * Serialises every read and write of the remote profiles document behind one process-wide lock.
 * Each operation enters with_scene_store, reads the whole document afresh, checks its
 * preconditions against that copy and, when it changes something, writes the whole document back
 * before the lock is released, so no two operations interleave between read and write.
 * commit_profile adds an optimistic revision check, and activate_model changes only which model is
 * active.
 */
#include "app/profiles/scene_store.h"

#include <limits>

#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"

namespace quelto::app::profiles {

namespace detail {
// All operations share this one instance, and a function-local static is initialised only once
// even when several threads reach it first together.
SceneStoreLock& scene_store_lock() {
  static auto* lock = new SceneStoreLock;  // never destroyed: late users at exit stay safe
  return *lock;
}
}  // namespace detail

// Tests call this before and after each case, since a lock broken by one case would otherwise
// refuse every later operation in the process.
void reset_scene_store_lock_for_tests() { detail::mend_breakable_lock(detail::scene_store_lock()); }

base::Expected<model::ProfileSnapshot, std::string> remote_profile_snapshot(const std::filesystem::path& folder,
                                                                            std::string_view model) {
  return with_scene_store([&]() -> base::Expected<model::ProfileSnapshot, std::string> {
    auto store = read_remote_profiles(folder);
    if (!store) return base::fail(std::move(store.error()));
    // The model is matched by its exact text; the profile is moved out because the local copy of
    // the document ends with the lambda.
    auto it = store->profiles.find(std::string(model));
    if (it == store->profiles.end()) return base::fail(std::string("未知设备型号"));
    return model::ProfileSnapshot{
        .model = std::string(model), .active_model = store->active_model, .profile = std::move(it->second)};
  });
}

base::Expected<model::ProfileSnapshot, std::string> active_profile_snapshot(const std::filesystem::path& folder) {
  return with_scene_store([&]() -> base::Expected<model::ProfileSnapshot, std::string> {
    // Should the reader's guarantee not hold, at would throw, and with_scene_store would turn that
    // throw into a broken lock answering 场景存储繁忙.
    auto store = read_remote_profiles(folder);
    if (!store) return base::fail(std::move(store.error()));
    // The reader guarantees the active model's profile.
    model::Profile profile = std::move(store->profiles.at(store->active_model));
    return model::ProfileSnapshot{
        .model = store->active_model, .active_model = store->active_model, .profile = std::move(profile)};
  });
}

base::Expected<model::ProfileSnapshot, std::string> commit_profile(const std::filesystem::path& folder,
                                                                   std::string_view model, std::uint64_t expected,
                                                                   model::Profile next, bool require_active) {
  return with_scene_store([&]() -> base::Expected<model::ProfileSnapshot, std::string> {
    auto store = read_remote_profiles(folder);
    if (!store) return base::fail(std::move(store.error()));
    // The checks run in this order and each returns before the write at the end, so any refusal
    // leaves the file as it was.
    if (require_active && store->active_model != model) {
      return base::fail(std::string("当前设备已经切换，请刷新后重试"));
    }
    auto it = store->profiles.find(std::string(model));
    if (it == store->profiles.end()) return base::fail(std::string("未知设备型号"));
    // Example: a caller that read revision 4 succeeds only while the stored revision is still 4,
    // and the stored profile then becomes revision 5.
    if (it->second.revision != expected) return base::fail(std::string("方案已变化，请刷新后重试；未覆盖现有配置"));
    if (auto normalized = normalize_profile(next, it->second); !normalized) {
      return base::fail(std::move(normalized.error()));
    }
    // Checked after normalisation, so a profile at the largest revision is refused with 版本号溢出
    // instead of wrapping to 0.
    if (expected == std::numeric_limits<std::uint64_t>::max()) return base::fail(std::string("版本号溢出"));
    next.revision = expected + 1;
    // Copied, not moved, because next is still returned in the snapshot below.
    it->second = next;
    if (auto written = write_remote_profiles(folder, *store); !written) return base::fail(std::move(written.error()));
    return model::ProfileSnapshot{.model = std::string(model), .active_model = store->active_model, .profile = std::move(next)};
  });
}

base::Expected<model::ButtonMappings, std::string> activate_model(const std::filesystem::path& folder,
                                                                  std::string_view model,
                                                                  std::optional<std::uint64_t> expected_revision) {
  return with_scene_store([&]() -> base::Expected<model::ButtonMappings, std::string> {
    auto store = read_remote_profiles(folder);
    if (!store) return base::fail(std::move(store.error()));
    auto it = store->profiles.find(std::string(model));
    if (it == store->profiles.end()) return base::fail(std::string("未知设备型号"));
    if (expected_revision && it->second.revision != *expected_revision) {
      return base::fail(std::string("方案已变化，请刷新后重试；未覆盖现有配置"));
    }
    // The scene comes from the profile whose revision was just checked, taken before the active
    // model changes, so the returned mappings match that revision.
    model::ButtonMappings current = validated_scene(it->second);
    store->active_model = std::string(model);
    if (auto written = write_remote_profiles(folder, *store); !written) return base::fail(std::move(written.error()));
    return current;
  });
}

}  // namespace quelto::app::profiles
