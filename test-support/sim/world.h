#pragma once
// Simulated worlds for tests: one from a scenario document, and one on a ManualClock of
// its own with its recordings in a scratch folder.

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "test-support/scratch_dir.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::testing {

// A world from `scenario_json`; a document that does not parse fails the test and gives
// the default world, so the test goes on to report what else is wrong.
std::unique_ptr<winport::SimWorld> make_world(std::string_view scenario_json, winport::WorldOptions options = {});

// A world on its own ManualClock; "{}" is a world with nothing configured.
class ManualWorld {
 public:
  explicit ManualWorld(std::string_view scenario_json = "{}");
  // Teardown: nothing may stay hung in the port.
  ~ManualWorld();
  ManualWorld(const ManualWorld&) = delete;
  ManualWorld& operator=(const ManualWorld&) = delete;

  winport::BleSim& sim() { return world->ble(); }
  winport::AudioSim audio() { return winport::AudioSim(*world); }
  bool settle() { return world->ble().settle(); }
  // The id of the audio endpoint named `name`; empty when there is none.
  std::string endpoint_id(std::string_view name) { return audio().resolve(name).value_or(""); }

  base::ManualClock clock;
  ScratchDir dir;  // the recordings go to dir/"sim"
  std::unique_ptr<winport::SimWorld> world;
};

}  // namespace quelto::testing
