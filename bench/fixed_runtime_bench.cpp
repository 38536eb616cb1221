// The fixed runtime transaction on a scratch installation of the staged "ai" component, over
// the real file system and the process-wide world:
// - QuickCheck: the check that runs before every start of the assistant, on an installation
//   already brought to the target (classification by digests, the base backup verified in
//   full, nothing written);
// - FullTransaction: the whole run from the shipped state (staging, switch, commit marker,
//   finalisation into the base backup), on a fresh copy each iteration (the copy untimed).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/components/embedded_capsule.h"
#include "app/components/install_state.h"
#include "app/components/runtime_transaction.h"

namespace quelto::bench {
namespace {

namespace fs = std::filesystem;
using namespace quelto::app::components;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quelto-runtime-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Installs the staged "ai" component below `root` as the family copy; returns its app folder.
fs::path install(const fs::path& root, ComponentPaths& paths) {
  fs::remove_all(root);
  paths = ComponentPaths{root / "exe", root / "components"};
  fs::create_directories(paths.executable_dir);
  const fs::path copy = family_install_dir(paths);
  fs::create_directories(copy);
  fs::copy(QUELTO_AI_COMPONENT_STAGE, copy, fs::copy_options::recursive);
  std::ofstream(copy / kReadyMarkerName) << fixed_runtime_family();
  return copy / "radezer" / "app";
}

void QuickCheck(benchmark::State& state) {
  Scratch scratch;
  ComponentPaths paths;
  const fs::path app = install(scratch.path() / "tree", paths);
  RuntimeFs fs;
  const RuntimeEnvironment env{.fs = fs, .paths = paths};
  if (!apply_fixed_runtime(env, app)) state.SkipWithError("the first run failed");
  for (auto _ : state) {
    auto done = apply_fixed_runtime(env, app);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  if (fs.operations() == 0) state.SkipWithError("nothing was written by the first run");
}
BENCHMARK(QuickCheck)->Unit(benchmark::kMillisecond);

void FullTransaction(benchmark::State& state) {
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    ComponentPaths paths;
    const fs::path app = install(scratch.path() / "tree", paths);
    RuntimeFs fs;
    const RuntimeEnvironment env{.fs = fs, .paths = paths};
    state.ResumeTiming();
    auto done = apply_fixed_runtime(env, app);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(FullTransaction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelto::bench

BENCHMARK_MAIN();
