#pragma once
// What a change of the feature modules needs from later subsystems: the component download
// jobs, the assistant's update flag, stop and start, the capsule synchronisation and the
// MCP bridge restore. This build's implementation runs the real component download job, the
// assistant runtime's update flag, stop and start, the capsule file sync (over the application
// that setup's capsule owner step remembered) and the real bridge restore.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/app_settings.h"

namespace quelto::app::settings {

class FeatureModuleServices {
 public:
  virtual ~FeatureModuleServices() = default;

  // Runs the download job of `component` ("ai", "remote", "vox3", "vision") and waits for
  // it; the failure is the job's text. A component already present completes at once.
  virtual base::Expected<void, std::string> run_component_job(std::string_view component) = 0;
  // Whether the assistant is being updated right now.
  virtual bool assistant_updating() = 0;
  // Brings the capsule's display and owner files and its window in line with `modules`.
  virtual base::Expected<void, std::string> sync_capsule_display(const model::Modules& modules) = 0;
  // The managed stop of the assistant: an exit request, waited for up to 20 s, never a
  // kill. The failure is the error's text.
  virtual base::Expected<void, std::string> stop_assistant() = 0;
  // (Re)starts the assistant and waits; the failure is the full message (for a process
  // that cannot be started, "岚宝启动失败: " and the system's text).
  virtual base::Expected<void, std::string> start_assistant() = 0;
  // Restores the MCP bridge and waits; it reports nothing back.
  virtual void restore_mcp_bridge() = 0;
};

// This build's.
std::shared_ptr<FeatureModuleServices> make_current_feature_module_services();

}  // namespace quelto::app::settings
