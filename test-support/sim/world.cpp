/*
 * make_world builds a simulated world from scenario text and falls back to the default scenario
 * when parsing fails. ManualWorld wires its own clock and scratch folder into one such world.
 */
#include "test-support/sim/world.h"

#include <gtest/gtest.h>

#include "winport/sim/scenario.h"

namespace quelto::testing {

std::unique_ptr<winport::SimWorld> make_world(std::string_view scenario_json, winport::WorldOptions options) {
  auto scenario = winport::parse_scenario_text(scenario_json);
  EXPECT_TRUE(scenario) << scenario_json << ": " << (scenario ? "" : scenario.error());
  return std::make_unique<winport::SimWorld>(scenario ? *scenario : winport::default_scenario(), std::move(options));
}

ManualWorld::ManualWorld(std::string_view scenario_json)
    : world(make_world(scenario_json, winport::WorldOptions{.folder = dir / "sim", .clock = &clock})) {}

ManualWorld::~ManualWorld() { world->ble().release_all(); }

}  // namespace quelto::testing
