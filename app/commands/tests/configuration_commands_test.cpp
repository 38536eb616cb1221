/*
 * Tests the configuration commands (import, export and the custom app picker) registered into a
 * bare registry and invoked by name, with their file dialogs served by a simulated world. Before
 * or during each call, the test queues answers, cancels or failures through the world's
 * control-line ops, as a black-box test would. A manual clock shows when a dialog is waiting and
 * lets an unanswered one time out, and a captured log records each line the commands write. Two
 * tests call the picker's deferred body directly, with a promise-backed Responder, to show that
 * the body returns before the dialog is answered.
 */
#include "winport/sim/dialog_sim.h"
#include "app/commands/configuration_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <variant>
#include <string>

#include "app/commands/tests/dispatch_support.h"
#include "app/settings/configuration_files.h"
#include "app/settings/file_dialogs.h"
#include "app/settings/tests/settings_test_support.h"
#include "base/json/reader.h"
#include "base/thread.h"
#include "shell/ipc.h"
#include "test-support/eventually.h"
#include "winport/sim/sim_world.h"

namespace quelto::app::commands {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using settings::testing::CapturedLog;
using settings::testing::read_file;
using settings::testing::ScratchDir;
using settings::testing::write_file;

// The commands through the table, their dialogs answered through the control socket's
// ops as a black-box test answers them.
class ConfigurationCommandsTest : public ::testing::Test {
 protected:
  ConfigurationCommandsTest() {
    ConfigurationCommandDeps deps;
    // The dialog host, clock and log are members of the fixture; the registered commands keep
    // pointers to them, and registry_ is declared after them so it is destroyed first.
    deps.dialogs = &host_;
    deps.clock = &clock_;
    deps.log = log_.get();
    register_configuration_commands(registry_, std::move(deps));
  }

  base::Expected<std::string, std::string> call(std::string_view name, const std::string& args_json = "{}",
                                                CommandRuntime* runtime = nullptr) {
    return testing::call_registered(registry_, name, args_json, runtime);
  }

  std::string control(const std::string& line) { return world_.handle_control_line(line); }
  // Sends a dialog.answer op naming the path and asserts the op reported ok. The export test
  // answers before the dialog opens and the picker test answers while it waits, so both orders
  // work.
  void answer(const fs::path& path) {
    json::Object request;
    request.set("op", "dialog.answer");
    request.set("path", path.string());
    // An ASSERT inside this void helper returns only from the helper; the calling test goes on
    // running.
    ASSERT_EQ(json::parse(control(json::to_compact(json::Value(request)).value())).value().get("ok")->as_bool(), true);
  }

  ScratchDir dir_;
  CapturedLog log_{dir_ / "diag.log"};
  base::ManualClock clock_;
  winport::SimWorld world_{winport::default_scenario()};
  winport::FileDialogHost host_{world_, &clock_, log_.get()};
  CommandRegistry registry_;
};

TEST_F(ConfigurationCommandsTest, RegistersTheThreeCommandsWithTheKindsOfTheRegister) {
  const std::pair<const char*, CommandKind> kinds[] = {{"import_configuration_file", CommandKind::async},
                                                       {"export_configuration_file", CommandKind::async},
                                                       {"pick_custom_app", CommandKind::sync}};
  for (const auto& [name, kind] : kinds) {
    const CommandEntry* entry = registry_.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, kind) << name;
    // Each command is registered as a deferred body that replies later through a Responder.
    EXPECT_TRUE(std::holds_alternative<DeferredBody>(entry->body)) << name;
  }
  EXPECT_EQ(registry_.size(), 3u);
}

