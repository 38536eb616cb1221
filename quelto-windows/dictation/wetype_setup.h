#pragma once
// Whether WeType is installed (the uninstall registrations, read by a PowerShell query) and
// its installation through the Windows Package Manager, only from Microsoft's own community
// source. Both block their thread. Programs are started by full path: PowerShell from the
// system folder, winget from its known place under the local application-data folder, never
// through the search path. No console window is opened for either.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "base/result.h"
#include "quelto-windows/platform/program_run.h"
#include "winport/powershell.h"

namespace quelto::windows {

// The query: prints "installed" when any per-user, machine or 32-bit machine uninstall
// registration's DisplayName matches 微信输入法|WeType (any case), else "missing".
inline constexpr std::string_view kWetypeCheckScript =
    "$ErrorActionPreference='Stop'; "
    "$roots=@('HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall',"
    "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall',"
    "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall'); "
    "$found=$false; foreach($root in $roots){if(Test-Path $root){foreach($key in Get-ChildItem $root)"
    "{$p=Get-ItemProperty $key.PSPath; if($p.DisplayName -match '微信输入法|WeType'){$found=$true}}}}; "
    "if($found){'installed'}else{'missing'}";

// The address of Microsoft's community repository, which `winget source export winget` must name.
inline constexpr std::string_view kOfficialWingetSource = "https://cdn.winget.microsoft.com/cache";

inline constexpr std::string_view kCheckCannotStart = "无法检查已安装的软件";
inline constexpr std::string_view kCheckFailed = "软件检查失败";
inline constexpr std::string_view kCheckScriptFailed = "无法读取已安装的软件列表";
inline constexpr std::string_view kCheckAmbiguous = "软件检查结果不明确";
inline constexpr std::string_view kCheckTimedOut = "软件检查超时，请重试";
inline constexpr std::string_view kWingetMissing = "未找到 Windows 应用安装程序（WinGet），请先安装后重试";
inline constexpr std::string_view kWingetSourceUnreadable = "无法核验 WinGet 官方源";
inline constexpr std::string_view kWingetSourceNotOfficial = "WinGet 源不是已核验的微软官方源，未启动安装";
inline constexpr std::string_view kWetypeInstallerCannotStart = "无法启动微信输入法官方安装程序";
inline constexpr std::string_view kWetypeInstallIncomplete = "微信输入法安装未完成或已取消，请检查安装窗口后重试";
inline constexpr std::string_view kWetypeNotDetected = "安装程序已退出，但尚未检测到微信输入法；可能需要重启电脑";

inline constexpr std::string_view kWingetSourceNotEnded = "无法核验 WinGet 官方源：";
inline constexpr std::string_view kWetypeInstallerNotEnded = "微信输入法安装程序未正常结束：";

// The query's time limit.
inline constexpr auto kWetypeCheckLimit = std::chrono::seconds(15);
// The source export reads winget's own configuration, refreshing its index over the
// network the first time: well under a minute, even on a slow line.
inline constexpr auto kWingetSourceLimit = std::chrono::minutes(2);
// The installation downloads the package and then waits on the installer's own window,
// which the user goes through (or leaves for a while): long, but an installer that hangs
// must not keep the dictation setup busy until the application restarts.
inline constexpr auto kWetypeInstallLimit = std::chrono::minutes(30);

// <local application data>\Microsoft\WindowsApps\winget.exe.
base::Expected<std::string, std::string> winget_path(const ProgramEnv& env);

base::Expected<bool, std::string> is_wetype_installed(const ProgramEnv& env = {});
base::Expected<void, std::string> install_wetype_package(const ProgramEnv& env = {});

// The source check's verdict on the export's standard output.
base::Expected<void, std::string> check_winget_source_export(std::string_view standard_output);

}  // namespace quelto::windows
