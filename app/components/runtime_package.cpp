/*
 * Proves that a capsule envelope and a layout text are the one fixed runtime package a
 * PackageBinding describes, and ties source revisions to host versions. load_fixed_runtime_package
 * compares the given layout with the embedded one, verifies the capsule and binds the layout text
 * to it by digest. It then has check_source_patch check the signed source patch, and only after
 * that decodes every delta file. Every revision check goes through source_revision, which verifies
 * the source envelope again on each call.
 */
#include "app/components/runtime_package.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/components/embedded_capsule.h"
#include "app/components/package_key.h"
#include "app/components/package_paths.h"
#include "app/components/signed_envelope.h"
#include "app/components/source_patch_rules.h"
#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sha256.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;
namespace json = base::json;

namespace {

// The host versions this program knows and the source revision each was built with.
constexpr std::pair<std::string_view, std::uint64_t> kHostRevisions[] = {
    {"0.4.114", 9},  {"0.4.115", 10}, {"0.4.116", 11}, {"0.4.117", 12}, {"0.4.124", 13},
    {"0.4.127", 14}, {"0.4.128", 15}, {"0.4.129", 16}, {"0.4.130", 17},
};

// True only when the path lies below one of the four folders with a '/' right after the name:
// "edge_tts-7.2.8.dist-info/RECORD" is not inside "edge_tts" (a '-' follows) but matches its own
// folder, and a bare "edge_tts" fails.
bool in_package_folders(std::string_view path) {
  for (std::string_view folder : kPackageFolders) {
    if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') return true;
  }
  return false;
}

// The source patch's `before` as the layout holds it; nullopt when it is not an array of
// strings and nulls.
std::optional<std::vector<std::optional<std::string>>> read_before(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  // An empty array gives an empty list; one item that is neither a string nor null refuses the
  // whole list.
  std::vector<std::optional<std::string>> before;
  for (const json::Value& item : *value->as_array()) {
    if (item.is_null()) {
      before.emplace_back(std::nullopt);
    } else if (const std::string* digest = item.as_string()) {
      before.emplace_back(*digest);
    } else {
      return std::nullopt;
    }
  }
  return before;
}

RuntimeResult<void> check_source_patch(const PackageBinding& binding, const rp::Capsule& capsule,
                                       const rp::Layout& layout) {
  // Steps 9 to 14: the patch the capsule carries writes exactly the layout's sources.
  auto payload = verify_package_envelope(capsule.source, binding.public_key);
  if (!payload) return base::fail(std::move(payload).error());
  auto parsed = json::parse(*payload);
  if (!parsed) return fail_invalid_data(kSourcePackageInvalidText);
  // A document that is not an object has none of the members: it fails on the first one.
  const json::Object no_members;
  const json::Object& patch = parsed->as_object() != nullptr ? *parsed->as_object() : no_members;

  // A missing or mistyped schema or base, a schema other than 1, or a base other than the
  // binding's family all give the family-mismatch error.
  const json::Value* schema = patch.find("schema");
  const json::Value* base_digest = patch.find("base");
  if (schema == nullptr || schema->if_u64() == nullptr || *schema->if_u64() != 1 || base_digest == nullptr ||
      base_digest->as_string() == nullptr || *base_digest->as_string() != binding.family) {
    return fail_invalid_data(kSourceFamilyMismatchText);
  }
  // Only the error is used: the source envelope is verified again, and its revision must pair with
  // the capsule's host version in kHostRevisions.
  if (auto revision = source_revision(capsule, binding.public_key); !revision) {
    return base::fail(std::move(revision).error());
  }
  const json::Value* files = patch.find("files");
  if (files == nullptr || !files->is_array()) return fail_invalid_data(kSourceFieldsInvalidText);
  const json::Value* revision = patch.find("revision");
  const std::size_t count = files->as_array()->size();
  // An empty list and one of 129 entries both fail with the count error.
  if (count < 1 || count > 128 || revision == nullptr || revision->if_u64() == nullptr || *revision->if_u64() < 1) {
    return fail_invalid_data(kSourceCountInvalidText);
  }

  // Together with the final loop over layout.source, `seen` makes the patch's paths exactly the
  // layout's source keys.
  std::set<std::string> seen;
  for (const json::Value& entry_value : *files->as_array()) {
    const json::Object* entry = entry_value.as_object();
    const json::Value* path_value = entry != nullptr ? entry->find("path") : nullptr;
    const std::string* path = path_value != nullptr ? path_value->as_string() : nullptr;
    // A non-object entry has no path and stops here, so `entry` is non-null below.
    if (path == nullptr) return fail_invalid_data(kSourcePathInvalidText);
    if (!validate_patch_path(*path)) return fail_invalid_data(kSourcePathRuleText);
    const auto spec = layout.source.find(*path);
    if (spec == layout.source.end()) return fail_invalid_data(kSourceNotListedText);

    const json::Value* sha_value = entry->find("sha256");
    const std::string* sha = sha_value != nullptr ? sha_value->as_string() : nullptr;
    // The insert runs first, so a repeated path is refused even when its digest matches; a missing
    // sha256 or one unlike the layout's gets the same error.
    if (!seen.insert(*path).second || sha == nullptr || *sha != spec->second.sha256) {
      return fail_invalid_data(kSourceRepeatedText);
    }
    auto before = read_before(entry->find("before"));
    if (!before) return fail_invalid_data(kSourceBeforeInvalidText);
    // The lists must be equal element by element, with order and null positions included.
    if (*before != spec->second.before) return fail_invalid_data(kSourceBeforeMismatchText);

    const json::Value* data_value = entry->find("data");
    const std::string* data = data_value != nullptr ? data_value->as_string() : nullptr;
    if (data == nullptr) return fail_invalid_data(kSourceDataInvalidText);
    auto bytes = base::decode_base64_strict(*data);
    if (!bytes) return fail_invalid_data(kSourceEncodingInvalidText);
    // The bytes must be non-empty and match the layout's size and digest; the entry's sha256
    // already equals the layout's.
    if (bytes->empty() || bytes->size() != spec->second.bytes || base::sha256_hex(*bytes) != spec->second.sha256) {
      return fail_invalid_data(kSourceDataMismatchText);
    }
  }
  for (const auto& [path, spec] : layout.source) {
    if (!seen.contains(path)) return fail_invalid_data(kSourceFileMissingText);
  }
  return {};
}

}  // namespace

