#pragma once
// What the shell reports to the application's handlers: page loads, window events and the
// event loop's run events. All of them but the page-gone handler are called on the shell's
// main thread.

#include <chrono>
#include <functional>
#include <string>

namespace quelto::shell {

enum class PageLoadStage { started, finished };

// "started" when a window's page is requested, "finished" when its bridge reports the load.
struct PageLoadEvent {
  std::string label;
  std::string url;
  PageLoadStage stage = PageLoadStage::started;
};

enum class WindowEventKind { close_requested, destroyed };

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

  WindowEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }

  // Keeps the window open (close requests only).
  void prevent_close() { prevented_ = kind_ == WindowEventKind::close_requested; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  std::string label_;
  bool prevented_ = false;
};

enum class RunEventKind {
  // An exit was asked for (exit_code holds the code); the loop ends after the handler.
  exit_requested,
  // The loop has ended and the shell has cleaned up; the last event.
  exit,
};

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

using PageLoadHandler = std::function<void(const PageLoadEvent&)>;
using WindowEventHandler = std::function<void(WindowEvent&)>;
// A window's page is gone (closed, or replaced by a reload): what it started before `before`
// is nobody's any more. Called on the thread that noticed, outside the shell's locks.
using PageGoneHandler = std::function<void(const std::string& label, std::chrono::steady_clock::time_point before)>;
using RunEventHandler = std::function<void(const RunEvent&)>;

std::string_view page_load_stage_name(PageLoadStage stage);  // "started" / "finished"

}  // namespace quelto::shell
