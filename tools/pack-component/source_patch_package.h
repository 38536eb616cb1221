#pragma once
// The packer's assistant source patch mode.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quelto::tools::pack {

struct SourcePatchInputs {
  std::filesystem::path signing_key;
  std::string base;            // the source family the patch is made for
  std::uint64_t revision = 0;  // of the sources once the patch is applied
  std::filesystem::path new_sources;
  std::vector<std::filesystem::path> earlier_sources;  // every installed version it may meet
};

// patch <out.json> <signing.key> <base> <revision> <new sources> [<earlier sources>...]:
// writes the signed envelope of a patch that brings every file of the new sources (compiled
// caches left out) that differs from its copy in some earlier version. Each file's `before`
// lists the digests of its other earlier contents, and null where an earlier version lacks
// it; without earlier versions every file is new. Fails on a link, a path the program would
// refuse, or a count outside 1 to 128.
int write_source_patch(const SourcePatchInputs& in, const std::filesystem::path& out);

}  // namespace quelto::tools::pack
