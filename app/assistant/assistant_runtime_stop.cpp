// The managed stop of the assistant: its legacy subtitle windows closed first, then its stop
// event set and its exit awaited for at most 20 s, without the assistant process lock. The
// assistant is never killed: when it offers no event or does not end in time, it stays
// registered and running and the caller reports the postponement.

#include <algorithm>
#include <set>

#include "app/assistant/radezer_process.h"
#include "base/ascii.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "winport/messages.h"
#include "winport/process.h"
#include "winport/process_handle.h"
#include "winport/raw_input.h"
#include "winport/window_query.h"
#include "winport/window_show.h"
#include "winport/window_text.h"

namespace quelto::app::assistant {

namespace fs = std::filesystem;

namespace {

constexpr auto kStopDeadline = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::uint32_t kSubtitleWaitMs = 1500;
constexpr std::uint32_t kTitleCapacity = 64;
constexpr std::uint32_t kImageCapacity = 32768;
constexpr std::uint32_t kWmClose = 0x0010;
constexpr std::uint32_t kWmQuit = 0x0012;
constexpr std::uint32_t kErrorWouldBlock = 10035;  // WSAEWOULDBLOCK's kind: the stop found no entry
constexpr std::uint32_t kErrorTimeout = 1460;       // ERROR_TIMEOUT

constexpr const char* kSubtitleTitle = "岚宝字幕";

std::string canonical_text(const fs::path& path, bool& ok) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  ok = !ec;
  return ok ? c.string() : std::string();
}

// Asks the subtitle windows that the child's own children show to close, and waits for
// those processes a little: they hold the assistant's files open.
void close_legacy_subtitles(std::uint32_t child_pid, const fs::path& interpreter) {
  bool ok = false;
  const std::string interpreter_text = canonical_text(interpreter, ok);
  if (!ok) return;
  auto snapshot = winport::create_process_snapshot();
  if (!snapshot) return;
  std::set<std::uint32_t> children;
  for (;;) {
    auto entry = snapshot->next();
    if (!entry) break;
    if (entry->parent_pid == child_pid) children.insert(entry->pid);
  }
  std::vector<winport::ProcessHandle> kept;
  const std::u16string title = base::utf8_to_utf16(kSubtitleTitle);
  winport::enum_windows([&](winport::WindowHandle window) {
    auto owner = winport::get_window_thread_process_id(window);
    if (!owner || !children.contains(owner->process_id)) return true;
    auto text = winport::get_window_text(window, kTitleCapacity);
    if (!text || *text != title) return true;
    auto process = winport::open_process(winport::kSynchronize | winport::kProcessQueryLimitedInformation, false,
                                         owner->process_id);
    if (!process) return true;
    auto image = process->query_full_process_image_name(winport::kProcessNameWin32, kImageCapacity);
    bool same = false;
    if (image) {
      bool canonical_ok = false;
      const std::string image_text = canonical_text(fs::path(base::utf16_to_utf8(*image)), canonical_ok);
      same = canonical_ok && base::equals_ignoring_ascii_case(image_text, interpreter_text);
    }
    if (same && winport::post_message(window, kWmClose, 0, 0)) {
      (void)winport::post_thread_message(owner->thread_id, kWmQuit, 0, 0);
      kept.push_back(std::move(*process));
    } else {
      (void)process->close();
    }
    return true;
  });
  for (const winport::ProcessHandle& process : kept) {
    (void)process.wait(kSubtitleWaitMs);
    (void)process.close();
  }
}

}  // namespace

base::Result<void> AssistantRuntime::stop_assistant_process() {
  // Decided under the lock; the subtitles and the exit are waited for without it, so the
  // child's queries (the status, the official binding's identity check) are answered
  // meanwhile. While a stop is under way no start replaces the entry it is waiting on.
  std::uint32_t pid = 0;
  {
    std::lock_guard g(lock_);
    auto state = test_child_locked();
    if (!state) return base::fail(std::move(state).error());
    if (*state == ChildState::none) return {};
    if (*state == ChildState::exited) {
      child_.reset();  // gone: its handle is closed with the entry
      return {};
    }
    pid = child_->process.pid();
    ++stops_under_way_;
  }
  base::Result<void> waited{};
  try {
    waited = wait_for_stopped_child(pid);
  } catch (...) {
    std::lock_guard g(lock_);
    --stops_under_way_;
    throw;
  }
  std::lock_guard g(lock_);
  --stops_under_way_;
  if (!waited) return waited;
  // Another stop that waited alongside may have closed the entry already.
  if (child_) {
    auto state = test_child_locked();
    if (!state) return base::fail(std::move(state).error());
    if (*state == ChildState::exited) child_.reset();
  }
  return {};
}

base::Result<void> AssistantRuntime::wait_for_stopped_child(std::uint32_t pid) {
  close_legacy_subtitles(pid, assistant_dir() / "runtime" / "pythonw.exe");
  base::Clock& c = clock();
  const auto deadline = c.now() + kStopDeadline;
  const std::string event_name = "Local\\Mivora.Lanbao.Stop." + std::to_string(pid);
  bool signalled = false;
  for (;;) {
    base::Result<ChildState> tested = ChildState::none;
    {
      std::lock_guard g(lock_);
      tested = test_child_locked();
    }
    if (!tested) return base::fail(std::move(tested).error());
    if (*tested != ChildState::running) return {};
    if (!signalled) {
      auto opened = winport::open_event(event_name);
      if (opened) {
        if (auto set = opened->set(); !set) return base::fail(std::move(set).error());
        opened->close();
        signalled = true;
        continue;
      }
      if (c.now() >= deadline) {
        return base::fail(kErrorWouldBlock, std::string("当前岚宝没有受管退出入口，已延期，未强杀"));
      }
    } else if (c.now() >= deadline) {
      return base::fail(kErrorTimeout, std::string("岚宝尚未正常退出，未强制停止"));
    }
    c.sleep_for(kPollInterval);
  }
}

base::Expected<void, std::string> AssistantRuntime::ensure_assistant_not_busy() {
  std::lock_guard g(lock_);
  if (exiting() || updating()) return base::fail(std::string("岚宝正在更新或退出，请稍后重试"));
  updating_.store(true);
  return {};
}

}  // namespace quelto::app::assistant
