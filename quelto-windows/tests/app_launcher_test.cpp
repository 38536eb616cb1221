/*
 * Tests for the app launcher, run against the simulated desktop of apps_test_support.h. Free tests
 * check the two pure rules: the home-action grammar and the main-window class filter. The fixture
 * tests then drive launch_open_app_action and the resolvers end to end. They read back what was
 * started from the simulated system's launch records, the log through substring search, and the
 * foreground and visibility from the simulated world. Each TEST_F starts from a fresh desktop with
 * empty LauncherHandlers, so any handler a test needs must be set inside that test.
 */
#include "quelto-windows/apps/app_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quelto-windows/apps/launch_steps.h"
#include "quelto-windows/apps/preset_apps.h"
#include "quelto-windows/tests/apps_test_support.h"
#include "winport/sim/registry_sim.h"
#include "winport/window_show.h"

namespace quelto::windows {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using model::CustomAppPick;
using testing::AppsDesktop;

// Sixty-four copies of one digit, the length the home-action id must have: the cases reject 63
// digits and 65 digits, and they accept upper-case hex ('F').
std::string hex64(char digit = 'a') { return std::string(64, digit); }

// The resolved target, or the failure marked as such.
std::string resolved(const base::Expected<std::string, std::string>& r) { return r ? *r : "failed: " + r.error(); }

// Traced from the cases: the prefix, exactly 64 hex digits, a '|' and a label of 1 to 240 bytes. A
// label of 241 bytes is refused, and so is an empty one. A later '|' stays part of the label
// ("|a|b" passes), and a non-hex 'g' in place of a digit fails.
TEST(AppLauncherTargets, HomeActionGrammar) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"mivora:home:" + hex64() + "|x", true},
      {"mivora:home:" + hex64('F') + "|" + std::string(240, 'l'), true},
      {"mivora:home:" + hex64() + "|" + std::string(241, 'l'), false},
      {"mivora:home:" + std::string(63, 'a') + "|x", false},
      {"mivora:home:" + hex64() + "a|x", false},
      {"mivora:home:" + std::string(63, 'a') + "g|x", false},
      {"mivora:home:" + hex64() + "|", false},
      {"mivora:home:" + hex64() + "|a|b", true},
  };
  for (const Case& c : cases) {
    // The text size is printed on failure because the cases differ mostly in length, so the size
    // identifies the failing one.
    EXPECT_EQ(parse_home_action(c.text).has_value(), c.accepted) << c.text.size();
  }
  // On success the parser yields only the 64-digit id and drops the label; the label here is
  // multibyte.
  EXPECT_EQ(parse_home_action("mivora:home:" + hex64('b') + "|灯"), hex64('b'));
}

// Traced from the cases: an empty class name or a known main-window class qualifies only when the
// window has a title. Chrome_WidgetWin_0, crash-reporter, IME and power-message classes are
// refused even with a title.
TEST(AppLauncherTargets, CandidateWindowClasses) {
  struct Case {
    std::string class_name;
    bool has_title;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"", true, true},           {"", false, false},
      {"WeChatMainWndForPC", true, true}, {"WeChatMainWndForPC", false, false},
      {"Chrome_WidgetWin_0", true, false}, {"Chrome_WidgetWin_1", true, true},
      {"Crashpad_Window", true, false},    {"IME", true, false},
      {"MSCTFIME UI", true, false},        {"Base_PowerMessageWindow", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_candidate_window_class(c.class_name, c.has_title), c.candidate) << c.class_name << c.has_title;
  }
}

