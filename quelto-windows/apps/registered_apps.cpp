/*
 * Lists what the shell's Apps folder holds and opens one of its entries. request_registered_apps
 * admits one scan at a time through the process-wide scan_running flag. It runs the scan
 * (enumerate_apps_folder unless a test supplies one) on a detached thread and waits for its single
 * result on a one-slot channel until the request's start plus kRegisteredAppsWait. The scan thread
 * clears the flag through end_scan, which also wakes wait_for_registered_apps_scan_end.
 * launch_registered_app checks the target and hands it to ShellExecuteEx on a launch thread inside
 * a COM apartment.
 */
#include "quelto-windows/apps/registered_apps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ascii.h"
#include "base/channel.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "quelto-windows/apps/launch_thread.h"
#include "winport/guid.h"
#include "winport/shell_apps.h"
#include "winport/shell_execute.h"
#include "winport/win_error.h"
#include "winport/world.h"

namespace quelto::windows {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Set while an Apps-folder scan runs, process-wide; its end is announced on scan_ended.
std::atomic<bool> scan_running{false};
std::mutex scan_end_m;
std::condition_variable scan_ended;

// Runs once per admitted request: through hand_back when the thread never took over, otherwise on
// the scan thread. The flag is cleared under scan_end_m, so a waiter either sees it false or is
// already waiting when notify_all arrives.
void end_scan() {
  {
    std::lock_guard g(scan_end_m);
    scan_running = false;
  }
  scan_ended.notify_all();
}

constexpr winport::HResult kScanLimitCode = winport::hresult(0x800705B4);  // ERROR_TIMEOUT

// Matched as substrings of the lower-cased name and id by names_an_installer; an entry containing
// any of them is left out of the list.
constexpr std::string_view kSkippedWords[] = {"uninstall", "unins", "卸载", "updater", "更新程序", "安装程序"};

// Ill-formed UTF-16 gives an empty string rather than a lossy conversion; an empty name later
// drops the entry.
std::string strict_utf8(const std::u16string& units) {
  return base::is_valid_utf16(units) ? base::utf16_to_utf8(units) : std::string();
}

// 8-4-4-4-12 hexadecimal digits with hyphens.
bool is_guid_text(std::string_view text) {
  // 36 is 32 hex digits plus the four hyphens at offsets 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !base::is_hex_digit(text[i])) return false;
  }
  return true;
}

// Accepts a drive path such as "C:\x" or "c:/x", a path starting with two backslashes, or one
// starting with "/"; "x.exe" is refused.
bool is_absolute_path(std::string_view path) {
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive || path.starts_with("\\\\") || path.starts_with("/");
}

std::string join_path(std::string folder, std::string_view rest) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder + std::string(rest);
}

// "{GUID}\rest" with a known folder: that folder's path joined with the rest.
std::string resolve_known_folder_id(std::string id, winport::World& w) {
  // Any id not of this shape, or whose folder cannot be resolved, comes back unchanged. Example:
  // "{GUID}\Tool\tool.exe" with the folder at "C:\Programs" becomes "C:\Programs\Tool\tool.exe";
  // substr(close + 2) skips both "}" and the backslash.
  if (!id.starts_with('{')) return id;
  const std::size_t close = id.find("}\\", 1);
  if (close == std::string::npos) return id;
  const std::string_view guid_text = std::string_view(id).substr(1, close - 1);
  if (!is_guid_text(guid_text)) return id;
  auto guid = winport::Guid::parse(guid_text);
  if (!guid) return id;
  auto folder = winport::sh_get_known_folder_path(*guid, w);
  if (!folder) return id;
  return join_path(base::utf16_to_utf8(*folder), std::string_view(id).substr(close + 2));
}

// Only an absolute path to an existing non-directory ending in ".exe" or ".lnk" (any case) counts;
// anything else is handled as an Apps-folder id.
bool is_existing_app_file(const std::string& id, winport::World& w) {
  if (!is_absolute_path(id)) return false;
  auto attributes = winport::get_file_attributes(id, w);
  if (!attributes || (*attributes & winport::kFileAttributeDirectory) != 0) return false;
  const std::string lower = base::unicode_to_lower(id);
  return lower.ends_with(".exe") || lower.ends_with(".lnk");
}

