// quelto-pack-component: the build's packer of the downloadable components.
//
//   quelto-pack-component archive <out.zip> <folder>
//       packs every regular file below <folder> into a zip archive, in byte order of the
//       paths, with fixed times and modes, so the same files always give the same bytes.
//   quelto-pack-component catalogue <template> <out> <id>=<archive>...
//       writes <out> from <template>, with @<id>_sha256@ and @<id>_bytes@ replaced by the
//       SHA-256 (64 lower-case hexadecimal digits) and the size of that archive.
//   quelto-pack-component records <template> <out> <interpreter> <id>=<archive>...
//       writes <out> from <template>, with @records@ replaced by one row per entry of each
//       archive ({"<id>", "<path>", "<SHA-256>"}, in the order given, then in byte order
//       of the paths), so a file's record is what the build shipped, and
//       @interpreter_path@ and @interpreter_sha256@ by the path and SHA-256 of the
//       interpreter the elevated key helper runs the scripts on (a program, never a script
//       that starts another: what is checked must be what runs).
//   quelto-pack-component keypair <signing.key>
//       makes the build's package key pair unless <signing.key> exists (see package_keys.h).
//   quelto-pack-component key-source <signing.key> <out.cpp> [<public key>]
//       writes the source with the public key text the program verifies packages with.
//   quelto-pack-component runtime-package <header.h> <layout.json> <signing.key> <family>
//       <revision> <old site-packages> <runtime folder> <target site-packages> <wheel>
//       <old sources> <new sources>
//       makes the fixed runtime package (see runtime_package.h).
//   quelto-pack-component patch <out.json> <signing.key> <base> <revision> <new sources>
//       [<earlier sources>...]
//       writes a signed assistant source patch (see source_patch_package.h).
//
// Digests are base::sha256_hex's, the function the program checks them with.

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_read.h"
#include "base/sha256.h"
#include "tools/pack-component/pack_common.h"
#include "tools/pack-component/package_keys.h"
#include "tools/pack-component/runtime_package.h"
#include "tools/pack-component/source_patch_package.h"

namespace fs = std::filesystem;

namespace quelto::tools::pack {

int fail(const std::string& text) {
  std::fprintf(stderr, "quelto-pack-component: %s\n", text.c_str());
  return 1;
}

bool read_file(const fs::path& path, std::string& out) {
  auto bytes = quelto::base::read_whole_file(path);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// Writes `text` to `out` only when it changes, so an unchanged file compiles nothing again.
int write_if_changed(const fs::path& out, const std::string& text) {
  std::string old;
  if (read_file(out, old) && old == text) return 0;
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << text;
  return o.good() ? 0 : fail("cannot write " + out.string());
}

}  // namespace quelto::tools::pack

namespace {

using namespace quelto::tools::pack;

// 0100755 for a file its owner may run (a runtime launcher), else 0100644.
unsigned mode_of(const fs::path& file) {
  std::error_code ec;
  const auto perms = fs::status(file, ec).permissions();
  const bool runnable = !ec && (perms & fs::perms::owner_exec) != fs::perms::none;
  return runnable ? 0100755u : 0100644u;
}

int pack(const fs::path& out, const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  std::sort(names.begin(), names.end());
  fs::path temp = out;
  temp += ".tmp";
  fs::remove(temp);
  int error = 0;
  zip_t* zip = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) return fail("cannot create " + temp.string());
  std::vector<std::string> contents(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!read_file(folder / names[i], contents[i])) return fail("cannot read " + names[i]);
    zip_source_t* source = zip_source_buffer(zip, contents[i].data(), contents[i].size(), 0);
    if (source == nullptr) return fail(zip_strerror(zip));
    const zip_int64_t index = zip_file_add(zip, names[i].c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return fail(zip_strerror(zip));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // 1 January 2026, 00:00 (a DOS time has no zone and a two-second grain).
    const time_t fixed_time = 1767225600;
    if (zip_set_file_compression(zip, at, ZIP_CM_DEFLATE, 9) != 0 || zip_file_set_mtime(zip, at, fixed_time, 0) != 0 ||
        zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode_of(folder / names[i])) << 16) != 0) {
      return fail(zip_strerror(zip));
    }
  }
  if (zip_close(zip) != 0) return fail(zip_strerror(zip));
  std::error_code ec;
  fs::rename(temp, out, ec);
  if (ec) return fail("cannot write " + out.string() + ": " + ec.message());
  return 0;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "<id>=<archive>" as its two parts; nullopt without the "=".
std::optional<std::pair<std::string, std::string>> id_and_archive(const std::string& pair) {
  const std::size_t eq = pair.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return std::pair{pair.substr(0, eq), pair.substr(eq + 1)};
}

