#pragma once
// The worker that relays the assistant actions chosen on remote buttons: one named thread,
// started with the first press, takes the presses in order and sends each to the bridge
// (`relay_ai_work_action`). The launcher's callback only queues a press and returns. At
// shutdown the queued presses are dropped and the worker is stopped and joined within a
// bound; a request still in flight ends by its own time limit.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/assistant/assistant_chat.h"
#include "base/clock.h"
#include "base/thread.h"

namespace quelto::app::assistant {

class WorkActionRelay {
 public:
  using Relay = std::function<void(const std::string& action, const RelayDeps& deps)>;

  explicit WorkActionRelay(base::Clock& clock, Relay relay = relay_ai_work_action);
  ~WorkActionRelay();
  WorkActionRelay(const WorkActionRelay&) = delete;
  WorkActionRelay& operator=(const WorkActionRelay&) = delete;

  // Queues one press. False (the press is dropped) once the relay is stopped, or when its
  // thread cannot be started.
  bool post(std::string action, RelayDeps deps);
  // Refuses further presses, drops the queued ones and waits until `deadline` for the one
  // in flight. True when the worker has ended (or never ran).
  bool stop(base::Clock::Instant deadline);

 private:
  void run(const base::StopToken& token);

  base::Clock& clock_;
  Relay relay_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, RelayDeps>> queue_;
  bool stopped_ = false;
  base::StoppableThread worker_;
};

// The application's one relay (never destroyed).
WorkActionRelay& work_action_relay();

}  // namespace quelto::app::assistant
