#include "test-support/eventually.h"

#include <algorithm>
#include <thread>

namespace quelto::testing {

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Quick to notice what is about to happen, without a busy loop (some checks are HTTP
  // requests to another process) when it takes longer.
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
  return true;
}

}  // namespace quelto::testing
