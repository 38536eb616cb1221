#pragma once
// Minisign signatures of update packages, verified whole: the key id, the signature over the
// package (or over its BLAKE2b-512 digest in the hashed form "ED"), and the global signature
// over the signature and the trusted comment, so neither the package nor the comment that
// travels with it can be changed or moved to another key's signature.
//
// The configuration and the release manifest carry the key and the signature as base64 text
// of the whole minisign file (the .pub and .sig files), so both forms are read here.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::app::updater {

// Why a verification failed, as the installation tells its failures apart: text that is not
// base64 at all is another failure than text that is no minisign key or signature, and both
// differ from a package that does not match.
enum class MinisignFailure {
  not_base64,  // the outer base64 text (configuration key, manifest signature) does not decode
  malformed,   // the decoded text is no minisign public key or signature file
  mismatch,    // key id, package signature or global signature does not match
};

struct MinisignError {
  MinisignFailure kind = MinisignFailure::malformed;
  std::string message;
};

template <class T>
using MinisignResult = base::Expected<T, MinisignError>;

using MinisignKeyId = std::array<std::uint8_t, 8>;

// A public key: algorithm "Ed", the key id and the Ed25519 key.
struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  legacy,  // "Ed": the signature is over the package itself
  hashed,  // "ED": the signature is over the package's BLAKE2b-512 digest
};

// A signature file: the algorithm, the signing key's id, the signature, the trusted comment
// (the text after "trusted comment: ") and the global signature over signature + comment.
struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::hashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a .pub file: an "untrusted comment: " line, then the base64 key line.
MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// The text of a .sig file: an "untrusted comment: " line, the base64 signature line, a
// "trusted comment: " line and the base64 global signature line. Lines end in "\n" (a "\r"
// before it is dropped); the last may lack it.
MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The same from base64 text of the whole file (padding required): not_base64 when that does
// not decode, malformed when the decoded text is no key or signature file.
MinisignResult<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);
MinisignResult<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

// Verifies `data` against a parsed signature and key: mismatch unless the key ids agree, the
// signature is valid for the data (or its BLAKE2b-512 digest) and the global signature is
// valid for the signature followed by the trusted comment.
MinisignResult<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                                     const MinisignPublicKey& key);

// The whole verification as the updater makes it: the manifest's signature text and the
// configured key text, both base64 of the minisign files.
MinisignResult<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                     std::string_view public_key_base64);

}  // namespace quelto::app::updater
