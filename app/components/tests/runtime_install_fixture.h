#pragma once
// Fixtures of the fixed runtime transaction tests: a scratch installation of the "ai"
// component as the build staged it (edge-tts 7.2.8 and the sources the carried package
// expects), found through its own component paths, with a world and a clock of its own, and
// the trees a run may leave it in.

#include <filesystem>
#include <string>

#include "app/components/install_state.h"
#include "app/components/runtime_environment.h"
#include "app/components/runtime_fs.h"
#include "app/components/runtime_package.h"
#include "app/components/signed_envelope.h"
#include "app/components/tests/source_tree_fixture.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"

namespace quelto::app::components::install_fixture {

using source_fixture::Tree;

// The staged "ai" component folder of this build.
std::filesystem::path staged_ai_component();

class Installation {
 public:
  Installation();

  // An environment over `fs`, this installation's world, clock and component paths.
  RuntimeEnvironment env(RuntimeFs& fs) {
    return RuntimeEnvironment{.fs = fs, .world = *world.world, .clock = world.clock, .paths = paths};
  }

  std::filesystem::path root() const { return dir.path(); }
  std::filesystem::path assistant() const { return assistant_; }
  std::filesystem::path app() const { return assistant_ / "app"; }
  std::filesystem::path src() const { return app() / "src"; }
  std::filesystem::path site_packages() const { return assistant_ / "runtime" / "Lib" / "site-packages"; }

  // Everything below the scratch folder except the assistant folder.
  Tree outside_assistant() const;
  // The children of the assistant folder whose names begin with `prefix`.
  std::size_t count_children(std::string_view prefix) const;

  testing::ManualWorld world;
  testing::ScratchDir dir;
  ComponentPaths paths;

 private:
  std::filesystem::path assistant_;
};

// The runtime package trees and source trees before and after a complete run, taken once
// from a reference installation.
struct ReferenceTrees {
  Tree old_runtime;
  Tree target_runtime;
  Tree old_sources;
  Tree new_sources;
};
const ReferenceTrees& reference_trees();

// The carried package signed again with a key of the test's own: once as it is (this
// program's revision and host version) and once as an earlier program carried it, with the
// same layout and files but an earlier host version and its source revision. The earlier
// one's committed transaction is a base backup that this program's package may follow.
struct ResignedPackages {
  SigningKeyPair key;
  std::string current;  // capsule envelope texts
  std::string earlier;
  std::uint64_t earlier_revision = 0;

  // The binding both are checked against: the carried layout, family and wheel with this key.
  PackageBinding binding() const;
  // An environment of `at` over `fs` that carries `capsule` under that binding.
  RuntimeEnvironment env(Installation& at, RuntimeFs& fs, const std::string& capsule) const;
};
// Made once (the key pair is slow to make under the sanitizers): the earlier program is that
// of host version 0.4.129, source revision 16.
const ResignedPackages& resigned_packages();

// What an earlier program's apply left on the shipped installation `at`: its package's
// transaction run to the end, so the runtime is at the target, the sources at its revision
// and its folder kept as the base backup. Run directly, as this program's apply refuses a
// package of another host version.
RuntimeResult<void> write_earlier_base_backup(Installation& at, RuntimeFs& fs);

}  // namespace quelto::app::components::install_fixture
