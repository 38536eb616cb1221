#include "app/settings/feature_module_services.h"

#include "app/assistant/capsule_files.h"
#include "app/assistant/radezer_process.h"
#include "app/components/download_job.h"
#include "app/integrations/mcp_bridge.h"
#include "base/log.h"

namespace quelto::app::settings {

namespace {

class CurrentFeatureModuleServices final : public FeatureModuleServices {
 public:
  base::Expected<void, std::string> run_component_job(std::string_view component) override {
    return components::run_component_download_job(component);
  }
  bool assistant_updating() override { return assistant::assistant_updating(); }
  // The switches are saved already: the sync reads them back like every other reader.
  base::Expected<void, std::string> sync_capsule_display(const model::Modules&) override {
    return assistant::sync_capsule_display_files_of_process();
  }
  base::Expected<void, std::string> stop_assistant() override {
    auto stopped = assistant::assistant_runtime().stop_assistant_process();
    if (!stopped) return base::fail(std::move(stopped).error().message);
    return {};
  }
  // Launched or not (already running, declined at its gates), the start has done its part.
  base::Expected<void, std::string> start_assistant() override {
    auto launched = assistant::assistant_runtime().launch_assistant(false);
    if (!launched) return base::fail(std::move(launched).error());
    return {};
  }
  void restore_mcp_bridge() override {
    integrations::restore_mcp_bridge(integrations::process_mcp_bridge_env(base::diag_log_line));
  }
};

}  // namespace

std::shared_ptr<FeatureModuleServices> make_current_feature_module_services() {
  return std::make_shared<CurrentFeatureModuleServices>();
}

}  // namespace quelto::app::settings
