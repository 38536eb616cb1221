// Control-socket ops of the simulated raw input devices, and the remote's button presses.

#include <chrono>
#include <string>

#include "base/hex.h"
#include "base/json/record.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/op_args.h"
#include "winport/sim/raw_input_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace {

namespace rjson = base::json;
using RawReply = SimWorld::ControlReply;

// Arguments of "remote.button"; order and spacing_ms stay empty when the request leaves them out,
// and the handler applies their defaults.
struct RawButtonArgs {
  std::string remote;
  std::string button;
  bool pressed = false;
  std::optional<std::string> order;
  std::optional<std::uint64_t> spacing_ms;
};
// The JSON names are camelCase where the fields differ, so spacing_ms is read from "spacingMs";
// the first three are required, and a request missing one is rejected by op_args before the
// handler runs.
constexpr auto json_schema(rjson::Type<RawButtonArgs>) {
  return rjson::record<RawButtonArgs>("remote.button", rjson::required("remote", &RawButtonArgs::remote),
                                      rjson::required("button", &RawButtonArgs::button),
                                      rjson::required("pressed", &RawButtonArgs::pressed),
                                      rjson::optional("order", &RawButtonArgs::order),
                                      rjson::optional("spacingMs", &RawButtonArgs::spacing_ms))
      .without_sequence_form();
}

struct ConsumerArgs {
  std::string remote;
  std::uint64_t usage = 0;
};
constexpr auto json_schema(rjson::Type<ConsumerArgs>) {
  return rjson::record<ConsumerArgs>("remote.consumer", rjson::required("remote", &ConsumerArgs::remote),
                                     rjson::required("usage", &ConsumerArgs::usage))
      .without_sequence_form();
}

// Shared by the remove_device, add_device and send ops: each reads only the fields it needs, so
// every field is optional and each op checks the combinations itself.
struct RawDeviceArgs {
  std::optional<std::string> remote;
  std::optional<std::uint64_t> handle;
  std::optional<std::string> type;
  std::optional<std::string> path;
  std::optional<std::uint64_t> usage_page;
  std::optional<std::uint64_t> usage;
  std::optional<std::string> body;
};
constexpr auto json_schema(rjson::Type<RawDeviceArgs>) {
  return rjson::record<RawDeviceArgs>("raw_input device", rjson::optional("remote", &RawDeviceArgs::remote),
                                      rjson::optional("handle", &RawDeviceArgs::handle),
                                      rjson::optional("type", &RawDeviceArgs::type),
                                      rjson::optional("path", &RawDeviceArgs::path),
                                      rjson::optional("usagePage", &RawDeviceArgs::usage_page),
                                      rjson::optional("usage", &RawDeviceArgs::usage),
                                      rjson::optional("body", &RawDeviceArgs::body))
      .without_sequence_form();
}

// Any type other than mouse or keyboard is reported as "hid", including values outside the three
// known ones.
std::string_view raw_type_name(std::uint32_t type) {
  switch (type) {
    case kRimTypeMouse: return "mouse";
    case kRimTypeKeyboard: return "keyboard";
    default: return "hid";
  }
}

// Accepts only the three names raw_type_name produces; any other spelling gives nullopt, which the
// callers turn into a bad_arg failure.
std::optional<std::uint32_t> parse_raw_type(std::string_view name) {
  if (name == "mouse") return kRimTypeMouse;
  if (name == "keyboard") return kRimTypeKeyboard;
  if (name == "hid") return kRimTypeHid;
  return std::nullopt;
}

rjson::Object raw_device_json(const RawDeviceInfo& d) {
  rjson::Object o;
  o.set("handle", d.handle);
  o.set("type", std::string(raw_type_name(d.type)));
  o.set("path", d.path);
  o.set("usagePage", static_cast<std::uint64_t>(d.usage_page));
  o.set("usage", static_cast<std::uint64_t>(d.usage));
  // A device with no remote reports JSON null rather than an empty string.
  o.set("remote", d.remote.empty() ? rjson::Value() : rjson::Value(d.remote));
  o.set("present", d.present);
  return o;
}

