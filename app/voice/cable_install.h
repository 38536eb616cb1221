#pragma once
// Installing the VB-Audio Virtual Cable driver from the installer script of the "remote"
// component: the component is fetched when missing, the script is read once and checked
// against the digest recorded with the component, and exactly those bytes run, from a fresh
// copy in a folder only this user can enter (the component's folder is the user's, so the
// file there could be replaced between its check and its run). PowerShell (started by its
// full path in the system folder) runs the copy with the component's folder as the
// driver package's place and obtains the administrator rights by itself. Exit codes 0 and
// 3010 (restart needed) count as installed; a run cut off at its limit or ended from
// elsewhere is a failure of its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/result.h"
#include "quelto-windows/platform/program_run.h"

namespace quelto::app::voice {

inline constexpr std::string_view kCableIdentifier = "app.tolvenard.narvelo.windows.standalone";
inline constexpr std::string_view kRemoteComponent = "remote";
inline constexpr std::string_view kCableInstallerScript = "install-vbcable.ps1";

inline constexpr std::string_view kCableNotBundled = "此版本未附带虚拟声卡安装程序";
inline constexpr std::string_view kCableScriptMissing = "未找到内置虚拟声卡，请重新安装完整的岚咏 Mivora 安装包";
inline constexpr std::string_view kCableInstallerCannotStart = "无法启动虚拟声卡安装程序";
inline constexpr std::string_view kCableInstallIncomplete = "虚拟声卡安装未完成，请确认管理员授权后重试";
inline constexpr std::string_view kCableTaskFailed = "安装任务失败";
inline constexpr std::string_view kCableInstallerNotEnded = "虚拟声卡安装程序未正常结束：";

// The installer's limit. It waits on the elevation prompt, which the user answers (or
// leaves for a while), then installs the driver in a minute or two; the dictation setup
// takes no other action meanwhile, so an installer that hangs must still end.
inline constexpr auto kCableInstallLimit = std::chrono::minutes(30);
// The script on disk is not the one the component was built with.
inline constexpr std::string_view kCableScriptTampered = "虚拟声卡安装程序校验失败，未运行安装，请重新下载组件";

// What the installation uses of the component system.
struct ComponentAccess {
  std::function<bool(std::string_view component)> is_installed;
  // Downloads, verifies and installs the component when missing; one job in the whole
  // application at a time. The failure is the job's text.
  std::function<base::Expected<void, std::string>(std::string_view component)> run_download_job;
  // The full path of a file below the installed component's root (not checked).
  std::function<std::filesystem::path(std::string_view component, std::string_view relative)> resolve_file;
  // The file's bytes when it is a regular file whose SHA-256 equals the digest recorded for
  // it with the component at build time; none when it differs or cannot be read so; the
  // failure when no digest is recorded (the script is then refused too).
  std::function<base::Expected<std::optional<std::string>, std::string>(std::string_view component,
                                                                         std::string_view relative)>
      read_recorded_file;
};

struct CableInstallDeps {
  std::string identifier;  // the running application's identifier
  ComponentAccess components;
  windows::ProgramEnv programs;
  LogSink log;  // null: the process-wide diagnostic log
  // Where the checked copy of the script is made; empty: the per-user temporary folder.
  std::filesystem::path copy_parent;
};

// Runs the script with the driver package's folder and waits for it; logs
// "virtual_cable action=launch_installer result=passed|failed" once it has ended.
base::Expected<void, std::string> launch_cable_installer(const std::filesystem::path& script,
                                                         const std::filesystem::path& package_root,
                                                         const CableInstallDeps& deps);

// The whole installation, blocking.
base::Expected<void, std::string> install_virtual_cable(const CableInstallDeps& deps);

}  // namespace quelto::app::voice
