/*
 * Packs a signed source patch: every source tree is read through the program's own staging copy,
 * each new file is compared with the same path in every earlier installed version, and the files
 * that differ somewhere go into the patch with the digests they may replace. The patch is encoded
 * as JSON, gzip-compressed and signed with the build's key. The envelope must then verify with
 * that key's public text before it is written, and it is written only when its bytes changed.
 */
#include "tools/pack-component/source_patch_package.h"

#include <algorithm>
#include <map>
#include <optional>

#include "app/components/gzip_stream.h"
#include "app/components/signed_envelope.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_tree.h"
#include "base/base64.h"
#include "base/json/record.h"
#include "quelto-model/package_records.h"
#include "tools/pack-component/pack_common.h"
#include "tools/pack-component/package_keys.h"

namespace quelto::tools::pack {
namespace fs = std::filesystem;

namespace {

using SourceFiles = std::map<std::string, std::string>;

// The files of a source tree as the program stages it: through the program's own copy, so
// what is packed is exactly what a staging would see (compiled caches left out, links and
// special files refused).
bool read_sources(const fs::path& folder, SourceFiles& out, std::string& why) {
  auto copied = app::components::copy_source_tree(
      folder, app::components::SourceTreeSink{
                  .make_folder = [](const fs::path&) -> base::Result<void> { return {}; },
                  .make_file = [&](const fs::path& relative, std::string_view bytes) -> base::Result<void> {
                    // The generic form always uses "/" separators, so the map keys and the patch
                    // paths read the same on every platform.
                    const std::string name = relative.generic_string();
                    // The staging writes its own revision record.
                    if (name != app::components::kPatchRevisionFileName) out[name] = std::string(bytes);
                    return {};
                  }});
  // `why` is set only on failure; on success the caller's message is left untouched.
  if (!copied) why = folder.string() + ": " + copied.error().message;
  return static_cast<bool>(copied);
}

}  // namespace

int write_source_patch(const SourcePatchInputs& in, const fs::path& out) {
  std::string why;
  auto key = read_signing_key(in.signing_key, why);
  if (!key) return fail(why);
  SourceFiles new_files;
  if (!read_sources(in.new_sources, new_files, why)) return fail(why);
  // One map per earlier version, in the order the versions were given; any unreadable tree stops
  // the packing before the patch is built.
  std::vector<SourceFiles> earlier(in.earlier_sources.size());
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    if (!read_sources(in.earlier_sources[i], earlier[i], why)) return fail(why);
  }

  model::source_patch::Patch patch{.schema = 1, .base = in.base, .revision = in.revision, .files = {}};
  for (const auto& [path, bytes] : new_files) {
    if (!app::components::is_valid_patch_path(path)) return fail("a patch cannot carry " + path);
    const std::string digest = sha256_hex(bytes);
    std::vector<std::optional<std::string>> before;
    // With no earlier versions every file counts as new, so `before` holds a single null and the
    // file is always carried.
    bool differs = earlier.empty();
    if (earlier.empty()) before.push_back(std::nullopt);
    // Example: v1 holds the file with other bytes (digest A) and v2 lacks it, so `before` becomes
    // [A, null]. If every version already holds identical bytes, `differs` stays false and the
    // file is left out.
    for (const SourceFiles& version : earlier) {
      auto found = version.find(path);
      std::optional<std::string> state;
      if (found != version.end()) {
        if (found->second == bytes) continue;  // already current there
        state = sha256_hex(found->second);
      }
      differs = true;
      // Two earlier versions with the same old bytes add their digest only once.
      if (std::find(before.begin(), before.end(), state) == before.end()) before.push_back(state);
    }
    if (!differs) continue;
    patch.files.push_back({path, std::move(before), digest, base::encode_base64(bytes)});
  }
  // The limit is checked after versions where a file was already current have been left out, so an
  // all-current tree fails here.
  if (patch.files.empty() || patch.files.size() > 128) return fail("a patch brings 1 to 128 files");

  auto document = base::json::encode(patch);
  if (!document) return fail("the patch cannot be written: " + document.error());
  // The compressed JSON is what gets signed, so the program checks the signature before it
  // decompresses anything.
  const std::string envelope = app::components::sign_envelope(app::components::gzip_compress(*document), *key);
  // What the program will read must verify with the key it will hold.
  if (!app::components::verify_update_package_signature(envelope, app::components::public_key_text(*key))) {
    return fail("the patch does not verify with its own key");
  }
  return write_if_changed(out, envelope);
}

}  // namespace quelto::tools::pack
