#include "shell/app_calls.h"

namespace quelto::shell {

base::Result<void> AppCalls::start(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  auto thread = base::spawn_named("quelto-shell-ipc", [this] { run(); });
  if (!thread) return base::fail(thread.error());
  thread_ = std::move(*thread);
  return {};
}

void AppCalls::submit(Invocation call) {
  {
    std::lock_guard lock(m_);
    if (!stopping_) {
      queue_.push_back(std::move(call));
      cv_.notify_all();
      return;
    }
  }
  call.reply.err_message("the shell is shutting down");
}

void AppCalls::open() {
  {
    std::lock_guard lock(m_);
    open_ = true;
  }
  cv_.notify_all();
}

bool AppCalls::is_open() const {
  std::lock_guard lock(m_);
  return open_;
}

void AppCalls::stop() {
  std::deque<Invocation> left;
  {
    std::lock_guard lock(m_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& call : left) call.reply.err_message("the shell is shutting down");
  if (thread_.joinable()) thread_.join();
}

void AppCalls::run() {
  for (;;) {
    Invocation call;
    {
      std::unique_lock lock(m_);
      clock_.wait(lock, cv_, [this] { return stopping_ || (open_ && !queue_.empty()); });
      if (stopping_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!dispatcher_) {
      call.reply.err_message("no command handler is registered");
      continue;
    }
    dispatcher_(std::move(call));
  }
}

}  // namespace quelto::shell