// launches() copies the simulated system's launch records each call, so a size read before and
// after an action shows whether that action started anything.
class AppLauncher : public ::testing::Test {
 protected:
  std::vector<winport::LaunchRecord> launches() { return desktop.system().launches(); }
  // Matches a fragment against every log line so far, not only the latest one, so it cannot tell
  // which call wrote the line.
  bool logged(std::string_view part) {
    for (const std::string& line : desktop.lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  AppsDesktop desktop;
  LauncherHandlers handlers;
};

// With no handlers set, a well-formed home action and an AI action each fail with their own
// not-ready message. A home action with an empty label fails with the format message, which does
// not depend on any handler. Once the handlers are set, the home handler's failure text is
// returned unchanged.
TEST_F(AppLauncher, InternalActionsGoToTheirHandlersOrSayTheyAreNotReady) {
  const std::string home = "mivora:home:" + hex64('c') + "|客厅灯";
  EXPECT_EQ(launch_open_app_action(home, desktop.env, &handlers).error(), "家居控制尚未就绪");
  EXPECT_EQ(launch_open_app_action("mivora:home:" + hex64('c') + "|", desktop.env, &handlers).error(),
            "家居动作格式无效");
  EXPECT_EQ(launch_open_app_action("mivora:ai-focus", desktop.env, &handlers).error(), "AI 工作台尚未就绪");

  std::vector<std::string> seen;
  handlers.home_action = [&](std::string_view id) -> LaunchOutcome {
    seen.emplace_back(id);
    return base::fail(std::string("上一条家居指令仍在处理，未重复发送"));
  };
  handlers.assistant_action = [&](std::string_view action) { seen.emplace_back(action); };
  EXPECT_EQ(launch_open_app_action(home, desktop.env, &handlers).error(), "上一条家居指令仍在处理，未重复发送");
  EXPECT_TRUE(launch_open_app_action("mivora:ai-listen-toggle", desktop.env, &handlers));
  // The home handler received the bare 64-digit id without the label, and the assistant handler
  // received what follows "mivora:ai-".
  EXPECT_EQ(seen, (std::vector<std::string>{hex64('c'), "listen-toggle"}));

  // Not one of the nine actions: an alias that names nothing.
  EXPECT_EQ(launch_open_app_action("mivora:ai-Focus", desktop.env, &handlers).error(),
            "没有找到准确的应用入口，请先在本机应用中选择或标定");
}

// Preset "wechat" finds the running WeChat.exe main window and brings it to the front without any
// launch record. The log shows the window was already visible and that the show path was skipped.
TEST_F(AppLauncher, ARunningWindowIsBroughtForwardWithoutStartingTheProgram) {
  const auto wechat = desktop.add_window("C:\\Program Files\\Tencent\\WeChat\\WeChat.exe", "微信", "WeChatMainWndForPC");
  ASSERT_NE(desktop.world->foreground(), wechat);

  ASSERT_TRUE(launch_open_app_action("wechat", desktop.env, &handlers));
  EXPECT_EQ(desktop.world->foreground(), wechat);
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(logged("app_launcher action=show_and_force_foreground self_window=false visible_before=true "
                     "took_show_path=false foreground_thread="));
  EXPECT_TRUE(logged(" attached=true"));
  EXPECT_TRUE(logged("app_launcher action=show_and_force_foreground terminal_result=passed set_foreground_ok=true"));
  // The input was attached only for the switch.
  const auto attach = desktop.shell().attach_log();
  // Exactly one attach followed by one detach: the input attachment does not outlive the switch.
  ASSERT_EQ(attach.size(), 2u);
  EXPECT_THAT(attach[0], HasSubstr("attach "));
  EXPECT_THAT(attach[1], HasSubstr("detach "));
}

// An invisible window is shown and focused, and the log records took_show_path=true. A minimised
// window reached through its executable path is restored and focused.
TEST_F(AppLauncher, AHiddenWindowInTheTrayIsShownAndAMinimisedOneRestored) {
  const auto hidden = desktop.add_window("C:\\WeChat\\WeChat.exe", "微信", "WeChatMainWndForPC", false);
  ASSERT_TRUE(launch_open_app_action("wechat", desktop.env, &handlers));
  EXPECT_TRUE(winport::is_window_visible(hidden, *desktop.world));
  EXPECT_EQ(desktop.world->foreground(), hidden);
  EXPECT_TRUE(logged("visible_before=false took_show_path=true"));
  EXPECT_TRUE(launches().empty());

  const auto minimised = desktop.add_window("C:\\Tools\\App.exe", "App", "AppWindow");
  winport::show_window(minimised, winport::kSwMinimize, *desktop.world);
  // The executable is marked as present, because a path target to a missing file fails, as
  // MissingProgramFiles shows.
  desktop.system().set_file("C:\\Tools\\App.exe", true);
  ASSERT_TRUE(launch_open_app_action("C:\\Tools\\App.exe", desktop.env, &handlers));
  EXPECT_FALSE(winport::is_iconic(minimised, *desktop.world));
  EXPECT_EQ(desktop.world->foreground(), minimised);
}

// Three chrome.exe windows are each refused: class _0, an untitled _1, and a titled _1 carrying
// the tool-window extended style. Only a titled, non-tool _1 window is chosen.
TEST_F(AppLauncher, WindowsThatAreNoMainWindowsAreNotChosen) {
  desktop.add_window("C:\\Chrome\\chrome.exe", "Chrome", "Chrome_WidgetWin_0");
  desktop.add_window("C:\\Chrome\\chrome.exe", "", "Chrome_WidgetWin_1");
  winport::WindowInfo tool;
  tool.exe = "C:\\Chrome\\chrome.exe";
  tool.title = "tool";
  tool.class_name = "Chrome_WidgetWin_1";
  tool.ex_style = winport::kWsExToolWindow;
  desktop.shell().add_window(tool);
  const std::vector<std::string> names{"chrome.exe"};
  EXPECT_FALSE(focus_running_app_window(names, desktop.env));

  const auto main = desktop.add_window("C:\\Chrome\\chrome.exe", "新标签页", "Chrome_WidgetWin_1");
  EXPECT_TRUE(focus_running_app_window(names, desktop.env));
  EXPECT_EQ(desktop.world->foreground(), main);
}

// The simulated world enforces a foreground lock: a bare set_foreground_window from an unattached
// thread is refused and counted. show_and_force_foreground succeeds on the same window.
TEST_F(AppLauncher, TheForegroundLockRefusesWithoutTheAttachedInput) {
  const auto wechat = desktop.add_window("C:\\WeChat\\WeChat.exe", "微信", "WeChatMainWndForPC");
  // SetForegroundWindow alone, from a thread not attached to the foreground one.
  EXPECT_FALSE(winport::set_foreground_window(wechat, *desktop.world));
  EXPECT_EQ(desktop.shell().refused_foreground(), 1u);
  EXPECT_NE(desktop.world->foreground(), wechat);
  // The launcher attaches the input for the switch.
  EXPECT_TRUE(show_and_force_foreground(wechat, desktop.env));
  EXPECT_EQ(desktop.world->foreground(), wechat);
}

// The tencent_video preset launches its registered executable even though one of its windows is
// already open.
TEST_F(AppLauncher, QqLiveIsAlwaysStartedAnew) {
  desktop.add_window("C:\\Tencent\\QQLive.exe", "腾讯视频", "TXGuiFoundation");
  desktop.set_registered(AppList{{"腾讯视频", "C:\\Tencent\\QQLive.exe"}});
  desktop.system().set_file("C:\\Tencent\\QQLive.exe", true);
  ASSERT_TRUE(launch_open_app_action("tencent_video", desktop.env, &handlers));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].info.file, "C:\\Tencent\\QQLive.exe");
  EXPECT_TRUE(logged("app_launcher preset=tencent_video source=registered action=launch"));
}

