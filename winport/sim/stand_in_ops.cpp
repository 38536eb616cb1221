#include "winport/sim/stand_in_ops.h"

#include "winport/powershell.h"
#include "winport/registry.h"
#include "winport/sim/elevation_sim.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/sim_tools.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

void register_stand_in_control_ops(SimWorld& world) {
  register_registry_control_ops(world, registry());
  register_powershell_control_ops(world, powershell());
  register_tool_control_ops(world);
  register_elevation_control_ops(world);
  // Windows records WeType's microphone use in the registry the program reads.
  ImeSim(world).set_consent_store(&registry());
}

}  // namespace quelto::winport