TEST_F(ConfigurationCommandsTest, ExportThenImportMovesTheDocumentThroughTheChosenFile) {
  // Starts with a UTF-8 byte order mark, to show that export writes the text byte for byte and
  // import hands it back unchanged.
  const std::string document = "\xEF\xBB\xBF{\n  \"formatVersion\": 1,\n  \"tag\": \"mivora-device-mapping\"\n}";
  json::Object args;
  args.set("json", document);
  answer(dir_ / "backup");  // typed without extension
  EXPECT_EQ(call("export_configuration_file", json::to_compact(json::Value(args)).value()).value_or("?"), "true");
  // The export added the .json extension to the typed name.
  EXPECT_EQ(read_file(dir_ / "backup.json"), document);

  answer(dir_ / "backup.json");
  auto imported = call("import_configuration_file");
  ASSERT_TRUE(imported) << imported.error();
  // The import replies with the file's text as a JSON string, so parsing the reply gives back the
  // original document.
  EXPECT_EQ(json::parse(*imported).value(), json::Value(document));

  // The simulated host records each dialog it showed, in order, with its title and suggested file
  // name.
  const auto requests = winport::FileDialogSim(host_).requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].title, "导出岚咏配置");
  EXPECT_EQ(requests[0].file_name, "岚咏-配置备份.json");
  EXPECT_EQ(requests[1].title, "导入岚咏配置");
  // One log line per command, in the order they ran.
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"configuration_export success=true",
                                                       "configuration_import phase=read success=true"}));
}

TEST_F(ConfigurationCommandsTest, ExportArgumentErrorsComeFromTheArgumentDecoder) {
  // A missing key is refused by the argument decoder before any dialog is shown, as the check at
  // the end confirms.
  EXPECT_EQ(call("export_configuration_file").error(),
            "invalid args `json` for command `export_configuration_file`: command export_configuration_file missing "
            "required key json");
  const std::string wrong_kind = call("export_configuration_file", R"({"json":5})").error();
  EXPECT_EQ(wrong_kind.rfind("invalid args `json` for command `export_configuration_file`: invalid type: ", 0), 0u)
      << wrong_kind;
  EXPECT_TRUE(winport::FileDialogSim(host_).requests().empty());
}

TEST_F(ConfigurationCommandsTest, DialogFailuresAndCancelsReachTheCaller) {
  // The next dialog fails at its show step with the given HRESULT.
  control(R"({"op":"dialog.fail","step":"show","hresult":"0x80004005"})");
  EXPECT_EQ(call("import_configuration_file").error(), "显示文件选择器失败");
  control(R"({"op":"dialog.answer","cancel":true})");
  // A cancelled import answers null, while a cancelled export answers false.
  EXPECT_EQ(call("import_configuration_file").value_or("?"), "null");
  control(R"({"op":"dialog.answer","cancel":true})");
  EXPECT_EQ(call("export_configuration_file", R"({"json":"{}"})").value_or("?"), "false");
  {
    // For this scope, spawning the dialog thread with this name fails, so the export fails before
    // any dialog.
    base::ThreadSpawnFailureForTests refuse(settings::kJsonFileDialogThreadName);
    EXPECT_EQ(call("export_configuration_file", R"({"json":"{}"})").error(), "启动文件选择器线程失败");
  }
  // Every dialog attempt is logged; a cancelled import logs success=true, while both a cancelled
  // export and a failed thread spawn log success=false.
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"configuration_import phase=read success=false",
                                                       "configuration_import phase=read success=true",
                                                       "configuration_export success=false",
                                                       "configuration_export success=false"}));
}

TEST_F(ConfigurationCommandsTest, PickCustomAppAnswersThePickOrNull) {
  // The name in the reply drops only the .exe extension and keeps the inner dot, as "My.App".
  write_file(dir_ / "My.App.exe", "MZ");
  answer(dir_ / "My.App.exe");
  auto picked = call("pick_custom_app");
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, R"({"name":"My.App","path":")" + (dir_ / "My.App.exe").string() + R"("})");

  control(R"({"op":"dialog.answer","cancel":true})");
  EXPECT_EQ(call("pick_custom_app").value_or("?"), "null");
  control(R"({"op":"dialog.fail","step":"coInitialize","hresult":"0x8001010E"})");
  // Unlike import, the picker turns a dialog failure into a null answer, not an error.
  EXPECT_EQ(call("pick_custom_app").value_or("?"), "null");
}

