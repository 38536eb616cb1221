// The shell's operations on the world's control socket: how tests see the windows and the
// tray, and press the buttons a user would press.

#include <chrono>
#include <memory>

#include "shell/shell_impl.h"

namespace quelto::shell {
namespace {

namespace json = base::json;
using OpReply = ControlReply;

// Handlers run on the main thread; an operation waits this long for them.
constexpr auto kMainThreadLimit = std::chrono::seconds(10);

const std::string* string_member(const json::Value& request, std::string_view key) {
  const json::Value* v = request.get(key);
  return v ? v->as_string() : nullptr;
}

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
  return [weak = std::move(weak), op = std::move(op)](const json::Value& request) -> OpReply {
    auto impl = weak.lock();
    if (!impl) return base::fail(std::string("the shell is not running"));
    return op(*impl, request);
  };
}

OpReply on_main_thread(Shell::Impl& s, std::function<void()> step) {
  if (!s.loop.call_within(std::move(step), kMainThreadLimit)) {
    return base::fail(std::string("the shell's main thread did not answer"));
  }
  return json::Object{};
}

}  // namespace

void Shell::Impl::register_control_ops() {
  auto weak = weak_from_this();

  options.control_ops("shell.windows", guarded(weak, [](Impl& s, const json::Value&) -> OpReply {
    json::Array list;
    for (const auto& w : s.windows.list()) {
      json::Object o;
      o.set("label", w.label);
      o.set("shown", w.shown);
      o.set("focused", w.focused);
      o.set("title", w.title);
      o.set("page", w.page);
      list.emplace_back(std::move(o));
    }
    json::Object out;
    out.set("windows", std::move(list));
    return out;
  }));

  options.control_ops("shell.close", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* label = string_member(request, "label");
    if (!label) return base::fail(std::string("shell.close needs \"label\""));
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
    auto handler = s.trays.menu_handler_for(*id);
    if (!handler) return base::fail("no tray menu item " + *id);
    return on_main_thread(s, [handler = *handler, event = TrayMenuEvent{*id}] {
      if (handler) handler(event);
    });
  }));

  options.control_ops("shell.tray", guarded(weak, [](Impl& s, const json::Value&) -> OpReply {
    auto trays = s.trays.all();
    if (trays.empty()) return base::fail(std::string("there is no tray"));
    return tray_json(trays.front());
  }));

  options.control_ops("shell.open_url", guarded(weak, [](Impl& s, const json::Value& request) -> OpReply {
    const std::string* label = string_member(request, "label");
    if (!label) return base::fail(std::string("shell.open_url needs \"label\""));
    auto code = s.windows.new_open_code(*label);
    if (!code) return base::fail(code.error().message);
    json::Object out;
    out.set("url", s.server.origin() + "/open/" + *code);
    return out;
  }));
}

}  // namespace quelto::shell
