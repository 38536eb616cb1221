/*
 * Keeps the current user's Run value "Quelto" in step with the launch_at_login setting and reports
 * whether that value points at the running executable. Small accessors take the registry, clock
 * and executable-path source from the env, or the process's own when the member is null.
 * is_launch_at_login_registered reads the value and compares the path it names with the running
 * executable after folding A-Z case and slashes. apply_launch_at_login_registry writes the quoted
 * path or deletes the value. sync_launch_at_login_at_startup and set_launch_at_login both build on
 * it; the latter saves the setting afterwards and puts the registry back if that save fails.
 */
#include "app/settings/launch_at_login.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace quelto::app::settings {

namespace {

// Each accessor falls back to the process-wide default when its env member is null or empty, so a
// default-constructed env acts on the process itself.
winport::Registry& registry_of(const LaunchAtLoginEnv& env) {
  return env.registry != nullptr ? *env.registry : winport::registry();
}

base::Clock& clock_of(const LaunchAtLoginEnv& env) { return env.clock != nullptr ? *env.clock : base::default_clock(); }

base::Result<std::string> executable_path_of(const LaunchAtLoginEnv& env) {
  return env.executable_path ? env.executable_path() : current_executable_path();
}

// The path as Windows gives it as text: what is not valid UTF-8 becomes U+FFFD.
std::string as_text(std::string_view path) {
  // The path is encoded as REG_SZ data and decoded again, so it is converted exactly as text read
  // back from the registry would be; if the result ends in a NUL, one is dropped so it can match
  // the trimmed value text.
  std::string text = winport::registry_data_as_text(winport::registry_sz_data(path));
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

base::Result<std::string> current_executable_path() {
  // readlink neither adds a terminator nor reports truncation, so a result that fills the whole
  // buffer may be cut short: the buffer doubles (4096, 8192, ...) and the read is repeated until
  // it is shorter than the buffer. A failing readlink returns the errno as the error.
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::fail(base::os_error_from_errno(errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string path_comparison_form(std::string_view path) {
  // Only ASCII letters are lowered, so "C:/Apps/Quelto.EXE" gives "c:\apps\quelto.exe".
  std::string out = base::ascii_to_lower(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string run_value_executable_path(std::span<const std::uint8_t> data) {
  std::string text = winport::registry_data_as_text(data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Every trailing NUL is removed first, since the data may carry its terminator or more than one.
  text = base::unicode_trim(text);
  std::string_view rest = text;
  // Quoted form: "\"C:\Program Files\Q.exe\" --flag" gives C:\Program Files\Q.exe; with no closing
  // quote, find yields npos and the rest of the text is taken.
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return base::unicode_trim(rest.substr(0, rest.find('"')));
  }
  // Unquoted form stops at the first space, so "C:\Program Files\Q.exe" without quotes names
  // "C:\Program".
  return base::unicode_trim(rest.substr(0, rest.find(' ')));
}

std::string win32_error_form(std::uint32_t code) { return "WIN32_ERROR(" + std::to_string(code) + ")"; }

bool is_launch_at_login_registered(const LaunchAtLoginEnv& env) {
  winport::Registry& reg = registry_of(env);
  auto key = reg.open_key(winport::RegistryRoot::current_user, kRunKeyPath, winport::kKeyQueryValue);
  if (!key) return false;
  auto info = reg.query_value_info(*key, kRunValueName);
  // A missing key, a failed size query or an empty value all read as not registered; the size from
  // the query is the number of bytes then read.
  if (!info || info->size == 0) return false;
  auto value = reg.query_value(*key, kRunValueName, info->size);
  key->close();
  if (!value) return false;
  auto exe = executable_path_of(env);
  if (!exe) return false;
  const std::string named = run_value_executable_path(value->data);
  // An empty named path never counts as a match, even against an empty executable path.
  if (named.empty()) return false;
  return path_comparison_form(named) == path_comparison_form(as_text(*exe));
}

base::Expected<void, std::string> apply_launch_at_login_registry(bool enabled, const LaunchAtLoginEnv& env) {
  winport::Registry& reg = registry_of(env);
  if (enabled) {
    auto exe = executable_path_of(env);
    if (!exe) return base::fail("获取应用程序路径失败：" + base::os_error_message(exe.error()));
    // The path is quoted so that run_value_executable_path reads it back whole when it contains
    // spaces.
    const std::string data = "\"" + *exe + "\"";
    auto key = reg.create_key(winport::RegistryRoot::current_user, kRunKeyPath, winport::kKeySetValue);
    if (!key) return base::fail("创建 Windows 登录启动项失败：" + win32_error_form(key.error()));
    const std::uint32_t status =
        reg.set_value(*key, kRunValueName, winport::RegistryType::sz, winport::registry_sz_data(data));
    key->close();
    if (status != winport::kErrorSuccess) return base::fail("写入 Windows 登录启动项失败：" + win32_error_form(status));
    return {};
  }
  auto key = reg.open_key(winport::RegistryRoot::current_user, kRunKeyPath, winport::kKeySetValue);
  if (!key) return {};  // no Run key: nothing to remove
  const std::uint32_t status = reg.delete_value(*key, kRunValueName);
  key->close();
  // A value that is already absent counts as removed.
  if (status != winport::kErrorSuccess && status != base::kErrorFileNotFound) {
    return base::fail("删除 Windows 登录启动项失败：" + win32_error_form(status));
  }
  return {};
}

void sync_launch_at_login_at_startup(bool enabled, const LaunchAtLoginEnv& env) {
  // A failure is never passed on: it is logged as retryable and shown on error_output, or on
  // standard error when none is set.
  auto applied = apply_launch_at_login_registry(enabled, env);
  if (applied) {
    base::log_to(env.log,
                 std::string("startup feature=launch_at_login action=sync phase=completed terminal_result=passed "
                             "enabled=") +
                     base::bool_text(enabled));
    return;
  }
  base::log_to(env.log,
               "startup feature=launch_at_login action=sync phase=completed terminal_result=failed "
               "error_domain=windows_registry error_code=sync_failed reason=startup_preference_not_applied "
               "retryable=true");
  const std::string line = "同步开机自启动设置失败：" + applied.error();
  if (env.error_output) {
    env.error_output(line);
  } else {
    write_stderr_line(line);
  }
}

bool get_launch_at_login(const LaunchAtLoginEnv& env) {
  base::Clock& clock = clock_of(env);
  // The elapsed time covers only the registry read.
  const auto start = clock.now();
  const bool registered = is_launch_at_login_registered(env);
  base::log_to(env.log, std::string("startup feature=launch_at_login action=load terminal_result=passed enabled=") +
                            base::bool_text(registered) +
                            " elapsed_ms=" + std::to_string(base::ms_since(clock, start)));
  return registered;
}

base::Expected<bool, std::string> set_launch_at_login(const SettingsStore& store, bool enabled,
                                                      const LaunchAtLoginEnv& env) {
  base::Clock& clock = clock_of(env);
  const auto start = clock.now();
  base::log_to(env.log, std::string("startup feature=launch_at_login action=save phase=requested enabled=") +
                            base::bool_text(enabled));
  // Captured before any change, so a failed save can restore exactly the registration found at the
  // start.
  const bool previous = is_launch_at_login_registered(env);
  auto outcome = [&]() -> base::Expected<void, std::string> {
    // The registry goes first; if writing it fails, settings.json is never touched.
    if (auto applied = apply_launch_at_login_registry(enabled, env); !applied) return applied;
    if (auto saved = save_launch_at_login_setting(store, enabled); !saved) {
      // Back to what was registered, so the registry never claims what settings.json does not.
      (void)apply_launch_at_login_registry(previous, env);
      // The rollback's own result is ignored; the save's error is what the caller sees.
      return saved;
    }
    return {};
  }();
  // Measured after any rollback, so the time covers the whole attempt.
  const long long ms = base::ms_since(clock, start);
  if (!outcome) {
    base::log_to(env.log,
                 "startup feature=launch_at_login action=save phase=completed terminal_result=failed "
                 "error_domain=startup error_code=update_failed reason=registry_or_settings_failed retryable=true "
                 "elapsed_ms=" +
                     std::to_string(ms));
    return base::fail(std::move(outcome).error());
  }
  base::log_to(env.log,
               std::string("startup feature=launch_at_login action=save phase=completed terminal_result=passed "
                           "enabled=") +
                   base::bool_text(enabled) + " elapsed_ms=" + std::to_string(ms));
  return enabled;
}

base::Expected<bool, std::string> get_subtitle_enabled(const SettingsStore& store) {
  // Read under the store lock with recovery, so a corrupt settings file is repaired by this read
  // too.
  auto settings = load_settings_locked(store);
  if (!settings) return base::fail(std::move(settings).error());
  return settings->subtitle_enabled;
}

}  // namespace quelto::app::settings
