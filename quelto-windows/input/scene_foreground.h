#pragma once
// Which application owns the window that has the keyboard focus: the scene watcher matches
// it against a profile's foreground rules, and key presets compare two readings. Keeps no
// state; any thread may call it.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "winport/world.h"

namespace quelto::windows {

struct ForegroundApp {
  // The file name of the owning process's image (after the last `\` or `/`), ASCII letters
  // lower-cased, the extension kept: "winword.exe".
  std::string process;
  // The window's class exactly as the system reports it.
  std::string class_name;
  winport::WindowHandle hwnd = 0;
  std::uint32_t pid = 0;

  friend bool operator==(const ForegroundApp&, const ForegroundApp&) = default;
};

// The foreground application, or one of the texts "没有前台窗口", "无法读取前台程序",
// "无法读取程序名称", "无法读取窗口类型". Nothing stays open either way.
base::Expected<ForegroundApp, std::string> read_foreground_app(winport::World& world = winport::world());

}  // namespace quelto::windows
