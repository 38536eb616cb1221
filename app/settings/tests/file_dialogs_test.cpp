/*
 * Tests the settings file dialogs against a simulated file-dialog host: the four JSON import and
 * export pickers, the custom-app picker in its blocking and async forms, and resolving a picked
 * shortcut through scene-app discovery. Each test first queues an answer, a cancel or a step
 * failure on FileDialogSim, then calls the picker. It then reads back the recorded request to
 * check the title, filter, file name, option bits and the thread the dialog ran on. After every
 * outcome, failures included, open_apartments must be zero, so every path must undo its apartment
 * setup. The ManualClock lets the async test see that the dialog is blocked waiting for the user.
 */
#include "winport/sim/dialog_sim.h"
#include "app/settings/file_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/tests/settings_test_support.h"
#include "base/clock.h"
#include "base/json/writer.h"
#include "base/thread.h"
#include "winport/sim/sim_world.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using quelto::model::CustomAppPick;
using testing::ScratchDir;
using testing::write_file;
using winport::DialogStep;
using winport::FileDialogAnswer;
using winport::FileDialogRecord;
using winport::FileTypeSpec;

// This single failure code is injected into whichever dialog step a case makes fail.
constexpr winport::HResult kAccessDenied = static_cast<winport::HResult>(0x80070005);

// The host is built after world_ and clock_ because it holds references to both, and the member
// order guarantees that.
class FileDialogsTest : public ::testing::Test {
 protected:
  void answer(const fs::path& path) { ASSERT_TRUE(winport::FileDialogSim(host_).answer(FileDialogAnswer::choose(path.string()))); }
  void cancel() { ASSERT_TRUE(winport::FileDialogSim(host_).answer(FileDialogAnswer::cancel())); }

  // Returns an empty record when nothing was asked, so a check that expected a request fails on
  // field comparison instead of indexing an empty list.
  FileDialogRecord last_request() {
    auto all = winport::FileDialogSim(host_).requests();
    return all.empty() ? FileDialogRecord{} : all.back();
  }

  ScratchDir dir_;
  base::ManualClock clock_;
  winport::SimWorld world_{winport::default_scenario()};
  winport::FileDialogHost host_{world_, &clock_};
};

// The save form sets a default file name and the extension "json", while the open form sets
// neither. The expected options are the dialog's own default options OR'd with extra bits that
// depend on the form.
TEST_F(FileDialogsTest, EachJsonFileDialogAsksWithItsFormTitleNameTypeAndOptions) {
  struct Case {
    const char* use;
    std::function<FileDialogOutcome(winport::FileDialogHost&)> pick;
    winport::FileDialogForm form;
    std::string title;
    std::string file_name;  // the open form does not set one
  };
  const Case cases[] = {
      {"configuration export", [](auto& h) { return pick_configuration_file_path(true, h); },
       winport::FileDialogForm::save, "导出岚咏配置", "岚咏-配置备份.json"},
      {"configuration import", [](auto& h) { return pick_configuration_file_path(false, h); },
       winport::FileDialogForm::open, "导入岚咏配置", ""},
      {"mapping export", [](auto& h) { return pick_button_mapping_export_path(h); }, winport::FileDialogForm::save,
       "导出按键映射配置", "Quelto-按键映射.json"},
      {"mapping import", [](auto& h) { return pick_button_mapping_import_path(h); }, winport::FileDialogForm::open,
       "导入按键映射配置", ""},
  };
  write_file(dir_ / "chosen.json", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    answer(dir_ / "chosen.json");
    EXPECT_EQ(c.pick(host_), FileDialogOutcome::chosen((dir_ / "chosen.json").string()));
    const FileDialogRecord r = last_request();
    const bool save = c.form == winport::FileDialogForm::save;
    EXPECT_EQ(r.form, c.form);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.file_name, c.file_name);
    EXPECT_EQ(r.default_extension, save ? "json" : "");
    EXPECT_EQ(r.file_types, (std::vector<FileTypeSpec>{{"岚咏配置文件 (*.json)", "*.json"}}));
    // The dialog's own options plus 0x846 (save) or 0x844 (open).
    EXPECT_EQ(r.options, save ? (winport::kSaveDialogDefaultOptions | 0x846u) : (winport::kOpenDialogDefaultOptions | 0x844u));
    EXPECT_EQ(r.thread, kJsonFileDialogThreadName);
    EXPECT_EQ(winport::FileDialogSim(host_).open_apartments(), 0u);
  }
}

