#pragma once
// The component download job that every feature runs before it uses a component: succeeds
// at once when the component is present, else runs the installer, one download at a time
// in the whole process. Blocking: callers run it on the blocking pool (or wait in a step
// that already runs there). No time limit applies: the job ends when the installer ends.

#include <functional>
#include <string>
#include <string_view>

#include "app/components/catalogue.h"
#include "app/components/installer_run.h"
#include "base/result.h"

namespace quelto::app::components {

inline constexpr std::string_view kDownloadStateBusyText = "组件下载状态繁忙";
inline constexpr std::string_view kAnotherDownloadText = "另一组件正在下载，请等待完成后重试";
inline constexpr std::string_view kDownloadTaskFailedText = "组件下载任务异常";

struct DownloadJobEnv {
  InstallerEnv installer;
  // The installer run; null: run_component_installer. Tests put their own in.
  std::function<base::Expected<void, std::string>(const Component&, const InstallerEnv&)> run_installer;
};

base::Expected<void, std::string> run_component_download_job(std::string_view id, const DownloadJobEnv& env = {});

}  // namespace quelto::app::components
