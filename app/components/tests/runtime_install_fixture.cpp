/*
 * Builds the shared fixtures of the runtime transaction tests. An Installation copies the staged
 * component folder into its family install folder under a fresh scratch folder and marks it ready,
 * so each test starts from the shipped state. reference_trees and resigned_packages compute their
 * results once, on the first call, in function-local statics that later calls return.
 * reference_trees runs a complete apply on an installation of its own. write_earlier_base_backup
 * uses the earlier resigned package to run a transaction straight through on the installation it
 * is given.
 */
#include "app/components/tests/runtime_install_fixture.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/components/embedded_capsule.h"
#include "app/components/gzip_stream.h"
#include "app/components/installed_runtime.h"
#include "app/components/runtime_steps.h"
#include "app/components/runtime_transaction.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace quelto::app::components::install_fixture {

namespace fs = std::filesystem;

// The path comes from the QUELTO_AI_COMPONENT_STAGE macro.
fs::path staged_ai_component() { return QUELTO_AI_COMPONENT_STAGE; }

// `dir` is declared before `paths`, so it already exists when `paths` is built from it. The ready
// marker holds the family text, and the assistant folder is the copied `radezer` folder.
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
  // Matching on the relative path plus "/" drops only entries below the assistant folder. The
  // folder's own entry stays, and so does any sibling whose name merely begins the same way.
  std::erase_if(all, [&](const auto& entry) { return entry.first.starts_with(inside + "/"); });
  return all;
}

std::size_t Installation::count_children(std::string_view prefix) const {
  std::size_t n = 0;
  // Only direct children are listed, and an empty prefix counts all of them.
  for (const auto& entry : fs::directory_iterator(assistant_)) {
    if (entry.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

const ReferenceTrees& reference_trees() {
  static const ReferenceTrees trees = [] {
    // A separate installation, discarded afterwards, so a caller's own installation is untouched.
    // A failed apply is reported in the first test that calls this, and the trees then hold
    // whatever the apply left.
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

namespace {

// The carried capsule for `host_version` with its source patch at `revision`, signed by `key`.
std::string resign_carried_capsule(const SigningKeyPair& key, std::string_view host_version,
                                   std::uint64_t revision) {
  // Throws instead of returning an error because this runs inside a static initialiser; if it
  // throws, the next call to resigned_packages runs the initialiser again.
  auto carried = load_fixed_runtime_package(open_embedded_capsule().value(), embedded_layout_text(), true);
  if (!carried) throw std::runtime_error(carried.error().message);
  model::runtime_package::Capsule capsule = carried->capsule;
  // The source patch is re-signed before the capsule is encoded, because the capsule carries the
  // source envelope inside it.
  auto patch_text = verify_package_envelope(capsule.source);
  if (!patch_text) throw std::runtime_error(patch_text.error().message);
  base::json::Value patch = base::json::parse(*patch_text).value();
  patch.as_object()->set("revision", revision);
  capsule.source = sign_envelope(gzip_compress(base::json::to_compact(patch).value()), key.secret);
  capsule.target_host_version = std::string(host_version);
  return sign_envelope(gzip_compress(base::json::encode(capsule).value()), key.secret);
}

}  // namespace

PackageBinding ResignedPackages::binding() const {
  // Layout, family and wheel are the carried ones and only the public key is the test's, so only
  // capsules signed with that key pass.
  return PackageBinding{embedded_layout_text(), fixed_runtime_family(), fixed_runtime_wheel_sha256(),
                        key.public_key_text};
}

RuntimeEnvironment ResignedPackages::env(Installation& at, RuntimeFs& fs, const std::string& capsule) const {
  RuntimeEnvironment env = at.env(fs);
  env.binding = binding();
  // The lambda holds `capsule` by reference, so the string must outlive the returned environment;
  // the static strings of resigned_packages do.
  env.open_capsule = [&capsule]() -> RuntimeResult<std::string> { return capsule; };
  return env;
}

const ResignedPackages& resigned_packages() {
  static const ResignedPackages packages = [] {
    ResignedPackages p;
    // Making the key pair is the slow step that the static exists to do only once.
    p.key = make_signing_key_pair().value();
    p.current = resign_carried_capsule(p.key, kHostVersion, fixed_runtime_source_revision());
    p.earlier_revision = 16;
    p.earlier = resign_carried_capsule(p.key, "0.4.129", p.earlier_revision);
    return p;
  }();
  return packages;
}

RuntimeResult<void> write_earlier_base_backup(Installation& at, RuntimeFs& fs) {
  const ResignedPackages& packages = resigned_packages();
  const RuntimeEnvironment env = packages.env(at, fs, packages.earlier);
  // Loaded as a kept transaction's records are: its host version is not this program's.
  auto package = load_fixed_runtime_package(env.binding, packages.earlier, env.binding.embedded_layout, false);
  if (!package) return base::fail(std::move(package).error());
  // Each step returns its error unchanged, so the caller sees the message of the step that
  // refused.
  auto located = locate_fixed_runtime(at.app(), package->layout, env.paths);
  if (!located) return base::fail(std::move(located).error());
  auto initial = classify_installed_runtime(located->site_packages, package->layout);
  if (!initial) return base::fail(std::move(initial).error());
  auto before = source_tree_digest(at.src());
  if (!before) return base::fail(std::move(before).error());
  const TransactionFolders folders = transaction_folders(at.app(), *located);
  // The staging folder is created here, before run_runtime_transaction, which reaches it through
  // `folders`.
  if (auto made = create_protected_dir(env.fs, folders.preparing); !made) return made;
  return run_runtime_transaction(env, RuntimeTransactionPlan{.folders = folders,
                                                             .replace_sources = true,
                                                             .initial = *initial,
                                                             .capsule_text = packages.earlier,
                                                             .source_before = *before,
                                                             .package = &*package});
}

}  // namespace quelto::app::components::install_fixture
