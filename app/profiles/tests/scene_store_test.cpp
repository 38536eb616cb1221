/*
 * Tests the scene store functions that read and rewrite the remote-profiles document in a scratch
 * folder. These are snapshots of one model or of the active model, commit_profile with its
 * expected-revision check, activate_model, and with_scene_store, the lock they all run under. Each
 * test starts from a document built from the simple profile fixture, in which rc003 is active and
 * the profiles sit at revision 1. Every refusal is checked to leave the document's bytes
 * unchanged. A fault inside the lock leaves it broken, so later calls fail with the busy error.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "app/profiles/scene_store.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using quelto::testing::ScratchDir;

class SceneStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock is reset both before and after each test because a broken lock persists across
    // tests, as the last test shows.
    reset_scene_store_lock_for_tests();
    ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(fixtures::simple_profile())));
  }
  void TearDown() override { reset_scene_store_lock_for_tests(); }

  const std::filesystem::path& folder() const { return dir_.path(); }
  ScratchDir dir_;
};

TEST_F(SceneStoreTest, SnapshotsOfAModelAndOfTheActiveOne) {
  // A snapshot carries the requested model, the document's active model and that model's profile,
  // so callers can compare them.
  auto snap = remote_profile_snapshot(folder(), "g10");
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_EQ(snap->model, "g10");
  EXPECT_EQ(snap->active_model, "rc003");
  EXPECT_EQ(snap->profile, fixtures::simple_profile());
  auto active = active_profile_snapshot(folder());
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->model, "rc003");
  // Lookup is exact: an unknown name, t1 (which has no profile here) and a differently cased rc001
  // are all refused with the unknown-model error.
  for (std::string_view m : {"unknown", "t1", "RC001"}) {
    auto r = remote_profile_snapshot(folder(), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "未知设备型号");
  }
}

TEST_F(SceneStoreTest, CommitRaisesTheRevisionAndRefusesAStaleOne) {
  model::Profile first = fixtures::simple_profile();
  first.scenes[0].name = "第一";
  model::Profile second = fixtures::simple_profile();
  second.scenes[0].name = "第二";
  // The expected revision 1 matches the stored one, so the commit stores revision 2 and returns
  // it. require_active is false, so rc001 need not be the active model.
  auto stored = commit_profile(folder(), "rc001", 1, first, false);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->profile.revision, 2u);
  const std::string after_first = fixtures::document_bytes(folder());
  // Expecting 1 again is now stale because the store holds 2; the refusal leaves the file as the
  // first commit wrote it.
  auto stale = commit_profile(folder(), "rc001", 1, second, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "方案已变化，请刷新后重试；未覆盖现有配置");
  EXPECT_EQ(fixtures::document_bytes(folder()), after_first);
  EXPECT_EQ(remote_profile_snapshot(folder(), "rc001")->profile.scenes[0].name, "第一");
  // The other profiles stay as they were.
  EXPECT_EQ(remote_profile_snapshot(folder(), "rc003")->profile.revision, 1u);
}

TEST_F(SceneStoreTest, RefusalsLeaveTheFileByteForByte) {
  const std::string before = fixtures::document_bytes(folder());
  model::Profile invalid = fixtures::simple_profile();
  invalid.active_scene = "none";
  // Each case trips one check. rc001 with require_active fails because rc003 is active; t1 is
  // unknown; expecting 0 against the stored 1 is stale; and an active scene of "none" names no
  // scene.
  const struct {
    std::string name;
    std::string model;
    std::uint64_t expected;
    model::Profile next;
    bool require_active;
    std::string error;
  } cases[] = {
      {"active model moved", "rc001", 1, fixtures::simple_profile(), true, "当前设备已经切换，请刷新后重试"},
      {"unknown model", "t1", 1, fixtures::simple_profile(), false, "未知设备型号"},
      {"stale revision", "rc003", 0, fixtures::simple_profile(), true, "方案已变化，请刷新后重试；未覆盖现有配置"},
      {"invalid profile", "rc003", 1, invalid, true, "当前或恢复场景不存在"},
  };
  for (const auto& c : cases) {
    auto r = commit_profile(folder(), c.model, c.expected, c.next, c.require_active);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(fixtures::document_bytes(folder()), before) << c.name;
  }
}

TEST_F(SceneStoreTest, RevisionOverflowIsRefused) {
  model::Profile at_max = fixtures::simple_profile();
  // With the stored revision at the maximum, a commit would need max plus one, which would wrap to
  // 0, so it is refused and the file is left intact.
  at_max.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(write_remote_profiles(folder(), fixtures::document_of(at_max)));
  const std::string before = fixtures::document_bytes(folder());
  auto r = commit_profile(folder(), "rc003", std::numeric_limits<std::uint64_t>::max(), at_max, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "版本号溢出");
  EXPECT_EQ(fixtures::document_bytes(folder()), before);
}

TEST_F(SceneStoreTest, ActivateModelRewritesEvenWhenAlreadyActive) {
  // Activation returns the mappings of the profile's scene, here the fixture's first scene, and
  // makes g10 the document's active model.
  auto mappings = activate_model(folder(), "g10");
  ASSERT_TRUE(mappings.has_value()) << mappings.error();
  EXPECT_EQ(*mappings, fixtures::simple_profile().scenes[0].mappings);
  EXPECT_EQ(active_profile_snapshot(folder())->model, "g10");
  // The document is rewritten with g10 already active, and its timestamp is set back an hour, so a
  // rewrite shows as a later time even on a coarse filesystem clock.
  std::filesystem::remove(folder() / "remote-profiles-v2.json");
  ASSERT_TRUE(write_remote_profiles(folder(), fixtures::document_of(fixtures::simple_profile(), "g10")));
  const auto stamp = std::filesystem::last_write_time(folder() / "remote-profiles-v2.json");
  std::filesystem::last_write_time(folder() / "remote-profiles-v2.json", stamp - std::chrono::hours(1));
  ASSERT_TRUE(activate_model(folder(), "g10"));
  // A time after the back-dated stamp proves that activating the already-active model still
  // rewrote the file.
  EXPECT_GT(std::filesystem::last_write_time(folder() / "remote-profiles-v2.json"), stamp - std::chrono::hours(1));
  auto unknown = activate_model(folder(), "q5");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "未知设备型号");
}

TEST_F(SceneStoreTest, AFaultInsideBreaksTheLockForGood) {
  // The exception does not propagate; with_scene_store reports it as the busy error.
  auto faulted = with_scene_store([]() -> base::Expected<int, std::string> { throw std::logic_error("fault"); });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), "场景存储繁忙");
  // Two rounds show the broken state persists: snapshots and commits fail from then on.
  for (int i = 0; i < 2; ++i) {
    auto r = remote_profile_snapshot(folder(), "rc001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "场景存储繁忙");
  }
  auto commit = commit_profile(folder(), "rc003", 1, fixtures::simple_profile(), false);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), "场景存储繁忙");
}

}  // namespace
}  // namespace quelto::app::profiles