bool names_an_installer(const std::string& name, const std::string& id) {
  const std::string text = base::unicode_to_lower(name + " " + id);
  for (std::string_view word : kSkippedWords) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string scan_failure(const winport::WinError& error) { return "读取 Windows 应用列表失败：" + error.text(); }

}  // namespace

// Fails as a whole, with no partial list, once the time since `start` reaches kAppsFolderScanLimit
// or the kept entries reach kMaxAppListEntries. The limit is one second under kRegisteredAppsWait,
// so a slow scan can report its own failure before the requester gives up.
AppListResult enumerate_apps_folder(base::Clock::Instant start, const AppsEnv& env) {
  winport::World& w = env.world_ref();
  base::Clock& clock = env.clock_ref();
  ApartmentScope apartment(w);
  if (!apartment.entered()) return base::fail(apartment.error_text());

  auto folder = winport::sh_create_item_in_known_folder(winport::kFolderIdAppsFolder, w);
  if (!folder) return base::fail(scan_failure(folder.error()));
  auto items = folder->bind_to_enum_items();
  if (!items) return base::fail(scan_failure(items.error()));

  AppList kept;
  for (;;) {
    if (duration_cast<std::chrono::seconds>(clock.now() - start) >= kAppsFolderScanLimit ||
        kept.size() >= kMaxAppListEntries) {
      return base::fail(scan_failure(winport::WinError{kScanLimitCode, "Application scan limit reached"}));
    }
    auto next = items->next();
    if (!next) return base::fail(scan_failure(next.error()));
    // An empty optional marks the end of the enumeration; an error ends the scan with a failure.
    if (!*next) break;
    const winport::AppShellItem& item = **next;
    auto display = item.get_display_name(winport::Sigdn::normal_display);
    // An item whose display name or parsing name cannot be read is skipped, not counted as a
    // failure.
    if (!display) continue;
    std::string name = strict_utf8(*display);
    auto parsing = item.get_display_name(winport::Sigdn::parent_relative_parsing);
    if (!parsing) continue;
    std::string id = resolve_known_folder_id(strict_utf8(*parsing), w);

    std::string target;
    // A file path is kept as the target itself; any other id becomes kAppsFolderTargetPrefix plus
    // the id and is dropped when is_apps_folder_target rejects it.
    if (is_existing_app_file(id, w)) {
      target = id;
    } else {
      target = std::string(kAppsFolderTargetPrefix) + id;
      if (!is_apps_folder_target(target)) continue;
    }
    if (name.empty()) continue;
    if (names_an_installer(name, id)) continue;
    kept.push_back(model::CustomAppPick{std::move(name), std::move(target)});
  }
  return normalize_app_list(std::move(kept));
}

AppListResult request_registered_apps(const AppsEnv& env) {
  // Captures env by value, so the detached scan thread's closure holds its own copy and does not
  // refer to the caller's AppsEnv.
  return request_registered_apps(env, [env](base::Clock::Instant start) { return enumerate_apps_folder(start, env); });
}

