/*
 * Tests the scene-app commands against a scripted discovery that records each request as compact
 * JSON and returns a preset answer. The fixture registers the commands with that discovery. Its
 * call() finds a command, parses its arguments and runs the command's call body directly. The
 * tests check three things: the JSON written for each record, the request each command sends, and
 * that error text from the discovery or from argument decoding reaches the caller unchanged.
 */
#include "app/commands/scene_app_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace quelto::app::commands {
namespace {

namespace json = base::json;
using model::SceneApp;

class ScriptedDiscovery final : public settings::SceneAppDiscovery {
 public:
  base::Expected<std::vector<SceneApp>, std::string> discover(const json::Value& request) override {
    // If the request cannot be written compactly, "?" is stored instead, so the number of entries
    // still matches the number of calls.
    requests.push_back(json::to_compact(request).value_or("?"));
    return answer;
  }
  // The default is an empty list, so a test that sets nothing sees a successful scan with no apps.
  base::Expected<std::vector<SceneApp>, std::string> answer = std::vector<SceneApp>{};
  std::vector<std::string> requests;
};

class SceneAppCommandsTest : public ::testing::Test {
 protected:
  SceneAppCommandsTest() { register_scene_app_commands(registry_, SceneAppCommandDeps{&discovery_}); }
  BodyResult call(std::string_view name, std::string_view args) {
    const CommandEntry* entry = registry_.find(name);
    if (entry == nullptr) return base::fail(std::string("no command"));
    const auto value = json::parse(args).value();
    // std::get throws std::bad_variant_access if an entry's body is not a CallBody, so this helper
    // only suits commands registered with call bodies.
    return std::get<CallBody>(entry->body)(CommandCall(name, "main", value, entry->spec, nullptr, nullptr));
  }

  ScriptedDiscovery discovery_;
  CommandRegistry registry_;
};

// kEditor has no icon and is written as "icon":null; kViewer has no aliases and is written as
// "aliases":[].
const SceneApp kEditor{"Editor", R"(C:\Apps\editor.exe)", {"Editor", "editor"}, std::nullopt};
const SceneApp kViewer{"Viewer", R"(C:\Apps\viewer.exe)", {}, "data:image/png;base64,AA=="};

TEST_F(SceneAppCommandsTest, ScanAnswersTheRecordsInOrderOrTheDiscoverysText) {
  // Viewer comes before Editor, so the expected reply proves the records keep the discovery's
  // order rather than being sorted by name.
  discovery_.answer = std::vector{kViewer, kEditor};
  EXPECT_EQ(call("scan_scene_apps", "{}").value(),
            R"([{"name":"Viewer","path":"C:\\Apps\\viewer.exe","aliases":[],"icon":"data:image/png;base64,AA=="},)"
            R"({"name":"Editor","path":"C:\\Apps\\editor.exe","aliases":["Editor","editor"],"icon":null}])");
  // Scanning sends {"mode":"scan"} for empty arguments.
  EXPECT_EQ(discovery_.requests.back(), R"({"mode":"scan"})");
  discovery_.answer = std::vector<SceneApp>{};
  EXPECT_EQ(call("scan_scene_apps", "{}").value(), "[]");
  discovery_.answer = base::fail(std::string("无法读取本机应用，请重试或选择程序文件"));
  EXPECT_EQ(call("scan_scene_apps", "{}").error(), "无法读取本机应用，请重试或选择程序文件");
}

TEST_F(SceneAppCommandsTest, ResolveAnswersTheOneRecord) {
  discovery_.answer = std::vector{kEditor};
  EXPECT_EQ(call("resolve_scene_app", R"({"app":{"name":"Editor","path":"C:\\Links\\Editor.lnk"}})").value(),
            R"({"name":"Editor","path":"C:\\Apps\\editor.exe","aliases":["Editor","editor"],"icon":null})");
  EXPECT_EQ(discovery_.requests.back(), R"({"mode":"resolve","name":"Editor","path":"C:\\Links\\Editor.lnk"})");

  // Resolve needs exactly one record: zero records and two records fail with the same text.
  const std::vector<std::vector<SceneApp>> not_one = {{}, {kEditor, kViewer}};
  for (const auto& apps : not_one) {
    discovery_.answer = apps;
    EXPECT_EQ(call("resolve_scene_app", R"({"app":{"name":"a","path":"C:\\a.lnk"}})").error(),
              "无法确定该快捷方式的应用进程，请选择应用主程序（.exe）");
  }
  // The argument's decoding failure is the answer; the discovery is not asked.
  const std::size_t asked = discovery_.requests.size();
  // The app has no path, so decoding the argument fails before any request reaches the discovery.
  EXPECT_FALSE(call("resolve_scene_app", R"({"app":{"name":"a"}})"));
  EXPECT_EQ(discovery_.requests.size(), asked);
}

}  // namespace
}  // namespace quelto::app::commands
