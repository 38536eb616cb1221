#pragma once
// The guided remote-dictation setup behind `remote_dictation_setup`: one action per call
// ("check", "configure", "install_cable", "install_wetype", "install_vision"), one action at
// a time in the whole process (a second call is refused at once, never queued). "configure"
// has WeType pick the cable's capture end as its microphone through the embedded helper
// script run by the "vision" component's Python, then makes the first ranked cable render
// end the output endpoint and saves it. Windows default devices, WeType's own files and the
// real mouse are never touched.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "app/platform/platform_backend.h"
#include "app/settings/settings_store.h"
#include "app/voice/cable_install.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "base/paths.h"
#include "base/result.h"
#include "quelto-model/audio_status.h"

namespace quelto::app::voice {

inline constexpr std::string_view kUnknownSetupStep = "未知配置步骤";
inline constexpr std::string_view kConfirmFirst = "请先确认安装或下载";
inline constexpr std::string_view kSetupTaskFailed = "配置任务异常退出，请重试";
inline constexpr std::string_view kSetupBusy = "配置任务正在执行，请等待完成";
inline constexpr std::string_view kReleaseVoiceKey = "请先松开遥控器语音键，结束当前输入再配置";
inline constexpr std::string_view kCableCaptureAmbiguous = "CABLE Output 缺失或存在同名设备，未修改设置";
inline constexpr std::string_view kCableRenderMissing = "未找到配套 CABLE Input，请检查虚拟声卡或重启电脑后重试";
inline constexpr std::string_view kVisionMissing = "请先确认下载窗口识别组件，以便操作微信输入法设置";
inline constexpr std::string_view kCacheUnavailable = "配置缓存不可用";
inline constexpr std::string_view kHelperUnprepared = "无法准备配置组件";
inline constexpr std::string_view kHelperCannotStart = "窗口识别组件不可用，请重新下载";
inline constexpr std::string_view kHelperWriteFailed = "组件通信失败";
inline constexpr std::string_view kHelperQueryFailed = "配置组件退出异常";
inline constexpr std::string_view kHelperReadFailed = "配置组件读取失败";
inline constexpr std::string_view kHelperReplyInvalid = "未收到可核验的麦克风设置结果";
inline constexpr std::string_view kHelperTimedOut = "微信输入法设置超时，请打开其设置窗口重试";
inline constexpr std::string_view kHelperFailed = "微信输入法设置失败";
inline constexpr std::string_view kOpenPageFailed = "无法打开配置页面";

inline constexpr std::string_view kConfiguredMessage = "麦克风已核验；请继续核对快捷键并实测打字";
inline constexpr std::string_view kOpenPageMessage =
    "已打开设备与输入 → 语音打字 → 配置遥控器语音打字。缺少软件时在页面确认安装；尚未完成配置或打字测试。";

inline constexpr std::string_view kVisionComponent = "vision";
inline constexpr std::string_view kVisionPython = "radezer/runtime/python.exe";
inline constexpr std::string_view kHelperScriptName = "remote-dictation-microphone.py";
inline constexpr const char* kDictationSetupOpenEvent = "remote-dictation-setup-open";
inline constexpr auto kHelperLimit = std::chrono::seconds(30);

// The helper script, embedded at build time.
std::string_view microphone_helper_script();

struct DictationSetupDeps {
  std::function<std::shared_ptr<PlatformBackend>()> platform;
  std::function<std::optional<settings::SettingsStore>()> settings_store;
  // COM for the calling thread; the Windows text of a failing HRESULT.
  std::function<std::optional<std::string>()> com_probe;
  std::function<base::Expected<std::vector<model::CaptureEndpoint>, std::string>()> list_capture_endpoints;
  std::function<base::Expected<bool, std::string>()> is_wetype_installed;
  std::function<base::Expected<void, std::string>()> install_wetype;
  CableInstallDeps cable;            // also the components and the programs
  std::string application_id;        // the folder under the local application data
  base::EnvLookup env = base::process_env;
  std::string_view script;           // empty: the embedded one
  base::Clock* clock = nullptr;      // elapsed times; null: the process-wide clock
  LogSink log;                       // null: the process-wide diagnostic log
};

// One action at a time in the whole process.
class DictationSetup {
 public:
  explicit DictationSetup(DictationSetupDeps deps) : deps_(std::move(deps)) {}

  // The command: validates the action and confirmation, logs the start, runs the action.
  base::Expected<base::json::Value, std::string> command(std::string_view action, bool confirmed);
  // Takes the lock by trying; runs the action; logs "passed=... elapsed_ms=...".
  base::Expected<base::json::Value, std::string> run_action(std::string_view action);

  base::Expected<base::json::Value, std::string> status();
  base::Expected<base::json::Value, std::string> configure();

  // The lock, so tests can hold it as a concurrent action would.
  std::mutex& lock() { return lock_; }

 private:
  void log(std::string line) const;
  base::Expected<base::json::Value, std::string> run_locked(std::string_view action);
  base::Expected<std::vector<model::AudioEndpointEntry>, std::string> render_endpoints(PlatformBackend& platform);
  base::json::Value hotkey_value(PlatformBackend& platform) const;
  base::Expected<void, std::string> run_helper(const std::vector<model::CaptureEndpoint>& capture);

  DictationSetupDeps deps_;
  std::mutex lock_;
  // Set by an action that ended abnormally; later actions are refused as busy.
  std::atomic<bool> poisoned_{false};
};

// The helper's request line: {"names":[...],"target":"CABLE Output (VB-Audio Virtual Cable)"}.
std::string microphone_helper_request(const std::vector<model::CaptureEndpoint>& capture);

// open_dictation_setup_page: the main window forward, then the event that shows the setup card.
struct OpenPageDeps {
  std::function<void()> bring_main_forward;
  std::function<bool()> emit_open_event;
};
base::Expected<base::json::Value, std::string> open_dictation_setup_page(const OpenPageDeps& deps);

}  // namespace quelto::app::voice
