// Control-socket ops of the simulated keyboard, mouse and screen: what the foreground
// application received, the key and button state, the cursor and screen, physical keys and
// mouse buttons.

#include "base/json/record.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace {

namespace json = base::json;
using Reply = SimWorld::ControlReply;

// Arguments of input.mouse_button: a button name, matched by parse_button, and whether the user
// holds that button from now on.
struct MouseButtonArgs {
  std::string button;
  bool held = false;
};
// Both fields are required, so a request that lacks either one fails in op_args before any input
// state is touched.
constexpr auto json_schema(json::Type<MouseButtonArgs>) {
  return json::record<MouseButtonArgs>("input.mouse_button", json::required("button", &MouseButtonArgs::button),
                                       json::required("held", &MouseButtonArgs::held))
      .without_sequence_form();
}

// The screen's edges. input_cursor accepts them only when right is greater than left and bottom is
// greater than top.
struct ScreenArgs {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};
constexpr auto json_schema(json::Type<ScreenArgs>) {
  return json::record<ScreenArgs>("screen", json::required("left", &ScreenArgs::left),
                                  json::required("top", &ScreenArgs::top), json::required("right", &ScreenArgs::right),
                                  json::required("bottom", &ScreenArgs::bottom))
      .without_sequence_form();
}

// Every field is optional. A missing x or y keeps that coordinate of the current cursor: with the
// cursor at (960, 540), {"x": 100} moves it to (100, 540).
struct CursorArgs {
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<ScreenArgs> screen;
};
constexpr auto json_schema(json::Type<CursorArgs>) {
  return json::record<CursorArgs>("input.cursor", json::optional("x", &CursorArgs::x), json::optional("y", &CursorArgs::y),
                                  json::optional("screen", &CursorArgs::screen))
      .without_sequence_form();
}

// When they are absent, scan becomes 0 and extended becomes false in the input.key handler.
struct KeyArgs {
  std::uint16_t vk = 0;
  std::optional<std::uint16_t> scan;
  bool up = false;
  std::optional<bool> extended;
};
constexpr auto json_schema(json::Type<KeyArgs>) {
  return json::record<KeyArgs>("input.key", json::required("vk", &KeyArgs::vk), json::optional("scan", &KeyArgs::scan),
                               json::required("up", &KeyArgs::up), json::optional("extended", &KeyArgs::extended))
      .without_sequence_form();
}

// The LowLevelHooksTimeout in milliseconds. The handler rejects 0.
struct HookTimeoutArgs {
  std::uint32_t ms = 0;
};
constexpr auto json_schema(json::Type<HookTimeoutArgs>) {
  return json::record<HookTimeoutArgs>("input.hook_timeout", json::required("ms", &HookTimeoutArgs::ms))
      .without_sequence_form();
}

// Compares the name exactly with the name of each of the three buttons. Any other string,
// including a different case, gives nullopt, which the handler reports as a bad argument.
std::optional<MouseButton> parse_button(std::string_view name) {
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    if (mouse_button_name(b) == name) return b;
  }
  return std::nullopt;
}

// Key records carry both the vk as it was sent and hook_vk as "key", the key that hooks and the
// key state saw.
json::Object event_json(const DeliveredInput& d) {
  json::Object o;
  if (d.kind == DeliveredInput::Kind::key) {
    o.set("type", "key");
    o.set("call", d.call);
    o.set("injected", d.injected);
    o.set("window", d.window);
    o.set("vk", d.key.vk);
    o.set("scan", d.key.scan);
    o.set("flags", d.key.flags);
    o.set("up", d.up());
    o.set("key", d.hook_vk);
    o.set("extraInfo", d.key.extra_info);
  } else {
    o.set("type", "mouse");
    o.set("call", d.call);
    o.set("injected", d.injected);
    o.set("window", d.window);
    o.set("dx", static_cast<std::int64_t>(d.mouse.dx));
    o.set("dy", static_cast<std::int64_t>(d.mouse.dy));
    // mouse_data goes through int32 first, so a wheel delta stored as unsigned comes out negative:
    // 0xFFFFFF88 is reported as -120.
    o.set("mouseData", static_cast<std::int64_t>(static_cast<std::int32_t>(d.mouse.mouse_data)));
    o.set("flags", d.mouse.flags);
    o.set("extraInfo", d.mouse.extra_info);
  }
  return o;
}

json::Object point_json(Point p) {
  json::Object o;
  o.set("x", static_cast<std::int64_t>(p.x));
  o.set("y", static_cast<std::int64_t>(p.y));
  return o;
}

json::Object screen_json(const ScreenRect& r) {
  json::Object o;
  o.set("left", static_cast<std::int64_t>(r.left));
  o.set("top", static_cast<std::int64_t>(r.top));
  o.set("right", static_cast<std::int64_t>(r.right));
  o.set("bottom", static_cast<std::int64_t>(r.bottom));
  return o;
}

