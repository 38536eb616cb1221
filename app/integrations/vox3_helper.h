#pragma once
// The VOX3 remote's helper process as the application controls it: the slot of the helper
// child (its process and its three pipe ends), the slot of its companion thread, its status
// record, the start guard, and the stop: "stop\n" on its standard input, then a poll every
// 50 ms for at most 20 s. The stop never kills the helper: past the bound it reports and
// leaves the helper recorded (without its standard input).
//
// This build starts no helper (the module switch it needs is always reported off), so the
// slot is filled only by tests (`install_helper`), with a child of their own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "quelto-model/status_replies.h"

namespace quelto::app::integrations {

inline constexpr std::string_view kVox3Busy = "连接状态繁忙";
inline constexpr std::string_view kVox3AppExiting = "岚咏正在退出";
inline constexpr std::string_view kVox3ModuleOff = "请先在「我的 → 添加功能」开启 ESP32 无线遥控器";
inline constexpr std::string_view kVox3HelperNotIncluded = "此版本未包含 ESP32 无线遥控器助手";
inline constexpr std::string_view kVox3StillReleasing = "ESP32 仍在释放音频和连接，请稍后再试";
inline constexpr std::string_view kVox3StoppedPhase = "stopped";
inline constexpr std::string_view kVox3StoppedDetail = "连接已停止";
inline constexpr std::string_view kVox3RecordingPhase = "recording";

// The helper's process (its process and main-thread handles): closed when destroyed.
class Vox3HelperProcess {
 public:
  virtual ~Vox3HelperProcess() = default;
  // Asks, without waiting, whether the process has exited; the error when the question
  // itself fails.
  virtual base::Result<bool> exited() = 0;
};

// One recorded helper child.
struct Vox3Helper {
  std::unique_ptr<Vox3HelperProcess> process;
  base::UniqueFd stdin_write;  // each pipe end is optional (invalid: none)
  base::UniqueFd stdout_read;
  base::UniqueFd stderr_read;
};

// What the start guard reads of the application.
struct Vox3Env {
  std::function<bool()> app_exiting;
  std::function<bool()> module_on;  // the `vox3` switch of the effective feature modules
  base::Clock* clock = nullptr;     // null: the process-wide clock
  // The pause between two exit checks; null: a sleep of that length on the clock.
  std::function<void(base::Clock::Duration)> pause;
};

class Vox3Controller {
 public:
  explicit Vox3Controller(Vox3Env env);

  // The only start entry. This build never launches a helper: after its checks it refuses
  // with the module text.
  base::Expected<void, std::string> start_guard();
  // The stop protocol (see the file comment). With no helper recorded it succeeds at once.
  // Every success leaves the status at "stopped" / "连接已停止" / not running.
  base::Expected<void, std::string> stop_helper();

  model::Vox3Status status() const;
  // Replaces phase, detail and running; `feedback` keeps its value.
  void set_status(std::string phase, std::string detail, bool running);
  bool is_recording() const;

  // Records a helper and its companion thread (tests: a fake helper with real pipes).
  void install_helper(Vox3Helper helper, std::optional<base::JoinHandle> companion = std::nullopt);
  bool has_helper() const;
  // Marks the helper slot's lock broken, as a holder that ended abnormally would (tests).
  void break_helper_lock_for_tests();

 private:
  base::Clock& clock() const { return env_.clock ? *env_.clock : base::default_clock(); }

  Vox3Env env_;
  mutable std::mutex helper_m_;
  bool helper_broken_ = false;  // guarded by helper_m_
  std::optional<Vox3Helper> helper_;
  std::mutex reader_m_;
  std::optional<base::JoinHandle> companion_;
  mutable std::mutex status_m_;
  model::Vox3Status status_;
};

// The process's controller (never destroyed), over the application's exiting flag and the
// effective feature modules.
Vox3Controller& vox3_controller();

}  // namespace quelto::app::integrations
