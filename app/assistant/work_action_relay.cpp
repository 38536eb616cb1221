#include "app/assistant/work_action_relay.h"

namespace quelto::app::assistant {

WorkActionRelay::WorkActionRelay(base::Clock& clock, Relay relay) : clock_(clock), relay_(std::move(relay)) {}

WorkActionRelay::~WorkActionRelay() { (void)stop(clock_.now() + std::chrono::seconds(5)); }

bool WorkActionRelay::post(std::string action, RelayDeps deps) {
  std::lock_guard g(m_);
  if (stopped_) return false;
  if (!worker_.joinable()) {
    auto started = base::spawn_stoppable("quelto-ai-work-action", [this](base::StopToken token) { run(token); });
    if (!started) return false;
    worker_ = std::move(*started);
    // The worker also waits on the condition variable: the stop must wake it there.
    worker_.on_stop([this] {
      std::lock_guard g(m_);
      cv_.notify_all();
    });
  }
  queue_.emplace_back(std::move(action), std::move(deps));
  cv_.notify_all();
  return true;
}

bool WorkActionRelay::stop(base::Clock::Instant deadline) {
  base::StoppableThread worker;
  {
    std::lock_guard g(m_);
    stopped_ = true;
    queue_.clear();
    worker = std::move(worker_);
  }
  return worker.stop_and_join_until(deadline, clock_);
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
    }
    relay_(press.first, press.second);
  }
}

WorkActionRelay& work_action_relay() {
  static auto* relay = new WorkActionRelay(base::default_clock());
  return *relay;
}

}  // namespace quelto::app::assistant