// Two registrations for the preset give an ambiguity error and start nothing. The two launch
// records asserted below therefore come only from the empty-registration attempt.
TEST_F(AppLauncher, PresetsWithSeveralRegistrationsOrNoneFoundByTheShell) {
  desktop.set_registered(AppList{{"微信", "C:\\A\\WeChat.exe"}, {"WeChat", "shell:AppsFolder\\Tencent.WeChat"}});
  EXPECT_EQ(launch_open_app_action("wechat", desktop.env, &handlers).error(),
            "找到多个微信入口，请在本机应用中选择准确入口");

  desktop.set_registered(AppList{});
  // With nothing registered the preset falls back to source=app_paths. When both shell launches
  // fail, the error carries the last ShellExecuteW return value.
  EXPECT_EQ(launch_open_app_action("wechat", desktop.env, &handlers).error(),
            "无法打开微信，请在本机应用中重新选择启动入口：ShellExecuteW 返回 HINSTANCE(0x2)");
  EXPECT_TRUE(logged("app_launcher preset=wechat source=app_paths terminal_result=failed"));
  // Both executable names were asked for, in order.
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_EQ(launches()[0].info.file, "WeChat.exe");
  EXPECT_EQ(launches()[1].info.file, "Weixin.exe");

  // The second name is found in the system folder.
  desktop.system().set_file("C:\\Windows\\System32\\Weixin.exe", true);
  EXPECT_TRUE(launch_open_app_action("wechat", desktop.env, &handlers));
}

// launch_open_app_action reports the missing path in its error. resolve_open_app_target trims
// surrounding spaces before checking, and returns the trimmed path when the file exists.
TEST_F(AppLauncher, MissingProgramFiles) {
  EXPECT_EQ(launch_open_app_action("C:\\Tools\\Missing.exe", desktop.env, &handlers).error(),
            "应用不存在：C:\\Tools\\Missing.exe");
  EXPECT_EQ(resolve_open_app_target("  C:\\Tools\\Missing.exe ", {}, desktop.env).error(),
            "所选应用路径不存在，请重新标定");
  desktop.system().set_file("C:\\Tools\\Here.exe", true);
  EXPECT_EQ(resolved(resolve_open_app_target(" C:\\Tools\\Here.exe ", {}, desktop.env)), "C:\\Tools\\Here.exe");
}

