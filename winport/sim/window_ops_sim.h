#pragma once
// The simulated side of window_ops.h: the monitors (one 1920 x 1080 monitor at 96 DPI with
// a 40-pixel taskbar until a test says otherwise), each window's rectangle, parent,
// properties and procedure, the registered messages, the mouse capture and the GUI-thread
// flags (menu modes). Tests drive it here and through the "windows.*" control ops of
// docs/simulation.md.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winport/window_ops.h"

namespace quelto::winport {

class SimWorld;

namespace detail {

struct WindowOpsState {
  struct Window {
    Rect rect;
    WindowHandle parent = 0;
    std::map<std::string, std::uint64_t, std::less<>> props;
    WindowProcRef proc;
    std::optional<std::uint8_t> alpha;  // layered opacity, once set
  };

  std::mutex m;
  std::vector<MonitorInfo> monitors;
  std::map<WindowHandle, Window> windows;  // entries of windows that are gone are ignored
  std::map<std::string, std::uint32_t, std::less<>> messages;
  std::uint32_t next_message = 0xC000;
  WindowHandle capture = 0;
  std::map<std::uint32_t, std::uint32_t> gui_flags;  // by thread

  WindowOpsState();
};

WindowOpsState& window_ops_state(World& world);

}  // namespace detail

// Reached through a World; copies share the world's state.
class WindowOpsSim {
 public:
  explicit WindowOpsSim(World& world) : world_(&world) {}

  // Replaces the monitors; the handles are given anew (1, 2, ... in list order).
  void set_monitors(std::vector<MonitorInfo> monitors);
  std::vector<MonitorInfo> monitors() const;
  // GetCapture's answer (a drag or press on that window); 0: nothing holds the capture.
  void set_capture(WindowHandle window);
  // GetGUIThreadInfo's flags for a thread (kGuiInMenuMode, ...).
  void set_gui_thread_flags(std::uint32_t thread_id, std::uint32_t flags);
  // Makes `child` a child window of `parent`.
  void set_parent(WindowHandle child, WindowHandle parent);
  // The layered opacity last set on a window, if any.
  std::optional<std::uint8_t> layered_alpha(WindowHandle window) const;

 private:
  World* world_;
};

// A monitor at (left, top) of `width` x `height` physical pixels, with a taskbar of
// `taskbar` pixels along its bottom edge.
MonitorInfo make_monitor(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                         std::uint32_t dpi, bool primary, std::int32_t taskbar = 40);

void register_window_ops_control_ops(SimWorld& world);

}  // namespace quelto::winport
