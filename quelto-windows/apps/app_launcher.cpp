/*
 * Turns an open-app target into an action. Home-action and assistant-action targets go to handlers
 * the application installs, apps-folder targets go to the registered-app launch, preset ids go to
 * `launch_preset`, and existing paths go to `launch_file_target`. Any other text is first turned
 * into one of those forms by `resolve_open_app_target` and then launched again with the same
 * handlers. Resolution tries the caller's known apps, then preset names, then the registered apps,
 * and fails when an alias matches several entries. The handlers live in one mutex-guarded struct,
 * and each setter fills its slot only if it is still empty.
 */
#include "quelto-windows/apps/app_launcher.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "quelto-windows/apps/launch_steps.h"
#include "quelto-windows/apps/preset_apps.h"
#include "quelto-windows/apps/registered_apps.h"
#include "winport/shell_execute.h"

namespace quelto::windows {

namespace {

// A home target is the prefix, exactly 64 hex digits, '|', and a label of 1 to 240 bytes.
constexpr std::string_view kHomePrefix = "mivora:home:";
constexpr std::string_view kAssistantPrefix = "mivora:ai-";
constexpr std::size_t kHomeIdDigits = 64;
constexpr std::size_t kMaxHomeLabelBytes = 240;

// The text after the assistant prefix must equal one of these names exactly.
constexpr std::string_view kAssistantActions[] = {
    "focus",           "approve",          "listen-toggle",    "codex-dictation",   "read-completion",
    "view-completion", "next-completion",  "focus-completion", "analyze-completion"};

// Every read or write of `launcher_slots` holds this mutex.
std::mutex launcher_slots_m;
LauncherHandlers launcher_slots;

bool ends_with_exe(std::string_view text) {
  // The size check guards the `substr`; the comparison folds ASCII case only, so "APP.EXE"
  // matches.
  return text.size() >= 4 && base::ascii_to_lower(text.substr(text.size() - 4)) == ".exe";
}

// Full Unicode lower case with every white-space character removed.
std::string squeezed_lower(std::string_view text) {
  std::string kept;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t from = i;
    // `decode_utf8` moves `i` past the character it reads; the bytes kept are copied from the
    // input, so an undecodable sequence is kept as it was.
    auto c = base::decode_utf8(text, i);
    if (c && is_unicode_white_space(*c)) continue;
    kept.append(text.substr(from, i - from));
  }
  // White space is removed before lower-casing, so "Ab C" becomes "abc".
  return base::unicode_to_lower(kept);
}

std::size_t char_count(std::string_view text) {
  // Counts decoded characters rather than bytes, so a 3-byte CJK character counts as one.
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    (void)base::decode_utf8(text, i);
    ++n;
  }
  return n;
}

bool is_existing_file(std::string_view path, winport::World& w) {
  auto attributes = winport::get_file_attributes(path, w);
  // A missing path gives no attributes and so false; a directory is also false.
  return attributes && (*attributes & winport::kFileAttributeDirectory) == 0;
}

LaunchOutcome launch_preset(const PresetApp& preset, const AppsEnv& env, const LauncherHandlers& handlers) {
  if (preset.id == kSelfPresetId) {
    std::error_code ec;
    // The running executable's path; on failure `ec` is set and `self` is left unused.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // This application's windows, by the name it runs under here as well as the table's.
    std::vector<std::string> names = preset.executables;
    // The running file name is added only when the path was read.
    if (!ec) names.push_back(self.filename().string());
    // When a window is already running, the main-window callback shows it as well, if one is
    // installed, and success is returned without a new launch.
    if (focus_running_app_window(names, env)) {
      if (handlers.main_window_show) {
        handlers.main_window_show();
        env.log_line("app_launcher self_show_sync via=host_callback terminal_result=passed");
      }
      return {};
    }
    // Only when no window was found does a failed path read become an error, carrying the OS
    // message for `ec`.
    if (ec) return base::fail("获取自身路径失败：" + base::os_error_message(base::os_error_from_errno(ec.value())));
    return launch_path(self.string(), std::nullopt, std::nullopt, env);
  }
  if (focus_running_app_window(preset.executables, env)) return {};
  auto registered = env.request_registered();
  // A failed request for registered apps is treated as an empty list, not as an error.
  const AppList apps = registered ? std::move(*registered) : AppList{};
  auto found = find_preset_registration(preset, apps);
  if (!found) return base::fail(std::move(found).error());
  if (*found) {
    env.log_line("app_launcher preset=" + preset.id + " source=registered action=launch");
    // A registration found is launched as an open-app target again, with the same handlers.
    return launch_open_app_action(**found, env, &handlers);
  }
  // The fallback, when no registration matches, is the executables' App Paths entries; its error
  // text is appended to the message shown.
  auto opened = launch_preset_by_app_paths(preset.executables, env);
  if (!opened) {
    env.log_line("app_launcher preset=" + preset.id + " source=app_paths terminal_result=failed");
    return base::fail("无法打开" + preset.name + "，请在本机应用中重新选择启动入口：" + opened.error());
  }
  return {};
}