// The shortcut is launched as its target, with the verb "open", the link's arguments and working
// folder, and a normal show state.
TEST_F(AppLauncher, ShortcutsPassTheirParametersAndWorkingFolder) {
  desktop.shell().set_link("C:\\Links\\App.lnk", winport::ShellLinkSpec{"C:\\Tools\\App.exe", "-x", "C:\\Tools"});
  desktop.system().set_file("C:\\Tools\\App.exe", true);
  ASSERT_TRUE(launch_open_app_action("C:\\Links\\App.lnk", desktop.env, &handlers));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].info.verb, "open");
  EXPECT_EQ(launches()[0].info.file, "C:\\Tools\\App.exe");
  EXPECT_EQ(launches()[0].info.parameters, "-x");
  EXPECT_EQ(launches()[0].info.directory, "C:\\Tools");
  EXPECT_EQ(launches()[0].info.show, winport::kSwShowNormal);

  // With App.exe running, its window comes forward instead.
  const auto app = desktop.add_window("C:\\Tools\\App.exe", "App", "AppWindow");
  ASSERT_TRUE(launch_open_app_action("C:\\Links\\App.lnk", desktop.env, &handlers));
  EXPECT_EQ(desktop.world->foreground(), app);
  // The count stays 1: the running window was focused instead of starting a second copy.
  EXPECT_EQ(launches().size(), 1u);

  // A shortcut that cannot be read is opened itself.
  desktop.shell().set_link("C:\\Links\\Broken.lnk", winport::ShellLinkSpec{"", "", "", false});
  ASSERT_TRUE(launch_open_app_action("C:\\Links\\Broken.lnk", desktop.env, &handlers));
  EXPECT_EQ(launches().back().info.file, "C:\\Links\\Broken.lnk");
  EXPECT_EQ(launches().back().info.parameters, "");
}

// An 1100-character argument string comes back as 1039 characters, and the path and the empty
// working folder come back as they were.
TEST_F(AppLauncher, ShortcutFieldsAreCutToTheirBuffers) {
  const std::string long_arguments(1100, 'a');
  desktop.shell().set_link("C:\\Links\\Long.lnk", winport::ShellLinkSpec{"C:\\T\\Long.exe", long_arguments, ""});
  auto link = resolve_shell_link("C:\\Links\\Long.lnk", desktop.env);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path, "C:\\T\\Long.exe");
  EXPECT_EQ(link->arguments, std::string(1039, 'a'));
  EXPECT_EQ(link->working_directory, "");
}

// The target "quelto" means this program's own window. The host's main_window_show callback runs
// exactly once, the hidden window becomes visible, and the log records a host-callback show.
TEST_F(AppLauncher, TheApplicationItselfShowsItsOwnWindow) {
  const auto main = desktop.world->create_window(winport::program_window("main", "岚咏"));
  winport::show_window(main, winport::kSwHide, *desktop.world);
  int shown = 0;
  handlers.main_window_show = [&] { ++shown; };
  ASSERT_TRUE(launch_open_app_action("quelto", desktop.env, &handlers));
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(winport::is_window_visible(main, *desktop.world));
  EXPECT_TRUE(logged("self_window=true visible_before=false"));
  EXPECT_TRUE(logged("app_launcher self_show_sync via=host_callback terminal_result=passed"));
}

