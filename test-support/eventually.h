#pragma once
// Waiting for what another thread or process will do. The one bound of every such wait
// in the code base: generous, since the sanitizer build and a busy machine run the same
// tests; it guards against a hang and never measures speed.

#include <chrono>
#include <functional>

namespace quelto::testing {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(40);

// Polls `done` in real time until it holds (true) or the patience runs out (false).
bool eventually(const std::function<bool()>& done);

}  // namespace quelto::testing