// A name typed without an extension gets ".json" appended, but only in the save form.
TEST_F(FileDialogsTest, SaveFormAddsTheJsonExtensionToATypedNameWithoutOne) {
  answer(dir_ / "my-backup");
  EXPECT_EQ(pick_configuration_file_path(true, host_), FileDialogOutcome::chosen((dir_ / "my-backup.json").string()));
}

TEST_F(FileDialogsTest, ACancelIsNoFailure) {
  cancel();
  EXPECT_EQ(pick_configuration_file_path(false, host_), FileDialogOutcome::cancelled());
  cancel();
  EXPECT_EQ(pick_configuration_file_path(true, host_), FileDialogOutcome::cancelled());
}

// Steps after show run only once the user has chosen, so an answer is queued for them. The check
// `step > show` relies on the DialogStep enumerators being declared in call order.
// co_create_instance gives a different message for export and import.
TEST_F(FileDialogsTest, EachFailingStepGivesItsOwnMessage) {
  struct Case {
    DialogStep step;
    bool save;
    std::string message;
  };
  const Case cases[] = {
      {DialogStep::co_initialize, true, "初始化文件选择器失败"},
      {DialogStep::co_create_instance, true, "创建导出文件选择器失败"},
      {DialogStep::co_create_instance, false, "创建导入文件选择器失败"},
      {DialogStep::set_title, false, "设置文件选择器标题失败"},
      {DialogStep::set_file_types, false, "设置文件类型过滤器失败"},
      {DialogStep::get_options, false, "读取文件选择器选项失败"},
      {DialogStep::set_file_name, true, "设置导出文件名失败"},
      {DialogStep::set_default_extension, true, "设置导出文件扩展名失败"},
      {DialogStep::set_options, true, "设置文件选择器选项失败"},
      {DialogStep::show, false, "显示文件选择器失败"},
      {DialogStep::get_result, false, "读取所选文件失败"},
      {DialogStep::get_display_name, true, "读取所选文件路径失败"},
  };
  write_file(dir_ / "a.json", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    winport::FileDialogSim(host_).fail_step(c.step, kAccessDenied);
    if (c.step > DialogStep::show) answer(dir_ / "a.json");
    EXPECT_EQ(pick_configuration_file_path(c.save, host_), FileDialogOutcome::failed(c.message));
    EXPECT_EQ(winport::FileDialogSim(host_).open_apartments(), 0u);
  }
}

// The 0xFF byte makes the path invalid UTF-8, so a chosen file is refused with its own message
// rather than returned.
TEST_F(FileDialogsTest, APathThatIsNotValidTextIsRefused) {
  const fs::path odd = dir_ / "backup\xff.json";
  write_file(odd, "{}");
  answer(odd);
  EXPECT_EQ(pick_configuration_file_path(false, host_), FileDialogOutcome::failed("所选文件路径无效"));
}

// Both thread faults are reported before any dialog request reaches the host, as the empty request
// list shows.
TEST_F(FileDialogsTest, TheDialogThreadFailingToStartOrEndingAbnormallyHasItsMessage) {
  {
    base::ThreadSpawnFailureForTests refuse(kJsonFileDialogThreadName);
    EXPECT_EQ(pick_configuration_file_path(true, host_), FileDialogOutcome::failed("启动文件选择器线程失败"));
  }
  {
    DialogThreadAbortForTests abort(kJsonFileDialogThreadName);
    EXPECT_EQ(pick_configuration_file_path(true, host_), FileDialogOutcome::failed("文件选择器线程异常退出"));
  }
  EXPECT_TRUE(winport::FileDialogSim(host_).requests().empty());
}

