#pragma once
// Channels between threads: many senders, one receiver. Workers are driven over them, and
// a caller that waits for an answer sends a Sender along with its request and waits on the
// matching Receiver with a deadline (a reply channel: channel<T>(clock, 1)). Every wait
// goes through the channel's Clock, so a ManualClock's advance() ends a recv_until().
//
// Disconnect: the receiver learns of it once every Sender is gone and the queue is empty;
// senders learn of it as soon as the Receiver is gone (values still queued are dropped).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace quelto::base {

enum class RecvError {
  empty,         // try_recv(): nothing queued
  timeout,       // recv_until(): the deadline passed with nothing queued
  disconnected,  // every Sender is gone and nothing is left
};

enum class SendStatus {
  ok,
  full,          // try_send() on a bounded channel at capacity
  disconnected,  // the Receiver is gone
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(Clock& c, std::size_t cap) : clock(&c), capacity(cap) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  Clock* clock;
  const std::size_t capacity;  // 0: unbounded
  std::mutex m;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

template <class T>
Channel<T> make_channel(Clock& clock, std::size_t capacity);

}  // namespace detail

// A bounded channel: send() blocks while `capacity` values are queued. A capacity of 0
// is taken as 1 (a bounded channel holds at least one value).
template <class T>
Channel<T> channel(Clock& clock, std::size_t capacity) {
  return detail::make_channel<T>(clock, capacity == 0 ? 1 : capacity);
}

// An unbounded channel: send() never blocks.
template <class T>
Channel<T> unbounded_channel(Clock& clock) {
  return detail::make_channel<T>(clock, 0);
}

// The sending end. Copies count as further senders; a default-constructed or moved-from
// Sender is not connected to anything and its sends fail.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard g(state_->m);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while a bounded channel is full. Returns false (and drops
  // the value) when the Receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto& s = *state_;
    std::unique_lock lock(s.m);
    auto ready = [&s] { return !s.receiver_alive || !s.full(); };
    if (!ready()) s.clock->wait(lock, s.not_full, ready);
    if (!s.receiver_alive) return false;
    s.queue.push_back(std::move(value));
    s.not_empty.notify_one();
    return true;
  }

  // Queues `value` if that needs no wait. `value` is moved from only when the result is
  // ok, so the caller keeps it otherwise.
  SendStatus try_send(T&& value) {
    if (!state_) return SendStatus::disconnected;
    auto& s = *state_;
    std::lock_guard g(s.m);
    if (!s.receiver_alive) return SendStatus::disconnected;
    if (s.full()) return SendStatus::full;
    s.queue.push_back(std::move(value));
    s.not_empty.notify_one();
    return SendStatus::ok;
  }
  SendStatus try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

 private:
  friend Channel<T> detail::make_channel<T>(Clock&, std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard g(state_->m);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end (move-only). A default-constructed or moved-from Receiver reports
// disconnected.
template <class T>
class Receiver {
 public:
  using Received = Expected<T, RecvError>;

  Receiver() = default;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; fails only with disconnected.
  Received recv() { return recv_until(Clock::Instant::max()); }

  // A queued value, or empty / disconnected without waiting.
  Received try_recv() {
    if (!state_) return fail(RecvError::disconnected);
    std::lock_guard g(state_->m);
    if (!state_->queue.empty()) return take();
    return fail(state_->senders == 0 ? RecvError::disconnected : RecvError::empty);
  }

  // Waits until a value arrives, every sender is gone, or `deadline` (on the channel's
  // clock) has passed.
  Received recv_until(Clock::Instant deadline) {
    if (!state_) return fail(RecvError::disconnected);
    auto& s = *state_;
    std::unique_lock lock(s.m);
    auto ready = [&s] { return !s.queue.empty() || s.senders == 0; };
    if (!ready()) s.clock->wait_until(lock, s.not_empty, deadline, ready);
    if (!s.queue.empty()) return take();
    return fail(s.senders == 0 ? RecvError::disconnected : RecvError::timeout);
  }

  Received recv_for(Clock::Duration d) {
    if (!state_) return fail(RecvError::disconnected);
    return recv_until(state_->clock->now() + d);
  }

 private:
  friend Channel<T> detail::make_channel<T>(Clock&, std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Called with the channel's mutex held and the queue not empty.
  Received take() {
    auto& s = *state_;
    T value = std::move(s.queue.front());
    s.queue.pop_front();
    s.not_full.notify_one();
    return Received(std::move(value));
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard g(state_->m);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->not_full.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
Channel<T> detail::make_channel(Clock& clock, std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(clock, capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quelto::base
