/*
 * Tests the button-mapping and remote-profile commands from register_profile_commands, calling
 * them straight through the registry with testing::call_registered. The fixture writes an rc003
 * profile document into a scratch directory and marks rc003 ready on a fake platform. It wires the
 * deps to that directory, a manual clock, a simulated file dialog host and a shared log collector.
 * Tests check the reply text, the stored document, what the fake platform received and the exact
 * log lines. Dialog answers are queued through the simulated world before the command that opens
 * the dialog is called.
 */
#include "winport/sim/dialog_sim.h"
#include "app/commands/profile_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/commands/tests/dispatch_support.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_service.h"
#include "app/profiles/tests/profile_fake_platform.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "base/json/reader.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/sim/sim_world.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using profiles::profile_fakes::ProfileFakePlatform;
using RM = quelto::model::RemoteModel;

// The completed line of a failed save, which carries no mapping summary. elapsed_ms is 0 because
// the manual clock is never advanced.
constexpr std::string_view kSaveFailed =
    "shortcut_settings feature=button_mapping action=save phase=completed terminal_result=failed "
    "error_domain=settings error_code=save_failed reason=validation_or_persistence_failed retryable=true "
    "elapsed_ms=0";

// A runtime whose blocking pool drops every job unrun.
class RefusingProfileRuntime final : public CommandRuntime {
 public:
  void run_blocking(std::function<void()>, std::function<void()>, std::function<void(std::string)> failed) override {
    failed("the task was cancelled");
  }
};

class ProfileCommandsTest : public ::testing::Test {
 protected:
  // Scene locks are reset first so that lock state left by another test cannot block this one.
  ProfileCommandsTest() {
    profiles::reset_scene_store_lock_for_tests();
    profiles::reset_scene_switch_lock_for_tests();
    EXPECT_TRUE(profiles::write_remote_profiles(
        dir_.path(), profiles::fixtures::document_of(profiles::fixtures::simple_profile(), "rc003")));
    platform_->set_connection(RM::rc003, quelto::model::ConnectionPhase::ready);
    ProfileCommandDeps deps;
    deps.platform = [this] { return std::static_pointer_cast<PlatformBackend>(platform_); };
    // settings_store and scene_context build a fresh store from the scratch directory on each
    // call, so every command sees what is on disk.
    deps.settings_store = [this] { return std::optional(profiles::fixtures::store_in(dir_.path())); };
    deps.scene_context = [this]() -> base::Expected<profiles::SceneContext, std::string> {
      return profiles::SceneContext{.platform = platform_,
                                    .store = profiles::fixtures::store_in(dir_.path()),
                                    .log = [this](std::string l) { log(std::move(l)); },
                                    .vox3_recording = {}};
    };
    deps.configuration_folder = [this]() -> base::Expected<fs::path, std::string> { return dir_.path(); };
    deps.log = [this](std::string l) { log(std::move(l)); };
    // registry_ is declared after clock_ and host_, so it is destroyed first and its handlers
    // never hold these pointers once they are dangling.
    deps.clock = &clock_;
    deps.dialogs = &host_;
    register_profile_commands(registry_, std::move(deps));
  }

  // Locked because log lines can arrive from pool threads while the test thread reads them.
  void log(std::string line) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

  // A non-null runtime is passed on to the helper; the refusing tests use this to make the
  // blocking step fail.
  base::Expected<std::string, std::string> call(std::string_view name, const std::string& args_json = "{}",
                                                CommandRuntime* runtime = nullptr) {
    return testing::call_registered(registry_, name, args_json, runtime);
  }

  void dialog(const std::string& answer) {
    // Sends a control line to the simulated world and requires it to report ok=true. The queued
    // answer serves the next dialog that opens.
    auto r = json::parse(world_.handle_control_line(answer)).value();
    ASSERT_EQ(r.get("ok")->as_bool(), true) << world_.handle_control_line(answer);
  }
  void answer_path(const fs::path& p) {
    // Builds {"op":"dialog.answer","path":...} so the next file dialog returns this path.
    json::Object request;
    request.set("op", "dialog.answer");
    request.set("path", p.string());
    dialog(json::to_compact(json::Value(request)).value());
  }
  quelto::model::ButtonMappings current() {
    // Reads the document back from disk and validates rc003's scene, so comparisons use what was
    // persisted.
    return profiles::validated_scene(profiles::read_remote_profiles(dir_.path()).value().profiles.at("rc003"));
  }