// A body's one reply, caught without waiting for it.
struct CaughtReply {
  // Shared so that every copy of the responder keeps the promise alive; a second set_value would
  // throw std::future_error, so the body must reply only once.
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> future = promise->get_future();
  Responder responder() {
    auto p = promise;
    // The ok flag is ignored; only the reply text is captured.
    return Responder(shell::Reply("pick_custom_app", [p](bool, std::string text) { p->set_value(std::move(text)); }));
  }
};

TEST_F(ConfigurationCommandsTest, ThePickerLeavesTheExecutorAtOnceAndRepliesWhenChosen) {
  write_file(dir_ / "tool.exe", "MZ");
  CaughtReply caught;
  const json::Value args = json::Object{};
  const auto& body = std::get<DeferredBody>(registry_.find("pick_custom_app")->body);
  body(CommandCall("pick_custom_app", "main", args, registry_.find("pick_custom_app")->spec, nullptr, nullptr),
       caught.responder());
  // The body has returned while the dialog waits for the user.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // A zero-length wait that times out shows that no reply has been sent yet.
  EXPECT_EQ(caught.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  answer(dir_ / "tool.exe");
  EXPECT_EQ(caught.future.get(), R"({"name":"tool","path":")" + (dir_ / "tool.exe").string() + R"("})");
}

TEST_F(ConfigurationCommandsTest, AnUnansweredPickerEndsAsNull) {
  CaughtReply caught;
  const json::Value args = json::Object{};
  const auto& body = std::get<DeferredBody>(registry_.find("pick_custom_app")->body);
  body(CommandCall("pick_custom_app", "main", args, registry_.find("pick_custom_app")->spec, nullptr, nullptr),
       caught.responder());
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // Advancing the clock by the unanswered timeout ends the wait; the picker then answers null and
  // the simulated world logs the timeout.
  clock_.advance(winport::kUnansweredDialogTimeout);
  EXPECT_EQ(caught.future.get(), "null");
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"sim_dialog action=timeout id=1 form=open title=\"选择应用\""});
}

TEST_F(ConfigurationCommandsTest, ExportRefusesAnInvalidTextBeforeAnyDialogAndUnlogged) {
  // "[1]" is valid JSON but not an object, so it gets the format error; "{" and the empty text are
  // not JSON at all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"json":"[1]"})", "配置文件格式不正确"},
      {R"({"json":"{"})", "配置文件不是有效的 JSON"},
      {R"({"json":""})", "配置文件不是有效的 JSON"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(call("export_configuration_file", args).error(), message);
  json::Object big;
  // One brace, kMaxConfigurationFileBytes - 1 spaces and another brace make the text one byte
  // longer than the limit.
  big.set("json", "{" + std::string(settings::kMaxConfigurationFileBytes - 1, ' ') + "}");
  EXPECT_EQ(call("export_configuration_file", json::to_compact(json::Value(big)).value()).error(),
            "配置文件不能超过 2 MB");
  EXPECT_TRUE(winport::FileDialogSim(host_).requests().empty());
  // Every refusal comes before any dialog and writes nothing to the log.
  EXPECT_TRUE(log_.messages().empty());
}

// A runtime that drops every blocking step unrun, as at shutdown.
class DroppingRuntime final : public CommandRuntime {
 public:
  // Calls only the failure callback, without running the step or its completion callback.
  void run_blocking(std::function<void()>, std::function<void()>, std::function<void(std::string)> failed) override {
    failed("task was cancelled");
  }
};

TEST_F(ConfigurationCommandsTest, ATaskThatDoesNotEndNormallyFailsWithTheCommandsTextUnlogged) {
  DroppingRuntime dropping;
  // Both errors are the table's task-failure texts alone, with no description appended, and
  // nothing reached a dialog or the log.
  EXPECT_EQ(call("import_configuration_file", "{}", &dropping).error(), "导入任务失败");
  EXPECT_EQ(call("export_configuration_file", R"({"json":"{}"})", &dropping).error(), "导出任务失败");
  EXPECT_TRUE(winport::FileDialogSim(host_).requests().empty());
  EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace quelto::app::commands