// Bundles the compiled-in layout text, family, wheel digest and signing key.
PackageBinding embedded_package_binding() {
  return PackageBinding{embedded_layout_text(), fixed_runtime_family(), fixed_runtime_wheel_sha256(),
                        package_public_key_text()};
}

RuntimeResult<CheckedPackage> load_fixed_runtime_package(std::string_view capsule_envelope, std::string_view layout_text,
                                                         bool require_host_version) {
  return load_fixed_runtime_package(embedded_package_binding(), capsule_envelope, layout_text, require_host_version);
}

RuntimeResult<CheckedPackage> load_fixed_runtime_package(const PackageBinding& binding,
                                                         std::string_view capsule_envelope,
                                                         std::string_view layout_text, bool require_host_version) {
  // The embedded layout is decoded on every call; if it fails to decode, every package is refused.
  auto embedded = json::decode_text<rp::Layout>(binding.embedded_layout);
  if (!embedded) return fail_invalid_data(kEmbeddedLayoutInvalidText);
  auto layout = json::decode_text<rp::Layout>(layout_text);
  if (!layout) return fail_invalid_data(kLayoutInvalidText);
  // `source` is not compared: the capsule binds it through the layout digest.
  if (layout->schema != 1 || layout->family != binding.family || layout->wheel_sha256 != binding.wheel_sha256 ||
      layout->retire_old_metadata != kRetiredMetadataName || layout->old != embedded->old ||
      layout->target != embedded->target || layout->interpreter != embedded->interpreter) {
    return fail_invalid_data(kLayoutMismatchText);
  }
  // Each old and target path must pass checked_relative_path, whose error passes through, and must
  // lie inside a package folder.
  for (const auto* map : {&layout->old, &layout->target}) {
    for (const auto& [path, spec] : *map) {
      if (auto checked = checked_relative_path(path); !checked) return base::fail(std::move(checked).error());
      if (!in_package_folders(path)) return fail_invalid_data(kOutsidePackageText);
    }
  }

  auto payload = verify_package_envelope(capsule_envelope, binding.public_key);
  if (!payload) return base::fail(std::move(payload).error());
  auto capsule = json::decode_text<rp::Capsule>(*payload);
  if (!capsule) return fail_invalid_data(kCapsulePayloadInvalidText);
  // The digest is over the exact layout text bytes, so it also covers the layout's source map.
  if (capsule->schema != 2 || (require_host_version && capsule->target_host_version != kHostVersion) ||
      base::sha256_hex(layout_text) != capsule->layout_sha256) {
    return fail_invalid_data(kCapsuleVersionMismatchText);
  }
  // The source patch is checked before any delta file is decoded.
  if (auto sources = check_source_patch(binding, *capsule, *layout); !sources) return base::fail(std::move(sources).error());

  CheckedPackage checked;
  for (const rp::Data& file : capsule->files) {
    if (auto path = checked_relative_path(file.path); !path) return base::fail(std::move(path).error());
    const auto spec = layout->target.find(file.path);
    if (spec == layout->target.end()) return fail_invalid_data(kRuntimeFileNotListedText);
    // A reuse_from file must not be carried in the capsule, and each path may be carried only
    // once.
    if (spec->second.reuse_from || checked.delta_files.contains(file.path)) {
      return fail_invalid_data(kRuntimeFileRepeatedText);
    }
    auto bytes = base::decode_base64_strict(file.data);
    if (!bytes) return fail_invalid_data(kRuntimeFileEncodingText);
    if (bytes->size() != spec->second.bytes || base::sha256_hex(*bytes) != spec->second.sha256) {
      return fail_invalid_data(kRuntimeFileMismatchText);
    }
    checked.delta_files.emplace(file.path, std::move(*bytes));
  }
  // Each target path without reuse_from must have been carried, so delta_files is keyed exactly by
  // those paths.
  for (const auto& [path, spec] : layout->target) {
    if (!spec.reuse_from && !checked.delta_files.contains(path)) return fail_invalid_data(kRuntimeDeltaMissingText);
  }
  checked.layout = std::move(*layout);
  checked.capsule = std::move(*capsule);
  return checked;
}

