#pragma once
// Shell and COM work of the launcher runs on a short-lived named thread in a
// single-threaded apartment of its own; the caller waits for it to end.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/os_error.h"
#include "base/result.h"
#include "base/thread.h"

namespace quelto::winport {
class World;
}

namespace quelto::windows {

// Why a launch thread gave no result.
struct LaunchThreadFailure {
  enum class Kind { not_started, panicked };
  Kind kind = Kind::not_started;
  std::string system_text;  // the thread-creation error's text (not_started)

  // "启动线程失败：" + the system's text, or "启动线程异常退出".
  std::string launch_text() const {
    return kind == Kind::panicked ? std::string("启动线程异常退出") : "启动线程失败：" + system_text;
  }
};

// Runs `body` on a thread named `name` and joins it. An exception leaving the body is the
// thread's panic.
template <class T, class F>
base::Expected<T, LaunchThreadFailure> run_launch_thread(std::string name, F body) {
  std::optional<T> result;
  bool panicked = false;
  auto thread = base::spawn_named(std::move(name), [&] {
    try {
      result.emplace(body());
    } catch (...) {
      panicked = true;
    }
  });
  if (!thread) {
    return base::fail(LaunchThreadFailure{LaunchThreadFailure::Kind::not_started, base::os_error_message(thread.error())});
  }
  thread->join();
  if (panicked || !result) return base::fail(LaunchThreadFailure{LaunchThreadFailure::Kind::panicked, {}});
  return std::move(*result);
}

// CoInitializeEx(COINIT_APARTMENTTHREADED) for the scope; entered() tells whether it
// succeeded (and so must be undone).
class ApartmentScope {
 public:
  explicit ApartmentScope(winport::World& world);
  ~ApartmentScope();
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

  bool entered() const { return entered_; }
  // The failure's Windows error text.
  const std::string& error_text() const { return error_text_; }

 private:
  bool entered_ = false;
  std::string error_text_;
};

}  // namespace quelto::windows
