// quelto-pack-component: the build's packer of the downloadable components.
//
//   quelto-pack-component archive <out.zip> <folder>
//       packs every regular file below <folder> into a zip archive, in byte order of the
//       paths, with fixed times and modes, so the same files always give the same bytes.
//   quelto-pack-component catalogue <template> <out> <id>=<archive>...
//       writes <out> from <template>, with @<id>_sha256@ and @<id>_bytes@ replaced by the
//       SHA-256 (64 lower-case hexadecimal digits) and the size of that archive.
//   quelto-pack-component files <template> <out> <id>=<archive>...
//       writes <out> from <template>, with @file:<id>:<path>@ replaced by the SHA-256 of the
//       entry <path> of that archive, so a file's record is what the build shipped.
//   quelto-pack-component digests <out.h> <archive> <folder> <interpreter> <prefix>...
//       writes a header with the archive's SHA-256, that of each file below <folder>
//       whose path starts with a prefix (the files the elevated key helper checks), and
//       the path and SHA-256 of the interpreter the helper runs them on (a program, never
//       a script that starts another: what is checked must be what runs).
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

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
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

bool read_entry(const std::string& archive, const std::string& name, std::string& out) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return false;
  bool ok = false;
  zip_stat_t st;
  zip_stat_init(&st);
  const zip_int64_t index = zip_name_locate(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (index >= 0 && zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) != 0) {
    if (zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0)) {
      out.assign(static_cast<std::size_t>(st.size), '\0');
      ok = zip_fread(file, out.data(), st.size) == static_cast<zip_int64_t>(st.size);
      zip_fclose(file);
    }
  }
  zip_discard(zip);
  return ok;
}

int files(const fs::path& template_path, const fs::path& out, int count, char** pairs) {
  std::string text;
  if (!read_file(template_path, text)) return fail("cannot read " + template_path.string());
  for (int i = 0; i < count; ++i) {
    const auto pair = id_and_archive(pairs[i]);
    if (!pair) return fail(std::string("expected <id>=<archive>: ") + pairs[i]);
    const auto& [id, archive] = *pair;
    const std::string prefix = "@file:" + id + ":";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      const std::size_t end = text.find('@', at + prefix.size());
      if (end == std::string::npos) return fail("unterminated placeholder in " + template_path.string());
      const std::string name = text.substr(at + prefix.size(), end - at - prefix.size());
      std::string bytes;
      if (!read_entry(archive, name, bytes)) return fail(archive + " has no entry " + name);
      const std::string digest = sha256_hex(bytes);
      text.replace(at, end + 1 - at, digest);
      at += digest.size();
    }
  }
  if (text.find("@file:") != std::string::npos) return fail("a placeholder of " + template_path.string() + " has no archive");
  return write_if_changed(out, text);
}

// Writes a C++ header with the archive's SHA-256 and that of every file below <folder>
// whose path starts with one of the prefixes, in byte order of the paths.
int digests(const fs::path& out, const fs::path& archive_path, const fs::path& folder, const fs::path& interpreter,
            int count, char** prefixes) {
  std::string archive;
  if (!read_file(archive_path, archive)) return fail("cannot read " + archive_path.string());
  std::string program;
  if (!interpreter.is_absolute() || fs::is_symlink(interpreter) || !read_file(interpreter, program)) {
    return fail("the helper interpreter must be an absolute path of a file, not a link: " + interpreter.string());
  }
  if (!program.starts_with("\x7f" "ELF")) return fail("the helper interpreter is not a program: " + interpreter.string());
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    for (int i = 0; i < count; ++i) {
      if (name.rfind(prefixes[i], 0) == 0) {
        names.push_back(name);
        break;
      }
    }
  }
  std::sort(names.begin(), names.end());
  std::string text =
      "// Generated by quelto-pack-component from the component's files; do not edit.\n"
      "#pragma once\n\n#include <array>\n#include <string_view>\n\n#include \"app/keys/helper_digests.h\"\n\n"
      "namespace quelto::app::keys {\n\n"
      "inline constexpr std::string_view kRemotePackageDigest = \"" + sha256_hex(archive) + "\";\n\n"
      "inline constexpr std::array<ComponentFileDigest, " + std::to_string(names.size()) + "> kRemoteHelperFiles = {{\n";
  for (const std::string& name : names) {
    std::string bytes;
    if (!read_file(folder / name, bytes)) return fail("cannot read " + name);
    text += "    {\"" + name + "\", \"" + sha256_hex(bytes) + "\"},\n";
  }
  text += "}};\n\ninline constexpr ComponentFileDigest kHelperInterpreter = {\"" + interpreter.string() + "\", \"" +
          sha256_hex(program) + "\"};\n\n}  // namespace quelto::app::keys\n";
  return write_if_changed(out, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "archive" && argc == 4) return pack(argv[2], argv[3]);
  if (mode == "catalogue" && argc >= 4) return catalogue(argv[2], argv[3], argc - 4, argv + 4);
  if (mode == "files" && argc >= 4) return files(argv[2], argv[3], argc - 4, argv + 4);
  if (mode == "digests" && argc >= 6) return digests(argv[2], argv[3], argv[4], argv[5], argc - 6, argv + 6);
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
      "usage: quelto-pack-component archive <out.zip> <folder> | catalogue|files <template> <out> "
      "<id>=<archive>... | digests <out.h> <archive> <folder> <interpreter> <prefix>... | keypair <signing.key> | "
      "key-source <signing.key> <out.cpp> [<public key>] | runtime-package <header.h> <layout.json> <signing.key> "
      "<family> <revision> <old site-packages> <runtime folder> <target site-packages> <wheel> <old sources> "
      "<new sources> | patch <out.json> <signing.key> <base> <revision> <new sources> [<earlier sources>...]");
}
