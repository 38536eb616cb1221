// Reading the foreground application: the process file name cut from its image path and
// lower-cased in ASCII only, the class name as it is, and the four failures.

#include "quelto-windows/input/scene_foreground.h"

#include <gtest/gtest.h>

#include "winport/sim/system_sim.h"
#include "winport/window_query.h"
#include "test-support/sim/world.h"

namespace quelto::windows {
namespace {

using quelto::testing::ManualWorld;
using winport::OpRule;
using winport::SimFailure;

class SceneForeground : public ::testing::Test {
 protected:
  // Brings an application with `exe` and `class_name` to the foreground: its window's
  // handle and its process id.
  std::pair<winport::WindowHandle, std::uint32_t> bring(const std::string& exe, const std::string& class_name) {
    const winport::WindowHandle hwnd = env_.world->set_foreground_app({exe, "title", class_name});
    const auto owner = winport::get_window_thread_process_id(hwnd, *env_.world);
    EXPECT_TRUE(owner);
    return {hwnd, owner ? owner->process_id : 0};
  }

  ManualWorld env_;
  winport::SystemSim sim_{*env_.world};
};

TEST_F(SceneForeground, ProcessIsTheLowerCasedFileNameAndTheClassIsKept) {
  struct Case {
    std::string exe;
    std::string class_name;
    std::string process;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", "OpusApp", "winword.exe"},
           {"C:/Program Files/Kingsoft/WPS Office/Wps.Exe", "OpusApp", "wps.exe"},
           {"C:\\Mixed/Sep\\Tool.EXE", "X", "tool.exe"},
           {"D:\\Apps\\\xC3\x84PP.EXE", "AppWindow", "\xC3\x84pp.exe"},  // ÄPP.EXE → Äpp.exe
           {"C:\\Windows\\explorer.exe", "Shell_TrayWnd", "explorer.exe"},
           {"NOTEPAD.EXE", "Notepad", "notepad.exe"},
           {"C:\\Odd\\", "Odd", ""},
       }) {
    const auto [hwnd, pid] = bring(c.exe, c.class_name);
    const auto app = read_foreground_app(*env_.world);
    ASSERT_TRUE(app) << c.exe << ": " << app.error();
    EXPECT_EQ(*app, (ForegroundApp{c.process, c.class_name, hwnd, pid})) << c.exe;
  }
}

TEST_F(SceneForeground, ReadingsFollowTheFocus) {
  const auto [word, pid] = bring("C:\\Office16\\WINWORD.EXE", "OpusApp");
  const auto first = read_foreground_app(*env_.world);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_foreground_app(*env_.world).value(), *first);

  // Another window of the same process takes the focus: only the handle changes.
  winport::WindowInfo info = env_.world->window(word).value();
  const winport::WindowHandle second = env_.world->create_window(info);
  ASSERT_TRUE(env_.world->set_foreground(second));
  const auto moved = read_foreground_app(*env_.world);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (ForegroundApp{"winword.exe", "OpusApp", second, pid}));

  // An elevated application can still be read: only limited queries are asked for.
  auto admin = sim_.start_process({.image = "C:\\Windows\\regedit.exe", .elevated = true, .class_name = "RegEdit_RegEdit",
                                   .foreground = true});
  ASSERT_TRUE(admin);
  EXPECT_EQ(read_foreground_app(*env_.world).value(),
            (ForegroundApp{"regedit.exe", "RegEdit_RegEdit", admin->window, admin->pid}));

  // The class name is read with room for 255 units.
  const std::string long_class(300, 'C');
  bring("C:\\long.exe", long_class);
  EXPECT_EQ(read_foreground_app(*env_.world).value().class_name, long_class.substr(0, 255));
}

TEST_F(SceneForeground, EachFailureHasItsTextAndLeavesNothingOpen) {
  const auto [hwnd, pid] = bring("C:\\Office16\\WINWORD.EXE", "OpusApp");
  struct Case {
    const char* call;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"OpenProcess", "无法读取前台程序"},
           {"GetWindowThreadProcessId", "无法读取前台程序"},
           {"QueryFullProcessImageNameW", "无法读取程序名称"},
           {"GetClassNameW", "无法读取窗口类型"},
       }) {
    OpRule rule = OpRule::failing(c.call, SimFailure::win32_code(5));
    rule.times = 1;
    ASSERT_TRUE(env_.sim().add_rule(rule));
    const auto app = read_foreground_app(*env_.world);
    ASSERT_FALSE(app) << c.call;
    EXPECT_EQ(app.error(), c.text) << c.call;
    EXPECT_EQ(sim_.process(pid).value().open_handles, 0u) << c.call;
  }

  // A window without a class name.
  bring("C:\\noclass.exe", "");
  EXPECT_EQ(read_foreground_app(*env_.world).error(), "无法读取窗口类型");

  // No window in the foreground at all.
  while (const winport::WindowHandle w = env_.world->foreground()) env_.world->destroy_window(w);
  EXPECT_EQ(read_foreground_app(*env_.world).error(), "没有前台窗口");
}

}  // namespace
}  // namespace quelto::windows
