/*
 * Checks a signed source patch for the fixed runtime against the sources in place, then optionally
 * stages it. check_fixed_launch_patch is the one gate: precheck drops the patch it returns, and
 * apply runs the check again just before staging, so a precheck that passed earlier does not stand
 * in for it.
 */
#include "app/components/fixed_launch_patch.h"

#include "app/components/signed_envelope.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_staging.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
using quelto::model::source_patch::Patch;

base::Expected<Patch, std::string> check_fixed_launch_patch(const fs::path& root, std::string_view envelope,
                                                            std::string_view expected_family,
                                                            std::string_view public_key) {
  auto patch = verify_update_package_signature(envelope, public_key);
  if (!patch) return base::fail(std::move(patch).error().message);
  // The signature is verified first, so the family compared here is the one the signed patch
  // declares.
  if (patch->base != expected_family) return base::fail(std::string(kFixedLaunchFamilyMismatchText));
  auto local = read_patch_revision(root / kSourceFolderName);
  if (!local) return base::fail(std::move(local).error().message);
  // The patch must bring a strictly newer revision: with 7 recorded locally, a patch of revision 7
  // is refused and one of revision 8 passes.
  if (*local >= patch->revision) return base::fail(std::string(kFixedLaunchSourcesNewerText));
  return std::move(*patch);
}

base::Expected<void, std::string> precheck_fixed_launch_patch(const fs::path& root, std::string_view envelope,
                                                              std::string_view expected_family,
                                                              std::string_view public_key) {
  auto patch = check_fixed_launch_patch(root, envelope, expected_family, public_key);
  if (!patch) return base::fail(std::move(patch).error());
  return {};
}

base::Expected<void, std::string> apply_fixed_launch_patch(const fs::path& root, std::string_view envelope,
                                                           std::string_view expected_family,
                                                           FixedRuntimeRecovery& recovery,
                                                           std::string_view public_key) {
  auto patch = check_fixed_launch_patch(root, envelope, expected_family, public_key);
  if (!patch) return base::fail(std::move(patch).error());
  // The recovery is handed on to the staging step as it came in.
  return apply_assistant_update_package(root, std::move(*patch), recovery);
}

}  // namespace quelto::app::components