// The device an op names: {"remote"} (its HID interface, present) or {"handle"}.
base::Expected<RawDeviceHandle, std::string> named_device(SimWorld& w, std::string_view op, const RawDeviceArgs& a) {
  // Exactly one of the two must be given: both or neither fails with the same message.
  if (a.remote.has_value() == a.handle.has_value()) {
    return base::fail(std::string(op) + ": give \"remote\" or \"handle\"");
  }
  // A handle given directly is returned unchecked here; whether such a device exists is left to
  // the op that uses it.
  if (a.handle) return *a.handle;
  auto d = RawInputSim(w).remote_interface(*a.remote);
  // Fails both when the remote has no HID interface listed and when it is listed but has left
  // (present false).
  if (!d || !d->present) return base::fail(std::string(op) + ": the HID interface of \"" + *a.remote + "\" is not present");
  return d->handle;
}

}  // namespace

// Each lambda captures the world by raw pointer, so the world must outlive every op registered
// here.
void register_raw_input_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  // Replaces the Bluetooth side's op: the voice key still starts the voice stream there.
  w->register_control_op("remote.button", [w](const rjson::Value& request) -> RawReply {
    constexpr std::string_view op = "remote.button";
    auto args = op_args<RawButtonArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    if (!w->ble().remote(args->remote)) return base::fail("remote.button: no remote \"" + args->remote + "\"");
    // hid_first is the default; "keyboard_first" switches it, and any other string fails instead
    // of falling back.
    ButtonOrder order = ButtonOrder::hid_first;
    if (args->order) {
      if (*args->order == "keyboard_first") {
        order = ButtonOrder::keyboard_first;
      } else if (*args->order != "hid_first") {
        return base::fail(bad_arg(op, "order", "must be \"hid_first\" or \"keyboard_first\""));
      }
    }
    const std::uint64_t spacing = args->spacing_ms.value_or(0);
    // A missing spacingMs means 0 ms; the upper bound is 60000, so 60001 is rejected before any
    // event is made.
    if (spacing > 60000) return base::fail(bad_arg(op, "spacingMs", "must be at most 60000"));
    RawInputSim raw(*w);
    // The voice button goes to the Bluetooth side first and a failure there ends the op; the
    // raw-input press that follows is best-effort and its result is discarded.
    if (args->button == kVoiceButton) {
      if (auto done = w->ble().button(args->remote, args->button, args->pressed); !done) {
        return base::fail("remote.button: " + done.error());
      }
      // Its F5 comes only while the remote's HID interface is there.
      if (auto d = raw.remote_interface(args->remote); d && d->present) {
        (void)raw.remote_button(args->remote, args->button, args->pressed, order, std::chrono::milliseconds(spacing));
      }
      return rjson::Object{};
    }
    // Every other button goes only to the raw input side, and its error text is passed back after
    // the op name.
    if (auto done = raw.remote_button(args->remote, args->button, args->pressed, order,
                                      std::chrono::milliseconds(spacing));
        !done) {
      return base::fail("remote.button: " + done.error());
    }
    return rjson::Object{};
  });
  // Sends one consumer usage report from a remote's HID interface, with the usage given as a
  // number.
  w->register_control_op("remote.consumer", [w](const rjson::Value& request) -> RawReply {
    constexpr std::string_view op = "remote.consumer";
    auto args = op_args<ConsumerArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    // The range check precedes the narrowing cast, so 0x10000 fails rather than wrapping to 0.
    if (args->usage > 0xFFFF) return base::fail(bad_arg(op, "usage", "must be 16-bit"));
    if (auto done = RawInputSim(*w).consumer_report(args->remote, static_cast<std::uint16_t>(args->usage)); !done) {
      return base::fail(std::string(op) + ": " + done.error());
    }
    return rjson::Object{};
  });
  w->register_control_op("raw_input.devices", [w](const rjson::Value& request) -> RawReply {
    // Takes no arguments; any given fail through op_args.
    if (auto none = op_args<NoArgs>("raw_input.devices", request); !none) return base::fail(std::move(none).error());
    RawInputSim raw(*w);
    rjson::Array devices;
    // Lists every device, including those whose present flag is false, so a device that left still
    // appears with its handle.
    for (const RawDeviceInfo& d : raw.devices()) devices.emplace_back(raw_device_json(d));
    rjson::Array registrations;
    for (const RawInputDevice& r : raw.registrations()) {
      rjson::Object o;
      o.set("usagePage", static_cast<std::uint64_t>(r.usage_page));
      o.set("usage", static_cast<std::uint64_t>(r.usage));
      o.set("flags", static_cast<std::uint64_t>(r.flags));
      o.set("target", r.target);
      registrations.emplace_back(std::move(o));
    }
    rjson::Object reply;
    reply.set("devices", std::move(devices));
    reply.set("registrations", std::move(registrations));
    // Only the count of message windows is reported, not their handles.
    reply.set("messageWindows", static_cast<std::uint64_t>(raw.message_windows()));
    reply.set("blocksSent", raw.blocks_sent());
    return reply;
  });
  w->register_control_op("raw_input.remove_device", [w](const rjson::Value& request) -> RawReply {
    constexpr std::string_view op = "raw_input.remove_device";
    auto args = op_args<RawDeviceArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    RawInputSim raw(*w);
    rjson::Object reply;
    // A remote alone removes its HID interface by name; if a handle is also given this branch is
    // skipped, and named_device then fails because both are set.
    if (args->remote && !args->handle) {
      auto removed = raw.remove_remote_interface(*args->remote);
      if (!removed) return base::fail(std::string(op) + ": " + removed.error());
      reply.set("handle", *removed);
      return reply;
    }
    // Reached with a handle alone or with neither, the latter failing in named_device.
    auto device = named_device(*w, op, *args);
    if (!device) return base::fail(std::move(device).error());
    if (auto removed = raw.remove_device(*device); !removed) return base::fail(std::string(op) + ": " + removed.error());
    reply.set("handle", *device);
    return reply;
  });
  w->register_control_op("raw_input.add_device", [w](const rjson::Value& request) -> RawReply {
    constexpr std::string_view op = "raw_input.add_device";
    auto args = op_args<RawDeviceArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    RawInputSim raw(*w);
    rjson::Object reply;
    // A remote takes precedence: type, path and usages are then ignored.
    if (args->remote) {
      auto added = raw.add_remote_interface(*args->remote);
      if (!added) return base::fail(std::string(op) + ": " + added.error());
      reply.set("handle", *added);
      return reply;
    }
    // Without a remote, both type and path are required; usages may be omitted.
    if (!args->path || !args->type) return base::fail(std::string(op) + ": give \"remote\", or \"type\" and \"path\"");
    const auto type = parse_raw_type(*args->type);
    if (!type) return base::fail(bad_arg(op, "type", "must be \"keyboard\", \"mouse\" or \"hid\""));
    // Defaults follow the HID usage tables: a hid device gets page 0x0C usage 0x01, the others
    // page 0x01 with usage 2 for a mouse or 6 for a keyboard; e.g. type "mouse" with neither field
    // gives 0x01/2.
    const std::uint64_t page = args->usage_page.value_or(*type == kRimTypeHid ? 0x0C : 0x01);
    const std::uint64_t usage = args->usage.value_or(*type == kRimTypeHid ? 0x01 : (*type == kRimTypeMouse ? 2 : 6));
    // Both values are range-checked before the casts; the single message covers either field being
    // too large.
    if (page > 0xFFFF || usage > 0xFFFF) return base::fail(bad_arg(op, "usagePage", "and \"usage\" must be 16-bit"));
    reply.set("handle", raw.add_device(*type, *args->path, static_cast<std::uint16_t>(page),
                                       static_cast<std::uint16_t>(usage)));
    return reply;
  });
  w->register_control_op("raw_input.send", [w](const rjson::Value& request) -> RawReply {
    constexpr std::string_view op = "raw_input.send";
    auto args = op_args<RawDeviceArgs>(op, request);
    if (!args) return base::fail(std::move(args).error());
    auto device = named_device(*w, op, *args);
    if (!device) return base::fail(std::move(device).error());
    // The type defaults to "hid" when absent; it describes the block to send, independent of the
    // device's own listed type.
    const auto type = parse_raw_type(args->type.value_or("hid"));
    if (!type) return base::fail(bad_arg(op, "type", "must be \"keyboard\", \"mouse\" or \"hid\""));
    // A missing body is parsed as an empty string; odd digit counts or non-hex characters are
    // rejected.
    auto body = base::parse_hex_bytes(args->body.value_or(""));
    if (!body) return base::fail(bad_arg(op, "body", "must be hex digits, two per byte"));
    auto sent = RawInputSim(*w).send_block(*device, *type, std::move(*body));
    if (!sent) return base::fail(std::string(op) + ": " + sent.error());
    rjson::Object reply;
    // The reply carries whatever send_block reports as delivered; a failure of send_block never
    // reaches here.
    reply.set("delivered", *sent);
    return reply;
  });
}

}  // namespace quelto::winport