AppListResult request_registered_apps(const AppsEnv& env,
                                      std::function<AppListResult(base::Clock::Instant start)> scan) {
  bool idle = false;
  // Sets the flag only if it was false; a concurrent request sees true and is refused at once
  // without waiting.
  if (!scan_running.compare_exchange_strong(idle, true)) {
    return base::fail(std::string(kRegisteredAppsBusy));
  }
  // Until the scan's thread owns the flag, every way out (an exception too) hands it back,
  // or every later request would be refused as busy.
  base::ScopeExit hand_back([] { end_scan(); });
  base::Clock& clock = env.clock_ref();
  const base::Clock::Instant start = clock.now();
  env.log_line("registered_apps phase=requested source=windows_appsfolder");

  auto [sender, receiver] = base::channel<AppListResult>(clock, 1);
  auto thread = base::spawn_named(
      "quelto-apps-scan",
      [sender = std::move(sender), scan = std::move(scan), start]() mutable {
        std::optional<AppListResult> result;
        try {
          result.emplace(scan(start));
        } catch (...) {
          // A scan that unwinds sends nothing: the requester reports the time-out.
        }
        // The scan is over: a request made once this result is out must not find the flag
        // still set.
        end_scan();
        // (void) discards whether the send went through; once the requester has stopped waiting,
        // nobody reads the result.
        if (result) (void)sender.try_send(std::move(*result));
      },
      base::SpawnOptions{.detached = true});
  // A failed spawn leaves hand_back armed, so the flag is cleared on return.
  if (!thread) return base::fail("无法启动应用扫描：" + base::os_error_message(thread.error()));
  hand_back.release();  // the thread ends the scan

  // The deadline counts from the request's start. On time-out the scan thread keeps running and
  // keeps the flag set, so later requests stay busy until it ends.
  auto received = receiver.recv_until(start + kRegisteredAppsWait);
  AppListResult outcome = received ? std::move(*received) : base::fail(std::string("应用扫描超时，请稍后重试"));
  const auto elapsed = duration_cast<milliseconds>(clock.now() - start).count();
  env.log_line("registered_apps phase=completed terminal_result=" + std::string(outcome ? "passed" : "failed") +
               " count=" + std::to_string(outcome ? outcome->size() : 0) + " elapsed_ms=" + std::to_string(elapsed));
  return outcome;
}

bool registered_apps_scan_running() { return scan_running.load(); }

// The predicate is checked under scan_end_m before any wait, so a scan that has already ended
// returns true at once; false means the deadline passed with a scan still running.
bool wait_for_registered_apps_scan_end(base::Clock& clock, base::Clock::Instant deadline) {
  std::unique_lock lock(scan_end_m);
  return clock.wait_until(lock, scan_ended, deadline, [] { return !scan_running.load(); });
}

base::Expected<void, std::string> launch_registered_app(std::string_view target, const AppsEnv& env) {
  if (!is_apps_folder_target(target)) return base::fail(std::string("无效的 Windows 应用目标"));
  env.log_line("registered_app_launch phase=requested");
  base::Clock& clock = env.clock_ref();
  const base::Clock::Instant start = clock.now();
  winport::World& w = env.world_ref();
  const std::string file(target);

  auto ran = run_launch_thread<base::Expected<void, std::string>>(
      "quelto-registered-launch", [&]() -> base::Expected<void, std::string> {
        ApartmentScope apartment(w);
        if (!apartment.entered()) return base::fail(apartment.error_text());
        winport::ShellExecuteInfo info;
        // SEE_MASK_NOASYNC makes ShellExecuteEx finish before returning; SEE_MASK_FLAG_NO_UI
        // suppresses the shell's error dialogs, so a failure comes back only as text.
        info.mask = winport::kSeeMaskNoAsync | winport::kSeeMaskFlagNoUi;
        info.verb = "open";
        info.file = file;
        info.show = winport::kSwShowNormal;
        auto launched = winport::shell_execute_ex(info, w);
        if (!launched) {
          // Keeps the low 16 bits of the error and sets 0x8007 above them, turning a Win32 error
          // code into an HRESULT for win_error to describe in the UI language.
          const winport::HResult hr = winport::hresult(0x80070000u | (launched.error() & 0xFFFFu));
          return base::fail(winport::win_error(hr, w.ui_language()).text());
        }
        return {};
      });
  // A thread that never started returns the system's text unlogged; any other thread failure
  // becomes "启动线程异常退出" and is logged like a result.
  if (!ran && ran.error().kind == LaunchThreadFailure::Kind::not_started) {
    return base::fail(ran.error().system_text);
  }
  base::Expected<void, std::string> outcome =
      ran ? std::move(*ran) : base::Expected<void, std::string>(base::fail(std::string("启动线程异常退出")));
  const auto elapsed = duration_cast<milliseconds>(clock.now() - start).count();
  // Success only means the shell accepted the request, hence "submitted" and
  // target_result=unknown.
  env.log_line("registered_app_launch phase=completed terminal_result=" + std::string(outcome ? "submitted" : "failed") +
               " target_result=unknown elapsed_ms=" + std::to_string(elapsed));
  return outcome;
}

}  // namespace quelto::windows