// Reports the events from take_delivered in its order, together with its dropped count.
Reply typed_read(SimWorld& w, const json::Value& request) {
  auto args = op_args<NoArgs>("typed.read", request);
  if (!args) return base::fail(std::move(args).error());
  InputSim sim(w);
  InputSim::Delivered delivered = sim.take_delivered();
  json::Array events;
  for (const DeliveredInput& d : delivered.events) events.emplace_back(event_json(d));
  json::Object reply;
  reply.set("events", std::move(events));
  reply.set("dropped", delivered.dropped);
  return reply;
}

// A snapshot of the input state. Each of the three buttons is listed by name with true or false,
// so the object always has all three keys.
Reply input_state(SimWorld& w) {
  InputSim sim(w);
  json::Array keys;
  for (std::uint32_t k : sim.keys_down()) keys.emplace_back(k);
  json::Object buttons;
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    buttons.set(std::string(mouse_button_name(b)), sim.mouse_button_down(b));
  }
  json::Object reply;
  reply.set("keysDown", std::move(keys));
  reply.set("mouseButtonsDown", std::move(buttons));
  reply.set("cursor", point_json(sim.cursor()));
  reply.set("screen", screen_json(sim.screen()));
  reply.set("sendInputCalls", sim.send_input_calls());
  reply.set("locks", sim.lock_count());
  reply.set("keyboardHooks", sim.keyboard_hooks());
  reply.set("swallowedKeys", sim.swallowed_keys());
  reply.set("hookTimeouts", sim.hook_timeouts());
  return reply;
}

// The screen is set before the cursor, so a request that carries both sets the cursor with the new
// screen already in place. The reply reports both values after the changes.
Reply input_cursor(SimWorld& w, const json::Value& request) {
  constexpr std::string_view op = "input.cursor";
  auto args = op_args<CursorArgs>(op, request);
  if (!args) return base::fail(std::move(args).error());
  InputSim sim(w);
  if (args->screen) {
    const ScreenArgs& s = *args->screen;
    // Rejects empty or inverted rectangles, such as left 0 and right 0, before anything changes.
    if (s.right <= s.left || s.bottom <= s.top) return base::fail(bad_arg(op, "screen", "must have a positive size"));
    sim.set_screen(ScreenRect{s.left, s.top, s.right, s.bottom});
  }
  // With neither x nor y present, the cursor is left alone, and the reply still reports its
  // current position.
  if (args->x || args->y) {
    const Point now = sim.cursor();
    sim.set_cursor(Point{args->x.value_or(now.x), args->y.value_or(now.y)});
  }
  json::Object reply;
  reply.set("cursor", point_json(sim.cursor()));
  reply.set("screen", screen_json(sim.screen()));
  return reply;
}

}  // namespace

// Each handler keeps a raw pointer to `world`, so the handlers may run only while that world
// exists.
void register_input_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("typed.read", [w](const json::Value& request) { return typed_read(*w, request); });
  w->register_control_op("input.state", [w](const json::Value& request) -> Reply {
    auto args = op_args<NoArgs>("input.state", request);
    if (!args) return base::fail(std::move(args).error());
    return input_state(*w);
  });
  w->register_control_op("input.mouse_button", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "input.mouse_button";
    auto args = op_args<MouseButtonArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    auto button = parse_button(args->button);
    if (!button) return base::fail(bad_arg(op, "button", "must be \"left\", \"right\" or \"middle\""));
    InputSim sim(*w);
    sim.set_mouse_button_held(*button, args->held);
    json::Object reply;
    // Reports mouse_button_down after the change instead of echoing back `held`.
    reply.set("down", sim.mouse_button_down(*button));
    return reply;
  });
  w->register_control_op("input.cursor", [w](const json::Value& request) { return input_cursor(*w, request); });
  w->register_control_op("input.hook_timeout", [w](const json::Value& request) -> Reply {
    constexpr std::string_view op = "input.hook_timeout";
    auto args = op_args<HookTimeoutArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    // A time-out of 0 is refused. Any other value replaces the hook time-out used for later hook
    // calls.
    if (args->ms == 0) return base::fail(bad_arg(op, "ms", "must be positive"));
    InputSim(*w).set_hook_timeout(std::chrono::milliseconds(args->ms));
    return json::Object{};
  });
  w->register_control_op("input.drop_hooks", [w](const json::Value& request) -> Reply {
    auto args = op_args<NoArgs>("input.drop_hooks", request);
    if (!args) return base::fail(std::move(args).error());
    json::Object reply;
    reply.set("dropped", InputSim(*w).drop_keyboard_hooks());
    return reply;
  });
  w->register_control_op("input.key", [w](const json::Value& request) -> Reply {
    auto args = op_args<KeyArgs>("input.key", request);
    if (!args) return base::fail(std::move(args).error());
    json::Object reply;
    // "delivered" is the result of physical_key for the key, with scan defaulting to 0 and
    // extended defaulting to false.
    reply.set("delivered",
              InputSim(*w).physical_key(args->vk, args->scan.value_or(0), args->up, args->extended.value_or(false)));
    return reply;
  });
}

}  // namespace quelto::winport
