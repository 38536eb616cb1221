/*
 * Stands in for FeatureModuleServices without doing any work. Every call but assistant_updating
 * appends a label to calls, such as "component ai", "capsule", "stop" or "start", and each sync
 * also keeps the modules it was given. A step fails with the text set for it in failures, or for
 * its component in component_failures. assistant_updating answers the updating field, and
 * restore_mcp_bridge cannot fail.
 */
#pragma once
// Feature-module services for tests: every call recorded in order, chosen steps failing.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/feature_module_services.h"

namespace quelto::app::settings::testing {

class FakeFeatureModuleServices final : public FeatureModuleServices {
 public:
  base::Expected<void, std::string> run_component_job(std::string_view component) override {
    calls.push_back("component " + std::string(component));
    return outcome(component_failures, std::string(component));
  }
  bool assistant_updating() override { return updating; }
  base::Expected<void, std::string> sync_capsule_display(const model::Modules& modules) override {
    calls.push_back("capsule");
    synced.push_back(modules);
    return outcome(failures, "capsule");
  }
  base::Expected<void, std::string> stop_assistant() override {
    calls.push_back("stop");
    return outcome(failures, "stop");
  }
  base::Expected<void, std::string> start_assistant() override {
    calls.push_back("start");
    return outcome(failures, "start");
  }
  void restore_mcp_bridge() override { calls.push_back("restore mcp"); }

  std::vector<std::string> calls;
  std::vector<model::Modules> synced;
  bool updating = false;
  std::map<std::string, std::string> failures;            // "capsule", "stop", "start" -> text
  std::map<std::string, std::string> component_failures;  // component -> text

 private:
  // A step missing from the table succeeds, so a fresh fake never fails.
  static base::Expected<void, std::string> outcome(const std::map<std::string, std::string>& table,
                                                   const std::string& step) {
    if (auto it = table.find(step); it != table.end()) return base::fail(it->second);
    return {};
  }
};

}  // namespace quelto::app::settings::testing
