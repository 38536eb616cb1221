/*
 * Tests get_vox3_bindings and set_vox3_bindings over a Vox3PresetStore whose snapshot and save use
 * the profile store's real read and save on a scratch document. The bindings belong to the active
 * scene: a read returns that scene's presets or the defaults. A write validates the presets first,
 * then takes a snapshot and saves under that snapshot's revision, so a writer in between makes the
 * save fail. The between hook and the recording flag let tests inject that writer and the store's
 * recording refusal.
 */
#include "app/integrations/vox3_presets.h"

#include <gtest/gtest.h>

#include "app/profiles/scene_service.h"
#include "app/profiles/tests/profile_fake_platform.h"
#include "app/profiles/tests/profile_fixtures.h"

namespace quelto::app::integrations {
namespace {

namespace fixtures = profiles::fixtures;
using model::vox3::Bindings;

// A profile document in a scratch folder whose "vox3" profile has two scenes, "g" (active,
// stored without presets of its own) and "work", and the store's real read and save.
struct PresetFixture {
  quelto::testing::ScratchDir scratch;
  std::shared_ptr<profiles::profile_fakes::ProfileFakePlatform> platform =
      std::make_shared<profiles::profile_fakes::ProfileFakePlatform>();
  bool recording = false;
  std::function<void()> between;  // runs after the snapshot, before the save

  PresetFixture() {
    model::Profile p = fixtures::simple_profile();
    p.scenes.push_back(fixtures::scene("work", "工作"));
    // Scene 1 gets distinct bindings so tests can check that a write leaves it alone.
    p.scenes[1].vox = Bindings{.single = "none", .double_ = "none", .long_ = "toggle_ai"};
    EXPECT_TRUE(profiles::write_remote_profiles(scratch.path(), fixtures::document_of(p)));
  }

  Vox3PresetStore store() {
    Vox3PresetStore s;
    s.snapshot = [this]() -> ProfileRead {
      auto read = profiles::remote_profile_snapshot(scratch.path(), "vox3");
      // Runs after the read, so a writer here changes the document after its revision was taken.
      if (between) between();
      return read;
    };
    s.save = [this](std::uint64_t revision, model::Profile profile) -> ProfileRead {
      profiles::SceneContext context{.platform = platform,
                                     .store = fixtures::store_in(scratch.path()),
                                     .log = {},
                                     .vox3_recording = [this] { return recording; }};
      return profiles::save_remote_profile(context, "vox3", revision, std::move(profile));
    };
    return s;
  }
  // Reads the document straight from disk, without the fixture's hook.
  model::Profile stored() { return profiles::remote_profile_snapshot(scratch.path(), "vox3")->profile; }
};

TEST(Vox3PresetsTest, AStoredSceneWithoutPresetsReadsTheDefaults) {
  PresetFixture f;
  auto read = get_vox3_bindings(f.store());
  ASSERT_TRUE(read) << read.error();
  // Scene g is stored with no presets, so these are the defaults.
  EXPECT_EQ(*read, (Bindings{.single = "toggle_ai", .double_ = "open_mivora", .long_ = "none"}));
}

TEST(Vox3PresetsTest, AChangeGoesToTheActiveSceneOnly) {
  PresetFixture f;
  const Bindings wanted{.single = "remote:ok:double", .double_ = "open_mivora", .long_ = "none"};
  auto saved = set_vox3_bindings(f.store(), wanted);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, wanted);
  const model::Profile after = f.stored();
  // One save gives revision 2.
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.scenes[0].vox, wanted);
  EXPECT_EQ(after.scenes[1].vox, (Bindings{.single = "none", .double_ = "none", .long_ = "toggle_ai"}));
  EXPECT_EQ(get_vox3_bindings(f.store()).value(), wanted);
}

TEST(Vox3PresetsTest, InvalidPresetsAreRefusedBeforeAnythingIsRead) {
  PresetFixture f;
  const std::string before = fixtures::document_bytes(f.scratch.path());
  bool read = false;
  f.between = [&] { read = true; };
  // Each is refused: four or two parts, uppercase prefix, an unknown key, an unknown press kind,
  // empty, an empty key, and an uppercase action name.
  for (const char* preset : {"remote:ok:double:x", "remote:ok", "Remote:ok:double", "remote:nosuchkey:single",
                             "remote:ok:triple", "", "remote::single", "TOGGLE_AI"}) {
    auto saved = set_vox3_bindings(f.store(), Bindings{.single = "none", .double_ = preset, .long_ = "none"});
    ASSERT_FALSE(saved) << preset;
    EXPECT_EQ(saved.error(), "VOX3 B 键预设无效") << preset;
  }
  // Validation runs before any snapshot, and the document's bytes are unchanged.
  EXPECT_FALSE(read);
  EXPECT_EQ(fixtures::document_bytes(f.scratch.path()), before);
}

TEST(Vox3PresetsTest, AnotherWriterBetweenReadAndSaveWins) {
  PresetFixture f;
  f.between = [&] {
    // Cleared first so the writer runs only once.
    f.between = nullptr;
    model::Profile other = f.stored();
    other.scenes[1].name = "别处的修改";
    // Commits under the current revision, which leaves the revision the pending save carries
    // stale.
    ASSERT_TRUE(profiles::commit_profile(f.scratch.path(), "vox3", other.revision, other, false));
  };
  auto saved = set_vox3_bindings(f.store(), Bindings{.single = "none", .double_ = "none", .long_ = "none"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "方案已变化，请刷新后重试；未覆盖现有配置");
  const model::Profile after = f.stored();
  EXPECT_EQ(after.scenes[1].name, "别处的修改");
  // Scene g keeps its stored empty bindings, not the attempted ones.
  EXPECT_EQ(after.scenes[0].vox, Bindings{});
}

TEST(Vox3PresetsTest, RefusalsOfTheStoreAndAMissingSceneAreTheCommandsFailures) {
  PresetFixture f;
  // The save refuses while recording, and that refusal text becomes the command's error.
  f.recording = true;
  auto saved = set_vox3_bindings(f.store(), Bindings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), profiles::kReleaseButtonsFirst);

  model::Profile dangling = f.stored();
  // An active scene that no longer exists fails both the read and the write with kSceneMissing.
  dangling.active_scene = "gone";
  Vox3PresetStore store;
  store.snapshot = [&]() -> ProfileRead {
    return model::ProfileSnapshot{.model = "vox3", .active_model = "rc003", .profile = dangling};
  };
  EXPECT_EQ(get_vox3_bindings(store).error(), kSceneMissing);
  EXPECT_EQ(set_vox3_bindings(store, Bindings{}).error(), kSceneMissing);
  // A snapshot failure's text is returned unchanged.
  store.snapshot = []() -> ProfileRead { return base::fail(std::string("场景存储繁忙")); };
  EXPECT_EQ(get_vox3_bindings(store).error(), "场景存储繁忙");
}

}  // namespace
}  // namespace quelto::app::integrations
