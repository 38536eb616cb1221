/*
 * Implements the launch steps that reach the shell. focus_running_app_window finds processes with
 * matching executable names in a process snapshot and enumerates their top-level windows. It
 * filters those windows by class, owner and tool-window style, then passes the chosen one to
 * show_and_force_foreground. resolve_shell_link, launch_path and launch_preset_by_app_paths each
 * run their COM or ShellExecute work through run_launch_thread inside an ApartmentScope, and
 * thread failures become launch_text messages.
 */
#include "quelto-windows/apps/launch_steps.h"

#include <cstdio>
#include <set>

#include "base/ascii.h"
#include "base/log.h"
#include "quelto-windows/apps/launch_thread.h"
#include "quelto-windows/ble/model_names.h"
#include "winport/messages.h"
#include "winport/shell_apps.h"
#include "winport/shell_execute.h"
#include "winport/window_query.h"
#include "winport/window_show.h"

namespace quelto::windows {

namespace {

constexpr std::size_t kClassNameBufferUnits = 256;
constexpr auto kAfterShellExecute = std::chrono::milliseconds(80);

}  // namespace

std::string app_file_name(std::string_view path) {
  // Whichever separator comes last is used, so C:\Apps\QQ.exe gives QQ.exe. A path with no
  // separator is returned whole, and a trailing separator gives an empty name.
  const std::size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool is_candidate_window_class(std::string_view class_name, bool has_title) {
  // A window with no class name is accepted only if it has a title. A named class also needs a
  // title and must not be one of the listed helper classes, compared lower-cased, so
  // Crashpad_Handler is rejected.
  if (class_name.empty()) return has_title;
  if (!has_title) return false;
  const std::string lower = base::ascii_to_lower(class_name);
  if (lower.starts_with("crashpad_")) return false;
  return lower != "ime" && lower != "msctfime ui" && lower != "chrome_widgetwin_0" && lower != "base_powermessagewindow";
}

bool show_and_force_foreground(winport::WindowHandle window, const AppsEnv& env) {
  winport::World& w = env.world_ref();
  const auto owner = winport::get_window_thread_process_id(window, w);
  // self_window only feeds the log line.
  const bool self_window = owner && owner->process_id == winport::program_window("", "").pid;
  const bool visible_before = winport::is_window_visible(window, w);
  const bool took_show_path = !visible_before;
  // A hidden window is shown and a visible but minimised one is restored. A visible, normal window
  // is left as it is.
  if (!visible_before) {
    winport::show_window(window, winport::kSwShow, w);
  } else if (winport::is_iconic(window, w)) {
    winport::show_window(window, winport::kSwRestore, w);
  }
  const winport::WindowHandle front = w.foreground();
  std::uint32_t foreground_thread = 0;
  if (front != 0) {
    if (auto front_owner = winport::get_window_thread_process_id(front, w)) foreground_thread = front_owner->thread_id;
  }
  const std::uint32_t current_thread = winport::current_thread_id();
  // foreground_thread stays 0 when there is no foreground window or its owner cannot be read.
  // Input is attached only to a known thread other than ours, and it is detached again after the
  // attempt whatever the result.
  const bool attached = foreground_thread != 0 && foreground_thread != current_thread;
  env.log_line("app_launcher action=show_and_force_foreground self_window=" + std::string(base::bool_text(self_window)) +
               " visible_before=" + base::bool_text(visible_before) + " took_show_path=" +
               base::bool_text(took_show_path) + " foreground_thread=" + std::to_string(foreground_thread) +
               " current_thread=" + std::to_string(current_thread) + " attached=" + base::bool_text(attached));
  if (attached) winport::attach_thread_input(foreground_thread, current_thread, true, w);
  const bool ok = winport::set_foreground_window(window, w);
  if (attached) winport::attach_thread_input(foreground_thread, current_thread, false, w);
  env.log_line("app_launcher action=show_and_force_foreground terminal_result=" + std::string(ok ? "passed" : "failed") +
               " set_foreground_ok=" + base::bool_text(ok));
  return ok;
}

bool focus_running_app_window(std::span<const std::string> names, const AppsEnv& env) {
  for (const std::string& name : names) {
    // If QQLive.exe is among the names, the call returns false before any process is walked.
    if (base::equals_ignoring_ascii_case(name, "QQLive.exe")) return false;
  }
  std::set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(base::ascii_to_lower(name));

  winport::World& w = env.world_ref();
  auto snapshot = winport::create_process_snapshot(w);
  if (!snapshot) return false;
  std::set<std::uint32_t> pids;
  for (;;) {
    auto entry = snapshot->next();
    if (!entry) break;  // the end, or a walk error: what was found so far counts
    if (wanted.contains(base::ascii_to_lower(entry->exe_file))) pids.insert(entry->pid);
  }
  if (pids.empty()) return false;

  bool brought_forward = false;
  winport::WindowHandle hidden = 0;
  winport::enum_windows(
      [&](winport::WindowHandle window) {
        // The guard makes later callbacks do nothing once a window has been brought forward, even
        // if enumeration goes on.
        if (brought_forward) return true;
        const auto owner = winport::get_window_thread_process_id(window, w);
        if (!owner || !pids.contains(owner->process_id)) return true;
        auto class_units = winport::get_class_name(window, kClassNameBufferUnits, w);
        const std::string class_name = class_units ? wide_buffer_to_string(*class_units) : std::string();
        const bool has_title = winport::get_window_text_length(window, w) > 0;
        if (!is_candidate_window_class(class_name, has_title)) return true;
        // Owned windows and tool windows are skipped, so only unowned application windows qualify.
        if (winport::get_window_owner(window, w) != 0) return true;
        if ((winport::get_window_ex_style(window, w) & winport::kWsExToolWindow) != 0) return true;
        if (winport::is_window_visible(window, w)) {
          if (winport::is_iconic(window, w)) winport::show_window(window, winport::kSwRestore, w);
          show_and_force_foreground(window, env);
          brought_forward = true;
          return false;
        }
        // Only the first hidden candidate in enumeration order is kept. It is the fallback when no
        // visible candidate exists.
        if (hidden == 0) hidden = window;
        return true;
      },
      w);
  // The result is true even when setting the foreground failed; the visible path behaves the same
  // way.
  if (!brought_forward && hidden != 0) {
    show_and_force_foreground(hidden, env);
    return true;
  }
  return brought_forward;
}

std::optional<ShellLinkInfo> resolve_shell_link(std::string_view path, const AppsEnv& env) {
  winport::World& w = env.world_ref();
  // The path is copied before the thread starts. The lambda captures by reference, and the thread
  // is joined before this function returns.
  const std::string file(path);
  auto read = run_launch_thread<std::optional<ShellLinkInfo>>("quelto-resolve-lnk", [&]() -> std::optional<ShellLinkInfo> {
    ApartmentScope apartment(w);
    if (!apartment.entered()) return std::nullopt;
    auto link = winport::co_create_shell_link(w);
    if (!link || !link->load(file)) return std::nullopt;
    auto target = link->get_path(kShellLinkBufferUnits);
    auto arguments = link->get_arguments(kShellLinkBufferUnits);
    auto directory = link->get_working_directory(kShellLinkBufferUnits);
    // If any of the three reads fails, the result is none rather than a partial ShellLinkInfo.
    if (!target || !arguments || !directory) return std::nullopt;
    return ShellLinkInfo{wide_buffer_to_string(*target), wide_buffer_to_string(*arguments),
                         wide_buffer_to_string(*directory)};
  });
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string shell_execute_failure(std::uintptr_t value) {
  char buf[48];
  // The value is printed in lower-case hexadecimal, so 2 gives HINSTANCE(0x2). The 48 bytes hold
  // any 64-bit value.
  std::snprintf(buf, sizeof buf, "HINSTANCE(0x%llx)", static_cast<unsigned long long>(value));
  return "ShellExecuteW 返回 " + std::string(buf);
}

LaunchResult launch_path(std::string_view path, std::optional<std::string_view> parameters,
                         std::optional<std::string_view> directory, const AppsEnv& env) {
  winport::World& w = env.world_ref();
  base::Clock& clock = env.clock_ref();
  auto ran = run_launch_thread<std::uintptr_t>("quelto-app-launch-path", [&] {
    ApartmentScope apartment(w);
    const std::uintptr_t value =
        winport::shell_execute(0, "open", path, parameters, directory, winport::kSwShowNormal, w);
    // The wait runs on the launch thread while its apartment is still entered, so the caller
    // returns no sooner than 80 ms after the shell call.
    clock.sleep_for(kAfterShellExecute);
    return value;
  });
  if (!ran) return base::fail(ran.error().launch_text());
  // ShellExecute returns a value above 32 on success. Any other value, such as 2, becomes the
  // shell_execute_failure text.
  if (*ran > 32) return {};
  return base::fail(shell_execute_failure(*ran));
}

LaunchResult launch_preset_by_app_paths(std::span<const std::string> executables, const AppsEnv& env) {
  winport::World& w = env.world_ref();
  auto ran = run_launch_thread<LaunchResult>("quelto-app-launch", [&]() -> LaunchResult {
    ApartmentScope apartment(w);
    // An empty list reports HINSTANCE(0x0). Otherwise the first name the shell opens ends the
    // loop, and if every name fails the last name's value is reported.
    std::string failure = shell_execute_failure(0);
    for (const std::string& name : executables) {
      const std::uintptr_t value =
          winport::shell_execute(0, "open", name, std::nullopt, std::nullopt, winport::kSwShowNormal, w);
      if (value > 32) return {};
      failure = shell_execute_failure(value);
    }
    return base::fail(std::move(failure));
  });
  if (!ran) return base::fail(ran.error().launch_text());
  return std::move(*ran);
}

}  // namespace quelto::windows
