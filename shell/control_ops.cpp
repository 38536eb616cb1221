// The shell's operations on the world's control socket: how tests see the windows and the
// tray, and press the buttons a user would press.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "shell/shell_impl.h"
#include "winport/window_ops.h"
#include "winport/window_show.h"

namespace quelto::shell {
namespace {

namespace json = base::json;
using OpReply = ControlReply;

// Handlers run on the main thread; an operation waits this long for them.
constexpr auto kMainThreadLimit = std::chrono::seconds(10);

// Null when the key is absent or its value is not a string, so callers treat a wrongly typed
// member as missing.
const std::string* string_member(const json::Value& request, std::string_view key) {
  const json::Value* v = request.get(key);
  return v ? v->as_string() : nullptr;
}

// Reports the tray as {id, tooltip, menu:[{id, text, enabled}], hasIcon, menuOnLeftClick,
// menuOpened}, with the menu items in the snapshot's order.
json::Object tray_json(const TraySnapshot& tray) {
  json::Array menu;
  for (const auto& item : tray.menu) {
    json::Object o;
    o.set("id", item.id);
    o.set("text", item.text);
    o.set("enabled", item.enabled);
    menu.emplace_back(std::move(o));
  }
  json::Object o;
  o.set("id", tray.id);
  o.set("tooltip", tray.tooltip);
  o.set("menu", std::move(menu));
  o.set("hasIcon", tray.has_icon);
  o.set("menuOnLeftClick", tray.menu_on_left_click);
  o.set("menuOpened", tray.menu_opened);
  return o;
}

// Wraps an operation so that it holds the shell while it runs and answers once the shell
// is gone.
ControlOp guarded(std::weak_ptr<Shell::Impl> weak,
                                  std::function<OpReply(Shell::Impl&, const json::Value&)> op) {
  // The weak reference is locked anew for each request; the strong reference it yields keeps the
  // shell alive until the operation returns.
  return [weak = std::move(weak), op = std::move(op)](const json::Value& request) -> OpReply {
    auto impl = weak.lock();
    if (!impl) return base::fail(std::string("the shell is not running"));
    return op(*impl, request);
  };
}

// Success is an empty object, so callers test only for failure and then build their own reply; a
// failure is handed back to the client unchanged.
OpReply on_main_thread(Shell::Impl& s, std::function<void()> step) {
  if (!s.loop.call_within(std::move(step), kMainThreadLimit)) {
    return base::fail(std::string("the shell's main thread did not answer"));
  }
  return json::Object{};
}

}  // namespace

void Shell::Impl::register_control_ops() {
  // The handlers capture only this weak reference, so registering them does not keep the shell
  // alive; once it is destroyed each of them answers with an error.
  auto weak = weak_from_this();

  options.control_ops("shell.windows", guarded(weak, [](Impl& s, const json::Value&) -> OpReply {
    json::Array list;
    // One object per window, in the order list() gives; the position goes out as signed integers
    // so coordinates left of or above the origin stay negative.
    for (const auto& w : s.windows.list()) {
      json::Object o;
      o.set("label", w.label);
      o.set("shown", w.shown);
      o.set("focused", w.focused);
      o.set("title", w.title);
      o.set("page", w.page);
      o.set("handle", w.handle);
      json::Object position;
      position.set("x", json::Value::signed_integer(w.outer_position.x));
      position.set("y", json::Value::signed_integer(w.outer_position.y));
      o.set("outerPosition", std::move(position));
      json::Object size;
      size.set("width", w.inner_size.width);
      size.set("height", w.inner_size.height);
      o.set("innerSize", std::move(size));
      o.set("scaleFactor", w.scale_factor);
      o.set("decorations", w.decorations);
      o.set("transparent", w.transparent);
      o.set("alwaysOnTop", w.always_on_top);
      o.set("skipTaskbar", w.skip_taskbar);
      o.set("focusable", w.focusable);
      list.emplace_back(std::move(o));
    }
    json::Object out;
    out.set("windows", std::move(list));
    return out;
  }));

  // A user's drag of the window's frame to a physical position: a move event follows.
  options.control_ops("shell.move", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* label = string_member(request, "label");
    const json::Value* x = request.get("x");
    const json::Value* y = request.get("y");
    // Both coordinates must read as signed 64-bit integers; a value that as_i64 does not accept is
    // refused along with missing members.
    if (!label || !x || !y || !x->as_i64() || !y->as_i64()) {
      return base::fail(std::string("shell.move needs \"label\", \"x\" and \"y\""));
    }
    // Out-of-range coordinates are clamped to the 32-bit range rather than wrapped: x = 5000000000
    // becomes 2147483647.
    const PhysicalPosition to{static_cast<std::int32_t>(std::clamp<std::int64_t>(*x->as_i64(), INT32_MIN, INT32_MAX)),
                              static_cast<std::int32_t>(std::clamp<std::int64_t>(*y->as_i64(), INT32_MIN, INT32_MAX))};
    // The step reports a failed move through this shared slot, which stays valid whenever the step
    // runs; an empty slot afterwards means the move succeeded.
    auto result = std::make_shared<std::optional<std::string>>();
    auto done = on_main_thread(s, [&s, result, label = *label, to] {
      if (auto moved = s.windows.set_outer_position(label, to); !moved) *result = moved.error().message;
    });
    // A main thread that did not answer within the limit is reported first; only then is the
    // move's own error looked at.
    if (!done) return done;
    if (*result) return base::fail(**result);
    return json::Object{};
  }));

  // SendMessageW to a window, as another process of the user sends it: to the window
  // labelled "label", or to the first top-level window that carries the property
  // "property"; "message" is a registered message's name, or "id" a message number.
  options.control_ops("shell.send_message", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* label = string_member(request, "label");
    const std::string* property = string_member(request, "property");
    const std::string* name = string_member(request, "message");
    const json::Value* id = request.get("id");
    const json::Value* wparam = request.get("wParam");
    const json::Value* lparam = request.get("lParam");
    // Exactly one of label and property, and exactly one of message and id, must be given, and an
    // id must read as an unsigned integer; wParam and lParam are optional.
    if ((!label == !property) || (!name == !id) || (id && !id->as_u64())) {
      return base::fail(std::string(
          "shell.send_message needs \"label\" or \"property\", and \"message\" or \"id\""));
    }
    // A missing or non-numeric wParam or lParam is sent as 0.
    const std::uint64_t w = wparam ? wparam->as_u64().value_or(0) : 0;
    const std::int64_t l = lparam ? lparam->as_i64().value_or(0) : 0;
    struct Outcome {
      winport::WindowHandle target = 0;
      std::uint32_t message = 0;
      std::int64_t result = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    // Absent members become empty strings; inside the step an empty target_label is what selects
    // the property search.
    const std::string target_label = label ? *label : "";
    const std::string target_property = property ? *property : "";
    const std::string message_name = name ? *name : "";
    const std::uint64_t message_id = id ? id->as_u64().value_or(0) : 0;
    auto done = on_main_thread(s, [&s, outcome, target_label, target_property, message_name, message_id, w, l] {
      if (!target_label.empty()) {
        // An unknown label leaves the target at 0, reported below as no such window.
        outcome->target = s.windows.native_handle(target_label).value_or(0);
      } else {
        winport::enum_windows(
            [&](winport::WindowHandle h) {
              // Returning true continues the enumeration; the first window whose property is
              // non-zero is taken, and returning false stops the search there.
              if (winport::get_prop(h, target_property, s.world) == 0) return true;
              outcome->target = h;
              return false;
            },
            s.world);
      }
      // A numeric id is cut to 32 bits, so 4294967312 (2^32 + 16) becomes 16; a name is
      // registered, and 0 counts as a failed registration.
      outcome->message = message_name.empty() ? static_cast<std::uint32_t>(message_id)
                                              : winport::register_window_message(message_name, s.world);
      // The message is sent only when both target and message are known; otherwise the result
      // stays 0.
      if (outcome->target != 0 && outcome->message != 0) {
        outcome->result = winport::send_message(outcome->target, outcome->message, w, l, s.world);
      }
    });
    if (!done) return done;
    // The target is checked before the message, so a request failing both reports the missing
    // window.
    if (outcome->target == 0) return base::fail(std::string("shell.send_message: no such window"));
    if (outcome->message == 0) return base::fail(std::string("shell.send_message: the message cannot be registered"));
    json::Object out;
    out.set("handle", outcome->target);
    out.set("result", json::Value::signed_integer(outcome->result));
    return out;
  }));

  options.control_ops("shell.close", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* label = string_member(request, "label");
    if (!label) return base::fail(std::string("shell.close needs \"label\""));
    // The window's existence is checked on the calling thread before the main thread is asked;
    // close_window_here's answer, which can be false, becomes "closed".
    if (!s.windows.find(*label)) return base::fail("no window " + *label);
    auto closed = std::make_shared<bool>(false);
    auto done = on_main_thread(s, [&s, closed, label = *label] { *closed = s.close_window_here(label); });
    if (!done) return done;
    json::Object out;
    out.set("closed", *closed);
    return out;
  }));

  options.control_ops("shell.tray_click", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* button = string_member(request, "button");
    MouseButton which;
    if (button && *button == "left") {
      which = MouseButton::left;
    } else if (button && *button == "right") {
      which = MouseButton::right;
    } else {
      return base::fail(std::string("shell.tray_click needs \"button\": \"left\" or \"right\""));
    }
    // The click is resolved here, off the main thread; only the handler calls run there, one per
    // event in order. A click without a handler still answers with menuOpened.
    auto click = s.trays.click(which);
    if (!click) return base::fail(std::string("there is no tray"));
    auto done = on_main_thread(s, [click = *click] {
      if (!click.handler) return;
      for (const auto& event : click.events) click.handler(event);
    });
    if (!done) return done;
    json::Object out;
    out.set("menuOpened", click->opens_menu);
    return out;
  }));

  options.control_ops("shell.menu", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* id = string_member(request, "id");
    if (!id) return base::fail(std::string("shell.menu needs \"id\""));
    // An unknown item id fails before the main thread is involved; on success the reply is the
    // empty object from on_main_thread.
    auto handler = s.trays.menu_handler_for(*id);
    if (!handler) return base::fail("no tray menu item " + *id);
    return on_main_thread(s, [handler = *handler, event = TrayMenuEvent{*id}] {
      if (handler) handler(event);
    });
  }));

  options.control_ops("shell.tray", guarded(weak, [](Impl& s, const json::Value&) -> OpReply {
    auto trays = s.trays.all();
    if (trays.empty()) return base::fail(std::string("there is no tray"));
    // Only the first tray is reported, even when there are several.
    return tray_json(trays.front());
  }));

  options.control_ops("shell.open_url", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* label = string_member(request, "label");
    if (!label) return base::fail(std::string("shell.open_url needs \"label\""));
    // The open code comes from the window registry, whose refusal message is passed on; the URL
    // joins the local server's origin, "/open/" and the code.
    auto code = s.windows.new_open_code(*label);
    if (!code) return base::fail(code.error().message);
    json::Object out;
    out.set("url", s.server.origin() + "/open/" + *code);
    return out;
  }));
}

}  // namespace quelto::shell
