/*
 * Runs the platform file dialogs for configuration files, button-mapping files and custom apps,
 * each on a thread of its own. The configuration and button-mapping pickers go through
 * show_json_file_dialog, which joins its thread and turns a thread that could not start or ended
 * by an exception into a failure message. The app picker returns nullopt for those cases instead,
 * and its async form answers through a callback from a detached thread. Test builds can make a
 * named dialog thread throw on entry through DialogThreadAbortForTests.
 */
#include "app/settings/file_dialogs.h"

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/thread.h"
#include "base/unicode.h"
#include "quelto-windows/input/scene_apps.h"

namespace quelto::app::settings {

namespace json = base::json;
using quelto::model::CustomAppPick;
using winport::FileDialogForm;
using winport::FileTypeSpec;
using winport::hr_failed;

namespace {

#if QUELTO_TEST_HOOKS
std::mutex g_abort_m;
// A multiset, so two overlapping abort requests for the same thread name each hold an entry.
std::multiset<std::string> g_abort_names;
#endif

// The test seam: ends the calling dialog thread abnormally when a test asked for it (test
// builds only).
void abort_if_requested() {
#if QUELTO_TEST_HOOKS
  const auto name = base::current_thread_name();
  // A thread without a name is never aborted.
  if (!name) return;
  std::lock_guard g(g_abort_m);
  if (g_abort_names.contains(*name)) throw std::runtime_error("dialog thread aborted for a test");
#endif
}

class PlatformSceneAppDiscovery final : public SceneAppDiscovery {
 public:
  base::Expected<std::vector<quelto::model::SceneApp>, std::string> discover(const json::Value& request) override {
    return windows::discover_scene_apps(request);
  }
};

}  // namespace

FileDialogOutcome run_configuration_file_dialog(winport::FileDialogHost& host, bool save, std::string_view title,
                                                std::string_view default_file_name) {
  auto apartment = host.co_initialize_ex();
  if (!apartment) return FileDialogOutcome::failed("初始化文件选择器失败");
  auto dialog = host.co_create_instance(save ? FileDialogForm::save : FileDialogForm::open);
  if (!dialog) return FileDialogOutcome::failed(save ? "创建导出文件选择器失败" : "创建导入文件选择器失败");

  if (hr_failed(dialog->set_title(title))) return FileDialogOutcome::failed("设置文件选择器标题失败");
  const FileTypeSpec types[] = {{"岚咏配置文件 (*.json)", "*.json"}};
  if (hr_failed(dialog->set_file_types(types))) return FileDialogOutcome::failed("设置文件类型过滤器失败");
  auto options = dialog->get_options();
  if (!options) return FileDialogOutcome::failed("读取文件选择器选项失败");
  if (save) {
    if (hr_failed(dialog->set_file_name(default_file_name))) return FileDialogOutcome::failed("设置导出文件名失败");
    if (hr_failed(dialog->set_default_extension("json"))) return FileDialogOutcome::failed("设置导出文件扩展名失败");
  }
  // The extra flags are ORed into the dialog's own options, keeping those already set.
  if (hr_failed(dialog->set_options(*options | (save ? kJsonSaveDialogOptions : kJsonOpenDialogOptions)))) {
    return FileDialogOutcome::failed("设置文件选择器选项失败");
  }

  const winport::HResult shown = dialog->show();
  // Cancel is checked before the failure test, so it becomes its own outcome rather than an error
  // message.
  if (shown == winport::kHResultCancelled) return FileDialogOutcome::cancelled();
  if (hr_failed(shown)) return FileDialogOutcome::failed("显示文件选择器失败");
  auto item = dialog->get_result();
  if (!item) return FileDialogOutcome::failed("读取所选文件失败");
  auto path = item->get_display_name();
  if (!path) return FileDialogOutcome::failed("读取所选文件路径失败");
  // The path must convert to text exactly; a lossy copy would name another file.
  if (!base::is_valid_utf8(*path)) return FileDialogOutcome::failed("所选文件路径无效");
  return FileDialogOutcome::chosen(std::move(*path));
}

FileDialogOutcome show_json_file_dialog(bool save, std::string_view title, std::string_view default_file_name,
                                        winport::FileDialogHost& host) {
  std::optional<FileDialogOutcome> outcome;
  // Capturing by reference holds because the thread is joined before this function returns.
  auto thread = base::spawn_named(kJsonFileDialogThreadName, [&] {
    try {
      abort_if_requested();
      outcome = run_configuration_file_dialog(host, save, title, default_file_name);
    } catch (...) {
      // An empty outcome is what tells the caller below that the thread ended abnormally.
      outcome.reset();  // the thread ended abnormally
    }
  });
  if (!thread) return FileDialogOutcome::failed("启动文件选择器线程失败");
  thread->join();
  if (!outcome) return FileDialogOutcome::failed("文件选择器线程异常退出");
  return std::move(*outcome);
}

FileDialogOutcome pick_configuration_file_path(bool save, winport::FileDialogHost& host) {
  return show_json_file_dialog(save, save ? kConfigurationExportTitle : kConfigurationImportTitle,
                               kConfigurationDefaultFileName, host);
}

FileDialogOutcome pick_button_mapping_export_path(winport::FileDialogHost& host) {
  return show_json_file_dialog(true, kButtonMappingExportTitle, kButtonMappingDefaultFileName, host);
}

FileDialogOutcome pick_button_mapping_import_path(winport::FileDialogHost& host) {
  return show_json_file_dialog(false, kButtonMappingImportTitle, kButtonMappingDefaultFileName, host);
}

// Only '/' separates components. Examples: "/a/b/Tool.exe" gives "Tool"; "/a/b/" and "/a/b/." give
// "b"; "a.tar.gz" gives "a.tar"; ".profile" keeps its leading dot; "/" and ".." come back whole.
std::string app_name_from_path(std::string_view path) {
  // Trailing separators and "." components name no file of their own.
  std::string_view s = path;
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(1);
    } else {
      break;
    }
  }
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(path);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