// Known names map to preset ids: "Chrome" gives "chrome", and "PotPlayerMini64" gives "potplayer".
TEST_F(AppLauncher, AliasesResolveThroughPresetsAndTheKnownApplications) {
  EXPECT_EQ(resolved(resolve_open_app_target("Chrome", {}, desktop.env)), "chrome");
  EXPECT_EQ(resolved(resolve_open_app_target("PotPlayerMini64", {}, desktop.env)), "potplayer");

  const AppList known{{"ABCD Tool", "C:\\Tools\\abcd.exe"}, {"abc", "shell:AppsFolder\\Vendor.Abc"}};
  desktop.system().set_file("C:\\Tools\\abcd.exe", true);
  // "abc d" reaches "ABCD Tool", while "ABC" resolves to the exact "abc" entry even though "ABCD
  // Tool" also contains it.
  EXPECT_EQ(resolved(resolve_open_app_target("abc d", known, desktop.env)), "C:\\Tools\\abcd.exe");
  EXPECT_EQ(resolved(resolve_open_app_target("ABC", known, desktop.env)), "shell:AppsFolder\\Vendor.Abc");
  // Containment needs more than two characters.
  EXPECT_EQ(*match_app_alias("ab", AppList{{"abc", "C:\\a\\abc.exe"}}), std::nullopt);
  // "tool" is contained in two different entries, so the result is an ambiguity error rather than
  // the first hit.
  EXPECT_EQ(match_app_alias("tool", AppList{{"Tool A", "C:\\a.exe"}, {"tool b", "C:\\b.exe"}}).error(),
            "此叫法对应多个应用入口，请重新标定");
  // Entries that differ only in case are one.
  EXPECT_EQ(*match_app_alias("Ed", AppList{{"ed", "C:\\E.exe"}, {"ED", "c:\\e.exe"}}), "C:\\E.exe");

  // A preset's name picked in the caller's list wins over the preset.
  EXPECT_EQ(resolved(resolve_open_app_target("微信", AppList{{"微信", "shell:AppsFolder\\Tencent.WeChat"}}, desktop.env)),
            "shell:AppsFolder\\Tencent.WeChat");

  // Otherwise the registered applications: a match is returned as it is.
  desktop.set_registered(AppList{{"Figma", "shell:AppsFolder\\Figma.Desktop"}});
  // Registered entries are searched case-insensitively ("figma" finds "Figma"), and the shell path
  // is returned as registered.
  EXPECT_EQ(resolved(resolve_open_app_target("figma", {}, desktop.env)), "shell:AppsFolder\\Figma.Desktop");
  EXPECT_EQ(resolve_open_app_target("nothing", {}, desktop.env).error(),
            "没有找到准确的应用入口，请先在本机应用中选择或标定");
  // A failure from the registered-application source is passed through unchanged instead of the
  // not-found message.
  desktop.set_registered(base::fail(std::string("应用扫描超时，请稍后重试")));
  EXPECT_EQ(resolve_open_app_target("nothing", {}, desktop.env).error(), "应用扫描超时，请稍后重试");
  // Internal targets come back untrimmed.
  EXPECT_EQ(resolved(resolve_open_app_target("mivora:ai-focus", {}, desktop.env)), "mivora:ai-focus");
}

// Four sources feed the table: HKLM App Paths for chrome, HKCU App Paths for Code.exe (vscode),
// System32 for notepad, and single registrations for wechat. 钉钉 has two registrations, so it is
// not counted.
TEST_F(AppLauncher, PresetTableFromAppPathsTheSystemFolderAndRegistrations) {
  winport::RegistrySim reg(desktop.registry);
  reg.write("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe", "",
            {winport::RegistryType::sz, winport::registry_sz_data("C:\\Chrome\\chrome.exe")});
  reg.write("HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Code.exe", "",
            {winport::RegistryType::sz, winport::registry_sz_data("C:\\Code\\Code.exe")});
  desktop.system().set_file("C:\\Windows\\System32\\notepad.exe", true);
  desktop.set_registered(AppList{{"微信", "shell:AppsFolder\\Tencent.WeChat"},
                                 {"钉钉", "C:\\DingTalk\\DingTalk.exe"},
                                 {"DingTalk", "shell:AppsFolder\\DingTalk"}});

  const auto presets = collect_preset_apps(desktop.env);
  // The table always has 34 entries, in a fixed order from quelto to thunder, whether or not each
  // one is installed.
  ASSERT_EQ(presets.size(), 34u);
  EXPECT_EQ(presets.front().id, "quelto");
  EXPECT_EQ(presets.back().id, "thunder");
  std::vector<std::string> installed;
  for (const auto& p : presets) {
    if (p.installed) installed.push_back(p.id);
  }
  // 钉钉 has two registrations: not counted as installed. Task Manager is in the world's
  // System32 from the start, as on Windows.
  EXPECT_EQ(installed, (std::vector<std::string>{"quelto", "wechat", "chrome", "notepad", "vscode", "taskmgr"}));
}

// Both a missing path and a regular file get the same "folder missing" error. Only an existing
// folder is launched, with its own path as the file.
TEST_F(AppLauncher, FoldersOpenOnlyWhenTheyExist) {
  std::ofstream(desktop.dir / "file.txt") << "x";
  EXPECT_EQ(open_path_with_launcher((desktop.dir / "missing").string(), desktop.env).error(), "目录不存在");
  EXPECT_EQ(open_path_with_launcher((desktop.dir / "file.txt").string(), desktop.env).error(), "目录不存在");
  ASSERT_TRUE(open_path_with_launcher(desktop.dir.path().string(), desktop.env));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].info.file, desktop.dir.path().string());
}

// Installing nullptr after a real handler leaves the first handler in place in
// installed_launcher_handlers().
TEST(AppLauncherHandlers, TheFirstInstalledHandlerStays) {
  set_assistant_action_handler([](std::string_view) {});
  set_assistant_action_handler(nullptr);
  EXPECT_TRUE(installed_launcher_handlers().assistant_action);
}

}  // namespace
}  // namespace quelto::windows
