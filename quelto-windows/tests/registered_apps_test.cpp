/*
 * Tests the app-list code. normalize_app_list trims, drops duplicate targets, sorts, validates
 * entries and limits the list to 2000 items. request_registered_apps turns a simulated Apps folder
 * into that list, under a 14 s scan limit, a single-scan busy flag and a 15 s wait.
 * collect_preset_apps waits for another caller's scan, and launch_registered_app opens only
 * Apps-folder targets. The RegisteredApps fixture uses an AppsDesktop whose env has
 * registered_apps set to null, with scans and launches recorded by its simulated shell and system.
 */
#include "quelto-windows/apps/registered_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/apps/app_list.h"
#include "quelto-windows/apps/preset_apps.h"
#include "quelto-windows/tests/apps_test_support.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using model::CustomAppPick;
using testing::AppsDesktop;
using winport::AppsFolderItem;

TEST(NormalizeAppList, TrimsDeduplicatesAndSortsWithoutRegardToCase) {
  // "alpha" and "Alpha copy" have targets that differ only in case, so only the first survives.
  // Duplicates go by target, not by name.
  auto list = normalize_app_list({{" gamma ", "C:\\g\\G.exe"},
                                  {"Beta", "shell:AppsFolder\\B"},
                                  {"alpha", "C:\\a\\A.lnk"},
                                  {"Alpha copy", "c:\\A\\a.LNK"},
                                  {"Ärger", "/opt/ärger.exe"},
                                  {"ärger", "/opt/Ärger2.exe"}});
  ASSERT_TRUE(list) << list.error();
  // ASCII names sort without regard to case. The two non-ASCII names follow them and both stay,
  // because their targets differ.
  EXPECT_EQ(*list, (AppList{{"alpha", "C:\\a\\A.lnk"},
                            {"Beta", "shell:AppsFolder\\B"},
                            {"gamma", "C:\\g\\G.exe"},
                            {"Ärger", "/opt/ärger.exe"},
                            {"ärger", "/opt/Ärger2.exe"}}));
}

TEST(NormalizeAppList, RefusesInvalidEntriesAndLongLists) {
  const std::string invalid = "应用列表包含无效的名称或启动目标";
  // Blank or 1025-character names, and targets that are empty, relative, of the wrong type,
  // quoted, holding control characters, with an empty or wrongly cased prefix, a URL, or 4097
  // characters after the prefix.
  const std::vector<CustomAppPick> bad = {
      {"   ", "C:\\a.exe"},
      {std::string(1025, 'n'), "C:\\a.exe"},
      {"a", ""},
      {"a", "a.exe"},
      {"a", "C:\\a.txt"},
      {"a", "C:\\\"a\".exe"},
      {"a", "C:\\a\x01.exe"},
      {"a", "C:\\a\xC2\x85.exe"},
      {"a", "shell:AppsFolder\\"},
      {"a", "shell:appsfolder\\X"},
      {"a", "shell:AppsFolder\\https://x"},
      {"a", "shell:AppsFolder\\" + std::string(4097, 'x')},
  };
  for (const CustomAppPick& app : bad) {
    // Paired with a valid entry, one bad entry fails the whole list with the single shared text.
    auto list = normalize_app_list({{"ok", "C:\\ok.exe"}, app});
    ASSERT_FALSE(list) << app.name << " " << app.path;
    EXPECT_EQ(list.error(), invalid);
  }
  // A file target that happens to start with the Apps-folder prefix is a file target.
  EXPECT_TRUE(normalize_app_list({{"a", "shell:AppsFolder\\x/y.exe"}}));
  // 4096 characters after the prefix is the largest accepted length.
  EXPECT_TRUE(normalize_app_list({{"a", "shell:AppsFolder\\" + std::string(4096, 'x')}}));

  AppList many(2001, CustomAppPick{"a", "C:\\a.exe"});
  EXPECT_EQ(normalize_app_list(many).error(), "应用列表最多支持 2000 项");
  // 2000 identical entries pass the size limit and then collapse to one.
  many.pop_back();
  EXPECT_EQ(normalize_app_list(many)->size(), 1u);
}

class RegisteredApps : public ::testing::Test {
 protected:
  RegisteredApps() { desktop.env.registered_apps = nullptr; }

  AppsDesktop desktop;
};

