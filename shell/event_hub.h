#pragma once
// The windows' event streams: every open Server-Sent Events connection is a stream bound
// to its window's label; emit() queues an event on every stream of the target (or of all
// windows) and wakes their writers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace quelto::shell {

// The event that carries the answer of a call made without ?wait=1.
inline constexpr std::string_view kIpcReplyEvent = "ipc-reply";

// The wire form of one event: "event: <name>\n" then "data: <line>\n" per line of the
// JSON text, then an empty line.
std::string format_sse_event(std::string_view name, std::string_view json);

class EventStream {
 public:
  explicit EventStream(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  // The next text to write: queued events, or a keep-alive comment once `keepalive` has
  // passed without one. nullopt once the stream is closed.
  std::optional<std::string> next(base::Clock& clock, base::Clock::Duration keepalive);

  void push(std::string text);
  void close();
  bool closed() const;

 private:
  const std::string label_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

class EventHub {
 public:
  // Answers kept for a window while none of its streams is open, delivered when one opens.
  static constexpr std::size_t kMaxHeldReplies = 64;

  EventHub() = default;

  std::shared_ptr<EventStream> open(const std::string& label);
  void release(const std::shared_ptr<EventStream>& stream);

  // Queues the event on the streams of `target` (every stream when unset). False when the
  // name is not usable on the wire (empty, or holding a line break).
  bool emit(std::string_view name, std::string_view json, std::optional<std::string_view> target = std::nullopt);

  // Ends a window's streams and forgets its held answers (the window is gone).
  void forget(const std::string& label);
  // Ends every stream and refuses new ones (shutdown).
  void close_all();

  std::size_t stream_count(std::string_view label) const;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  std::map<std::string, std::deque<std::string>, std::less<>> held_replies_;
  bool closed_ = false;
};

}  // namespace quelto::shell
