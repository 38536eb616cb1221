/*
 * Parses minisign public key and signature files, either from their text or from base64 of that
 * text, and verifies a package against them with libsodium. The parsers split a file into its
 * fixed lines and decode the binary lines with strict base64. They check each decoded size and
 * algorithm tag before copying the key id, key and signatures into fixed arrays. verify_minisign
 * then makes three checks in order: the key id, the Ed25519 signature over the package or its
 * BLAKE2b digest, and the global signature over the signature bytes followed by the trusted
 * comment.
 */
#include "app/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace quelto::app::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A decoded key line is a two-byte algorithm tag, an eight-byte key id and the 32-byte Ed25519
// key. A signature line has the same tag and id followed by a 64-byte signature.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

base::Unexpected<MinisignError> minisign_fail(MinisignFailure kind, std::string message) {
  return base::fail(MinisignError{kind, std::move(message)});
}

// The file's lines: split at "\n", a "\r" before it dropped. Lines beyond `count` must be
// empty (a final newline, or blank lines an editor added).
std::optional<std::vector<std::string_view>> file_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final "\n" adds no empty line: "a\nb\n" gives "a" and "b". "a\nb\n\n" gives "a", "b" and
    // an empty third line, which a count of 2 accepts.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < count) return std::nullopt;
  if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(count), lines.end(),
                  [](std::string_view l) { return !l.empty(); })) {
    return std::nullopt;
  }
  lines.resize(count);
  return lines;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Blanks around the line are trimmed before strict decoding. The exact length test refuses, for
// example, a 74-byte signature line given where a 42-byte key line is expected.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base::decode_base64_strict(trim_blanks(line));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// sodium_init returns 0 or 1 on success and -1 on failure. The static is set by the first call,
// and that outcome is reused by every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ed25519_valid(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
                   const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

}  // namespace

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = file_lines(file_text, 2);
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix)) {
    return minisign_fail(MinisignFailure::malformed, "not a minisign public key file");
  }
  const auto bytes = decode_line((*lines)[1], kPublicKeyBytes);
  if (!bytes) return minisign_fail(MinisignFailure::malformed, "the public key line is not a minisign key");
  // Public keys accept only "Ed", while the signature parser below also accepts "ED".
  if (bytes->compare(0, 2, "Ed") != 0) {
    return minisign_fail(MinisignFailure::malformed, "the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = file_lines(file_text, 4);
  // The first and third lines are checked by prefix only. The untrusted comment is then dropped,
  // while the text after the trusted prefix is kept byte for byte, blanks included, because the
  // global signature covers exactly those bytes.
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix)) {
    return minisign_fail(MinisignFailure::malformed, "not a minisign signature file");
  }
  const auto bytes = decode_line((*lines)[1], kSignatureBytes);
  if (!bytes) return minisign_fail(MinisignFailure::malformed, "the signature line is not a minisign signature");
  MinisignSignature sig;
  if (bytes->compare(0, 2, "Ed") == 0) {
    sig.algorithm = MinisignAlgorithm::legacy;
  } else if (bytes->compare(0, 2, "ED") == 0) {
    sig.algorithm = MinisignAlgorithm::hashed;
  } else {
    return minisign_fail(MinisignFailure::malformed, "unknown signature algorithm");
  }
  std::memcpy(sig.key_id.data(), bytes->data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), bytes->data() + 10, sig.signature.size());
  sig.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  // The global signature line is a bare 64-byte signature, with no tag or key id.
  const auto global = decode_line((*lines)[3], sig.global_signature.size());
  if (!global) return minisign_fail(MinisignFailure::malformed, "the global signature line is not a signature");
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

MinisignResult<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  const auto text = base::decode_base64_strict(base64_text);
  if (!text) return minisign_fail(MinisignFailure::not_base64, "the public key text is not base64");
  return parse_minisign_public_key(*text);
}

MinisignResult<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  const auto text = base::decode_base64_strict(base64_text);
  if (!text) return minisign_fail(MinisignFailure::not_base64, "the signature text is not base64");
  return parse_minisign_signature(*text);
}

MinisignResult<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                                     const MinisignPublicKey& key) {
  // The key id is compared first, so a signature from another key fails with its own message
  // before any cryptography runs.
  if (signature.key_id != key.key_id) {
    return minisign_fail(MinisignFailure::mismatch, "the signature was made with another key");
  }
  // A libsodium start-up failure is reported as a mismatch, so verification fails.
  if (!sodium_ready()) return minisign_fail(MinisignFailure::mismatch, "libsodium could not be initialised");
  bool valid = false;
  if (signature.algorithm == MinisignAlgorithm::hashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is the unkeyed BLAKE2b-512 digest of the whole
    // package.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    valid = ed25519_valid(signature.signature, digest.data(), digest.size(), key.key);
  } else {
    valid = ed25519_valid(signature.signature, data.data(), data.size(), key.key);
  }
  if (!valid) return minisign_fail(MinisignFailure::mismatch, "the package does not match its signature");
  // The global signature is checked only after the package signature. A valid package signature
  // paired with a swapped trusted comment still fails here.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_valid(signature.global_signature, global.data(), global.size(), key.key)) {
    return minisign_fail(MinisignFailure::mismatch, "the trusted comment does not match its signature");
  }
  return {};
}

MinisignResult<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                     std::string_view public_key_base64) {
  // The key is decoded before the signature, so when both are bad, the key's error is the one
  // returned.
  auto key = decode_minisign_public_key(public_key_base64);
  if (!key) return base::fail(std::move(key.error()));
  auto signature = decode_minisign_signature(signature_base64);
  if (!signature) return base::fail(std::move(signature.error()));
  return verify_minisign(data, *signature, *key);
}

}  // namespace quelto::app::updater
