// The packer's patch mode, end to end: the patch it writes verifies with its key and stages
// over every earlier version it was made for.

#include <gtest/gtest.h>

#include "app/components/signed_envelope.h"
#include "app/components/source_staging.h"
#include "app/components/tests/source_tree_fixture.h"
#include "base/base64.h"
#include "base/unicode.h"
#include "test-support/scratch_dir.h"
#include "winport/create_process.h"

namespace quelto::app::components {
namespace source_patch_tool_test {

namespace fs = std::filesystem;
using quelto::model::source_patch::Patch;
using quelto::testing::ScratchDir;
using source_fixture::kDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// The packer runs as a child process. A normal exit returns its exit code; any other outcome
// returns -1, so a crash never reads as success.
int run_packer(std::vector<std::string> args) {
  const auto run = winport::run_process(winport::ProcessRunRequest{
      .application = QUELTO_PACK_COMPONENT, .arguments = std::move(args), .extra_environment = {}, .working_directory = {},
      .input = std::nullopt});
  return run.outcome == winport::ProcessOutcome::exited ? static_cast<int>(run.exit_code) : -1;
}

// This recovery stub does nothing and reports success, so staging here never depends on the fixed
// runtime.
class NoFixedRuntime final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const fs::path&) override { return {}; }
};

TEST(SourcePatchTool, PatchStagesOverEachEarlierVersion) {
  ScratchDir dir;
  // v2 adds extra.txt, which v3 lacks. v3 changes main.py, adds core/new.py and a cache file, and
  // keeps a.py and same.py as they were.
  const Tree v1 = {{"main.py", "main 1"}, {"core/a.py", "a 1"}, {"core/same.py", "same"}};
  const Tree v2 = {{"main.py", "main 2"}, {"core/a.py", "a 1"}, {"core/same.py", "same"}, {"extra.txt", "kept"}};
  make_tree(dir / "v1", v1);
  make_tree(dir / "v2", v2);
  make_tree(dir / "v3", {{"main.py", "main 3"},
                         {"core/a.py", "a 1"},
                         {"core/same.py", "same"},
                         {"core/new.py", "new"},
                         {"core/__pycache__/new.cpython-311.pyc", "cache"}});
  const fs::path key = dir / "keys/signing.key";
  ASSERT_EQ(run_packer({"keypair", key.string()}), 0);
  // The arguments are the output file, the key, base "fam", revision 9, the new tree, and then
  // every earlier tree the patch must stage over.
  ASSERT_EQ(run_packer({"patch", (dir / "patch.json").string(), key.string(), "fam", "9", (dir / "v3").string(),
                        (dir / "v1").string(), (dir / "v2").string()}),
            0);

  // The key file holds the 32-byte seed as Base64. The public key is derived from it to verify
  // what the packer wrote.
  auto seed = base::decode_base64_strict(base::unicode_trim(quelto::testing::read_file(key)));
  ASSERT_TRUE(seed && seed->size() == 32);
  SigningKey secret;
  std::copy(seed->begin(), seed->end(), secret.seed.begin());
  auto patch = verify_update_package_signature(quelto::testing::read_file(dir / "patch.json"), public_key_text(secret));
  ASSERT_TRUE(patch) << patch.error().message;
  EXPECT_EQ(patch->base, "fam");
  EXPECT_EQ(patch->revision, 9u);
  // Unchanged files stay out; a file new to every version accepts only absence.
  std::vector<std::string> paths;
  for (const auto& f : patch->files) paths.push_back(f.path);
  // Files equal in every version are left out, and so is the __pycache__ file. extra.txt, found
  // only in v2, gets no entry, so staging never removes it.
  EXPECT_EQ(paths, (std::vector<std::string>{"core/new.py", "main.py"}));
  // core/new.py exists in no earlier version, so its only accepted prior state is absence.
  EXPECT_EQ(patch->files[0].before, (std::vector<std::optional<std::string>>{std::nullopt}));
  // main.py lists two accepted prior contents, one for each earlier version.
  EXPECT_EQ(patch->files[1].before.size(), 2u);

  NoFixedRuntime recovery;
  // Each earlier version is staged from scratch. The staged next folder must equal that version's
  // sources with main.py and core/new.py replaced and the revision record set to 9.
  for (const Tree* version : {&v1, &v2}) {
    fs::remove_all(dir / "app");
    make_tree(dir / "app/src", *version);
    auto staged = apply_assistant_update_package(dir / "app", *patch, recovery);
    ASSERT_TRUE(staged) << staged.error();
    Tree expected = read_tree(dir / "app/src");
    expected["main.py"] = "main 3";
    expected["core/new.py"] = "new";
    expected[".mivora-patch-revision"] = "9";
    EXPECT_EQ(read_tree(dir / "app/.mivora-src-update/next"), expected);
  }

  // A link in the new sources is never packed.
  make_tree(dir / "v3", {{"core/lib", "link:" + (dir / "v1").string()}});
  // The packer must refuse the link with a non-zero exit and write no patch file.
  EXPECT_NE(run_packer({"patch", (dir / "linked.json").string(), key.string(), "fam", "9", (dir / "v3").string()}), 0);
  EXPECT_FALSE(fs::exists(dir / "linked.json"));
}

}  // namespace source_patch_tool_test
}  // namespace quelto::app::components
