#include "quelto-windows/input/lock_open_with_guard.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/channel.h"
#include "base/log_sink.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "winport/messages.h"
#include "winport/process_handle.h"
#include "winport/shell_execute.h"
#include "winport/win_event.h"
#include "winport/window_query.h"

namespace quelto::windows {

using namespace std::chrono_literals;

struct OpenWithGuard::State {
  State(winport::World& w, base::Clock& c, LogLine l) : world(w), clock(c), log(std::move(l)), epoch(c.now()) {}

  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - epoch).count());
  }
  void line(std::string text) const { base::log_to(log, std::move(text)); }

  winport::World& world;
  base::Clock& clock;
  const LogLine log;
  const base::Clock::Instant epoch;

  std::atomic<bool> tv_pressed_since_lock{false};
  std::atomic<bool> open_guard_active{false};
  std::atomic<std::uint64_t> open_guard_deadline_ms{0};
};

namespace {

using State = OpenWithGuard::State;

constexpr auto kReadyWait = 500ms;
constexpr auto kPumpSleep = 5ms;
constexpr std::uint32_t kGuardImagePathUnits = 512;

std::uint64_t guard_deadline_after(std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return now_ms > kMax - kOpenGuardLifetimeMs ? kMax : now_ms + kOpenGuardLifetimeMs;
}

// Cuts `path` at its last separator: (folder, file name).
std::pair<std::string_view, std::string_view> split_last_separator(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

std::string folder_key(std::string_view folder) {
  std::string key = base::ascii_to_lower(folder);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// open_with_guard_event_proc: runs on the guard thread inside its message pump, for each
// window-creation event of another process. Every failure just leaves the window alone.
void open_with_guard_event_proc(const State& s, winport::WindowHandle hwnd, std::int32_t id_object) {
  if (id_object != winport::kObjIdWindow || hwnd == 0) return;
  const auto owner = winport::get_window_thread_process_id(hwnd, s.world);
  const winport::ProcessId pid = owner ? owner->process_id : 0;
  if (pid == 0) return;
  auto process = winport::open_process(winport::kProcessQueryLimitedInformation | winport::kProcessTerminate, false,
                                       pid, s.world);
  if (!process) return;
  const auto units = process->query_full_process_image_name(winport::kProcessNameWin32, kGuardImagePathUnits);
  if (!units) {
    process->close();
    return;
  }
  const std::string image = base::utf16_to_utf8(*units);
  // The system folder is read on each event, as the folder may only be known late.
  const auto system_directory = winport::get_system_directory(s.world);
  if (!system_directory || !is_system_protocol_chooser(image, *system_directory)) {
    process->close();
    return;
  }
  const bool terminated = process->terminate(0) == 0;
  process->close();  // a failure to close changes nothing here
  s.line(std::string("open_with_guard phase=intercepted terminal_result=") + (terminated ? "passed" : "failed") +
         " target_kind=system_protocol_chooser");
}

// run_open_with_guard_hook: the body of the guard thread.
void run_open_with_guard_hook(const std::shared_ptr<State>& s, base::Sender<bool> ready) {
  const State* state = s.get();
  auto hook = winport::set_win_event_hook(
      winport::kEventObjectCreate, winport::kEventObjectCreate,
      [state](winport::WinEventHookId, std::uint32_t, winport::WindowHandle hwnd, std::int32_t id_object,
              std::int32_t, std::uint32_t, std::uint32_t) { open_with_guard_event_proc(*state, hwnd, id_object); },
      0, 0, winport::kWinEventOutOfContext | winport::kWinEventSkipOwnProcess, s->world);
  if (!hook) {
    ready.send(false);
    s->open_guard_active.store(false);
    return;
  }
  ready.send(true);
  for (;;) {
    // The deadline is read on every pass: a later arming extends this guard.
    while (s->now_ms() < s->open_guard_deadline_ms.load()) {
      while (auto msg = winport::peek_message(0, 0, 0, winport::kPmRemove, s->world)) {
        winport::translate_message(*msg);
        winport::dispatch_message(*msg, s->world);
      }
      s->clock.sleep_for(kPumpSleep);
    }
    // Hand the guard back, then look at the deadline once more: an arming between the last
    // check and now saw the guard active and only moved the deadline, so this thread takes the
    // guard up again (unless a new guard thread already has).
    s->open_guard_active.store(false);
    if (s->now_ms() >= s->open_guard_deadline_ms.load()) break;
    bool idle = false;
    if (!s->open_guard_active.compare_exchange_strong(idle, true)) break;
  }
  const bool removed = hook->unhook();
  s->line(std::string("open_with_guard phase=completed terminal_result=") + (removed ? "passed" : "failed") +
          " reason=window_elapsed");
}

}  // namespace

bool is_system_protocol_chooser(std::string_view image_path, std::string_view system_directory) {
  const auto [folder, name] = split_last_separator(image_path);
  if (!base::equals_ignoring_ascii_case(name, "openwith.exe")) return false;
  const std::string system_key = folder_key(system_directory);
  return !system_key.empty() && folder_key(folder) == system_key;
}

OpenWithGuard::OpenWithGuard(winport::World& world, base::Clock& clock, LogLine log)
    : state_(std::make_shared<State>(world, clock, std::move(log))) {}

OpenWithGuard::~OpenWithGuard() = default;

void OpenWithGuard::set_tv_pressed_since_lock() { state_->tv_pressed_since_lock.store(true); }

bool OpenWithGuard::tv_pressed_since_lock() const { return state_->tv_pressed_since_lock.load(); }

bool OpenWithGuard::active() const { return state_->open_guard_active.load(); }

std::uint64_t OpenWithGuard::deadline_ms() const { return state_->open_guard_deadline_ms.load(); }

std::uint64_t OpenWithGuard::now_ms() const { return state_->now_ms(); }

void OpenWithGuard::start() {
  State& s = *state_;
  if (!s.tv_pressed_since_lock.exchange(false)) {
    s.line("open_with_guard phase=skipped reason=no_tv_since_last_lock");
    return;
  }
  s.open_guard_deadline_ms.store(guard_deadline_after(s.now_ms()));
  bool idle = false;
  if (!s.open_guard_active.compare_exchange_strong(idle, true)) {
    s.line("open_with_guard phase=ready terminal_result=passed reason=already_active");
    return;
  }
  // Until the guard thread owns the flag, every way out (an exception too) hands it back,
  // or no guard would start again.
  base::ScopeExit hand_back([&s] { s.open_guard_active.store(false); });
  auto [ready_tx, ready_rx] = base::channel<bool>(s.clock, 1);
  auto thread = base::spawn_named(std::string(kOpenWithGuardThreadName),
                                  [state = state_, tx = std::move(ready_tx)]() mutable {
                                    run_open_with_guard_hook(state, std::move(tx));
                                  });
  if (!thread) {
    hand_back.release();
    s.open_guard_active.store(false);
    s.line("open_with_guard phase=ready terminal_result=failed error_domain=thread error_code=spawn_failed "
           "retryable=true");
    return;
  }
  hand_back.release();  // the thread hands it back
  const auto reported = ready_rx.recv_until(s.clock.now() + kReadyWait);
  if (!reported) {
    s.line("open_with_guard phase=ready terminal_result=failed error_domain=thread error_code=ready_timeout "
           "retryable=true");
  } else if (*reported) {
    s.line("open_with_guard phase=ready terminal_result=passed lifetime_ms=" + std::to_string(kOpenGuardLifetimeMs));
  } else {
    s.line("open_with_guard phase=ready terminal_result=failed error_domain=win32 "
           "error_code=hook_registration_failed retryable=true");
  }
  thread->detach();  // it runs on to its deadline by itself
}

OpenWithGuard& open_with_guard() {
  static OpenWithGuard* const guard = new OpenWithGuard(winport::world(), base::default_clock());  // never destroyed
  return *guard;
}

void set_tv_pressed_since_lock() { open_with_guard().set_tv_pressed_since_lock(); }

void start_open_with_guard() { open_with_guard().start(); }

}  // namespace quelto::windows
