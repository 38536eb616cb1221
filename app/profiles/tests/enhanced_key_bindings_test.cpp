/*
 * Checks prepare_enhanced_key_bindings against a profile document in a scratch folder and a
 * FakePlatform that records mapping updates. When back, volume_up and volume_down are all bound,
 * the document stays byte-identical and only the current mappings are pushed. When some are
 * missing, defaults fill the gaps in the connected model's profile at the next revision, and that
 * set is pushed. Without a readable document the call fails and nothing is pushed.
 */
#include <gtest/gtest.h>

#include "app/profiles/enhanced_key_bindings.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "app/tests/fake_platform.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using model::RemoteButton;

class EnhancedKeyBindingsTest : public ::testing::Test {
 protected:
  // Resets the scene store's lock state before each test so no test sees what an earlier one left
  // behind.
  void SetUp() override { reset_scene_store_lock_for_tests(); }
  quelto::testing::ScratchDir dir_;
  app::testing::FakePlatform platform_;
};

TEST_F(EnhancedKeyBindingsTest, AllBoundWritesNothingAndOnlyHandsTheSetOver) {
  model::Profile p = fixtures::simple_profile();
  for (auto b : {RemoteButton::back, RemoteButton::volume_up, RemoteButton::volume_down}) {
    p.scenes[0].mappings.actions[b] = fixtures::single_key(model::KeyCode::f1);
  }
  ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(p)));
  const std::string before = fixtures::document_bytes(dir_.path());
  ASSERT_TRUE(prepare_enhanced_key_bindings(platform_, fixtures::store_in(dir_.path())));
  // Comparing the raw bytes proves that no rewrite happened, not just that the content is equal.
  EXPECT_EQ(fixtures::document_bytes(dir_.path()), before);
  const auto updates = platform_.mapping_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].model, model::RemoteModel::rc001);  // no rc003 connected
  EXPECT_EQ(updates[0].mappings, p.scenes[0].mappings);
}

// Only volume_up is bound here, so back and volume_down are the missing keys.
TEST_F(EnhancedKeyBindingsTest, MissingKeysAreStoredAtTheNextRevision) {
  model::Profile p = fixtures::simple_profile();
  p.scenes[0].mappings.actions[RemoteButton::volume_up] = fixtures::single_key(model::KeyCode::f2);
  ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(p)));
  platform_.set_connected_models({model::RemoteModel::rc003});
  ASSERT_TRUE(prepare_enhanced_key_bindings(platform_, fixtures::store_in(dir_.path())));
  // The connected rc003 entry is the one rewritten, moving from revision 1 to 2.
  const model::Profile stored = read_remote_profiles(dir_.path())->profiles.at("rc003");
  EXPECT_EQ(stored.revision, 2u);
  const auto& actions = stored.scenes[0].mappings.actions;
  // The missing back key gets escape and volume_down gets the volume_down key, while the existing
  // f2 binding survives.
  EXPECT_EQ(actions.at(RemoteButton::back), fixtures::single_key(model::KeyCode::escape));
  EXPECT_EQ(actions.at(RemoteButton::volume_up), fixtures::single_key(model::KeyCode::f2));  // kept
  EXPECT_EQ(actions.at(RemoteButton::volume_down), fixtures::single_key(model::KeyCode::volume_down));
  // The profile of the model that is not connected keeps its revision.
  EXPECT_EQ(read_remote_profiles(dir_.path())->profiles.at("rc001").revision, 1u);
  ASSERT_EQ(platform_.mapping_updates().size(), 1u);
  EXPECT_EQ(platform_.mapping_updates()[0].model, model::RemoteModel::rc003);
  // The pushed mappings are exactly the ones just stored.
  EXPECT_EQ(platform_.mapping_updates()[0].mappings, stored.scenes[0].mappings);
}

// Nothing is written to the scratch folder, so the snapshot read fails before any update reaches
// the platform.
TEST_F(EnhancedKeyBindingsTest, AFailedSnapshotLeavesTheEngineAlone) {
  auto r = prepare_enhanced_key_bindings(platform_, fixtures::store_in(dir_.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法读取设备场景配置");
  EXPECT_TRUE(platform_.mapping_updates().empty());
}

}  // namespace
}  // namespace quelto::app::profiles
