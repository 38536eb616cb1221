#pragma once
// What a command body sees of one call (its name, the calling window, the argument object)
// and how it answers: a Responder that sends exactly one reply, from any thread. Async
// bodies hand their blocking work to the blocking pool through CommandCall::blocking and
// continue on the task pool when it is done.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/commands/command_table.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "shell/ipc.h"

namespace quelto::app::commands {

// A body's outcome: the success value as compact JSON text, or the failure text (sent as a
// JSON string, unchanged).
using BodyResult = base::Expected<std::string, std::string>;

// The failure of a command that arrives before the application state it needs exists.
inline constexpr std::string_view kStateNotReady = "the application state is not ready";

// What a dependency getter gives (the platform, the settings store), or kStateNotReady when
// the getter is unset or gives nothing yet.
template <class T>
base::Expected<std::shared_ptr<T>, std::string> require_ready(const std::function<std::shared_ptr<T>()>& get) {
  std::shared_ptr<T> p = get ? get() : nullptr;
  if (!p) return base::fail(std::string(kStateNotReady));
  return p;
}
template <class T>
base::Expected<T, std::string> require_ready(const std::function<std::optional<T>()>& get) {
  std::optional<T> v = get ? get() : std::nullopt;
  if (!v) return base::fail(std::string(kStateNotReady));
  return std::move(*v);
}

// The compact JSON of a success value; the writer's own text should it fail.
template <class T>
BodyResult json_result(const T& value) {
  auto text = base::json::encode(value);
  if (!text) return base::fail(std::move(text).error());
  return std::move(*text);
}
inline BodyResult null_result() { return std::string("null"); }

// Answers one call exactly once; later answers are ignored, and a Responder dropped
// unanswered answers with an error. Move-only; any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(shell::Reply reply) : reply_(std::move(reply)) {}

  void resolve(std::string json) { reply_.ok(std::move(json)); }
  void reject(std::string_view text) { reply_.err_message(text); }
  void answer(BodyResult result) {
    if (result) {
      resolve(std::move(*result));
    } else {
      reject(result.error());
    }
  }
  bool pending() const { return reply_.pending(); }

 private:
  shell::Reply reply_;
};

// What the main-window conditions read besides the label.
struct WindowPolicy {
  // The assistant's feature switch (`radezer`), read under the feature switches' lock.
  std::function<bool()> assistant_module_on;
  // The assistant's power switch.
  std::function<bool()> assistant_power_on;
};

// The pools behind async commands (implemented by the dispatcher).
class CommandRuntime {
 public:
  virtual ~CommandRuntime() = default;
  // Runs `job` once on the blocking pool, then `done` on the task pool. When the job ends
  // abnormally (an exception escapes it) or the pool drops it unrun, `failed` gets the
  // runtime's description of that failure instead of `done` running.
  virtual void run_blocking(std::function<void()> job, std::function<void()> done,
                            std::function<void(std::string description)> failed) = 0;
};

// The text of a failed blocking step: the command's own text, followed by the runtime's
// description where the command words it so.
std::string task_failure_message(const TaskFailureText& failure, std::string_view description);

class CommandCall {
 public:
  CommandCall(std::string_view command, std::string_view window, const base::json::Value& args,
              const CommandSpec* spec, const WindowPolicy* windows, CommandRuntime* runtime)
      : command_(command), window_(window), args_(args), spec_(spec), windows_(windows), runtime_(runtime) {}

  std::string_view command() const { return command_; }
  // The label bound to the calling window's token.
  std::string_view window() const { return window_; }
  bool from_main_window() const { return window_ == "main"; }
  // The argument object; an empty object for a call that sent raw bytes to a command that
  // takes no named argument. Valid only while the body runs.
  const base::json::Value& args() const { return args_; }
  const CommandSpec* spec() const { return spec_; }

  // The named argument `key`, decoded as T (optional types take a missing key as none).
  template <class T>
  base::Expected<T, std::string> arg(std::string_view key) const {
    return base::json::decode_arg<T>(command_, key, args_);
  }

  // The command's refusal when the calling window does not meet its window rule.
  std::optional<std::string> window_refusal() const;

  // Runs `step()` on the blocking pool, then `next(result, reply)` (or `next(reply)` for a
  // step without result) on the task pool. A step that ends abnormally answers `reply`
  // with the command's task-failure text and the description; `next` then never runs.
  template <class Step, class Next>
  void blocking(Responder reply, Step step, Next next) const {
    blocking(std::move(reply), spec_ != nullptr ? spec_->task_failure : TaskFailureText{}, std::move(step),
             std::move(next));
  }
  template <class Step, class Next>
  void blocking(Responder reply, TaskFailureText failure, Step step, Next next) const;

 private:
  std::string_view command_;
  std::string_view window_;
  const base::json::Value& args_;
  const CommandSpec* spec_;
  const WindowPolicy* windows_;
  CommandRuntime* runtime_;
};

template <class Step, class Next>
void CommandCall::blocking(Responder reply, TaskFailureText failure, Step step, Next next) const {
  using R = std::invoke_result_t<Step&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct State {
    Step step;
    Next next;
    Responder reply;
    std::optional<Slot> result;
  };
  auto s = std::make_shared<State>(State{std::move(step), std::move(next), std::move(reply), std::nullopt});
  auto job = [s] {
    if constexpr (std::is_void_v<R>) {
      s->step();
      s->result.emplace();
    } else {
      s->result.emplace(s->step());
    }
  };
  auto done = [s] {
    if constexpr (std::is_void_v<R>) {
      s->next(std::move(s->reply));
    } else {
      s->next(std::move(*s->result), std::move(s->reply));
    }
  };
  auto failed = [s, failure](std::string description) {
    s->reply.reject(task_failure_message(failure, description));
  };
  if (runtime_ == nullptr) {
    // No pools (a body run on its own): the step runs in place.
    try {
      job();
    } catch (const std::exception& e) {
      failed(std::string("task panicked: ") + e.what());
      return;
    } catch (...) {
      failed("task panicked");
      return;
    }
    done();
    return;
  }
  runtime_->run_blocking(std::move(job), std::move(done), std::move(failed));
}

}  // namespace quelto::app::commands
