#pragma once
// A loopback port that was free a moment ago: the kernel's pick for a socket bound to port 0,
// closed again. Tests that give a program its port this way run side by side with other runs
// on the machine instead of sharing one fixed port.

#include <cstdint>

namespace quelto::testing {

// 0 when no socket could be bound.
std::uint16_t free_loopback_port();

}  // namespace quelto::testing
