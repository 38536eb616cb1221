#pragma once
// The relay of the assistant actions chosen on remote buttons: each press is sent to the
// bridge (`relay_ai_work_action`) as a task of its own, so a "codex-dictation" that waits for
// its reply does not hold back a "listen-toggle" pressed after it. The tasks run on a small
// pool of named threads, started as presses arrive, up to a bound; a press that finds every
// thread busy waits for the next free one. The launcher's callback only hands a press over
// and returns. At shutdown the waiting presses are dropped and every thread is stopped and
// joined within one bound; a request still in flight ends by its own time limit, on a thread
// that keeps what it uses until then.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/assistant/assistant_chat.h"
#include "base/clock.h"
#include "base/thread.h"

namespace quelto::app::assistant {

class WorkActionRelay {
 public:
  using Relay = std::function<void(const std::string& action, const RelayDeps& deps)>;

  // At most this many presses are in flight at once by default.
  static constexpr std::size_t kDefaultMaxRunning = 4;

  explicit WorkActionRelay(base::Clock& clock, Relay relay = relay_ai_work_action,
                           std::size_t max_running = kDefaultMaxRunning);
  ~WorkActionRelay();
  WorkActionRelay(const WorkActionRelay&) = delete;
  WorkActionRelay& operator=(const WorkActionRelay&) = delete;

  // Hands one press to a free thread, starting one when every started thread is busy and
  // the bound allows. False (the press is dropped) once the relay is stopped, or when no
  // thread runs and none can be started.
  bool post(std::string action, RelayDeps deps);
  // Refuses further presses, drops the waiting ones, asks every thread to stop and waits
  // until `deadline` for the presses in flight. True when every thread has ended (or none
  // ran); the ones still running are left to end on their own.
  bool stop(base::Clock::Instant deadline);

 private:
  // What the threads use: each thread holds a share of it, so one that the stop leaves
  // running still finds the queue, the counts and the relay's callback (with its captures)
  // after the relay is gone.
  struct State;
  static void run(const std::shared_ptr<State>& state, const base::StopToken& token);

  base::Clock& clock_;
  const std::size_t max_running_;
  std::shared_ptr<State> state_;
  base::StoppableThreads workers_;
};

// The application's one relay (never destroyed).
WorkActionRelay& work_action_relay();

}  // namespace quelto::app::assistant
