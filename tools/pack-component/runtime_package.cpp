#include "tools/pack-component/runtime_package.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "app/components/capsule_cipher.h"
#include "app/components/gzip_stream.h"
#include "app/components/signed_envelope.h"
#include "base/base64.h"
#include "base/build_info.h"
#include "base/hex.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/random_bytes.h"
#include "quelto-model/package_records.h"
#include "quelto-model/runtime_package_records.h"
#include "tools/pack-component/pack_common.h"
#include "tools/pack-component/package_keys.h"

namespace quelto::tools::pack {
namespace fs = std::filesystem;
namespace rp = model::runtime_package;

namespace {

// The folders of site-packages that belong to the package; nothing else is listed.
constexpr std::string_view kPackageFolders[] = {"edge_tts", "edge_playback", "edge_tts-7.2.8.dist-info",
                                                "edge_tts-7.3.1.dist-info"};
constexpr std::string_view kInterpreterFiles[] = {"python.exe", "python310.dll", "pythonw.exe"};
constexpr std::string_view kRetiredMetadata = "edge_tts-7.2.8.dist-info";

// Every regular file below `folder` by its "/"-separated relative path, with its bytes.
bool read_tree(const fs::path& folder, std::map<std::string, std::string>& out, std::string& why) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return true;  // an absent tree is empty
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = fs::relative(it->path(), folder).generic_string();
    if (!read_file(it->path(), out[name])) {
      why = "cannot read " + it->path().string();
      return false;
    }
  }
  if (ec) why = "cannot list " + folder.string() + ": " + ec.message();
  return !ec;
}

bool in_package(const std::string& path) {
  return std::any_of(std::begin(kPackageFolders), std::end(kPackageFolders),
                     [&](std::string_view folder) { return path.starts_with(std::string(folder) + "/"); });
}

rp::FileSpec spec_of(const std::string& bytes) { return rp::FileSpec{bytes.size(), sha256_hex(bytes), std::nullopt}; }

// An identical installed file a target file is copied from instead of being carried: the
// same path first, else the first identical one in path order (a metadata file under the
// old version's folder).
std::optional<std::string> reuse_source(const std::string& path, const std::string& bytes,
                                        const std::map<std::string, std::string>& old) {
  if (auto same = old.find(path); same != old.end() && same->second == bytes) return path;
  for (const auto& [old_path, old_bytes] : old) {
    if (old_bytes == bytes) return old_path;
  }
  return std::nullopt;
}

template <class T>
std::string compact(const T& record) {
  return base::json::encode(record).value();
}

std::string byte_lines(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += i % 16 == 0 ? "\n    " : " ";
    out += "0x" + base::format_hex(static_cast<unsigned char>(bytes[i]), 2) + ",";
  }
  return out;
}

}  // namespace

