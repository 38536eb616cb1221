/*
 * Tests publish_scene_status, which turns an optional scene label, a return-key flag and an
 * optional battery level into a compact JSON object and sends it to three outputs: a status file
 * in a shared folder, a named event, and a tooltip. The event goes out only while capsule_exists
 * answers true. A SceneStatusCache remembers the last successful publication so that identical
 * input is skipped. A process-wide last status, cleared in SetUp, keeps the object of each
 * attempt. active_scene_label, which maps a profile's active scene to a label, is tested here too.
 */
#include "app/profiles/scene_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/profiles/tests/profile_fixtures.h"
#include "base/json/writer.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

// Where publications went.
struct StatusRecorder {
  // Temporary directory; outputs() and file() must both point at the same nested shared folder
  // inside it.
  quelto::testing::ScratchDir dir;
  // Read through capsule_exists at each publication, so changing it between calls decides whether
  // that call emits an event.
  bool capsule = true;
  std::vector<std::string> events;
  std::vector<std::string> tooltips;

  // Built fresh for each call; the lambdas capture this, so the recorder must outlive the outputs.
  // Each event is stored as its name and JSON joined by a space, so one string comparison checks
  // both.
  SceneStatusOutputs outputs() {
    SceneStatusOutputs o;
    o.folder = dir.path() / "Mivora" / "shared";
    o.pid = 4242;
    o.capsule_exists = [this] { return capsule; };
    o.emit = [this](std::string_view name, const std::string& json) {
      events.push_back(std::string(name) + " " + json);
    };
    o.post_tooltip = [this](std::string text) { tooltips.push_back(std::move(text)); };
    return o;
  }
  std::filesystem::path file() const { return dir.path() / "Mivora" / "shared" / kSceneStatusFileName; }
};

class SceneStatusTest : public ::testing::Test {
 protected:
  // The last status is process-wide and outlives a test, so each test clears it first; the second
  // test relies on it starting empty.
  void SetUp() override { reset_capsule_scene_status_for_tests(); }
  StatusRecorder out_;
  SceneStatusCache cache_;
};

TEST_F(SceneStatusTest, PublishesOnlyChangesToFileEventAndTooltip) {
  // In the expected text the keys are in alphabetical order, and the same string is both the file
  // content and the event payload.
  publish_scene_status(out_.outputs(), cache_, std::string("全局"), false, 80);
  const std::string first = R"({"battery_level":80,"label":"全局","pid":4242,"return_key_unavailable":false})";
  EXPECT_EQ(quelto::testing::read_file(out_.file()), first);
  EXPECT_EQ(out_.events, std::vector<std::string>{"ai-capsule-scene-changed " + first});
  EXPECT_EQ(out_.tooltips, std::vector<std::string>{"岚咏 · 按键：全局"});

  // The file is deleted, so only the cache can explain why the identical second call writes
  // nothing.
  std::filesystem::remove(out_.file());
  publish_scene_status(out_.outputs(), cache_, std::string("全局"), false, 80);
  EXPECT_FALSE(std::filesystem::exists(out_.file()));  // unchanged: nothing written
  EXPECT_EQ(out_.events.size(), 1u);

  // Only the battery changes, from 80 to 79, yet that counts as a change: the file is rewritten
  // and a second tooltip is posted, even though the tooltip text shows no battery level.
  publish_scene_status(out_.outputs(), cache_, std::string("全局"), false, 79);
  EXPECT_EQ(quelto::testing::read_file(out_.file()),
            R"({"battery_level":79,"label":"全局","pid":4242,"return_key_unavailable":false})");
  EXPECT_EQ(out_.tooltips.size(), 2u);
}

TEST_F(SceneStatusTest, NoRemoteAndNoCapsuleWindow) {
  EXPECT_FALSE(current_capsule_scene_status().has_value());
  out_.capsule = false;
  // Missing label and battery become JSON nulls. With no capsule, no event goes out, but the file
  // and the not-connected tooltip still do.
  publish_scene_status(out_.outputs(), cache_, std::nullopt, false, std::nullopt);
  const std::string text = R"({"battery_level":null,"label":null,"pid":4242,"return_key_unavailable":false})";
  EXPECT_EQ(quelto::testing::read_file(out_.file()), text);
  EXPECT_TRUE(out_.events.empty());
  EXPECT_EQ(out_.tooltips, std::vector<std::string>{"岚咏 · 遥控器未连接"});
  auto last = current_capsule_scene_status();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(base::json::to_compact(*last).value(), text);
}

TEST_F(SceneStatusTest, AFailedWriteKeepsTheCacheSoTheNextCallTriesAgain) {
  // The status file's place is taken by a folder: the rename over it fails.
  std::filesystem::create_directories(out_.file() / "x");
  // The event is emitted before the write, so it goes out even though the write fails; the tooltip
  // comes only after a successful write.
  publish_scene_status(out_.outputs(), cache_, std::string("工作"), true, std::nullopt);
  // Because the cache stays unpublished, the identical call below is not skipped as unchanged.
  EXPECT_FALSE(cache_.published);
  EXPECT_EQ(out_.events.size(), 1u);  // the event went out before the write
  EXPECT_TRUE(out_.tooltips.empty());
  // The process-wide copy holds the object of the failed publication.
  auto last = current_capsule_scene_status();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(base::json::to_compact(*last).value(),
            R"({"battery_level":null,"label":"工作","pid":4242,"return_key_unavailable":true})");

  std::filesystem::remove_all(out_.file());
  // With the blocking folder gone, the same input publishes in full: a second event, the file, and
  // now the tooltip.
  publish_scene_status(out_.outputs(), cache_, std::string("工作"), true, std::nullopt);
  EXPECT_TRUE(cache_.published);
  EXPECT_EQ(out_.events.size(), 2u);
  EXPECT_EQ(out_.tooltips, std::vector<std::string>{"岚咏 · 按键：工作"});
}

TEST_F(SceneStatusTest, ActiveSceneLabel) {
  model::Profile p = fixtures::simple_profile();
  p.scenes[0].name = "不叫全局";
  EXPECT_EQ(active_scene_label(p), "全局");  // the global scheme, whatever its name
  p.scenes.push_back(fixtures::scene("w", "工作"));
  p.active_scene = "w";
  EXPECT_EQ(active_scene_label(p), "工作");
  // An active scene id that matches no scene gives nullopt, not a fallback to the global label.
  p.active_scene = "gone";
  EXPECT_EQ(active_scene_label(p), std::nullopt);
}

}  // namespace
}  // namespace quelto::app::profiles
