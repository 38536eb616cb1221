#pragma once
// The native file dialogs: the JSON file dialog of the configuration and button-mapping
// import and export, the application picker, and the step that resolves a picked
// application to the one program the scene discovery recognises.
//
// Every dialog runs on a short-lived thread of its own, in that thread's own COM
// apartment, so the caller's thread never enters COM. The JSON file dialog and the
// blocking picker wait for their thread; pick_custom_app_async answers through a callback
// instead, so a command executor is not held while the user chooses. No dialog has an
// owner window and none writes a log line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/scene_app.h"
#include "winport/dialogs.h"

namespace quelto::app::settings {

inline constexpr const char* kJsonFileDialogThreadName = "quelto-mapping-file-dialog";
inline constexpr const char* kAppPickerThreadName = "quelto-pick-app";

inline constexpr const char* kConfigurationExportTitle = "导出岚咏配置";
inline constexpr const char* kConfigurationImportTitle = "导入岚咏配置";
inline constexpr const char* kConfigurationDefaultFileName = "岚咏-配置备份.json";
inline constexpr const char* kButtonMappingExportTitle = "导出按键映射配置";
inline constexpr const char* kButtonMappingImportTitle = "导入按键映射配置";
inline constexpr const char* kButtonMappingDefaultFileName = "Quelto-按键映射.json";

// The options the JSON file dialogs add to the dialog's own: strict file types, file-system
// items only, an existing folder, and for the save form the overwrite prompt.
inline constexpr std::uint32_t kJsonSaveDialogOptions = winport::kFosStrictFileTypes | winport::kFosForceFileSystem |
                                                        winport::kFosPathMustExist | winport::kFosOverwritePrompt;
inline constexpr std::uint32_t kJsonOpenDialogOptions =
    winport::kFosStrictFileTypes | winport::kFosForceFileSystem | winport::kFosPathMustExist;
inline constexpr std::uint32_t kAppPickerOptions = winport::kFosForceFileSystem | winport::kFosPathMustExist;

// The outcome of a JSON file dialog: the chosen path, the user's cancel (no failure), or
// one of the fixed failure texts.
struct FileDialogOutcome {
  enum class Kind { path, cancelled, failed };

  Kind kind = Kind::cancelled;
  std::string text;  // the path, or the failure message

  static FileDialogOutcome chosen(std::string path) { return {Kind::path, std::move(path)}; }
  static FileDialogOutcome cancelled() { return {Kind::cancelled, {}}; }
  static FileDialogOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }

  friend bool operator==(const FileDialogOutcome&, const FileDialogOutcome&) = default;
};

// The body of the dialog thread: the COM calls in order, the first failing one ending the
// run with its message.
FileDialogOutcome run_configuration_file_dialog(winport::FileDialogHost& host, bool save, std::string_view title,
                                                std::string_view default_file_name);

// Runs run_configuration_file_dialog on the thread "quelto-mapping-file-dialog" and waits
// for it.
FileDialogOutcome show_json_file_dialog(bool save, std::string_view title, std::string_view default_file_name,
                                        winport::FileDialogHost& host = winport::file_dialog_host());

// The four uses of the JSON file dialog.
FileDialogOutcome pick_configuration_file_path(bool save, winport::FileDialogHost& host = winport::file_dialog_host());
FileDialogOutcome pick_button_mapping_export_path(winport::FileDialogHost& host = winport::file_dialog_host());
FileDialogOutcome pick_button_mapping_import_path(winport::FileDialogHost& host = winport::file_dialog_host());

// The file stem of a chosen path as the picker names the application: the last component
// without its last extension (".profile" stays whole, "a.b.exe" gives "a.b"); the whole
// path when it has no last component.
std::string app_name_from_path(std::string_view path);

// The body of the picker thread: the chosen application, or nothing on a cancel or any
// failure.
std::optional<quelto::model::CustomAppPick> run_app_picker_dialog(winport::FileDialogHost& host);

// The picker on the thread "quelto-pick-app", waited for. Nothing when the thread cannot
// be started or ends abnormally.
std::optional<quelto::model::CustomAppPick> pick_custom_app(winport::FileDialogHost& host = winport::file_dialog_host());

// The same without waiting: `done` gets the answer exactly once, on the picker thread, or
// at once on the calling thread when the thread cannot be started. `host` must outlive
// the call's thread.
void pick_custom_app_async(std::function<void(std::optional<quelto::model::CustomAppPick>)> done,
                           winport::FileDialogHost& host = winport::file_dialog_host());

// The scene application discovery (the platform's scene_apps module): for a request
// object, the SceneApp records it found, or its own message text.
class SceneAppDiscovery {
 public:
  virtual ~SceneAppDiscovery() = default;
  virtual base::Expected<std::vector<quelto::model::SceneApp>, std::string> discover(
      const base::json::Value& request) = 0;
};

// The discovery of this build: the platform's, through PowerShell.
SceneAppDiscovery& platform_scene_app_discovery();

inline constexpr const char* kAmbiguousAppPickMessage = "无法确定该快捷方式的应用进程，请选择应用主程序（.exe）";

// Asks the discovery to resolve `app` ({"mode":"resolve","name","path"}) and accepts
// exactly one SceneApp; the discovery's own message passes unchanged. Blocking: the work of
// the command resolve_scene_app.
base::Expected<quelto::model::SceneApp, std::string> resolve_scene_app_target(
    const quelto::model::CustomAppPick& app, SceneAppDiscovery& discovery = platform_scene_app_discovery());

#if QUELTO_TEST_HOOKS
// While alive, every dialog thread named `thread_name` ends abnormally (an exception out
// of its body) before it shows anything. Process-wide; test builds only.
class DialogThreadAbortForTests {
 public:
  explicit DialogThreadAbortForTests(std::string thread_name);
  ~DialogThreadAbortForTests();
  DialogThreadAbortForTests(const DialogThreadAbortForTests&) = delete;
  DialogThreadAbortForTests& operator=(const DialogThreadAbortForTests&) = delete;

 private:
  std::string name_;
};
#endif

}  // namespace quelto::app::settings
