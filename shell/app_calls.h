#pragma once
// Application commands on their way to the dispatcher: held until the application has
// finished its setup (as on Windows, where nothing is dispatched while setup holds the
// main thread), then handed to the dispatcher one at a time, in the order they came.
//
// Handing a call over is a queue push in the dispatcher, so it is done on the submitting
// thread (the server's I/O thread for most calls) rather than on a thread of its own: a
// round trip then crosses one thread less, and an idle shell keeps no thread for it.

#include <deque>
#include <mutex>

#include "shell/ipc.h"

namespace quelto::shell {

class AppCalls {
 public:
  AppCalls() = default;
  ~AppCalls() { stop(); }
  AppCalls(const AppCalls&) = delete;
  AppCalls& operator=(const AppCalls&) = delete;

  // The dispatcher calls go to. Without one every call is answered with an error.
  void start(Dispatcher dispatcher);
  // Hands a call over, or holds it until setup is complete.
  void submit(Invocation call);
  // Setup is complete: held calls go out, in the order they came.
  void open();
  bool is_open() const;
  // Takes no more calls; calls still held are answered with an error. Once it returns,
  // no call is being handed over.
  void stop();

 private:
  // Under m_, so that calls reach the dispatcher one at a time and in order.
  void deliver_locked(Invocation call);

  Dispatcher dispatcher_;
  mutable std::mutex m_;
  std::deque<Invocation> held_;
  bool open_ = false;
  bool stopping_ = false;
};

}  // namespace quelto::shell