LaunchOutcome launch_file_target(std::string_view target, const AppsEnv& env) {
  winport::World& w = env.world_ref();
  // The target must exist, as a file or a directory, before anything else is tried.
  if (!winport::get_file_attributes(target, w)) return base::fail("应用不存在：" + std::string(target));
  if (ends_with_exe(target)) {
    const std::vector<std::string> names{app_file_name(target)};
    // For an .exe, a running window with that file name is focused instead of starting a second
    // copy.
    if (focus_running_app_window(names, env)) return {};
    return launch_path(target, std::nullopt, std::nullopt, env);
  }
  auto link = resolve_shell_link(target, env);
  // Anything that is not a link, or a link with an empty target path, is opened as it stands.
  if (!link || link->path.empty()) return launch_path(target, std::nullopt, std::nullopt, env);
  const std::vector<std::string> names{app_file_name(link->path)};
  if (focus_running_app_window(names, env)) return {};
  // Empty link arguments or working directory are passed as none rather than as empty text.
  auto optional_text = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string_view>(s);
  };
  return launch_path(link->path, optional_text(link->arguments), optional_text(link->working_directory), env);
}

}  // namespace

// --- Handlers -------------------------------------------------------------------------------

void set_home_action_handler(HomeActionHandler handler) {
  std::lock_guard g(launcher_slots_m);
  // The first handler installed wins; later calls leave the slot unchanged.
  if (!launcher_slots.home_action) launcher_slots.home_action = std::move(handler);
}

void set_assistant_action_handler(AssistantActionHandler handler) {
  std::lock_guard g(launcher_slots_m);
  if (!launcher_slots.assistant_action) launcher_slots.assistant_action = std::move(handler);
}

void set_main_window_show_handler(MainWindowShowHandler handler) {
  std::lock_guard g(launcher_slots_m);
  if (!launcher_slots.main_window_show) launcher_slots.main_window_show = std::move(handler);
}

LauncherHandlers installed_launcher_handlers() {
  std::lock_guard g(launcher_slots_m);
  // Returns a copy, so callers run the handlers without holding the lock.
  return launcher_slots;
}

// --- Target forms ---------------------------------------------------------------------------

