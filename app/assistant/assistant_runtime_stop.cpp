// The managed stop of the assistant: its legacy subtitle windows closed first, then its stop
// event set and its exit awaited for at most 20 s, without the assistant process lock. The
// assistant is never killed: when it offers no event or does not end in time, it stays
// registered and running and the caller reports the postponement.
//
// The end of an assistant left by an earlier run, through its record: the same stop event
// and grace, then a kill, since no later start can replace it while it runs. Only this
// installation's interpreter, recorded by an application that has ended, is ever ended.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "app/assistant/child_record.h"
#include "app/assistant/radezer_process.h"
#include "base/ascii.h"
#include "base/file_read.h"
#include "base/scope_exit.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "winport/machine_process.h"
#include "winport/messages.h"
#include "winport/process.h"
#include "winport/process_handle.h"
#include "winport/raw_input.h"
#include "winport/window_query.h"
#include "winport/window_show.h"
#include "winport/win_error.h"
#include "winport/window_text.h"

namespace quelto::app::assistant {

namespace fs = std::filesystem;

namespace {

constexpr auto kStopDeadline = kAssistantStopGrace;
// A killed leftover ends at once unless the kernel holds it; its end is awaited this long.
constexpr auto kKilledLeftoverBound = std::chrono::seconds(2);
constexpr auto kKilledPoll = std::chrono::milliseconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::uint32_t kSubtitleWaitMs = 1500;
constexpr std::uint32_t kTitleCapacity = 64;
constexpr std::uint32_t kImageCapacity = 32768;
constexpr std::uint32_t kWmClose = 0x0010;
constexpr std::uint32_t kWmQuit = 0x0012;
constexpr std::uint32_t kErrorWouldBlock = 10035;  // WSAEWOULDBLOCK's kind: the stop found no entry
constexpr std::uint32_t kErrorTimeout = 1460;       // ERROR_TIMEOUT

constexpr const char* kSubtitleTitle = "岚宝字幕";

// A Win32 failure's system text, as the log lines carry it.
std::string win32_text(std::uint32_t code) {
  return winport::win_error(winport::hresult(static_cast<std::uint32_t>(base::hresult_from_win32(code)))).text();
}

// The event the assistant of process `pid` exits on.
std::string stop_event_name(std::uint32_t pid) { return "Local\\Mivora.Lanbao.Stop." + std::to_string(pid); }

std::string canonical_text(const fs::path& path, bool& ok) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  ok = !ec;
  return ok ? c.string() : std::string();
}

// Whether `image` is the file `interpreter` names (both resolved, as the system names a
// process's image).
bool same_image(const std::string& image, const fs::path& interpreter) {
  bool image_ok = false;
  bool interpreter_ok = false;
  const std::string image_text = canonical_text(fs::path(image), image_ok);
  const std::string interpreter_text = canonical_text(interpreter, interpreter_ok);
  return image_ok && interpreter_ok && base::equals_ignoring_ascii_case(image_text, interpreter_text);
}

// A read of the record that says it is no record at all (a link, a FIFO or anything else
// that is not a regular file, or far too long), as opposed to one that failed for now.
bool not_a_record(const base::Error& error) {
  return base::is_not_regular_file(error) || error.code == base::win32_error_from_errno(ELOOP) ||
         error.code == base::kErrorFileTooLarge;
}

// Removes the temporaries of the record's writes (write_file_atomic's
// "<name>.<16 hex digits>.pending") that a write cut short left beside it.
void remove_record_temporaries(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".";
  constexpr std::string_view suffix = ".pending";
  constexpr std::size_t kHexDigits = 16;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kHexDigits + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view digits = std::string_view(name).substr(prefix.size(), kHexDigits);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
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
    // A launch that is preparing the runtime spawns its child first: that child is the one
    // to stop.
    std::unique_lock g(lock_);
    wait_for_launches_locked(g);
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
  const std::string event_name = stop_event_name(pid);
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
  // An update replaces the files a launch's preparation works on: it waits for that to end.
  std::unique_lock g(lock_);
  wait_for_launches_locked(g);
  if (exiting() || updating()) return base::fail(std::string("岚宝正在更新或退出，请稍后重试"));
  updating_.store(true);
  return {};
}

}  // namespace quelto::app::assistant

