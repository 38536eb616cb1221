#pragma once
// The control ops of the process-wide stand-ins that live beside the world (registry,
// PowerShell), registered once on the process-wide world when it starts.

namespace quelto::winport {

class World;

void register_stand_in_control_ops(World& world);

}  // namespace quelto::winport
