/*
 * Reads which program owns the foreground window: its lower-cased executable file name, the window
 * class, the handle and the process id. At the first step that fails, it answers a user-facing
 * failure text instead.
 */
#include "quelto-windows/input/scene_foreground.h"

#include "base/ascii.h"
#include "base/unicode.h"
#include "winport/process_handle.h"
#include "winport/window_query.h"

namespace quelto::windows {

namespace {

constexpr std::uint32_t kForegroundImagePathUnits = 32768;
constexpr std::uint32_t kClassNameUnits = 256;

// The last component of `path`, cut at the last `\` or `/`.
std::string image_file_name(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

base::Expected<ForegroundApp, std::string> read_foreground_app(winport::World& world) {
  const winport::WindowHandle hwnd = world.foreground();
  if (hwnd == 0) return base::fail(std::string("没有前台窗口"));
  const auto owner = winport::get_window_thread_process_id(hwnd, world);
  // A failed owner lookup leaves pid 0, which is not rejected here; the open below is left to
  // refuse it.
  const winport::ProcessId pid = owner ? owner->process_id : 0;

  auto process = winport::open_process(winport::kProcessQueryLimitedInformation, false, pid, world);
  if (!process) return base::fail(std::string("无法读取前台程序"));
  const auto image = process->query_full_process_image_name(winport::kProcessNameWin32, kForegroundImagePathUnits);
  process->close();  // a failure to close changes nothing
  if (!image) return base::fail(std::string("无法读取程序名称"));

  ForegroundApp app;
  // For example, "C:\Tools\Foo.EXE" becomes "foo.exe"; the folder is dropped and ASCII letters are
  // lowered.
  app.process = base::ascii_to_lower(image_file_name(base::utf16_to_utf8(*image)));
  const auto class_name = winport::get_class_name(hwnd, kClassNameUnits, world);
  // An empty class name counts as a failure, just as a failed query does, so a returned app always
  // has a class.
  if (!class_name || class_name->empty()) return base::fail(std::string("无法读取窗口类型"));
  app.class_name = base::utf16_to_utf8(*class_name);
  app.hwnd = hwnd;
  app.pid = pid;
  return app;
}

}  // namespace quelto::windows
