/*
 * Runs the press relay's thread pool. post queues a press in the shared State under its mutex. It
 * spawns a named stoppable thread only when queued presses outnumber idle threads and the bound
 * allows. Each thread loops in run, taking presses off the queue and calling the relay callback
 * with the lock released. stop marks the state stopped, clears the queue, and asks every worker to
 * stop and join within one deadline. Threads hold the State through a shared_ptr, so a thread
 * still in a press can outlive the relay object.
 */
#include "app/assistant/work_action_relay.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quelto::app::assistant {

struct WorkActionRelay::State {
  State(base::Clock& c, Relay r) : clock(c), relay(std::move(r)) {}

  base::Clock& clock;
  const Relay relay;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<std::string, RelayDeps>> queue;
  bool stopped = false;
  std::size_t started = 0;  // threads started and not handed to a stop
  std::size_t busy = 0;     // threads relaying a press
};

// A bound of 0 is raised to 1, so a relay always has room for one thread.
WorkActionRelay::WorkActionRelay(base::Clock& clock, Relay relay, std::size_t max_running)
    : clock_(clock),
      max_running_(std::max<std::size_t>(max_running, 1)),
      state_(std::make_shared<State>(clock, std::move(relay))) {}

// Waits at most 5 s for the threads; whether they all ended is ignored.
WorkActionRelay::~WorkActionRelay() { (void)stop(clock_.now() + std::chrono::seconds(5)); }

bool WorkActionRelay::post(std::string action, RelayDeps deps) {
  State& s = *state_;
  std::lock_guard g(s.m);
  if (s.stopped) return false;
  s.queue.emplace_back(std::move(action), std::move(deps));
  // Example: 2 started, 1 busy, and the queue holding 2 after this press gives 1 idle < 2. A third
  // thread is then spawned if the bound allows it.
  const std::size_t idle = s.started - s.busy;
  if (idle < s.queue.size() && s.started < max_running_) {
    // Threads are named by count (…-1, …-2) up to the bound.
    auto started = base::spawn_stoppable("quelto-ai-work-action-" + std::to_string(s.started + 1),
                                         [state = state_](base::StopToken token) { run(state, token); });
    if (started) {
      // The threads also wait on the condition variable: the stop must wake them there.
      started->on_stop([state = std::weak_ptr<State>(state_)] {
        if (auto held = state.lock()) {
          std::lock_guard g(held->m);
          held->cv.notify_all();
        }
      });
      workers_.add(std::move(*started));
      ++s.started;
    } else if (s.started == 0) {
      s.queue.pop_back();
      return false;
    }
  }
  // Wakes one waiting thread even when a new one was just spawned; a thread that finds the queue
  // already emptied simply waits again.
  s.cv.notify_one();
  return true;
}

bool WorkActionRelay::stop(base::Clock::Instant deadline) {
  {
    State& s = *state_;
    std::lock_guard g(s.m);
    s.stopped = true;
    s.queue.clear();
    s.started = 0;
  }
  // Asked together, joined within the one deadline.
  return workers_.stop_and_join_until(deadline, clock_).empty();
}

void WorkActionRelay::run(const std::shared_ptr<State>& state, const base::StopToken& token) {
  State& s = *state;
  for (;;) {
    std::pair<std::string, RelayDeps> press;
    {
      std::unique_lock lock(s.m);
      // The deadline is the maximum instant, so only a queued press or a stop request ends the
      // wait.
      token.wait_until(s.clock, lock, s.cv, base::Clock::Instant::max(),
                       [&] { return !s.queue.empty() || token.stop_requested(); });
      // Stop is checked before the queue, so a thread never takes a press once a stop is asked.
      if (token.stop_requested()) return;
      if (s.queue.empty()) continue;
      press = std::move(s.queue.front());
      s.queue.pop_front();
      ++s.busy;
    }
    // Runs without the lock, so a slow press blocks neither post nor the other threads.
    s.relay(press.first, press.second);
    std::lock_guard g(s.m);
    --s.busy;
  }
}

WorkActionRelay& work_action_relay() {
  // Heap-allocated and never deleted, with the default relay and bound, so its destructor's stop
  // never runs.
  static auto* relay = new WorkActionRelay(base::default_clock());
  return *relay;
}

}  // namespace quelto::app::assistant
