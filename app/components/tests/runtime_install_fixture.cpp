#include "app/components/tests/runtime_install_fixture.h"

#include <gtest/gtest.h>

#include "app/components/embedded_capsule.h"
#include "app/components/runtime_transaction.h"

namespace quelto::app::components::install_fixture {

namespace fs = std::filesystem;

fs::path staged_ai_component() { return QUELTO_AI_COMPONENT_STAGE; }

Installation::Installation() : paths{dir / "exe", dir / "components"} {
  fs::create_directories(paths.executable_dir);
  const fs::path copy = family_install_dir(paths);
  fs::create_directories(copy);
  fs::copy(staged_ai_component(), copy, fs::copy_options::recursive);
  testing::write_file(copy / kReadyMarkerName, std::string(fixed_runtime_family()));
  assistant_ = copy / "radezer";
}

Tree Installation::outside_assistant() const {
  Tree all = source_fixture::read_tree(dir.path());
  const std::string inside = assistant_.lexically_relative(dir.path()).generic_string();
  std::erase_if(all, [&](const auto& entry) { return entry.first.starts_with(inside + "/"); });
  return all;
}

std::size_t Installation::count_children(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(assistant_)) {
    if (entry.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

const ReferenceTrees& reference_trees() {
  static const ReferenceTrees trees = [] {
    Installation installation;
    ReferenceTrees t;
    t.old_runtime = source_fixture::read_tree(installation.site_packages());
    t.old_sources = source_fixture::read_tree(installation.src());
    RuntimeFs fs(*installation.world.world);
    auto applied = apply_fixed_runtime(installation.env(fs), installation.app());
    EXPECT_TRUE(applied) << applied.error().message;
    t.target_runtime = source_fixture::read_tree(installation.site_packages());
    t.new_sources = source_fixture::read_tree(installation.src());
    return t;
  }();
  return trees;
}

}  // namespace quelto::app::components::install_fixture
