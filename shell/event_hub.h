#pragma once
// The windows' event streams: every open Server-Sent Events connection is a stream bound
// to its window's label; emit() queues an event on every stream of the target (or of all
// windows) and wakes their writers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "shell/handlers.h"

namespace quelto::shell {

// The event that carries the answer of a call made without ?wait=1.
inline constexpr std::string_view kIpcReplyEvent = "ipc-reply";
// What a call fails with when its answer cannot be held for its window's next stream.
inline constexpr std::string_view kReplyNotHeldMessage = "与岚咏后台的连接中断期间，操作结果过大未能保留，请刷新状态后重试。";

// How long a window may be without an event stream before its page counts as gone. Streams
// end while their page lives (the front end reconnects one second after its stream is lost,
// and the server ends a stream whose write misses its time): clearly longer than that.
inline constexpr base::Clock::Duration kPageReturnGrace = std::chrono::seconds(10);

// The wire form of one event: "event: <name>\n" then "data: <line>\n" per line of the
// JSON text, then an empty line.
std::string format_sse_event(std::string_view name, std::string_view json);

class EventStream {
 public:
  explicit EventStream(std::string label)
      : label_(std::move(label)), opened_at_(std::chrono::steady_clock::now()) {}

  const std::string& label() const { return label_; }
  // When the page opened it: only the order of streams and calls is read from it.
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

  // Everything queued since the last call, joined ("" when nothing is); nullopt once the
  // stream is closed.
  std::optional<std::string> take();
  // Called after each push and on close, on the pushing thread, outside the stream's lock;
  // the server's writer wakes through it.
  void set_waker(std::function<void()> waker);

  void push(std::string text);
  void close();
  bool closed() const;

 private:
  std::function<void()> waker() const;

  const std::string label_;
  const std::chrono::steady_clock::time_point opened_at_;
  mutable std::mutex m_;
  std::deque<std::string> queue_;
  std::function<void()> waker_;
  bool closed_ = false;
};

// How much is held for windows that have no stream open (a page reloading, or a label no
// window has): the oldest goes first once there are more than `count` events or `bytes`
// of text, and none is kept past `age`. A call's answer that gives way for `bytes` (or is
// larger than `bytes` itself) is replaced by the call's failure with kReplyNotHeldMessage,
// so that the page does not wait for it; every answer let go is logged.
struct HeldLimits {
  std::size_t count = 64;
  std::size_t bytes = std::size_t{16} << 20;
  base::Clock::Duration age = std::chrono::seconds(60);
};

class EventHub {
 public:
  explicit EventHub(base::Clock& clock, HeldLimits limits = {}) : clock_(clock), limits_(limits) {}
  // Ends the grace timer, if one runs; nothing more is reported.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Set once, before the server serves.
  void on_page_gone(PageGoneHandler handler) { page_gone_ = std::move(handler); }

  // A stream of the window opened: its page (back after a lost stream) or a new one.
  std::shared_ptr<EventStream> open(const std::string& label);
  // A page reads its window's events for as long as it lives, and starts its calls once its
  // stream is open; but a stream also ends while its page lives on and reconnects. So the
  // page-gone handler hears of a window's page:
  // - when a stream ends while a newer one of its window is open: a page replaced by a
  //   reload, at once (what was started before the newer opened is the old page's);
  // - when the last stream of a window ends and none of the window opens again within
  //   kPageReturnGrace (on the hub's clock): then, with everything the window started until
  //   then. A stream that opens within the grace is the page back, and nothing is reported.
  void release(const std::shared_ptr<EventStream>& stream);
  // A new page of the window has started loading. When the window has no stream open and is
  // within the grace, the page that had one is gone: reported at once, with what the window
  // started until now. When a stream came back to the window within its grace and no page
  // has started since, that stream was the new page's, which opened it before its start
  // reached the server: the old page is gone, with what the window started before it opened.
  // Otherwise the streams open now are the old page's (a same-tab navigation reports the
  // start before the old document unloads): once the last of them ends with no newer one
  // open, the old page is gone, with what the window started before this start, and no
  // grace is waited for.
  void page_started(const std::string& label);

  // Queues the event on the streams of `target` (every stream when unset). A call's answer
  // for a window without a stream is held for it, within the limits. False when the name
  // is not usable on the wire (empty, or holding a line break).
  bool emit(std::string_view name, std::string_view json, std::optional<std::string_view> target = std::nullopt);
  // Queues the answer of the call `call_id` (an ipc-reply event carrying `json`) for the
  // window `label`, held as emit() holds it; one that cannot be held fails the call instead.
  void emit_reply(std::string_view label, std::string_view call_id, std::string_view json);

  // Ends a window's streams and forgets its held answers. The window is gone, and its page
  // with it: reported at once when it had a stream open or was within the grace.
  void forget(const std::string& label);
  // Ends every stream, ends the grace timer without reporting, and refuses new streams
  // (shutdown).
  void close_all();

  std::size_t stream_count(std::string_view label) const;

 private:
  struct Held {
    std::string label;
    std::string text;
    base::Clock::Instant at;
    std::string call_id;  // the answered call, while `text` is its answer; else empty
  };

  // Queues the text on the streams of `target` (every stream when unset); false when none
  // has one open (with m_ held).
  bool push_to(const std::string& text, std::optional<std::string_view> target);
  // Holds a call's answer (the event's text) for a window without a stream, within the
  // limits; `call_id` names the call when its failure may stand in for it (with m_ held).
  void hold(std::string_view label, std::string text, std::string_view call_id);
  // Replaces a held answer by its call's failure, with the reason in the log (with m_ held).
  void fail_held(Held& held, std::string_view reason);
  void drop_expired();                        // with m_ held
  void drop_front(std::string_view reason);   // with m_ held, the reason in the log
  // Removes the answers held for `label`, oldest first (with m_ held).
  std::vector<std::string> take_held(std::string_view label);

  // Reports the window's page gone, as of `before`, with the reason in the log (without m_).
  void report_gone(const std::string& label, std::chrono::steady_clock::time_point before, std::string_view reason);
  // Has the grace timer look at the windows within their grace again (with m_ held): it
  // ends once none is left.
  void wake_grace();
  // Starts the grace timer unless it runs, or wakes it to look at the new grace (with m_
  // held); false when no thread can be started.
  bool arm_grace();
  // The grace timer's thread: runs while a window is within its grace.
  void run_grace();
  // Ends the grace timer (without m_).
  void stop_grace();

  base::Clock& clock_;
  const HeldLimits limits_;
  PageGoneHandler page_gone_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  std::deque<Held> held_;  // oldest first, every window's
  std::size_t held_bytes_ = 0;
  bool closed_ = false;
  // The windows whose last stream has ended, with the end of their grace.
  std::map<std::string, base::Clock::Instant, std::less<>> away_;
  // The windows a stream came back to within their grace, with when it opened: the page
  // back, unless a new page of the window reports its start after its stream.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> returned_;
  // The windows a new page started in while they had a stream open, with when it started:
  // the streams opened before that are the old page's.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> started_;
  std::condition_variable grace_cv_;
  bool grace_changed_ = false;
  bool grace_running_ = false;
  base::JoinHandle grace_thread_;
};

}  // namespace quelto::shell
