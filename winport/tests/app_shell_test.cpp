/*
 * Tests the simulated app shell and window calls, both through public functions and through the
 * JSON control lines a driver would send. Covered are apps-folder enumeration with its apartment
 * and thread rules, ShellExecute's program lookup and launch log, the foreground lock with
 * thread-input attachment and show state, and App Paths keys in the machine hive. Each test builds
 * its own world from an empty scenario.
 */
#include "winport/sim/app_shell_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/json/reader.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "winport/registry.h"
#include "winport/runtime.h"
#include "winport/shell_apps.h"
#include "winport/sim/registry_sim.h"
#include "winport/messages.h"
#include "winport/window_query.h"
#include "winport/window_show.h"

namespace quelto::winport {
namespace {

// Parses a control reply. A reply that is not JSON fails the test and yields a default Value.
base::json::Value reply(SimWorld& w, std::string_view line) {
  auto parsed = base::json::parse(w.handle_control_line(line));
  EXPECT_TRUE(parsed);
  return parsed ? std::move(*parsed) : base::json::Value();
}

// Runs `body` on a thread of its own in a single-threaded apartment.
template <class F>
void in_shell_apartment(World& w, F body) {
  // The lambda captures by reference and the thread is joined before returning, so body and w
  // outlive it. A failed ASSERT only leaves the lambda, which skips body and co_uninitialize.
  std::thread t([&] {
    ASSERT_TRUE(co_initialize_ex(kCoInitApartmentThreaded, w));
    body();
    co_uninitialize();
  });
  t.join();
}

// Without an apartment the call fails with kCoENotInitialized. The second item has an id but no
// name, so its normal display name fails with kEFail. After two items next yields an empty value.
// An item copied out to the main thread answers kRpcEWrongThread.
TEST(AppShellSim, AppsFolderItemsNeedAnApartmentAndStayOnItsThread) {
  auto w = quelto::testing::make_world("{}");
  EXPECT_EQ(sh_create_item_in_known_folder(kFolderIdAppsFolder, *w).error().hresult, kCoENotInitialized);
  ASSERT_EQ(reply(*w, R"({"op":"apps.folder","items":[{"name":"微信","id":"Tencent.WeChat"},{"id":"NoName"}]})")
                .get("ok")
                ->as_bool(),
            true);
  std::optional<AppShellItem> escaped;
  in_shell_apartment(*w, [&] {
    auto folder = sh_create_item_in_known_folder(kFolderIdAppsFolder, *w);
    ASSERT_TRUE(folder);
    auto items = folder->bind_to_enum_items();
    ASSERT_TRUE(items);
    auto first = items->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(*(*first)->get_display_name(Sigdn::normal_display), u"微信");
    EXPECT_EQ(*(*first)->get_display_name(Sigdn::parent_relative_parsing), u"Tencent.WeChat");
    auto second = items->next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->get_display_name(Sigdn::normal_display).error().hresult, kEFail);
    auto end = items->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    escaped = **first;
  });
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->get_display_name(Sigdn::normal_display).error().hresult, kRpcEWrongThread);
}

// The AppsFolder link fails until set_apps_folder registers X!App. The test expects six launches
// for its six calls, so failed lookups are listed too, and the last entry keeps the parameters and
// directory passed in.
TEST(AppShellSim, ShellExecuteFindsProgramsTheWayTheShellDoes) {
  auto w = quelto::testing::make_world("{}");
  EXPECT_EQ(shell_execute(0, "open", "nothing.exe", std::nullopt, std::nullopt, kSwShowNormal, *w), kSeErrFnf);
  EXPECT_EQ(shell_execute(0, "open", "pnputil.exe", std::nullopt, std::nullopt, kSwShowNormal, *w),
            kShellExecuteSucceeded);
  EXPECT_EQ(shell_execute(0, "open", "C:\\Nowhere\\x.exe", std::nullopt, std::nullopt, kSwShowNormal, *w), kSeErrPnf);
  EXPECT_EQ(shell_execute(0, "open", "C:\\Windows", std::nullopt, std::nullopt, kSwShowNormal, *w),
            kShellExecuteSucceeded);
  EXPECT_EQ(shell_execute(0, "open", "shell:AppsFolder\\X!App", std::nullopt, std::nullopt, kSwShowNormal, *w),
            kSeErrFnf);
  AppShellSim(*w).set_apps_folder({AppsFolderItem::of("X", "X!App")});
  EXPECT_EQ(shell_execute(0, "open", "shell:AppsFolder\\X!App", "-a", "C:\\Windows", kSwShowNormal, *w),
            kShellExecuteSucceeded);
  auto list = reply(*w, R"({"op":"launch.list"})");
  const auto& launches = *list.get("launches")->as_array();
  ASSERT_EQ(launches.size(), 6u);
  EXPECT_EQ(*launches.back().get("directory")->as_string(), "C:\\Windows");
  EXPECT_EQ(*launches.back().get("parameters")->as_string(), "-a");
}

