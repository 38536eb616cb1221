// Window titles, owned pop-ups and the control ops that open, retitle and close windows of
// other applications (a document with its dialogs in front).

#include "winport/window_text.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/unicode.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/window_text_ops.h"

namespace quelto::winport {

namespace json = base::json;

bool World::set_window_title(WindowHandle handle, std::string title) {
  // Replaces the title under the world lock. An unknown handle gives false, which the window.title
  // op reports as an error.
  std::lock_guard g(m_);
  auto it = windows_.find(handle);
  if (it == windows_.end()) return false;
  it->second.info.title = std::move(title);
  return true;
}

WindowHandle World::last_active_popup(WindowHandle handle) const {
  std::lock_guard g(m_);
  // Handles grow with each window, so the highest owned one is the newest.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (it->second.info.owner == handle && it->first != handle) return it->first;
  }
  return handle;
}

// capacity counts UTF-16 units including a slot for the terminator, so the result holds at most
// capacity - 1 units: capacity 3 with the title "Hello" gives "He". A capacity of 0 fails before
// capacity - 1 could wrap around.
Win32Result<std::u16string> get_window_text(WindowHandle window, std::uint32_t capacity, World& w) {
  const auto info = w.window(window);
  if (!info) return base::fail(kErrorInvalidWindowHandle);
  if (capacity == 0) return base::fail(kErrorInsufficientBuffer);
  std::u16string title = base::utf8_to_utf16(info->title);
  if (title.size() > capacity - 1) title.resize(capacity - 1);
  return title;
}

WindowHandle get_last_active_popup(WindowHandle window, World& w) { return w.last_active_popup(window); }

namespace {

// Members left unset take the handler's defaults: an empty title, class "#32770", and foreground
// true.
struct WindowOpenArgs {
  std::uint64_t owner = 0;
  std::optional<std::string> title;
  std::optional<std::string> class_name;
  std::optional<bool> foreground;
};
constexpr auto json_schema(json::Type<WindowOpenArgs>) {
  return json::record<WindowOpenArgs>("window.open", json::required("owner", &WindowOpenArgs::owner),
                                      json::optional("title", &WindowOpenArgs::title),
                                      json::optional("class", &WindowOpenArgs::class_name),
                                      json::optional("foreground", &WindowOpenArgs::foreground))
      .without_sequence_form();
}

struct WindowTitleArgs {
  std::uint64_t window = 0;
  std::string title;
};
constexpr auto json_schema(json::Type<WindowTitleArgs>) {
  return json::record<WindowTitleArgs>("window.title", json::required("window", &WindowTitleArgs::window),
                                       json::required("title", &WindowTitleArgs::title))
      .without_sequence_form();
}

struct WindowCloseArgs {
  std::uint64_t window = 0;
};
constexpr auto json_schema(json::Type<WindowCloseArgs>) {
  return json::record<WindowCloseArgs>("window.close", json::required("window", &WindowCloseArgs::window))
      .without_sequence_form();
}

}  // namespace

// Starts from a copy of the owner's whole WindowInfo, so the new window inherits its pid, exe,
// visibility and other fields. Only the label, title, class and owner are replaced. Bringing it to
// the foreground goes through World::set_foreground, so the foreground lock checked by
// set_foreground_window does not apply.
base::Expected<WindowHandle, std::string> open_owned_window(World& world, WindowHandle owner, std::string title,
                                                            std::string class_name, bool foreground) {
  auto owner_info = world.window(owner);
  if (!owner_info) return base::fail("no window " + std::to_string(owner));
  WindowInfo info = *owner_info;
  info.label.clear();
  info.title = std::move(title);
  info.class_name = std::move(class_name);
  info.owner = owner;
  const WindowHandle handle = world.create_window(std::move(info));
  if (foreground) world.set_foreground(handle);
  return handle;
}

// Each op reads its members with op_args and returns either a reply object or a failure string;
// handle_control_line turns that string into an error reply.
void register_window_control_ops(SimWorld& world) {
  using Reply = SimWorld::ControlReply;
  SimWorld* w = &world;
  w->register_control_op("window.open", [w](const json::Value& request) -> Reply {
    auto args = op_args<WindowOpenArgs>("window.open", request);
    if (!args) return base::fail(std::move(args).error());
    // The defaults for the optional members are applied here.
    auto handle = open_owned_window(*w, args->owner, args->title.value_or(""), args->class_name.value_or("#32770"),
                                    args->foreground.value_or(true));
    // The error is prefixed with the op name, e.g. "window.open: no window 42".
    if (!handle) return base::fail("window.open: " + handle.error());
    json::Object reply;
    reply.set("handle", *handle);
    return reply;
  });
  w->register_control_op("window.title", [w](const json::Value& request) -> Reply {
    auto args = op_args<WindowTitleArgs>("window.title", request);
    if (!args) return base::fail(std::move(args).error());
    if (!w->set_window_title(args->window, args->title)) {
      return base::fail("window.title: no window " + std::to_string(args->window));
    }
    return json::Object{};
  });
  w->register_control_op("window.close", [w](const json::Value& request) -> Reply {
    auto args = op_args<WindowCloseArgs>("window.close", request);
    if (!args) return base::fail(std::move(args).error());
    // Only the named window is destroyed. Pop-ups it owns stay, and their owner field still names
    // the removed handle.
    if (!w->destroy_window(args->window)) return base::fail("window.close: no window " + std::to_string(args->window));
    return json::Object{};
  });
}

}  // namespace quelto::winport
