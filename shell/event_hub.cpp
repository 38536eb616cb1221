#include "shell/event_hub.h"

#include <algorithm>

#include "base/json/writer.h"
#include "base/log.h"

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
  // A window within its grace has its page back, or a new one, which announced itself or
  // will (page_started).
  if (away_.erase(label) != 0) {
    returned_[label] = stream->opened_at();
    wake_grace();
  }
  drop_expired();
  for (auto& text : take_held(label)) stream->push(std::move(text));
  streams_.push_back(stream);
  return stream;
}

void EventHub::drop_expired() {
  const auto now = clock_.now();
  while (!held_.empty() && now - held_.front().at >= limits_.age) drop_front("age");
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

void EventHub::drop_front(std::string_view reason) {
  const Held& front = held_.front();
  base::diag_log_line("shell event=held_reply_dropped label=" + front.label + " bytes=" +
                      std::to_string(front.text.size()) + " reason=" + std::string(reason));
  held_bytes_ -= front.text.size();
  held_.pop_front();
}

void EventHub::fail_held(Held& held, std::string_view reason) {
  base::diag_log_line("shell event=held_reply_failed label=" + held.label + " bytes=" +
                      std::to_string(held.text.size()) + " reason=" + std::string(reason));
  std::string json = "{\"callId\":";
  base::json::append_string_literal(json, held.call_id);
  json += ",\"ok\":false,\"error\":";
  base::json::append_string_literal(json, kReplyNotHeldMessage);
  json += '}';
  held.text = format_sse_event(kIpcReplyEvent, json);
  held.call_id.clear();
}

void EventHub::hold(std::string_view label, std::string text, std::string_view call_id) {
  drop_expired();
  Held held{std::string(label), std::move(text), clock_.now(), std::string(call_id)};
  if (held.text.size() > limits_.bytes) {
    if (held.call_id.empty()) {
      base::diag_log_line("shell event=held_reply_dropped label=" + held.label + " bytes=" +
                          std::to_string(held.text.size()) + " reason=too_large");
      return;
    }
    fail_held(held, "too_large");
  }
  held_bytes_ += held.text.size();
  held_.push_back(std::move(held));
  while (held_.size() > limits_.count) drop_front("held_count");
  while (held_bytes_ > limits_.bytes) {
    // The oldest answer gives way, its call's failure in its place: the page learns that
    // its call has ended rather than wait for an answer that will not come.
    const auto answer = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return !h.call_id.empty(); });
    if (answer == held_.end()) {
      drop_front("held_bytes");
      continue;
    }
    held_bytes_ -= answer->text.size();
    fail_held(*answer, "held_bytes");
    held_bytes_ += answer->text.size();
  }
}

void EventHub::release(const std::shared_ptr<EventStream>& stream) {
  stream->close();
  std::optional<std::chrono::steady_clock::time_point> replaced_before;
  std::optional<std::chrono::steady_clock::time_point> started_before;
  bool gone_now = false;
  {
    std::lock_guard lock(m_);
    if (std::erase(streams_, stream) == 0) return;  // released already
    std::optional<std::chrono::steady_clock::time_point> newest;
    for (const auto& s : streams_) {
      if (s->label() == stream->label() && (!newest || s->opened_at() > *newest)) newest = s->opened_at();
    }
    const auto started = started_.find(stream->label());
    if (!newest && started != started_.end() && stream->opened_at() < started->second) {
      // The last stream of a page that a new page of the window has replaced: what the
      // window started before the new page's start was the old page's. The new page opens a
      // stream of its own, which is no page coming back.
      started_before = started->second;
      started_.erase(started);
      returned_.erase(stream->label());
    } else if (!newest) {
      // The window's last stream: its page has the grace to come back.
      returned_.erase(stream->label());
      if (!closed_) {
        away_[stream->label()] = clock_.now() + kPageReturnGrace;
        if (!arm_grace()) {
          away_.erase(stream->label());
          gone_now = true;
        }
      }
    } else if (*newest > stream->opened_at()) {
      replaced_before = *newest;
      returned_.erase(stream->label());
    }
    // A new page's start concerns only the streams open at that time: once none of them is
    // left, it is forgotten.
    if (const auto s = started_.find(stream->label()); s != started_.end()) {
      const bool older_open = std::any_of(streams_.begin(), streams_.end(), [&](const auto& other) {
        return other->label() == stream->label() && other->opened_at() < s->second;
      });
      if (!older_open) started_.erase(s);
    }
  }
  if (replaced_before) report_gone(stream->label(), *replaced_before, "reload");
  if (started_before) report_gone(stream->label(), *started_before, "new_page");
  // Without a timer to wait for the page, it is counted gone as its stream ends.
  if (gone_now) report_gone(stream->label(), std::chrono::steady_clock::now(), "no_grace_timer");
}