  quelto::testing::ScratchDir dir_;
  std::shared_ptr<ProfileFakePlatform> platform_ = std::make_shared<ProfileFakePlatform>();
  base::ManualClock clock_;
  winport::SimWorld world_{winport::default_scenario()};
  winport::FileDialogHost host_{world_, &clock_, nullptr};
  CommandRegistry registry_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// One button, ok, with an F2 single-press shortcut and its double and long triggers disabled. This
// is where the summary's button_count=1, shortcut_count=1 and disabled_cell_count=2 come from.
constexpr const char* kF2OnOk =
    R"({"mappings":{"enabled":true,"actions":{"ok":{"single":{"type":"shortcut","chord":{"keys":["f2"]}},)"
    R"("double":{"type":"disabled"},"long":{"type":"disabled"}}}}})";

TEST_F(ProfileCommandsTest, SaveAndResetStoreInstallAndLogTheirSummaries) {
  auto saved = call("save_button_mappings", kF2OnOk);
  ASSERT_TRUE(saved) << saved.error();
  // The reply is the persisted mappings encoded as JSON, not an echo of the request.
  EXPECT_EQ(*saved, json_result(current()).value());
  EXPECT_EQ(platform_->engine_set(RM::rc003), current());
  const std::string summary =
      "enabled=true button_count=1 shortcut_count=1 open_app_count=0 scroll_count=0 mouse_count=0 "
      "disabled_cell_count=2";
  auto reset = call("reset_button_mappings");
  ASSERT_TRUE(reset) << reset.error();
  // The reset leaves mappings enabled with no actions, so every count in its completed line is 0.
  EXPECT_EQ(*reset, R"({"enabled":true,"actions":{}})");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "shortcut_settings feature=button_mapping action=save phase=requested " + summary,
                "shortcut_settings feature=button_mapping action=save phase=completed terminal_result=passed " +
                    summary + " elapsed_ms=0",
                "shortcut_settings feature=button_mapping action=reset phase=requested",
                "shortcut_settings feature=button_mapping action=reset phase=completed terminal_result=passed "
                "enabled=true button_count=0 shortcut_count=0 open_app_count=0 scroll_count=0 mouse_count=0 "
                "disabled_cell_count=0 elapsed_ms=0"}));
}

TEST_F(ProfileCommandsTest, RefusedAndAbandonedSavesWriteTheFailedLine) {
  const std::string before = profiles::fixtures::document_bytes(dir_.path());
  auto refused = call("save_button_mappings",
                      R"({"mappings":{"enabled":true,"actions":{"ok":{"type":"shortcut","chord":{"keys":)"
                      R"(["a","b","c","d","e"]}}}}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a shortcut may contain at most 4 keys, got 5");
  EXPECT_EQ(lines().back(), kSaveFailed);

  RefusingProfileRuntime dropping;
  auto dropped = call("save_button_mappings", kF2OnOk, &dropping);
  ASSERT_FALSE(dropped);
  // The cancel text is prefixed by the command's own label.
  EXPECT_EQ(dropped.error(), "保存按键映射任务失败：the task was cancelled");
  EXPECT_EQ(lines().back(), kSaveFailed);
  // Two lines per failed save: requested, then the failed completed line.
  EXPECT_EQ(lines().size(), 4u);  // one pair each
  // Neither failure touched the file or pushed anything to the platform.
  EXPECT_EQ(profiles::fixtures::document_bytes(dir_.path()), before);
  EXPECT_TRUE(platform_->updates().empty());

  // A missing argument is the bridge's refusal: nothing runs, nothing is logged.
  EXPECT_FALSE(call("save_button_mappings", "{}"));
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(ProfileCommandsTest, ExportAndImportGoThroughTheFileDialog) {
  quelto::model::ButtonMappings engine;
  engine.actions[quelto::model::RemoteButton::menu] = profiles::fixtures::single_key(quelto::model::KeyCode::f9);
  platform_->install(RM::rc003, engine);

  // The answer is queued before the call. A cancelled export replies false and writes nothing.
  dialog(R"({"op":"dialog.answer","cancel":true})");
  EXPECT_EQ(call("export_button_mapping_configuration").value(), "false");
  const fs::path file = dir_.path() / "out.json";
  answer_path(file);
  EXPECT_EQ(call("export_button_mapping_configuration").value(), "true");
  // The exported file holds the mappings the platform engine had installed (menu on F9), not the
  // stored document's.
  EXPECT_EQ(profiles::decode_button_mapping_configuration(quelto::testing::read_file(file))->button_mappings, engine);

  dialog(R"({"op":"dialog.answer","cancel":true})");
  // A cancelled import replies null rather than an error.
  EXPECT_EQ(call("import_button_mapping_configuration").value(), "null");
  answer_path(file);
  auto imported = call("import_button_mapping_configuration");
  ASSERT_TRUE(imported) << imported.error();
  // The imported mappings are both persisted and returned.
  EXPECT_EQ(current(), engine);
  EXPECT_EQ(*imported, json_result(engine).value());

  // An unsupported formatVersion is refused, and the reply names the version it got.
  quelto::testing::write_file(file, R"({"formatVersion":2,"buttonMappings":{}})");
  answer_path(file);
  auto refused = call("import_button_mapping_configuration");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不支持的按键映射配置版本：2");

  const std::string summary =
      "enabled=true button_count=1 shortcut_count=1 open_app_count=0 scroll_count=0 mouse_count=0 "
      "disabled_cell_count=2";
  const std::string prefix = "shortcut_settings feature=button_mapping action=";
  // Cancelled and failed results carry no summary. Only the passed import carries the imported
  // mappings' summary, which here equals the F2 one.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         prefix + "export phase=requested",
                         prefix + "export phase=completed terminal_result=cancelled elapsed_ms=0",
                         prefix + "export phase=requested",
                         prefix + "export phase=completed terminal_result=passed elapsed_ms=0",
                         prefix + "import phase=requested",
                         prefix + "import phase=completed terminal_result=cancelled elapsed_ms=0",
                         prefix + "import phase=requested",
                         prefix + "import phase=completed terminal_result=passed " + summary + " elapsed_ms=0",
                         prefix + "import phase=requested",
                         prefix +
                             "import phase=completed terminal_result=failed error_domain=settings "
                             "error_code=import_failed reason=dialog_read_parse_validation_or_persistence_failed "
                             "retryable=true elapsed_ms=0",
                     }));
}