TEST_F(RegisteredApps, TheAppsFolderBecomesTheList) {
  winport::AppsFolderItem unreadable;
  unreadable.parsing_name = u"Unreadable.Name";
  // The URL, the empty and unreadable names, the case-only duplicate, the two helper-style items
  // and the item whose file does not exist are all dropped. Six remain.
  desktop.shell().set_apps_folder({
      AppsFolderItem::of("Microsoft Edge", "MSEdge"),
      AppsFolderItem::of("Calculator", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"),
      AppsFolderItem::of("Code", "{6D809377-6AF0-444B-8957-A3773F02200E}\\Microsoft VS Code\\Code.exe"),
      AppsFolderItem::of("Ghost", "{6D809377-6AF0-444B-8957-A3773F02200E}\\Ghost\\Ghost.exe"),
      AppsFolderItem::of("Help", "https://example.com/help"),
      AppsFolderItem::of("Uninstall Foo", "Foo.Remove"),
      AppsFolderItem::of("Foo Helper", "Foo.UPDATER.App"),
      AppsFolderItem::of("", "Empty.Name"),
      unreadable,
      AppsFolderItem::of("calculator again", "microsoft.windowscalculator_8wekyb3d8bbwe!app"),
      AppsFolderItem::of("gamma", "G"),
      AppsFolderItem::of("Beta", "B"),
      AppsFolderItem::of("alpha", "A"),
  });
  // Only this file exists, so the Code item is listed by this path while Ghost is dropped.
  desktop.system().set_file("C:\\Program Files\\Microsoft VS Code\\Code.exe", true);

  auto list = request_registered_apps(desktop.env);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (AppList{{"alpha", "shell:AppsFolder\\A"},
                            {"Beta", "shell:AppsFolder\\B"},
                            {"Calculator", "shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
                            {"Code", "C:\\Program Files\\Microsoft VS Code\\Code.exe"},
                            {"gamma", "shell:AppsFolder\\G"},
                            {"Microsoft Edge", "shell:AppsFolder\\MSEdge"}}));
  const auto lines = desktop.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "registered_apps phase=requested source=windows_appsfolder");
  EXPECT_THAT(lines[1], ::testing::StartsWith("registered_apps phase=completed terminal_result=passed count=6 elapsed_ms="));
}

TEST_F(RegisteredApps, ScanFailures) {
  // One blank name fails the whole scan, and it logs count=0.
  desktop.shell().set_apps_folder({AppsFolderItem::of("   ", "Blank")});
  EXPECT_EQ(request_registered_apps(desktop.env).error(), "应用列表包含无效的名称或启动目标");
  EXPECT_THAT(desktop.lines().back(), ::testing::StartsWith(
                                          "registered_apps phase=completed terminal_result=failed count=0 elapsed_ms="));

  desktop.shell().set_apps_folder({AppsFolderItem::of("a", "A")});
  // The enumerator fails once with E_FAIL, and its system text follows the read-failure prefix.
  desktop.shell().fail("IEnumShellItems.Next", winport::kEFail, 1);
  EXPECT_EQ(request_registered_apps(desktop.env).error(), "读取 Windows 应用列表失败：Unspecified error (0x80004005)");

  // Reaching 2,000 kept entries fails the scan, even with nothing left to enumerate.
  std::vector<AppsFolderItem> items;
  // Reaching 2000 kept items stops the scan as a failure, although nothing is left to read.
  for (int i = 0; i < 2000; ++i) items.push_back(AppsFolderItem::of("app " + std::to_string(i), "App" + std::to_string(i)));
  desktop.shell().set_apps_folder(items);
  EXPECT_EQ(request_registered_apps(desktop.env).error(),
            "读取 Windows 应用列表失败：Application scan limit reached (0x800705B4)");
}

TEST_F(RegisteredApps, TheScanStopsFourteenSecondsAfterTheRequest) {
  base::ManualClock clock;
  desktop.env.clock = &clock;
  desktop.shell().set_apps_folder({AppsFolderItem::of("a", "A")});
  const auto start = clock.now();
  clock.advance(std::chrono::milliseconds(13999));
  // Called with the request's start time. At 13,999 ms it still passes, and at 14,000 ms the limit
  // is reached.
  EXPECT_TRUE(enumerate_apps_folder(start, desktop.env));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(enumerate_apps_folder(start, desktop.env).error(),
            "读取 Windows 应用列表失败：Application scan limit reached (0x800705B4)");
}

TEST_F(RegisteredApps, OneScanAtATimeAndATimeOutAfterFifteenSeconds) {
  base::ManualClock clock;
  desktop.env.clock = &clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A scan that blocks until released, standing in for one that outlives the request.
  auto held_scan = [released](base::Clock::Instant) -> AppListResult {
    released.wait();
    return AppList{{"late", "shell:AppsFolder\\Late"}};
  };

  std::optional<AppListResult> first;
  // The second function is the thread's unblock action. Advancing the clock 15 s ends the
  // request's wait.
  quelto::testing::JoiningThread requester([&] { first = request_registered_apps(desktop.env, held_scan); },
                                           [&] { clock.advance(std::chrono::seconds(15)); });
  ASSERT_TRUE(quelto::testing::eventually([&] { return registered_apps_scan_running(); }));
  // The requester is now waiting on the manual clock, so the advance below will time it out.
  ASSERT_TRUE(clock.wait_for_waiters(1));

  // A second request while the first holds the busy flag is refused at once.
  EXPECT_EQ(request_registered_apps(desktop.env).error(), "应用扫描仍在进行，请稍后重试");
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(requester.join());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error(), "应用扫描超时，请稍后重试");
  EXPECT_EQ(desktop.lines().back(), "registered_apps phase=completed terminal_result=failed count=0 elapsed_ms=15000");
  // The abandoned scan still runs: the next request is refused until it has ended.
  EXPECT_EQ(request_registered_apps(desktop.env).error(), "应用扫描仍在进行，请稍后重试");
  release.set_value();
  ASSERT_TRUE(quelto::testing::eventually([] { return !registered_apps_scan_running(); }));
  desktop.shell().set_apps_folder({AppsFolderItem::of("a", "A")});
  // Once the abandoned scan returns, the flag clears and a normal scan works again.
  EXPECT_EQ(request_registered_apps(desktop.env)->size(), 1u);
}

