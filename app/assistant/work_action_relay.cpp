#include "app/assistant/work_action_relay.h"

#include <algorithm>

namespace quelto::app::assistant {

WorkActionRelay::WorkActionRelay(base::Clock& clock, Relay relay, std::size_t max_running)
    : clock_(clock), relay_(std::move(relay)), max_running_(std::max<std::size_t>(max_running, 1)) {}

WorkActionRelay::~WorkActionRelay() { (void)stop(clock_.now() + std::chrono::seconds(5)); }

bool WorkActionRelay::post(std::string action, RelayDeps deps) {
  std::lock_guard g(m_);
  if (stopped_) return false;
  queue_.emplace_back(std::move(action), std::move(deps));
  const std::size_t idle = started_ - busy_;
  if (idle < queue_.size() && started_ < max_running_) {
    auto started = base::spawn_stoppable("quelto-ai-work-action-" + std::to_string(started_ + 1),
                                         [this](base::StopToken token) { run(token); });
    if (started) {
      // The threads also wait on the condition variable: the stop must wake them there.
      started->on_stop([this] {
        std::lock_guard g(m_);
        cv_.notify_all();
      });
      workers_.add(std::move(*started));
      ++started_;
    } else if (started_ == 0) {
      queue_.pop_back();
      return false;
    }
  }
  cv_.notify_one();
  return true;
}

bool WorkActionRelay::stop(base::Clock::Instant deadline) {
  {
    std::lock_guard g(m_);
    stopped_ = true;
    queue_.clear();
    started_ = 0;
  }
  // Asked together, joined within the one deadline.
  return workers_.stop_and_join_until(deadline, clock_).empty();
}

void WorkActionRelay::run(const base::StopToken& token) {
  for (;;) {
    std::pair<std::string, RelayDeps> press;
    {
      std::unique_lock lock(m_);
      token.wait_until(clock_, lock, cv_, base::Clock::Instant::max(),
                       [&] { return !queue_.empty() || token.stop_requested(); });
      if (token.stop_requested()) return;
      if (queue_.empty()) continue;
      press = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    relay_(press.first, press.second);
    std::lock_guard g(m_);
    --busy_;
  }
}

WorkActionRelay& work_action_relay() {
  static auto* relay = new WorkActionRelay(base::default_clock());
  return *relay;
}

}  // namespace quelto::app::assistant
