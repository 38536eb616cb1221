#include "app/components/fixed_runtime_recovery.h"

#include "app/components/runtime_journal.h"

namespace quelto::app::components {

namespace {

// The recovery over the real file system, world and carried package; a seam of its own for
// each pass, as a seam serves one thread at a time.
class ProcessFixedRuntimeRecovery final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const std::filesystem::path& root) override {
    RuntimeFs real;
    return components::recover_fixed_runtime(RuntimeEnvironment{.fs = real}, root);
  }
};

}  // namespace

FixedRuntimeRecovery& current_fixed_runtime_recovery() {
  // Never destroyed: callers may run late in the process's exit.
  static auto* recovery = new ProcessFixedRuntimeRecovery();
  return *recovery;
}

}  // namespace quelto::app::components