// The first refusal is the hidden app, because the foreground belongs to another process while the
// lock is on; allow_set_foreground_window is refused for the same reason. Attaching to the front
// window's thread lets the call through. Window b is then refused, because the front window is now
// the app and no attachment remains. Only after the lock is lifted does b succeed, so
// refusedForeground is 2 and b heads the list.
TEST(AppShellSim, ForegroundLockAndWindowState) {
  auto w = quelto::testing::make_world("{}");
  auto added = reply(*w, R"({"op":"windows.add","exe":"C:\\App\\App.exe","title":"App","visible":false})");
  const WindowHandle app = *added.get("handle")->as_u64();
  EXPECT_FALSE(is_window_visible(app, *w));
  EXPECT_FALSE(show_window(app, kSwShow, *w));
  EXPECT_TRUE(show_window(app, kSwMinimize, *w));
  EXPECT_TRUE(is_iconic(app, *w));
  EXPECT_FALSE(set_foreground_window(app, *w));
  EXPECT_FALSE(allow_set_foreground_window(1234, *w));

  const WindowHandle front = w->foreground();
  const std::uint32_t front_thread = get_window_thread_process_id(front, *w)->thread_id;
  const std::uint32_t me = current_thread_id();
  EXPECT_FALSE(attach_thread_input(me, me, true, *w));
  EXPECT_FALSE(attach_thread_input(front_thread, me, false, *w));
  ASSERT_TRUE(attach_thread_input(front_thread, me, true, *w));
  EXPECT_TRUE(set_foreground_window(app, *w));
  EXPECT_TRUE(attach_thread_input(front_thread, me, false, *w));
  EXPECT_EQ(w->foreground(), app);

  auto other = reply(*w, R"({"op":"windows.add","exe":"C:\\B\\B.exe","title":"B"})");
  const WindowHandle b = *other.get("handle")->as_u64();
  EXPECT_FALSE(set_foreground_window(b, *w));
  reply(*w, R"({"op":"windows.foreground_lock","locked":false})");
  EXPECT_TRUE(set_foreground_window(b, *w));
  auto listed = reply(*w, R"({"op":"windows.list"})");
  EXPECT_EQ(*listed.get("refusedForeground")->as_u64(), 2u);
  EXPECT_EQ(*listed.get("windows")->as_array()->front().get("handle")->as_u64(), b);
}

// Writing through RegistrySim makes the key visible under the local machine root only, never under
// the current user. The write returns 0 on success, and both "HKLM\\" and "HKEY_LOCAL_MACHINE\\"
// prefixes name the same hive.
TEST(AppShellSim, TheMachineHiveHoldsAppPathsKeys) {
  quelto::testing::ScratchDir dir;
  Registry reg(dir / "registry.json");
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
  EXPECT_FALSE(reg.open_key(RegistryRoot::local_machine, key, kKeyQueryValue));
  ASSERT_EQ(RegistrySim(reg).write("HKLM\\" + key, "", {RegistryType::sz, registry_sz_data("C:\\c\\chrome.exe")}), 0u);
  EXPECT_TRUE(reg.open_key(RegistryRoot::local_machine, key, kKeyQueryValue));
  EXPECT_FALSE(reg.open_key(RegistryRoot::current_user, key, kKeyQueryValue));
  auto value = RegistrySim(reg).read("HKEY_LOCAL_MACHINE\\" + key, "");
  ASSERT_TRUE(value && *value);
}

}  // namespace
}  // namespace quelto::winport