// Any failed step returns nullopt with no message; only the apartment, dialog, options, show,
// result and path steps can stop it.
std::optional<CustomAppPick> run_app_picker_dialog(winport::FileDialogHost& host) {
  auto apartment = host.co_initialize_ex();
  if (!apartment) return std::nullopt;
  auto dialog = host.co_create_instance(FileDialogForm::open);
  if (!dialog) return std::nullopt;
  // A dialog without its title or filter still picks a program.
  (void)dialog->set_title("选择应用");
  const FileTypeSpec types[] = {{"应用程序 (.exe, .lnk)", "*.exe;*.lnk"}};
  (void)dialog->set_file_types(types);
  auto options = dialog->get_options();
  if (!options) return std::nullopt;
  (void)dialog->set_options(*options | kAppPickerOptions);
  if (hr_failed(dialog->show())) return std::nullopt;
  auto item = dialog->get_result();
  if (!item) return std::nullopt;
  auto path = item->get_display_name();
  // A path that is not well-formed UTF-8 is dropped like a failure.
  if (!path || !base::is_valid_utf8(*path)) return std::nullopt;
  // The shown name is derived from the path, and the path is kept as chosen.
  return CustomAppPick{app_name_from_path(*path), std::move(*path)};
}

std::optional<CustomAppPick> pick_custom_app(winport::FileDialogHost& host) {
  std::optional<CustomAppPick> pick;
  auto thread = base::spawn_named(kAppPickerThreadName, [&] {
    try {
      abort_if_requested();
      pick = run_app_picker_dialog(host);
    } catch (...) {
      pick.reset();
    }
  });
  if (!thread) return std::nullopt;
  thread->join();
  return pick;
}

void pick_custom_app_async(std::function<void(std::optional<CustomAppPick>)> done, winport::FileDialogHost& host) {
  // The callback goes into a shared_ptr that the detached thread copies, so it outlives this call;
  // `host` is captured by reference and must outlive the thread.
  auto reply = std::make_shared<std::function<void(std::optional<CustomAppPick>)>>(std::move(done));
  base::SpawnOptions options;
  options.detached = true;  // nobody waits: the answer goes through `done`
  auto thread = base::spawn_named(
      kAppPickerThreadName,
      [reply, &host] {
        std::optional<CustomAppPick> pick;
        try {
          abort_if_requested();
          pick = run_app_picker_dialog(host);
        } catch (...) {
          pick.reset();
        }
        (*reply)(std::move(pick));
      },
      options);
  // When no thread starts, `done` runs on the calling thread with nullopt.
  if (!thread) (*reply)(std::nullopt);
}

SceneAppDiscovery& platform_scene_app_discovery() {
  // One function-local instance, built on first call and shared by every caller.
  static PlatformSceneAppDiscovery discovery;
  return discovery;
}

base::Expected<quelto::model::SceneApp, std::string> resolve_scene_app_target(const CustomAppPick& app,
                                                                              SceneAppDiscovery& discovery) {
  auto apps = discovery.discover(windows::scene_app_resolve_request(app));
  if (!apps) return base::fail(std::move(apps).error());
  // Exactly one match is accepted; none or several both give kAmbiguousAppPickMessage.
  if (apps->size() != 1) return base::fail(std::string(kAmbiguousAppPickMessage));
  return std::move(apps->front());
}

#if QUELTO_TEST_HOOKS
DialogThreadAbortForTests::DialogThreadAbortForTests(std::string thread_name) : name_(std::move(thread_name)) {
  std::lock_guard g(g_abort_m);
  g_abort_names.insert(name_);
}

DialogThreadAbortForTests::~DialogThreadAbortForTests() {
  std::lock_guard g(g_abort_m);
  // erase(find(...)) drops a single entry, so another guard for the same name stays in force.
  g_abort_names.erase(g_abort_names.find(name_));
}
#endif

}  // namespace quelto::app::settings
