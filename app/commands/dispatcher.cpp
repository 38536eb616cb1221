#include "app/commands/dispatcher.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"

namespace quelto::app::commands {

namespace json = base::json;

namespace {

// How long shutdown() waits for each worker thread before leaving it to finish on its own.
constexpr auto kJoinBound = std::chrono::seconds(2);

const json::Value& empty_arguments() {
  static const json::Value* empty = new json::Value(json::Object{});
  return *empty;
}

// The runtime's description of a step that ended abnormally.
std::string panic_description(const std::exception* e) {
  if (e == nullptr) return "task panicked";
  return std::string("task panicked: ") + e->what();
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: command ";
  text += command;
  text += " expected a value for key ";
  text += key;
  text += " but the IPC call used a bytes payload";
  return text;
}

struct CommandDispatcher::Core final : CommandRuntime, std::enable_shared_from_this<Core> {
  Core(CommandRegistry r, DispatcherOptions o) : registry(std::move(r)), options(std::move(o)) {}

  void start();
  bool dispatch(shell::Invocation call);
  void stop();
  void shutdown();

  // A pool that starts its threads as work arrives, up to its size, so that an idle
  // program does not keep twenty threads waiting for commands that seldom come.
  struct Pool {
    const char* name;
    std::size_t size;
    std::unique_ptr<asio::thread_pool> threads = std::make_unique<asio::thread_pool>(0);
    std::size_t started = 0;
    std::size_t load = 0;  // posted and not yet run to the end
    bool spawn_failed = false;
  };

  // Posts `job` on `pool`, starting another thread when every started one has work. False
  // (the job untouched) when the pool has no thread and none can be started. Once stopping,
  // the job goes to the stopped pool, which drops it unrun.
  template <class Job>
  bool post_locked(Pool& pool, Job& job);
  void post_task(std::function<void()> fn);
  void run_blocking(std::function<void()> job, std::function<void()> done,
                    std::function<void(std::string)> failed) override;
  void run_executor();
  void run(const CommandEntry& entry, std::shared_ptr<shell::Invocation> call);

  const CommandRegistry registry;
  const DispatcherOptions options;

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> sync_queue;
  bool stopping = false;
  bool executor_running = false;

  Pool tasks{"quelto-task-", options.task_threads};
  Pool blocking{"quelto-blocking-", options.blocking_threads};
  // Their stop is stop(): the executor's flag and the pools' own.
  std::vector<base::StoppableThread> threads;
};

void CommandDispatcher::Core::start() {
  std::shared_ptr<Core> self = shared_from_this();
  if (auto t = base::spawn_stoppable("quelto-commands", [self](base::StopToken) { self->run_executor(); })) {
    threads.push_back(std::move(*t));
    executor_running = true;
  }
}

template <class Job>
bool CommandDispatcher::Core::post_locked(Pool& pool, Job& job) {
  if (!stopping && pool.load >= pool.started && pool.started < pool.size && !pool.spawn_failed) {
    asio::thread_pool* runner = pool.threads.get();
    auto t = base::spawn_stoppable(pool.name + std::to_string(pool.started + 1),
                                   [self = shared_from_this(), runner](base::StopToken) { runner->attach(); });
    if (t) {
      threads.push_back(std::move(*t));
      ++pool.started;
    } else {
      pool.spawn_failed = true;  // the threads already started serve on
    }
  }
  if (pool.started == 0 && !stopping) return false;
  if (!pool.threads) return true;  // dropped with the pool at shutdown: the job's end answers it
  ++pool.load;
  // The pool's threads keep the core alive while they run its jobs.
  asio::post(*pool.threads, [this, &pool, job = std::move(job)]() mutable {
    struct Done {
      Core& core;
      Pool& pool;
      ~Done() {
        std::lock_guard lock(core.m);
        --pool.load;
      }
    } done{*this, pool};
    job();
  });
  return true;
}

bool CommandDispatcher::Core::dispatch(shell::Invocation call) {
  const CommandEntry* entry = registry.find(call.command);
  if (entry == nullptr) {
    call.reply.err_message(command_not_found_text(call.command));
    return false;
  }
  auto shared = std::make_shared<shell::Invocation>(std::move(call));
  std::function<void()> job = [this, entry, shared] { run(*entry, shared); };
  std::unique_lock lock(m);  // held while posting, so shutdown() never races a post
  if (stopping) {
    lock.unlock();
    shared->reply.err_message("the command runtime has stopped");
    return true;
  }
  if (entry->kind == CommandKind::async && post_locked(tasks, job)) return true;
  if (entry->kind == CommandKind::sync && executor_running) {
    sync_queue.push_back(std::move(job));
    cv.notify_one();
    return true;
  }
  lock.unlock();
  job();  // no thread could be started for it: the caller's thread serves
  return true;
}

void CommandDispatcher::Core::run_executor() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return stopping || !sync_queue.empty(); });
      if (stopping) return;
      job = std::move(sync_queue.front());
      sync_queue.pop_front();
    }
    job();
  }
}

