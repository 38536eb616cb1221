#pragma once
// The fixed runtime's recovery as the assistant's source transactions call it: before they
// settle `src` they let the fixed runtime finish or roll back its own interrupted change,
// which may have staged sources too.

#include <filesystem>

#include "base/result.h"

namespace quelto::app::components {

class FixedRuntimeRecovery {
 public:
  virtual ~FixedRuntimeRecovery() = default;
  // Takes the assistant's application folder (the root); finishes or rolls back an
  // interrupted change of the fixed runtime package in the root's parent folder without
  // starting a new one. Success at once when no change is open; the error's message is
  // its display text.
  virtual base::Result<void> recover_fixed_runtime(const std::filesystem::path& root) = 0;
};

// This build's: the recovery pass of runtime_journal.h over the real file system.
FixedRuntimeRecovery& current_fixed_runtime_recovery();

}  // namespace quelto::app::components
