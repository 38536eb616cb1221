#pragma once
// The packer's modes around the key that signs this build's packages.

#include <filesystem>
#include <optional>
#include <string>

#include "app/components/signed_envelope.h"

namespace quelto::tools::pack {

// keypair <signing.key>: makes a fresh key pair in the build folder unless the file is
// already there (0600, in a 0700 folder). The file holds the private seed as Base64 and a
// line feed.
int make_key_pair(const std::filesystem::path& key_file);

// The private key of a key file, or the reason it cannot be used.
std::optional<app::components::SigningKey> read_signing_key(const std::filesystem::path& key_file, std::string& why);

// key-source <signing.key> <out.cpp> [<public key>]: writes the source that holds the public
// key text the program verifies packages with. A given public key (a release's) must be the
// signing key's own.
int write_key_source(const std::filesystem::path& key_file, const std::filesystem::path& out,
                     const std::optional<std::string>& expected_public_key);

}  // namespace quelto::tools::pack
