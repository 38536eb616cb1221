#pragma once
// The command dispatcher: every application command the shell receives from a window goes
// through dispatch(). It finds the body by the exact name, then runs it: sync commands one
// at a time on the command executor (thread "quelto-commands"), async commands as tasks on
// the task pool ("quelto-task-<n>"), their blocking steps on the blocking pool
// ("quelto-blocking-<n>"). A pool starts its threads as work arrives, up to its size. Every call gets exactly one reply: the body's result as compact
// JSON, its failure text as a JSON string, "Command <name> not found" for a name without a
// body, or an argument error before the body runs.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_call.h"
#include "app/commands/command_registry.h"
#include "shell/ipc.h"

namespace quelto::app::commands {

struct DispatcherOptions {
  // The most threads each pool runs at once.
  std::size_t task_threads = 4;
  // Blocking steps may wait for minutes (an open dialog, a remote's connection).
  std::size_t blocking_threads = 16;
  WindowPolicy windows;
};

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);
// The argument error of a call that sent raw bytes to a command that takes named arguments.
std::string bytes_payload_text(std::string_view command, std::string_view key);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandRegistry registry, DispatcherOptions options = {});
  // Stops the pools; see shutdown().
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Takes one call. False when no body serves the name (the call is answered with the
  // not-found text); true otherwise, the reply then coming from the body's run. Any thread.
  bool dispatch(shell::Invocation call);

  // Takes no more calls (they are answered with an error) and stops the executor and the
  // pools from starting queued work; returns at once.
  void stop();
  // stop(), then waits a bounded time for the running bodies to end and drops the queued
  // work: its calls are answered, blocking steps with their task-failure text and "task
  // was cancelled". A body still running after the bound ends on its own.
  void shutdown();

  // The shell's handler over this dispatcher (it keeps the dispatcher alive).
  static shell::Dispatcher shell_handler(std::shared_ptr<CommandDispatcher> dispatcher);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quelto::app::commands
