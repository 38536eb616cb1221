#pragma once
// Application commands on their way to the dispatcher: held until the application has
// finished its setup (as on Windows, where nothing is dispatched while setup holds the
// main thread), then handed to the dispatcher one at a time on the thread
// "quelto-shell-ipc".

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/ipc.h"

namespace quelto::shell {

class AppCalls {
 public:
  explicit AppCalls(base::Clock& clock) : clock_(clock) {}
  ~AppCalls() { stop(); }
  AppCalls(const AppCalls&) = delete;
  AppCalls& operator=(const AppCalls&) = delete;

  // Starts the dispatch thread. Without a dispatcher every call is answered with an error.
  base::Result<void> start(Dispatcher dispatcher);
  // Queues a call; it reaches the dispatcher once setup is complete.
  void submit(Invocation call);
  // Setup is complete: held calls go out, in the order they came.
  void open();
  bool is_open() const;
  // Ends the thread; calls not yet dispatched are answered with an error.
  void stop();

 private:
  void run();

  base::Clock& clock_;
  Dispatcher dispatcher_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Invocation> queue_;
  bool open_ = false;
  bool stopping_ = false;
  base::JoinHandle thread_;
};

}  // namespace quelto::shell