// Traces: the trailing slash in "/Tools/app.exe/" is ignored, giving "app". "/Tools/app." loses
// its dot. ".profile" keeps its leading dot. "/Tools/..x" gives ".". "/" and "/Tools/.." come back
// unchanged.
TEST(AppNameFromPath, IsTheFileStemOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Tools/My.App.exe", "My.App"}, {"/Tools/a.b.exe", "a.b"},   {"/home/u/.profile", ".profile"},
      {"/Tools/app", "app"},           {"/Tools/app.", "app"},      {"/Tools/app.exe/", "app"},
      {"/Tools/..x", "."},             {"/", "/"},                  {"/Tools/..", "/Tools/.."},
      {"名称.exe", "名称"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(app_name_from_path(path), name) << path;
}

// The picker returns the file's stem as the name and its full path, uses the exe/lnk filter, and
// ORs 0x840 into the default open options.
TEST_F(FileDialogsTest, ThePickerGivesTheProgramAndItsStem) {
  fs::create_directory(dir_ / "Tools");
  write_file(dir_ / "Tools" / "My.App.exe", "MZ");
  answer(dir_ / "Tools" / "My.App.exe");
  EXPECT_EQ(pick_custom_app(host_), (CustomAppPick{"My.App", (dir_ / "Tools" / "My.App.exe").string()}));
  const FileDialogRecord r = last_request();
  EXPECT_EQ(r.form, winport::FileDialogForm::open);
  EXPECT_EQ(r.title, "选择应用");
  EXPECT_EQ(r.file_types, (std::vector<FileTypeSpec>{{"应用程序 (.exe, .lnk)", "*.exe;*.lnk"}}));
  EXPECT_EQ(r.options, winport::kOpenDialogDefaultOptions | 0x840u);
  EXPECT_EQ(r.thread, kAppPickerThreadName);
  EXPECT_EQ(winport::FileDialogSim(host_).open_apartments(), 0u);
}

// A shortcut, simulated here as a symlink, is resolved to its target, so both the name and the
// path come from Editor.exe, not from the shortcut's own name.
TEST_F(FileDialogsTest, ThePickerGivesAShortcutsTarget) {
  fs::create_directory(dir_ / "Tools");
  write_file(dir_ / "Tools" / "Editor.exe", "MZ");
  fs::create_symlink(dir_ / "Tools" / "Editor.exe", dir_ / "Editor Shortcut.lnk");
  answer(dir_ / "Editor Shortcut.lnk");
  EXPECT_EQ(pick_custom_app(host_), (CustomAppPick{"Editor", (dir_ / "Tools" / "Editor.exe").string()}));
}

// The custom-app picker reports no message. A cancel, any failed step, an invalid path, a thread
// that cannot start and a thread that ends abnormally all yield nullopt.
TEST_F(FileDialogsTest, ThePickerAnswersNothingForACancelOrAnyFailure) {
  write_file(dir_ / "a.exe", "MZ");
  cancel();
  EXPECT_EQ(pick_custom_app(host_), std::nullopt);
  for (DialogStep step : {DialogStep::co_initialize, DialogStep::co_create_instance, DialogStep::get_options,
                          DialogStep::show, DialogStep::get_result, DialogStep::get_display_name}) {
    SCOPED_TRACE(std::string(winport::dialog_step_name(step)));
    winport::FileDialogSim(host_).fail_step(step, kAccessDenied);
    if (step > DialogStep::show) answer(dir_ / "a.exe");
    EXPECT_EQ(pick_custom_app(host_), std::nullopt);
    EXPECT_EQ(winport::FileDialogSim(host_).open_apartments(), 0u);
  }
  const fs::path odd = dir_ / "odd\xff.exe";
  write_file(odd, "MZ");
  answer(odd);
  EXPECT_EQ(pick_custom_app(host_), std::nullopt);
  {
    base::ThreadSpawnFailureForTests refuse(kAppPickerThreadName);
    EXPECT_EQ(pick_custom_app(host_), std::nullopt);
  }
  {
    DialogThreadAbortForTests abort(kAppPickerThreadName);
    EXPECT_EQ(pick_custom_app(host_), std::nullopt);
  }
}

// Unlike the JSON pickers, failures in the title, filter and options steps are tolerated, and the
// pick still succeeds.
TEST_F(FileDialogsTest, ThePickerIgnoresFailuresOfItsTitleFilterAndOptions) {
  write_file(dir_ / "a.exe", "MZ");
  for (DialogStep step : {DialogStep::set_title, DialogStep::set_file_types, DialogStep::set_options}) {
    SCOPED_TRACE(std::string(winport::dialog_step_name(step)));
    winport::FileDialogSim(host_).fail_step(step, kAccessDenied);
    answer(dir_ / "a.exe");
    EXPECT_EQ(pick_custom_app(host_), (CustomAppPick{"a", (dir_ / "a.exe").string()}));
  }
}

// The call returns while the dialog waits for the user, and the waiter on the clock shows that.
// The callback runs on the picker thread only after the queued answer arrives.
TEST_F(FileDialogsTest, TheAsyncPickerAnswersOnItsThreadOnceTheUserHasChosen) {
  write_file(dir_ / "a.exe", "MZ");
  std::promise<std::pair<std::optional<CustomAppPick>, std::string>> answered;
  pick_custom_app_async(
      [&](std::optional<CustomAppPick> pick) {
        answered.set_value({std::move(pick), base::current_thread_name().value_or("")});
      },
      host_);
  // The call has returned while the dialog waits for the user.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  auto result = answered.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  answer(dir_ / "a.exe");
  const auto [pick, thread] = result.get();
  EXPECT_EQ(pick, (CustomAppPick{"a", (dir_ / "a.exe").string()}));
  EXPECT_EQ(thread, kAppPickerThreadName);
}

// When the thread cannot start, the callback runs synchronously with nullopt before
// pick_custom_app_async returns, so got is already set.
TEST_F(FileDialogsTest, TheAsyncPickerAnswersNothingAtOnceWhenItsThreadCannotStart) {
  base::ThreadSpawnFailureForTests refuse(kAppPickerThreadName);
  std::optional<std::optional<CustomAppPick>> got;
  pick_custom_app_async([&](std::optional<CustomAppPick> pick) { got = std::move(pick); }, host_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

// A discovery that answers what the test says and keeps the requests.
class FakeDiscovery final : public SceneAppDiscovery {
 public:
  using Answer = base::Expected<std::vector<model::SceneApp>, std::string>;
  explicit FakeDiscovery(Answer answer) : answer_(std::move(answer)) {}
  // Records each request and returns the same fixed answer every time.
  Answer discover(const json::Value& request) override {
    requests.push_back(request);
    return answer_;
  }
  std::vector<json::Value> requests;

 private:
  Answer answer_;
};

// Builds an app whose path is under C:\Apps and whose single listed name is the app name, so equal
// names compare equal.
model::SceneApp scene_app(const std::string& name) {
  return model::SceneApp{name, "C:\\Apps\\" + name + ".exe", {name}, std::nullopt};
}

// Resolution sends one request with mode "resolve" plus the pick's name and path. Exactly one
// discovered app is accepted. Zero or two apps give the same "choose the .exe" message, and a
// discovery error is passed through unchanged.
TEST(ResolveSceneAppTarget, AcceptsExactlyOneApplication) {
  const CustomAppPick pick{"Editor", "C:\\Links\\Editor.lnk"};
  FakeDiscovery one(std::vector{scene_app("Editor")});
  EXPECT_EQ(resolve_scene_app_target(pick, one).value(), scene_app("Editor"));
  ASSERT_EQ(one.requests.size(), 1u);
  EXPECT_EQ(json::to_compact(one.requests[0]).value(),
            R"({"mode":"resolve","name":"Editor","path":"C:\\Links\\Editor.lnk"})");

  FakeDiscovery none(std::vector<model::SceneApp>{});
  FakeDiscovery two(std::vector{scene_app("A"), scene_app("B")});
  for (FakeDiscovery* d : {&none, &two}) {
    auto resolved = resolve_scene_app_target(pick, *d);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "无法确定该快捷方式的应用进程，请选择应用主程序（.exe）");
  }
  FakeDiscovery failing(base::fail(std::string("应用发现超时或失败，请重试")));
  EXPECT_EQ(resolve_scene_app_target(pick, failing).error(), "应用发现超时或失败，请重试");
}

}  // namespace
}  // namespace quelto::app::settings