int write_runtime_package(const RuntimePackageInputs& in, const fs::path& header, const fs::path& layout_file) {
  std::string why;
  auto key = read_signing_key(in.signing_key, why);
  if (!key) return fail(why);
  std::map<std::string, std::string> old_tree, runtime_folder, target_tree, old_sources, new_sources;
  if (!read_tree(in.old_site_packages, old_tree, why) || !read_tree(in.interpreter, runtime_folder, why) ||
      !read_tree(in.target_site_packages, target_tree, why) || !read_tree(in.old_sources, old_sources, why) ||
      !read_tree(in.new_sources, new_sources, why)) {
    return fail(why);
  }
  std::string wheel;
  if (!read_file(in.wheel, wheel)) return fail("cannot read " + in.wheel.string());

  rp::Layout layout;
  layout.schema = 1;
  layout.family = in.family;
  layout.wheel_sha256 = sha256_hex(wheel);
  layout.retire_old_metadata = std::string(kRetiredMetadata);
  std::map<std::string, std::string> old_files;
  for (const auto& [path, bytes] : old_tree) {
    if (in_package(path)) old_files.emplace(path, bytes);
  }
  for (const auto& [path, bytes] : old_files) layout.old.emplace(path, spec_of(bytes));
  for (std::string_view name : kInterpreterFiles) {
    auto file = runtime_folder.find(std::string(name));
    if (file == runtime_folder.end()) return fail("the runtime folder has no " + std::string(name));
    layout.interpreter.emplace(name, spec_of(file->second));
  }
  std::vector<rp::Data> carried;
  for (const auto& [path, bytes] : target_tree) {
    if (!in_package(path)) return fail("a target file lies outside the package folders: " + path);
    rp::FileSpec spec = spec_of(bytes);
    spec.reuse_from = reuse_source(path, bytes, old_files);
    if (!spec.reuse_from) carried.push_back(rp::Data{path, base::encode_base64(bytes)});
    layout.target.emplace(path, std::move(spec));
  }
  model::source_patch::Patch patch{.schema = 1, .base = in.family, .revision = in.revision, .files = {}};
  for (const auto& [path, bytes] : new_sources) {
    auto installed = old_sources.find(path);
    std::vector<std::optional<std::string>> before{
        installed == old_sources.end() ? std::nullopt : std::optional(sha256_hex(installed->second))};
    layout.source.emplace(path, rp::SourceSpec{bytes.size(), sha256_hex(bytes), before});
    patch.files.push_back({path, before, sha256_hex(bytes), base::encode_base64(bytes)});
  }
  if (patch.files.empty() || patch.files.size() > 128) return fail("the package brings 1 to 128 source files");

  // The layout's written form: pretty, members in byte order, a closing line feed.
  auto layout_text = base::json::to_pretty(base::json::to_value(layout));
  if (!layout_text) return fail("the layout cannot be written: " + layout_text.error());
  *layout_text += "\n";

  const std::string source = app::components::sign_envelope(app::components::gzip_compress(compact(patch)), *key);
  const rp::Capsule capsule{.schema = 2,
                            .target_host_version = std::string(base::build_values::ver),
                            .layout_sha256 = sha256_hex(*layout_text),
                            .source = source,
                            .files = carried};
  const std::string envelope =
      app::components::sign_envelope(app::components::gzip_compress(compact(capsule)), *key);
  // What the program will read must verify with the key it will hold.
  const std::string public_key = app::components::public_key_text(*key);
  if (!app::components::verify_package_envelope(envelope, public_key) ||
      !app::components::verify_update_package_signature(source, public_key)) {
    return fail("the package does not verify with its own key");
  }

  // A fresh key and nonce per blob: packaging only, never kept or printed.
  std::array<std::uint8_t, app::components::kCapsuleKeyBytes> cipher_key{};
  app::components::CapsuleNonce nonce{};
  if (!base::fill_random_bytes(cipher_key) || !base::fill_random_bytes(nonce)) return fail("no random bytes");
  const std::string blob = app::components::seal_capsule(envelope, cipher_key, nonce);
  if (blob.empty()) return fail("the capsule cannot be enciphered");
  auto nonce_part = [&](std::size_t i) {
    return "0x" + base::format_hex_bytes(std::span<const std::uint8_t>(nonce).subspan(4 * i, 4)) + "u";
  };
  const std::string key_bytes(cipher_key.begin(), cipher_key.end());
  std::string text =
      "// Generated by quelto-pack-component from the project's fixed runtime files; do not edit.\n"
      "#pragma once\n\n#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
      "namespace quelto::app::components::capsule_data {\n\n"
      "inline constexpr std::array<std::uint8_t, 32> kKey = {" + byte_lines(key_bytes) + "\n};\n"
      "inline constexpr std::uint32_t kNonceHigh = " + nonce_part(0) + ";\n"
      "inline constexpr std::uint32_t kNonceMiddle = " + nonce_part(1) + ";\n"
      "inline constexpr std::uint32_t kNonceLow = " + nonce_part(2) + ";\n"
      "inline constexpr std::string_view kExpectedSha256 = \"" + sha256_hex(envelope) + "\";\n"
      "inline constexpr std::array<std::uint8_t, " + std::to_string(blob.size()) + "> kBlob = {" + byte_lines(blob) +
      "\n};\n"
      "inline constexpr std::string_view kFamily = \"" + in.family + "\";\n"
      "inline constexpr std::string_view kWheelSha256 = \"" + layout.wheel_sha256 + "\";\n"
      "inline constexpr std::uint64_t kSourceRevision = " + std::to_string(in.revision) + ";\n"
      "inline constexpr std::string_view kLayoutText = R\"QUELTO_LAYOUT(" + *layout_text + ")QUELTO_LAYOUT\";\n\n"
      "}  // namespace quelto::app::components::capsule_data\n";
  if (int status = write_if_changed(layout_file, *layout_text); status != 0) return status;
  return write_if_changed(header, text);
}

}  // namespace quelto::tools::pack