TEST_F(ProfileCommandsTest, ActionTestAndValidation) {
  platform_->install(RM::rc003, profiles::fixtures::simple_profile().scenes[0].mappings);
  // The menu button has no single-press action in the installed mappings, so the test is refused.
  auto missing = call("test_button_mapping", R"({"button":"menu","trigger":"single"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "该触发方式当前未配置动作");
  // The trigger may also be given as an object keyed by its name. The reply reports one batch of
  // two events.
  EXPECT_EQ(call("test_button_mapping", R"({"button":"ok","trigger":{"single":null}})").value(),
            R"({"available":true,"submittedBatches":1,"submittedEvents":2,"lastError":null})");
  RefusingProfileRuntime dropping;
  auto dropped = call("test_button_mapping", R"({"button":"ok","trigger":"single"})", &dropping);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "测试快捷键任务失败：the task was cancelled");
  // Button names are matched exactly, so "OK" does not decode.
  EXPECT_FALSE(call("test_button_mapping", R"({"button":"OK","trigger":"single"})"));

  auto valid = call("validate_configuration_buttons",
                    R"({"mappings":{"enabled":true,"actions":{},"applications":[)"
                    R"({"name":" B ","path":"C:\\b.exe"},{"name":"a","path":"C:\\A.EXE"}]}})");
  ASSERT_TRUE(valid) << valid.error();
  // Validation trims application names and sorts them by name, leaving paths as given.
  EXPECT_EQ(*valid, R"({"enabled":true,"actions":{},"applications":[{"name":"a","path":"C:\\A.EXE"},)"
                    R"({"name":"B","path":"C:\\b.exe"}]})");
  // Validation and action tests write no log lines.
  EXPECT_TRUE(lines().empty());
}

TEST_F(ProfileCommandsTest, ProfileCommandsReplyWithTheSnapshot) {
  auto got = call("get_remote_profile", R"({"model":"rc001"})");
  ASSERT_TRUE(got) << got.error();
  // A profile other than the active one can be read; the snapshot names both models.
  EXPECT_EQ(got->rfind(R"({"model":"rc001","activeModel":"rc003","profile":{"revision":1,)", 0), 0u) << *got;
  EXPECT_EQ(call("get_remote_profile", R"({"model":"t1"})").error(), "未知设备型号");

  const json::Value snapshot = json::parse(*got).value();
  const json::Value* profile = snapshot.get("profile");
  ASSERT_NE(profile, nullptr);
  json::Object args;
  args.set("model", "rc001");
  args.set("revision", 1);
  // Sends back the same profile at revision 1, the revision it was read at.
  args.set("profile", *profile);
  const std::string text = json::to_compact(json::Value(args)).value();
  auto saved = call("save_remote_profile", text);
  ASSERT_TRUE(saved) << saved.error();
  // A successful save bumps the revision to 2.
  EXPECT_NE(saved->find(R"("revision":2)"), std::string::npos);
  // Resending with the stale revision 1 is refused and the stored profile is left as it was.
  EXPECT_EQ(call("save_remote_profile", text).error(), "方案已变化，请刷新后重试；未覆盖现有配置");
  // Only the successful save is logged; the refused one adds no line.
  EXPECT_EQ(lines(), std::vector<std::string>{"remote_profile source=explicit model=rc001 revision=2 result=saved"});
  EXPECT_EQ(call("pending_remote_scenes", "{}").value(), "null");
}

}  // namespace
}  // namespace quelto::app::commands