int catalogue(const fs::path& template_path, const fs::path& out, int count, char** pairs) {
  std::string text;
  if (!read_file(template_path, text)) return fail("cannot read " + template_path.string());
  for (int i = 0; i < count; ++i) {
    const auto pair = id_and_archive(pairs[i]);
    if (!pair) return fail(std::string("expected <id>=<archive>: ") + pairs[i]);
    const auto& [id, archive_path] = *pair;
    std::string archive;
    if (!read_file(archive_path, archive)) return fail("cannot read " + archive_path);
    replace_all(text, "@" + id + "_sha256@", sha256_hex(archive));
    replace_all(text, "@" + id + "_bytes@", std::to_string(archive.size()));
  }
  if (text.find("_sha256@") != std::string::npos || text.find("_bytes@") != std::string::npos) {
    return fail("a placeholder of " + template_path.string() + " has no archive");
  }
  return write_if_changed(out, text);
}

// Every entry of `archive` with its bytes, in byte order of the names.
bool read_entries(const std::string& archive, std::vector<std::pair<std::string, std::string>>& out) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return false;
  bool ok = true;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; ok && i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    ok = zip_stat_index(zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_NAME) != 0 && (st.valid & ZIP_STAT_SIZE) != 0;
    if (!ok) break;
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    ok = file != nullptr && zip_fread(file, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size);
    if (file != nullptr) zip_fclose(file);
    if (ok) out.emplace_back(st.name, std::move(bytes));
  }
  zip_discard(zip);
  std::sort(out.begin(), out.end());
  return ok;
}

int records(const fs::path& template_path, const fs::path& out, const fs::path& interpreter, int count, char** pairs) {
  std::string text;
  if (!read_file(template_path, text)) return fail("cannot read " + template_path.string());
  std::string program;
  if (!interpreter.is_absolute() || fs::is_symlink(interpreter) || !read_file(interpreter, program)) {
    return fail("the helper interpreter must be an absolute path of a file, not a link: " + interpreter.string());
  }
  if (!program.starts_with("\x7f" "ELF")) return fail("the helper interpreter is not a program: " + interpreter.string());
  std::string rows;
  for (int i = 0; i < count; ++i) {
    const auto pair = id_and_archive(pairs[i]);
    if (!pair) return fail(std::string("expected <id>=<archive>: ") + pairs[i]);
    const auto& [id, archive] = *pair;
    std::vector<std::pair<std::string, std::string>> entries;
    if (!read_entries(archive, entries)) return fail("cannot read " + archive);
    for (const auto& [name, bytes] : entries) {
      rows += "      {\"" + id + "\", \"" + name + "\", \"" + sha256_hex(bytes) + "\"},\n";
    }
  }
  for (const char* placeholder : {"@records@", "@interpreter_path@", "@interpreter_sha256@"}) {
    if (text.find(placeholder) == std::string::npos) return fail(template_path.string() + " has no " + placeholder);
  }
  replace_all(text, "@records@", rows);
  replace_all(text, "@interpreter_path@", interpreter.string());
  replace_all(text, "@interpreter_sha256@", sha256_hex(program));
  return write_if_changed(out, text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "archive" && argc == 4) return pack(argv[2], argv[3]);
  if (mode == "catalogue" && argc >= 4) return catalogue(argv[2], argv[3], argc - 4, argv + 4);
  if (mode == "records" && argc >= 5) return records(argv[2], argv[3], argv[4], argc - 5, argv + 5);
  namespace pack = quelto::tools::pack;
  if (mode == "keypair" && argc == 3) return pack::make_key_pair(argv[2]);
  if (mode == "key-source" && (argc == 4 || argc == 5)) {
    return pack::write_key_source(argv[2], argv[3], argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt);
  }
  if (mode == "runtime-package" && argc == 13) {
    const pack::RuntimePackageInputs in{.signing_key = argv[4],
                                        .family = argv[5],
                                        .revision = std::stoull(argv[6]),
                                        .old_site_packages = argv[7],
                                        .interpreter = argv[8],
                                        .target_site_packages = argv[9],
                                        .wheel = argv[10],
                                        .old_sources = argv[11],
                                        .new_sources = argv[12]};
    return pack::write_runtime_package(in, argv[2], argv[3]);
  }
  if (mode == "patch" && argc >= 7) {
    pack::SourcePatchInputs in{.signing_key = argv[3], .base = argv[4], .revision = std::stoull(argv[5]),
                               .new_sources = argv[6], .earlier_sources = {}};
    for (int i = 7; i < argc; ++i) in.earlier_sources.emplace_back(argv[i]);
    return pack::write_source_patch(in, argv[2]);
  }
  return fail(
      "usage: quelto-pack-component archive <out.zip> <folder> | catalogue <template> <out> <id>=<archive>... | "
      "records <template> <out> <interpreter> <id>=<archive>... | keypair <signing.key> | "
      "key-source <signing.key> <out.cpp> [<public key>] | runtime-package <header.h> <layout.json> <signing.key> "
      "<family> <revision> <old site-packages> <runtime folder> <target site-packages> <wheel> <old sources> "
      "<new sources> | patch <out.json> <signing.key> <base> <revision> <new sources> [<earlier sources>...]");
}
