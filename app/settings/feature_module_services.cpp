#include "app/settings/feature_module_services.h"

#include "app/components/download_job.h"

namespace quelto::app::settings {

namespace {

class CurrentFeatureModuleServices final : public FeatureModuleServices {
 public:
  base::Expected<void, std::string> run_component_job(std::string_view component) override {
    return components::run_component_download_job(component);
  }
  bool assistant_updating() override { return false; }  // no updater exists yet
  base::Expected<void, std::string> sync_capsule_display(const model::Modules&) override {
    return base::fail(std::string("无法同步字幕显示设置"));  // no capsule exists yet
  }
  // No assistant process is ever started by this build, so none is left to stop.
  base::Expected<void, std::string> stop_assistant() override { return {}; }
  base::Expected<void, std::string> start_assistant() override {
    return base::fail(std::string("岚宝启动失败: the assistant is not available in this build"));
  }
  // No MCP bridge exists yet, so there is nothing to restore.
  void restore_mcp_bridge() override {}
};

}  // namespace

std::shared_ptr<FeatureModuleServices> make_current_feature_module_services() {
  return std::make_shared<CurrentFeatureModuleServices>();
}

}  // namespace quelto::app::settings
