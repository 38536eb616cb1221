#pragma once
// Windows of other applications that tests open in front of one another: a dialog or
// pop-up owned by a window (its process's), and the control ops (docs/simulation.md):
//   window.open {"owner", "title"?, "class"? (default "#32770"), "foreground"? (default
//     true)}: {"handle"}
//   window.title {"window", "title"}: the window's program changes its title
//   window.close {"window"}: the window is destroyed

#include <string>

#include "base/result.h"
#include "winport/world.h"

namespace quelto::winport {

class SimWorld;

// A window of `owner`'s process owned by `owner`, optionally brought to the foreground.
base::Expected<WindowHandle, std::string> open_owned_window(World& world, WindowHandle owner, std::string title,
                                                            std::string class_name, bool foreground);

void register_window_control_ops(SimWorld& world);

}  // namespace quelto::winport
