// Component downloads end to end: the real binary, its installer beside it and the local
// component server serving the build's archives on loopback.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// The remote component's display name. Each failure text below for the "remote" id begins with it,
// so the cases build their expected texts from it.
constexpr std::string_view kRemoteName = "小米 RC001 遥控器组件";

// Walks the list and returns the first row whose "id" equals `id`, or nullptr when none does. The
// callers dereference the result directly, so each relies on the row being present.
const Json* row_of(const Json& list, std::string_view id) {
  for (const Json& row : list) {
    if (row["id"] == id) return &row;
  }
  return nullptr;
}

// Asks the control channel for the simulated PowerShell's recorded runs and counts them. The first
// test uses this count to show that a repeat install starts nothing new.
std::size_t installer_runs(const Process& app) {
  return app.control({{"op", "powershell.runs"}})["runs"].size();
}

// Unpacked component copies live under the session's local data folder. Each copy is a directory
// named by its id and its digest.
fs::path components_dir(const Session& session) { return session.local() / "Mivora" / "components"; }

// With a 150 ms delay per chunk, the download lasts long enough for the 40 ms poll loop below to
// catch several progress values.
TEST(Components, RemoteDownloadsWithRisingProgressAndThenNeverAgain) {
  Session session;
  ComponentServer server(session, "ok", 150);
  ASSERT_TRUE(server.listening());
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  // Before anything is installed the list holds three rows, and "remote" starts out not installed.
  const HttpReply before = app.invoke("get_download_components");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.json().size(), 3u);
  EXPECT_EQ((*row_of(before.json(), "remote"))["installed"], false);

  // The install runs on another thread so this one can poll the list while the download is in
  // progress. Both threads use the same Process, which the lambda captures by reference.
  auto install = std::async(std::launch::async, [&] { return app.invoke("install_download_component", {{"id", "remote"}}); });
  std::vector<int> percents;
  // The loop polls every 40 ms until the install returns. A non-200 list reply is skipped rather
  // than failed. Percent is recorded only while the row says it is downloading, and the "ai" row
  // must stay idle throughout, showing that only the requested component moves.
  while (install.wait_for(std::chrono::milliseconds(40)) != std::future_status::ready) {
    const HttpReply now = app.invoke("get_download_components");
    if (now.status != 200) continue;
    const Json rows = now.json();
    const Json& remote = *row_of(rows, "remote");
    if (remote["downloading"] == true) percents.push_back(remote["percent"].get<int>());
    EXPECT_EQ((*row_of(rows, "ai"))["downloading"], false);
  }
  const HttpReply done = install.get();
  ASSERT_EQ(done.status, 200) << done.body;
  // The reply is the refreshed list.
  EXPECT_EQ((*row_of(done.json(), "remote"))["installed"], true);
  EXPECT_EQ((*row_of(done.json(), "remote"))["downloading"], false);

  // The percents must never fall and must take at least two distinct values. For example, {10, 40,
  // 40, 100} passes, while {100, 100} fails the distinct-value check.
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GE(std::set<int>(percents.begin(), percents.end()).size(), 2u) << ::testing::PrintToString(percents);
  EXPECT_TRUE(app.wait_for_message("optional_component id=remote installed=true"));

  const Json list = app.invoke("get_download_components").json();
  const Json& remote = *row_of(list, "remote");
  // The copy's folder is "remote-" followed by the row's sha256. Its ready.sha256 file must hold
  // that same digest.
  const fs::path copy = components_dir(session) / ("remote-" + remote["sha256"].get<std::string>());
  EXPECT_EQ(read_text(copy / "ready.sha256"), remote["sha256"].get<std::string>());
  EXPECT_TRUE(fs::is_regular_file(copy / "remote-keys" / "helper.py"));
  // Nothing of the download is left beside the copy.
  std::vector<std::string> left;
  // After the install, the components folder must hold exactly the one copy and nothing else from
  // the download.
  for (const auto& e : fs::directory_iterator(components_dir(session))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{copy.filename().string()});

  // Present now: the installer is never started again, even with the server gone.
  server.stop();
  // The single run counted here is the install above. The repeat install, made with the server
  // stopped, must still answer 200 and leave the count unchanged, so being present is decided
  // without the server.
  const std::size_t runs = installer_runs(app);
  EXPECT_EQ(runs, 1u);
  const HttpReply again = app.invoke("install_download_component", {{"id", "remote"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(installer_runs(app), runs);
  // A zero exit code from the tray quit confirms the app shuts down cleanly after the scenario.
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// Each server mode gets its own Session, server and app, so no files or state carry over between
// cases. The "altered" and "truncated" texts are compared by prefix only, because the test does
// not fix what follows their fixed start.
TEST(Components, ServerFailuresGiveTheirTexts) {
  const std::string name(kRemoteName);
  const struct {
    const char* mode;
    std::string text;  // the whole text, or its fixed start when `prefix`
    bool prefix;
  } cases[] = {
      {"forbidden", "组件下载暂未开放（" + name + "）：公开下载通道已暂停，HTTP 请求阶段返回 403；原组件和设置未更改。", false},
      {"error", name + "下载请求失败：服务器未提供成功响应（HTTP 请求阶段）；原组件和设置未更改。[MIVORA_COMPONENT_HTTP_ERROR] HTTP 500", false},
      {"altered", name + "下载或校验失败，原组件和设置未更改，请重试。组件文件 SHA-256 校验不符：", true},
      {"truncated", name + "下载或校验失败，原组件和设置未更改，请重试。组件文件大小不符：预期 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Session session;
    ComponentServer server(session, c.mode);
    Process app(session, with_server(server));
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    const HttpReply reply = app.invoke("install_download_component", {{"id", "remote"}});
    // Every failure mode answers 422, with the user-facing text as a bare JSON string.
    ASSERT_EQ(reply.status, 422) << reply.body;
    const std::string text = reply.json().get<std::string>();
    if (c.prefix) {
      EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // Each failure is also logged as a not-installed outcome for "remote".
    EXPECT_TRUE(app.wait_for_message("optional_component id=remote installed=false"));
    // Nothing was unpacked, and no copy counts.
    EXPECT_TRUE(!fs::exists(components_dir(session)) || fs::is_empty(components_dir(session)));
    EXPECT_EQ((*row_of(app.invoke("get_download_components").json(), "remote"))["installed"], false);
    EXPECT_EQ(app.quit_from_tray(), 0);
  }
}

// No server is started here. The "vision" install goes only through the simulated PowerShell,
// which is configured to exit 0 and print output while leaving no ready copy.
TEST(Components, ScriptExitingWithoutAReadyCopy) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  // A script that reports success but leaves no copy behind.
  ASSERT_EQ(app.control({{"op", "powershell.configure"}, {"scriptPrograms", false}, {"exitCode", 0},
                         {"stdout", "10\n60\n"}, {"stderr", "  unpacked nothing \r\n"}})["ok"],
            true);
  const HttpReply reply = app.invoke("install_download_component", {{"id", "vision"}});
  ASSERT_EQ(reply.status, 422) << reply.body;
  // The expected text ends with the script's stderr, with the leading spaces, trailing space and
  // CR LF of "  unpacked nothing \r\n" gone. When no copy is found, the script's own words are
  // what the user sees.
  EXPECT_EQ(reply.json(), "输入法配置辅助组件下载或校验失败，原组件和设置未更改，请重试。unpacked nothing");
  EXPECT_TRUE(app.wait_for_message("optional_component id=vision installed=false"));
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// Without with_server, QUELTO_COMPONENT_BASE is unset, and the app reports the missing address
// inside the same HTTP-failure text. An id outside the known list gets its own short text, and
// only that text is checked.
TEST(Components, WithoutAServerAddressTheDownloadFailsAsAnHttpFailure) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const HttpReply reply = app.invoke("install_download_component", {{"id", "remote"}});
  ASSERT_EQ(reply.status, 422) << reply.body;
  EXPECT_EQ(reply.json(), std::string(kRemoteName) +
                              "下载请求失败：服务器未提供成功响应（HTTP 请求阶段）；原组件和设置未更改。"
                              "[MIVORA_COMPONENT_HTTP_ERROR] 未配置组件下载地址（QUELTO_COMPONENT_BASE）");
  const HttpReply unknown = app.invoke("install_download_component", {{"id", "vox3"}});
  EXPECT_EQ(unknown.json(), "未知组件");
  EXPECT_EQ(app.quit_from_tray(), 0);
}

// The "stall" server keeps the first download open. Because with_server sets the stall limit to 3
// seconds, the first request fails within the test.
TEST(Components, ASecondJobWhileOneRunsIsRefusedAndAStalledServerIsGivenUp) {
  Session session;
  ComponentServer server(session, "stall");
  Process app(session, with_server(server));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  auto first = std::async(std::launch::async, [&] { return app.invoke("install_download_component", {{"id", "remote"}}); });
  // The test waits until the list shows the first job downloading before sending second requests,
  // so the refusals are sure to land while that job runs.
  ASSERT_TRUE(quelto::testing::eventually([&] {
    const HttpReply now = app.invoke("get_download_components");
    return now.status == 200 && (*row_of(now.json(), "remote"))["downloading"] == true;
  }));
  // Both a different id and the same id are refused with the same busy text. One running job
  // therefore blocks every component.
  for (const char* id : {"ai", "remote"}) {
    SCOPED_TRACE(id);
    const HttpReply second = app.invoke("install_download_component", {{"id", id}});
    ASSERT_EQ(second.status, 422) << second.body;
    EXPECT_EQ(second.json(), "另一组件正在下载，请等待完成后重试");
  }
  const HttpReply stalled = first.get();
  ASSERT_EQ(stalled.status, 422) << stalled.body;
  const std::string text = stalled.json().get<std::string>();
  // Only the fixed start is compared; whatever follows the error marker is left unchecked.
  const std::string fixed =
      std::string(kRemoteName) + "下载请求失败：服务器未提供成功响应（HTTP 请求阶段）；原组件和设置未更改。[MIVORA_COMPONENT_HTTP_ERROR]";
  EXPECT_EQ(text.substr(0, fixed.size()), fixed) << text;
  // Idle again: no row downloads.
  for (const Json& row : app.invoke("get_download_components").json()) EXPECT_EQ(row["downloading"], false);
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