void CommandDispatcher::Core::post_task(std::function<void()> fn) {
  {
    std::lock_guard lock(m);
    if (post_locked(tasks, fn)) return;
  }
  fn();  // no thread could be started for it: the caller's thread serves
}

void CommandDispatcher::Core::run_blocking(std::function<void()> job, std::function<void()> done,
                                           std::function<void(std::string)> failed) {
  // Reports the cancellation of a step that the pool drops without running it.
  struct Step {
    std::function<void()> job;
    std::function<void()> done;
    std::function<void(std::string)> failed;
    bool ran = false;
    ~Step() {
      if (!ran && failed) failed("task was cancelled");
    }
  };
  auto step = std::make_unique<Step>();
  step->job = std::move(job);
  step->done = std::move(done);
  step->failed = std::move(failed);
  auto body = [this, step = std::move(step)]() mutable {
    step->ran = true;
    std::optional<std::string> failure;
    try {
      step->job();
    } catch (const std::exception& e) {
      failure = panic_description(&e);
    } catch (...) {
      failure = panic_description(nullptr);
    }
    if (failure) return step->failed(std::move(*failure));
    post_task(std::move(step->done));
  };
  {
    std::lock_guard lock(m);
    if (post_locked(blocking, body)) return;
  }
  body();  // no thread could be started for it: the caller's thread serves
}

void CommandDispatcher::Core::run(const CommandEntry& entry, std::shared_ptr<shell::Invocation> call) {
  Responder reply(std::move(call->reply));
  const json::Value* args = &call->args.json;
  if (call->args.is_raw()) {
    // The first named argument fails; a command without any needs nothing from the payload.
    if (entry.spec != nullptr && !entry.spec->args().empty()) {
      return reply.reject(bytes_payload_text(entry.name, entry.spec->args().front().key));
    }
    args = &empty_arguments();
  }
  const CommandCall view(entry.name, call->window_label, *args, entry.spec, &options.windows, this);
  if (!entry.checks_window) {
    if (auto refusal = view.window_refusal()) return reply.reject(*refusal);
  }

  try {
    if (const auto* deferred = std::get_if<DeferredBody>(&entry.body)) {
      (*deferred)(view, std::move(reply));
      return;
    }
    // A plain body runs whole: on the blocking pool for a command with blocking work.
    auto run_body = [this, &entry, call, args] {
      const CommandCall inner(entry.name, call->window_label, *args, entry.spec, &options.windows, this);
      if (const auto* plain = std::get_if<CommandBody>(&entry.body)) return (*plain)(*args);
      return std::get<CallBody>(entry.body)(inner);
    };
    if (!entry.blocking) return reply.answer(run_body());
    view.blocking(std::move(reply), run_body, [](BodyResult result, Responder r) { r.answer(std::move(result)); });
  } catch (...) {
    // A body that throws leaves its call to the Responder, which answers that it ended
    // without a reply.
  }
}

void CommandDispatcher::Core::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m);
    if (stopping) return;
    stopping = true;
    dropped.swap(sync_queue);
  }
  cv.notify_all();
  dropped.clear();  // their replies answer as dropped
  tasks.threads->stop();
  blocking.threads->stop();
}

void CommandDispatcher::Core::shutdown() {
  stop();
  std::vector<base::StoppableThread> workers;
  {
    std::lock_guard lock(m);
    workers.swap(threads);
  }
  if (workers.empty()) return;
  base::Clock& clock = base::default_clock();
  bool all_joined = true;
  for (base::StoppableThread& t : workers) {
    if (!t.stop_and_join_until(clock.now() + kJoinBound, clock)) all_joined = false;
  }
  if (all_joined) {
    // Steps still queued are dropped now and answer as cancelled.
    blocking.threads.reset();
    tasks.threads.reset();
  }
}

CommandDispatcher::CommandDispatcher(CommandRegistry registry, DispatcherOptions options)
    : core_(std::make_shared<Core>(std::move(registry), std::move(options))) {
  core_->start();
}

CommandDispatcher::~CommandDispatcher() { shutdown(); }

bool CommandDispatcher::dispatch(shell::Invocation call) { return core_->dispatch(std::move(call)); }

void CommandDispatcher::stop() { core_->stop(); }

void CommandDispatcher::shutdown() { core_->shutdown(); }

shell::Dispatcher CommandDispatcher::shell_handler(std::shared_ptr<CommandDispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](shell::Invocation call) { dispatcher->dispatch(std::move(call)); };
}

}  // namespace quelto::app::commands
