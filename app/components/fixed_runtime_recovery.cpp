#include "app/components/fixed_runtime_recovery.h"

#include "app/services/not_available.h"

namespace quelto::app::components {

namespace {

class AbsentFixedRuntimeRecovery final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const std::filesystem::path&) override {
    return services::not_available_error("the fixed runtime recovery");
  }
};

}  // namespace

FixedRuntimeRecovery& current_fixed_runtime_recovery() {
  // Never destroyed: callers may run late in the process's exit.
  static auto* recovery = new AbsentFixedRuntimeRecovery();
  return *recovery;
}

}  // namespace quelto::app::components
