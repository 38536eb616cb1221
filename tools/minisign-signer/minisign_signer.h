#pragma once
// Makes minisign keys and signatures in minisign's own file formats, for the release fake and
// tests: a key pair exists only for one run, so no signing key is ever kept or committed.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::tools {

struct MinisignKeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  // The text of the .pub file ("untrusted comment: minisign public key: <id>" and the key line).
  std::string public_key_file() const;
  // Base64 of that text, as an application's configuration carries its update key.
  std::string public_key_base64() const;
};

// A fresh key pair with a random key id.
base::Result<MinisignKeyPair> generate_minisign_key_pair();

struct MinisignSignOptions {
  // The hashed form "ED" (the signature is over BLAKE2b-512 of the data); false gives the
  // legacy form "Ed" over the data itself.
  bool hashed = true;
  std::string trusted_comment = "timestamp:0\tfile:package";
  std::string untrusted_comment = "signature from minisign secret key";
};

// The text of the .sig file for `data`.
std::string minisign_sign(const MinisignKeyPair& key, std::span<const std::uint8_t> data,
                          const MinisignSignOptions& options = {});
std::string minisign_sign(const MinisignKeyPair& key, std::string_view data, const MinisignSignOptions& options = {});

// Base64 of the .sig text, as a release manifest carries a signature.
std::string minisign_sign_base64(const MinisignKeyPair& key, std::string_view data,
                                 const MinisignSignOptions& options = {});

}  // namespace quelto::tools
