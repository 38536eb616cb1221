#pragma once
// The name-to-body table of the application's commands. Each feature area registers the
// bodies it serves; a command of the register (command_table.h) without a body is not
// dispatched. How a command runs (sync or async, on the blocking pool or not) and its
// argument keys come from the register, never from the registration.
//
// Body forms:
//   CommandBody  (args) -> BodyResult: decodes its own arguments from the object.
//   CallBody     (call) -> BodyResult: the same, with the calling window at hand.
//   DeferredBody (call, reply): answers through `reply` later, from any thread (a dialog
//                that must not hold the command executor, an async body's blocking steps).
//   add_typed<Args...> / add_typed_deferred<Args...>: the register's argument keys are
//                decoded as Args in order, then the window rule is checked, then the body
//                gets the values; the first failure is the answer and the body never runs.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/command_call.h"
#include "app/commands/command_table.h"
#include "base/json/value.h"

namespace quelto::app::commands {

using CommandBody = std::function<BodyResult(const base::json::Value& args)>;
using CallBody = std::function<BodyResult(const CommandCall& call)>;
using DeferredBody = std::function<void(const CommandCall& call, Responder reply)>;

// One of the body forms. Calling it with an argument object runs a plain body in place (how
// an area's tests call the bodies it registered); the other forms need the dispatcher.
struct BodyForms : std::variant<CommandBody, CallBody, DeferredBody> {
  using std::variant<CommandBody, CallBody, DeferredBody>::variant;
  BodyResult operator()(const base::json::Value& args) const;
};

struct CommandEntry {
  std::string name;
  const CommandSpec* spec = nullptr;  // null only for names outside the register
  CommandKind kind = CommandKind::sync;
  bool blocking = false;
  BodyForms body;
  // The body checks the window rule itself, after decoding its arguments.
  bool checks_window = false;
};

class CommandRegistry {
 public:
  // Registers `name`. Each name is registered once: a second registration ends a test
  // build at once, and elsewhere replaces the first. For a name of the register, the
  // register's kind wins over `kind`.
  void add(std::string name, CommandKind kind, CommandBody body);
  void add_call(std::string name, CallBody body);
  void add_deferred(std::string name, DeferredBody body);

  template <class... Args, class F>
  void add_typed(std::string name, F body);
  template <class... Args, class F>
  void add_typed_deferred(std::string name, F body);

  // The entry of that exact name; allocates nothing.
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;

 private:
  // An entry for `name` with the register's kind (`kind` for names outside it).
  static CommandEntry make_entry(std::string name, BodyForms body,
                                 bool checks_window, CommandKind kind = CommandKind::sync);
  void put(CommandEntry entry);

  std::vector<CommandEntry> entries_;  // ordered by name length, then bytes
};

namespace detail {

// Decodes the named arguments of `call` as Args, in order; the first failure's text.
template <class... Args, std::size_t... I>
base::Expected<std::tuple<Args...>, std::string> decode_args(const CommandCall& call, std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> values;
  std::string error;
  auto one = [&](auto index, auto& slot) {
    using T = typename std::remove_reference_t<decltype(slot)>::value_type;
    const auto args = call.spec() != nullptr ? call.spec()->args() : std::span<const ArgSpec>();
    const std::string_view key = index < args.size() ? args[index].key : std::string_view();
    auto decoded = call.arg<T>(key);
    if (!decoded) {
      error = std::move(decoded).error();
      return false;
    }
    slot.emplace(std::move(*decoded));
    return true;
  };
  (void)one;  // unused for a command without named arguments
  const bool ok = (one(I, std::get<I>(values)) && ...);
  if (!ok) return base::fail(std::move(error));
  if (auto refusal = call.window_refusal()) return base::fail(std::move(*refusal));
  return std::tuple<Args...>(std::move(*std::get<I>(values))...);
}

}  // namespace detail

template <class... Args, class F>
void CommandRegistry::add_typed(std::string name, F body) {
  CallBody wrapped = [body = std::move(body)](const CommandCall& call) -> BodyResult {
    auto values = detail::decode_args<Args...>(call, std::index_sequence_for<Args...>{});
    if (!values) return base::fail(std::move(values).error());
    return std::apply([&](auto&&... v) { return body(call, std::move(v)...); }, std::move(*values));
  };
  put(make_entry(std::move(name), std::move(wrapped), true));
}

template <class... Args, class F>
void CommandRegistry::add_typed_deferred(std::string name, F body) {
  DeferredBody wrapped = [body = std::move(body)](const CommandCall& call, Responder reply) {
    auto values = detail::decode_args<Args...>(call, std::index_sequence_for<Args...>{});
    if (!values) return reply.reject(values.error());
    std::apply([&](auto&&... v) { body(call, std::move(reply), std::move(v)...); }, std::move(*values));
  };
  put(make_entry(std::move(name), std::move(wrapped), true));
}

}  // namespace quelto::app::commands