RuntimeResult<std::uint64_t> source_revision(const rp::Capsule& capsule) {
  return source_revision(capsule, package_public_key_text());
}

RuntimeResult<std::uint64_t> source_revision(const rp::Capsule& capsule, std::string_view public_key) {
  auto payload = verify_package_envelope(capsule.source, public_key);
  if (!payload) return base::fail(std::move(payload).error());
  auto parsed = json::parse(*payload);
  if (!parsed) return fail_invalid_data(kSuccessorRecordInvalidText);
  // Stays empty for a non-object payload or a missing or non-integer revision; an empty optional
  // equals no table value, so it ends in the unknown-revision error.
  std::optional<std::uint64_t> revision;
  if (const json::Object* patch = parsed->as_object()) {
    if (const json::Value* value = patch->find("revision"); value != nullptr && value->if_u64() != nullptr) {
      revision = *value->if_u64();
    }
  }
  // Host "0.4.130" with revision 17 gives 17; "0.4.130" with 16, or an unlisted host version,
  // fails.
  for (const auto& [version, paired] : kHostRevisions) {
    if (capsule.target_host_version == version && revision == paired) return paired;
  }
  return fail_invalid_data(kUnknownRevisionText);
}

RuntimeResult<void> check_successor_revision(const rp::Capsule& kept, const rp::Capsule& newer) {
  return check_successor_revision(kept, newer, package_public_key_text());
}

RuntimeResult<void> check_successor_revision(const rp::Capsule& kept, const rp::Capsule& newer,
                                             std::string_view public_key) {
  auto kept_revision = source_revision(kept, public_key);
  if (!kept_revision) return base::fail(std::move(kept_revision).error());
  auto newer_revision = source_revision(newer, public_key);
  if (!newer_revision) return base::fail(std::move(newer_revision).error());
  // Example: kept 15 and newer 16 passes; a newer 15 or 14 is refused, as is any revision above
  // kLatestSourceRevision.
  if (*newer_revision <= *kept_revision || *newer_revision > kLatestSourceRevision) {
    return fail_invalid_data(kSuccessorRefusedText);
  }
  return {};
}

fs::path source_backup_path(const fs::path& folder, std::string_view capsule_envelope) {
  // The name depends only on the envelope bytes, so one capsule always maps to one backup path.
  return folder / (std::string(kSourceBackupPrefix) + base::sha256_hex(capsule_envelope));
}

}  // namespace quelto::app::components