namespace quelto::app::assistant {

void AssistantRuntime::end_leftover_child(const base::StopToken& stop) {
  const auto file = deps_.child_record_file ? deps_.child_record_file() : std::nullopt;
  if (!file) return;
  {
    // A child of this run rewrites the record: what is on file is then its own.
    std::lock_guard g(lock_);
    if (child_) return;
    ++leftover_endings_;
  }
  const base::ScopeExit done([this] {
    std::lock_guard g(lock_);
    --leftover_endings_;
  });
  remove_record_temporaries(*file);
  const auto forget = [&file] {
    std::error_code ec;
    fs::remove(*file, ec);
  };
  // Never through a link and never waiting on a FIFO: only a regular file is a record.
  auto read = base::read_regular_file_at(AT_FDCWD, file->string(), kChildRecordCap);
  if (!read) {
    const base::Error& error = read.error();
    if (error.code == base::kErrorFileNotFound || error.code == base::kErrorPathNotFound) return;
    if (!not_a_record(error)) {
      // The record may well name a leftover still: it stays for a later start to read.
      log("radezer_leftover action=keep reason=" + base::os_error_message(error));
      return;
    }
    log("radezer_leftover action=discard reason=unreadable_record");
    return forget();
  }
  read->fd.reset();
  const std::optional<ChildRecordContents> record = parse_child_record(read->bytes);
  if (!record) {
    log("radezer_leftover action=discard reason=unreadable_record");
    return forget();
  }
  const AssistantProcessIdentity* recorded = &record->child;
  const std::string pid_text = " pid=" + std::to_string(recorded->pid);
  // The handle names one process for good; what it says of that process is compared with
  // the record, and only that process is ever signalled.
  auto process = winport::open_machine_process(recorded->pid);
  if (!process) {
    if (process.error() != winport::kErrorInvalidParameter) {
      log("radezer_leftover action=keep reason=" + win32_text(process.error()) + pid_text);
      return;
    }
    log("radezer_leftover action=discard reason=not_running" + pid_text);
    return forget();
  }
  AssistantProcessIdentity now;
  now.pid = process->pid();
  auto start_time = process->creation_time();
  auto image = process->image_path();
  for (const std::uint32_t error : {start_time ? 0u : start_time.error(), image ? 0u : image.error()}) {
    if (error == 0) continue;
    if (error == winport::kErrorGenFailure) {  // ended while it was read
      log("radezer_leftover action=discard reason=not_running" + pid_text);
      return forget();
    }
    if (error != base::kErrorAccessDenied) {
      log("radezer_leftover action=keep reason=" + win32_text(error) + pid_text);
      return;
    }
  }
  if (start_time) now.start_time = *start_time;
  if (image) now.image_path = std::move(*image);
  if (!start_time || !image || !same_assistant_process(*recorded, now)) {
    log("radezer_leftover action=discard reason=identity_mismatch" + pid_text);
    return forget();
  }
  // Only this installation's assistant interpreter is ever ended, and never this process,
  // whatever the record says.
  if (now.pid == static_cast<std::uint32_t>(::getpid()) ||
      !same_image(now.image_path, assistant_dir() / "runtime" / "pythonw.exe")) {
    log("radezer_leftover action=discard reason=not_our_assistant" + pid_text);
    return forget();
  }
  // The child of an application that still runs (another instance, which its own runtime
  // folder let past the single-instance guard) is that application's, not a leftover.
  if (record->owner) {
    const AssistantProcessIdentity& owner = *record->owner;
    const std::string owner_text = " owner=" + std::to_string(owner.pid);
    auto owner_now = winport::query_process_start(owner.pid);
    if (!owner_now && owner_now.error() != winport::kErrorInvalidParameter &&
        owner_now.error() != base::kErrorAccessDenied) {
      log("radezer_leftover action=keep reason=" + win32_text(owner_now.error()) + pid_text + owner_text);
      return;
    }
    if (owner_now && same_assistant_process(owner, AssistantProcessIdentity{.pid = owner.pid,
                                                                             .start_time = owner_now->creation_time,
                                                                             .image_path = owner_now->image_path})) {
      log("radezer_leftover action=keep reason=owner_running" + pid_text + owner_text);
      return;
    }
  }
  log("radezer_leftover action=end phase=started" + pid_text);
  base::Clock& c = clock();
  const auto deadline = c.now() + kStopDeadline;
  const std::string event_name = stop_event_name(recorded->pid);
  bool signalled = false;
  for (;;) {
    auto exited = process->has_exited();
    if (!exited) {
      log("radezer_leftover action=end terminal_result=failed reason=" + win32_text(exited.error()) + pid_text);
      return;
    }
    if (*exited) {
      log("radezer_leftover action=end terminal_result=passed via=stop_event" + pid_text);
      return forget();
    }
    if (!signalled) {
      if (auto opened = winport::open_event(event_name)) signalled = static_cast<bool>(opened->set());
    }
    if (c.now() >= deadline) break;
    if (exiting() || !stop.sleep_for(c, kPollInterval)) {
      log("radezer_leftover action=end terminal_result=failed reason=exiting" + pid_text);
      return;
    }
  }
  // Still the recorded process after the grace: ended here, as no start can replace it.
  if (auto killed = process->terminate(); !killed) {
    log("radezer_leftover action=end terminal_result=failed via=kill reason=" + win32_text(killed.error()) +
        pid_text);
    return;
  }
  // Only the kernel paces a killed process's end, so that wait is in real time whatever clock
  // the runtime is given.
  static base::RealClock real_clock;
  const auto killed_deadline = real_clock.now() + kKilledLeftoverBound;
  for (;;) {
    auto exited = process->has_exited();
    if (exited && *exited) {
      log("radezer_leftover action=end terminal_result=passed via=kill" + pid_text);
      return forget();
    }
    if (!exited || real_clock.now() >= killed_deadline || !stop.sleep_for(real_clock, kKilledPoll)) {
      log("radezer_leftover action=end terminal_result=failed via=kill reason=still_running" + pid_text);
      return;
    }
  }
}

}  // namespace quelto::app::assistant
