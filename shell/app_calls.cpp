/*
 * Holds incoming invocations until open() and then passes each one to the dispatcher while holding
 * m_, on the thread that submitted it and in arrival order. stop() sets a flag that makes later
 * submits fail at once and answers whatever is still held. Calls that were held when open() runs
 * are delivered before it returns.
 */
#include "shell/app_calls.h"

#include <utility>

namespace quelto::shell {

void AppCalls::start(Dispatcher dispatcher) {
  std::lock_guard lock(m_);
  dispatcher_ = std::move(dispatcher);
}

void AppCalls::submit(Invocation call) {
  std::unique_lock lock(m_);
  if (stopping_) {
    // The mutex is released before replying, so the reply does not run while m_ is held.
    lock.unlock();
    call.reply.err_message("the shell is shutting down");
    return;
  }
  if (!open_) {
    held_.push_back(std::move(call));
    return;
  }
  deliver_locked(std::move(call));
}

void AppCalls::open() {
  std::lock_guard lock(m_);
  if (open_ || stopping_) return;
  open_ = true;
  while (!held_.empty()) {
    Invocation call = std::move(held_.front());
    held_.pop_front();
    deliver_locked(std::move(call));
  }
}

bool AppCalls::is_open() const {
  std::lock_guard lock(m_);
  return open_;
}

void AppCalls::stop() {
  std::deque<Invocation> left;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    left.swap(held_);
  }
  for (auto& call : left) call.reply.err_message("the shell is shutting down");
}

void AppCalls::deliver_locked(Invocation call) {
  if (!dispatcher_) {
    call.reply.err_message("no command handler is registered");
    return;
  }
  dispatcher_(std::move(call));
}

}  // namespace quelto::shell
