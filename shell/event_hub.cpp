#include "shell/event_hub.h"

#include <algorithm>

namespace quelto::shell {

std::string format_sse_event(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(name.size() + json.size() + 24);
  out += "event: ";
  out += name;
  out += '\n';
  // JSON text has line breaks only between tokens; each line becomes a data line, which the
  // reader joins with "\n" again.
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = json.find('\n', start);
    std::string_view line = json.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

std::optional<std::string> EventStream::next(base::Clock& clock, base::Clock::Duration keepalive) {
  std::unique_lock lock(m_);
  clock.wait_until(lock, cv_, clock.now() + keepalive, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  if (queue_.empty()) return std::string(": keep-alive\n\n");
  std::string out;
  while (!queue_.empty()) {
    out += queue_.front();
    queue_.pop_front();
  }
  return out;
}

void EventStream::push(std::string text) {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    queue_.push_back(std::move(text));
  }
  cv_.notify_all();
}

void EventStream::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventStream::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::shared_ptr<EventStream> EventHub::open(const std::string& label) {
  auto stream = std::make_shared<EventStream>(label);
  std::lock_guard lock(m_);
  if (closed_) {
    stream->close();
    return stream;
  }
  stream->push(": connected\n\n");
  if (auto held = held_replies_.find(label); held != held_replies_.end()) {
    for (auto& text : held->second) stream->push(std::move(text));
    held_replies_.erase(held);
  }
  streams_.push_back(stream);
  return stream;
}

void EventHub::release(const std::shared_ptr<EventStream>& stream) {
  stream->close();
  std::lock_guard lock(m_);
  std::erase(streams_, stream);
}

bool EventHub::emit(std::string_view name, std::string_view json, std::optional<std::string_view> target) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::string text = format_sse_event(name, json);
  std::lock_guard lock(m_);
  bool delivered = false;
  for (const auto& s : streams_) {
    if (target && s->label() != *target) continue;
    s->push(text);
    delivered = true;
  }
  // A call's answer must not be lost while its page reconnects: hold it for the window.
  if (!delivered && target && name == kIpcReplyEvent && !closed_) {
    auto& held = held_replies_[std::string(*target)];
    if (held.size() == kMaxHeldReplies) held.pop_front();
    held.push_back(text);
  }
  return true;
}

void EventHub::forget(const std::string& label) {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard lock(m_);
    held_replies_.erase(label);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if ((*it)->label() == label) {
        ended.push_back(*it);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : ended) s->close();
}

void EventHub::close_all() {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    streams.swap(streams_);
    held_replies_.clear();
  }
  for (const auto& s : streams) s->close();
}

std::size_t EventHub::stream_count(std::string_view label) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s->label() == label; }));
}

}  // namespace quelto::shell