void EventHub::page_started(const std::string& label) {
  std::optional<std::chrono::steady_clock::time_point> before;
  {
    std::lock_guard lock(m_);
    if (away_.erase(label) != 0) {
      before = std::chrono::steady_clock::now();
      wake_grace();
    } else if (const auto back = returned_.find(label); back != returned_.end()) {
      before = back->second;
      returned_.erase(back);
    } else if (std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) { return s->label() == label; })) {
      // The old page's streams are still open: it goes once they end (release).
      started_[label] = std::chrono::steady_clock::now();
    }
  }
  if (before) report_gone(label, *before, "new_page");
}

void EventHub::report_gone(const std::string& label, std::chrono::steady_clock::time_point before,
                           std::string_view reason) {
  base::diag_log_line("shell event=page_gone label=" + label + " reason=" + std::string(reason));
  if (page_gone_) page_gone_(label, before);
}

void EventHub::wake_grace() {
  grace_changed_ = true;
  grace_cv_.notify_all();
}

bool EventHub::arm_grace() {
  wake_grace();
  if (grace_running_) return true;
  // The timer ran before and has ended (it stopped running under m_ and touches nothing of
  // the hub afterwards): joined before the next starts.
  grace_thread_.join();
  auto thread = base::spawn_named("quelto-shell-page-grace", [this] { run_grace(); });
  if (!thread) {
    base::diag_log_line("shell event=page_grace_timer_failed detail=" + thread.error().message);
    return false;
  }
  grace_thread_ = std::move(*thread);
  grace_running_ = true;
  return true;
}

void EventHub::run_grace() {
  std::unique_lock lock(m_);
  while (!closed_ && !away_.empty()) {
    // The earliest grace's end: the loop runs only while some window is away.
    base::Clock::Instant next = away_.begin()->second;
    for (const auto& [label, due] : away_) next = std::min(next, due);
    grace_changed_ = false;
    if (clock_.wait_until(lock, grace_cv_, next, [this] { return closed_ || grace_changed_; })) continue;
    const auto now = clock_.now();
    // What the window started until the grace ran out is the gone page's: the page lived,
    // without a stream, until then, and no other page of the window had one.
    const auto before = std::chrono::steady_clock::now();
    std::vector<std::string> gone;
    for (auto it = away_.begin(); it != away_.end();) {
      if (it->second <= now) {
        gone.push_back(it->first);
        it = away_.erase(it);
      } else {
        ++it;
      }
    }
    if (gone.empty()) continue;
    lock.unlock();
    for (const auto& label : gone) report_gone(label, before, "no_stream_within_grace");
    lock.lock();
  }
  grace_running_ = false;
}

void EventHub::stop_grace() {
  base::JoinHandle thread;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    away_.clear();
    returned_.clear();
    started_.clear();
    grace_cv_.notify_all();
    thread = std::move(grace_thread_);
  }
  thread.join();
}

EventHub::~EventHub() { stop_grace(); }

bool EventHub::push_to(const std::string& text, std::optional<std::string_view> target) {
  bool delivered = false;
  for (const auto& s : streams_) {
    if (target && s->label() != *target) continue;
    s->push(text);
    delivered = true;
  }
  return delivered;
}

bool EventHub::emit(std::string_view name, std::string_view json, std::optional<std::string_view> target) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string text = format_sse_event(name, json);
  std::lock_guard lock(m_);
  // A call's answer must not be lost while its page reconnects: hold it for the window,
  // within bounds, since the label may be one no window will ever have.
  if (!push_to(text, target) && target && name == kIpcReplyEvent && !closed_) hold(*target, std::move(text), {});
  return true;
}

void EventHub::emit_reply(std::string_view label, std::string_view call_id, std::string_view json) {
  std::string text = format_sse_event(kIpcReplyEvent, json);
  std::lock_guard lock(m_);
  if (!push_to(text, label) && !closed_) hold(label, std::move(text), call_id);
}

void EventHub::forget(const std::string& label) {
  std::vector<std::shared_ptr<EventStream>> ended;
  bool was_away = false;
  {
    std::lock_guard lock(m_);
    take_held(label);
    returned_.erase(label);
    started_.erase(label);
    was_away = away_.erase(label) != 0;
    if (was_away) wake_grace();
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
  if (!ended.empty() || was_away) report_gone(label, std::chrono::steady_clock::now(), "window_gone");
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
  stop_grace();
}

std::size_t EventHub::stream_count(std::string_view label) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s->label() == label; }));
}

}  // namespace quelto::shell
