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

std::optional<std::string> EventStream::take() {
  std::lock_guard lock(m_);
  if (closed_) return std::nullopt;
  std::string out;
  while (!queue_.empty()) {
    out += queue_.front();
    queue_.pop_front();
  }
  return out;
}

void EventStream::set_waker(std::function<void()> waker) {
  std::lock_guard lock(m_);
  waker_ = std::move(waker);
}

std::function<void()> EventStream::waker() const {
  std::lock_guard lock(m_);
  return waker_;
}

void EventStream::push(std::string text) {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    queue_.push_back(std::move(text));
  }
  if (auto wake = waker()) wake();
}

void EventStream::close() {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  if (auto wake = waker()) wake();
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
  drop_expired();
  for (auto& text : take_held(label)) stream->push(std::move(text));
  streams_.push_back(stream);
  return stream;
}

void EventHub::drop_expired() {
  const auto now = clock_.now();
  while (!held_.empty() && now - held_.front().at >= limits_.age) drop_front();
}

std::vector<std::string> EventHub::take_held(std::string_view label) {
  std::vector<std::string> taken;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->label == label) {
      held_bytes_ -= it->text.size();
      taken.push_back(std::move(it->text));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void EventHub::drop_front() {
  held_bytes_ -= held_.front().text.size();
  held_.pop_front();
}

void EventHub::release(const std::shared_ptr<EventStream>& stream) {
  stream->close();
  std::optional<std::chrono::steady_clock::time_point> gone_before;
  {
    std::lock_guard lock(m_);
    if (std::erase(streams_, stream) == 0) return;  // released already
    std::optional<std::chrono::steady_clock::time_point> newest;
    for (const auto& s : streams_) {
      if (s->label() == stream->label() && (!newest || s->opened_at() > *newest)) newest = s->opened_at();
    }
    if (!newest) {
      gone_before = std::chrono::steady_clock::now();
    } else if (*newest > stream->opened_at()) {
      gone_before = *newest;
    }
  }
  if (gone_before && page_gone_) page_gone_(stream->label(), *gone_before);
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
  // A call's answer must not be lost while its page reconnects: hold it for the window,
  // within bounds, since the label may be one no window will ever have.
  if (!delivered && target && name == kIpcReplyEvent && !closed_ && text.size() <= limits_.bytes) {
    drop_expired();
    held_.push_back(Held{std::string(*target), text, clock_.now()});
    held_bytes_ += text.size();
    while (held_.size() > limits_.count || held_bytes_ > limits_.bytes) drop_front();
  }
  return true;
}

void EventHub::forget(const std::string& label) {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard lock(m_);
    take_held(label);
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
  // The window is gone, and its page with it.
  if (!ended.empty() && page_gone_) page_gone_(label, std::chrono::steady_clock::now());
}

void EventHub::close_all() {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    streams.swap(streams_);
    held_.clear();
    held_bytes_ = 0;
  }
  for (const auto& s : streams) s->close();
}

std::size_t EventHub::stream_count(std::string_view label) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s->label() == label; }));
}

}  // namespace quelto::shell