// The busy flag is handed back on every way out before the scan's thread owns it: an
// exception thrown while it is held (here by the log line) and a thread that cannot start.
TEST_F(RegisteredApps, AFailureBeforeTheScanStartsLeavesNoScanRunning) {
  desktop.shell().set_apps_folder({AppsFolderItem::of("a", "A")});
  AppsEnv throwing = desktop.env;
  // A log sink that throws on the first line, while the busy flag is held.
  throwing.log = [](const std::string&) { throw std::runtime_error("log sink failed"); };
  EXPECT_THROW((void)request_registered_apps(throwing), std::runtime_error);
  EXPECT_FALSE(registered_apps_scan_running());

  {
    // The scan's thread name cannot be spawned while this guard lives.
    base::ThreadSpawnFailureForTests refuse("quelto-apps-scan");
    EXPECT_THAT(request_registered_apps(desktop.env).error(), ::testing::StartsWith("无法启动应用扫描："));
  }
  EXPECT_FALSE(registered_apps_scan_running());
  EXPECT_EQ(request_registered_apps(desktop.env)->size(), 1u);
}

TEST_F(RegisteredApps, PresetListWaitsOutAnotherCallersScanInsteadOfCallingEverythingMissing) {
  base::ManualClock clock;
  desktop.env.clock = &clock;
  desktop.shell().set_apps_folder({AppsFolderItem::of("微信", "Tencent.WeChat")});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  // Three parties may try to release. The guard sets the promise once, since a second set_value
  // would throw.
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };

  quelto::testing::JoiningThread other(
      [&] {
        (void)request_registered_apps(desktop.env, [released](base::Clock::Instant) -> AppListResult {
          released.wait();
          return AppList{};
        });
      },
      release_once);
  ASSERT_TRUE(quelto::testing::eventually([] { return registered_apps_scan_running(); }));
  std::optional<std::vector<model::PresetAppEntry>> presets;
  quelto::testing::JoiningThread lister([&] { presets = collect_preset_apps(desktop.env); }, release_once);
  // The lister waits for the other scan (its wait is the second waiter on the clock).
  ASSERT_TRUE(clock.wait_for_waiters(2));
  EXPECT_FALSE(presets);
  release_once();
  EXPECT_TRUE(other.join());
  EXPECT_TRUE(lister.join());
  ASSERT_TRUE(presets);
  // The held scan returned an empty list, so installed here comes from the folder's own item.
  EXPECT_TRUE((*presets)[1].installed) << "wechat";
}

TEST_F(RegisteredApps, LaunchOpensOnlyAppsFolderTargets) {
  // A plain file path is refused before anything is logged.
  EXPECT_EQ(launch_registered_app("C:\\Tools\\App.exe", desktop.env).error(), "无效的 Windows 应用目标");
  EXPECT_TRUE(desktop.lines().empty());

  desktop.shell().set_apps_folder({AppsFolderItem::of("Calculator", "Microsoft.Calc!App")});
  ASSERT_TRUE(launch_registered_app("shell:AppsFolder\\Microsoft.Calc!App", desktop.env));
  const auto launches = desktop.system().launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].info.file, "shell:AppsFolder\\Microsoft.Calc!App");
  // Launched by shell execution with the open verb, synchronously and without error UI.
  EXPECT_EQ(launches[0].info.mask, winport::kSeeMaskNoAsync | winport::kSeeMaskFlagNoUi);
  EXPECT_EQ(launches[0].info.verb, "open");
  EXPECT_EQ(desktop.lines()[0], "registered_app_launch phase=requested");
  EXPECT_THAT(desktop.lines()[1], ::testing::StartsWith("registered_app_launch phase=completed terminal_result=submitted "
                                                         "target_result=unknown elapsed_ms="));

  auto missing = launch_registered_app("shell:AppsFolder\\Gone!App", desktop.env);
  // The launch fails with the system's not-found text for an id the folder lacks, and the log
  // records it as failed.
  EXPECT_EQ(missing.error(), "The system cannot find the file specified. (0x80070002)");
  EXPECT_THAT(desktop.lines().back(), ::testing::HasSubstr("terminal_result=failed"));
}

}  // namespace
}  // namespace quelto::windows