std::optional<std::string> parse_home_action(std::string_view text) {
  if (!text.starts_with(kHomePrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kHomePrefix.size());
  const std::size_t bar = rest.find('|');
  // `find` returns the first '|', and it must sit right after the 64 digits. Any later '|' belongs
  // to the label.
  if (bar != kHomeIdDigits) return std::nullopt;
  const std::string_view id = rest.substr(0, kHomeIdDigits);
  if (!std::all_of(id.begin(), id.end(), base::is_hex_digit)) return std::nullopt;
  // With 64 digits, the bar and a 5-byte label, `rest` is 70 bytes long, so `label` is 70-64-1,
  // which is 5.
  const std::size_t label = rest.size() - bar - 1;
  if (label < 1 || label > kMaxHomeLabelBytes) return std::nullopt;
  return std::string(id);
}

std::optional<std::string_view> assistant_action_name(std::string_view text) {
  if (!text.starts_with(kAssistantPrefix)) return std::nullopt;
  const std::string_view name = text.substr(kAssistantPrefix.size());
  for (std::string_view action : kAssistantActions) {
    if (action == name) return name;
  }
  return std::nullopt;
}

// --- Launch ---------------------------------------------------------------------------------

LaunchOutcome launch_open_app_action(std::string_view target, const AppsEnv& env, const LauncherHandlers* handlers) {
  // An explicit handler set is used as given; otherwise a snapshot of the installed set is taken
  // once, and the unused local stays empty.
  const LauncherHandlers installed = handlers != nullptr ? LauncherHandlers{} : installed_launcher_handlers();
  const LauncherHandlers& h = handlers != nullptr ? *handlers : installed;

  if (auto id = parse_home_action(target)) {
    if (!h.home_action) return base::fail(std::string("家居控制尚未就绪"));
    return h.home_action(*id);
  }
  // Text with the home prefix that failed parsing gets a format error here instead of falling
  // through to app lookup.
  if (target.size() >= kHomePrefix.size() && target.starts_with(kHomePrefix)) {
    return base::fail(std::string("家居动作格式无效"));
  }
  if (auto action = assistant_action_name(target)) {
    if (!h.assistant_action) return base::fail(std::string("AI 工作台尚未就绪"));
    // The assistant handler returns nothing, so once it has been called the launch counts as a
    // success.
    h.assistant_action(*action);
    return {};
  }
  if (is_apps_folder_target(target)) return launch_registered_app(target, env);
  if (const PresetApp* preset = find_preset_by_id(target)) return launch_preset(*preset, env, h);
  if (is_app_path(target)) return launch_file_target(target, env);
  // Resolution uses an empty known list, and its result is launched again with the same handlers
  // `h`, so the snapshot is reused.
  auto resolved = resolve_open_app_target(target, {}, env);
  if (!resolved) return base::fail(std::move(resolved).error());
  return launch_open_app_action(*resolved, env, &h);
}

// --- Resolution -----------------------------------------------------------------------------

base::Expected<std::optional<std::string>, std::string> match_app_alias(std::string_view alias, const AppList& apps) {
  std::vector<std::string> candidates;
  for (const model::CustomAppPick& app : apps) {
    // Exact names come first, compared with ASCII case folded.
    if (base::equals_ignoring_ascii_case(app.name, alias)) candidates.push_back(app.path);
  }
  // The loose match runs only when the alias names no preset and nothing matched exactly. It then
  // takes a substring of the squeezed, lower-cased names, and only when the needle has more than
  // two characters: "ab c" gives "abc", which is 3 and allowed, while "ab" is not.
  if (find_preset_by_name(alias) == nullptr && candidates.empty()) {
    const std::string needle = squeezed_lower(alias);
    if (char_count(needle) > 2) {
      for (const model::CustomAppPick& app : apps) {
        if (squeezed_lower(app.name).find(needle) != std::string::npos) candidates.push_back(app.path);
      }
    }
  }
  // Once the candidates pass through `sorted_unique_targets`, none means no match, one is the
  // answer, and more than one is an error asking the user to pick again.
  candidates = sorted_unique_targets(std::move(candidates));
  if (candidates.empty()) return std::optional<std::string>();
  if (candidates.size() == 1) return std::optional<std::string>(std::move(candidates.front()));
  return base::fail(std::string("此叫法对应多个应用入口，请重新标定"));
}

base::Expected<std::string, std::string> resolve_open_app_target(std::string_view target, const AppList& known,
                                                                 const AppsEnv& env) {
  // Home and assistant targets pass through untrimmed and unchanged.
  if (parse_home_action(target) || assistant_action_name(target)) return std::string(target);
  const std::string text = base::unicode_trim(target);
  if (is_apps_folder_target(text)) return text;
  if (is_app_path(text)) {
    // A path must name an existing file; a directory fails here.
    if (is_existing_file(text, env.world_ref())) return text;
    return base::fail(std::string("所选应用路径不存在，请重新标定"));
  }
  auto matched = match_app_alias(text, known);
  if (!matched) return base::fail(std::move(matched).error());
  // The matched entry's stored target is resolved again, with an empty known list, so it is
  // checked as a path or another target form.
  if (*matched) return resolve_open_app_target(**matched, {}, env);

  if (const PresetApp* preset = find_preset_by_name(text)) {
    // A known entry saved under the preset's own name beats the built-in preset id.
    auto by_name = match_app_alias(preset->name, known);
    if (!by_name) return base::fail(std::move(by_name).error());
    if (*by_name) return resolve_open_app_target(**by_name, {}, env);
    return preset->id;
  }
  auto registered = env.request_registered();
  // Unlike `launch_preset`, a failure to list registered apps is an error here.
  if (!registered) return base::fail(std::move(registered).error());
  auto found = match_app_alias(text, *registered);
  if (!found) return base::fail(std::move(found).error());
  // A registered match is returned as stored, without being resolved again.
  if (*found) return std::move(**found);
  return base::fail(std::string("没有找到准确的应用入口，请先在本机应用中选择或标定"));
}

// --- Folders --------------------------------------------------------------------------------

LaunchOutcome open_path_with_launcher(std::string_view path, const AppsEnv& env) {
  auto attributes = winport::get_file_attributes(path, env.world_ref());
  // Only an existing directory is opened; a file or a missing path gives "目录不存在".
  if (!attributes || (*attributes & winport::kFileAttributeDirectory) == 0) {
    return base::fail(std::string("目录不存在"));
  }
  return launch_path(path, std::nullopt, std::nullopt, env);
}

}  // namespace quelto::windows
