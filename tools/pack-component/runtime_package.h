#pragma once
// The packer's fixed runtime package mode.

#include <filesystem>
#include <string>

namespace quelto::tools::pack {

struct RuntimePackageInputs {
  std::filesystem::path signing_key;
  std::string family;        // the runtime family (64 hexadecimal digits)
  std::uint64_t revision = 0;  // of the assistant sources the package brings
  std::filesystem::path old_site_packages;  // the installed edge-tts 7.2.8
  std::filesystem::path interpreter;        // the runtime folder with the interpreter files
  std::filesystem::path target_site_packages;  // edge-tts 7.3.1 as it is after the update
  std::filesystem::path wheel;                 // the edge-tts 7.3.1 wheel
  std::filesystem::path old_sources;  // the installed assistant sources (app/src)
  std::filesystem::path new_sources;  // the sources the package brings
};

// runtime-package <header.h> <layout.json> <inputs...>: writes the layout text and a header
// with the capsule enciphered under a fresh key and nonce (see app/components/
// embedded_capsule.h), the layout text and the values the package is bound to.
int write_runtime_package(const RuntimePackageInputs& in, const std::filesystem::path& header,
                          const std::filesystem::path& layout_file);

}  // namespace quelto::tools::pack
