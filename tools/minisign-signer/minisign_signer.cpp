/*
 * Makes minisign keys and signatures with libsodium's Ed25519. key_id_text and bytes_base64 build
 * the text lines of the key and signature files, and ed25519_sign makes each detached signature.
 * minisign_sign signs either the data or its unkeyed BLAKE2b-512 digest, then signs that signature
 * together with the trusted comment to get the global signature. The string and base64 variants
 * all go through the span overload.
 */
#include "tools/minisign-signer/minisign_signer.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

#include "base/base64.h"
#include "base/random_bytes.h"

namespace quelto::tools {

namespace {

// The key id as minisign prints it: the eight bytes as one little-endian number in hex.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // Walking the bytes in reverse prints the most significant byte first: key id bytes 01 02 03 04
  // 05 06 07 08 give "0807060504030201".
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

// The algorithm prefix, the key id and then the key or signature are joined and encoded as one
// base64 string, which is the layout of both the key line and the signature line.
std::string bytes_base64(std::string_view prefix, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> all(prefix.begin(), prefix.end());
  all.insert(all.end(), a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  return base::encode_base64(all);
}

std::array<std::uint8_t, 64> ed25519_sign(const MinisignKeyPair& key, const unsigned char* message, std::size_t size) {
  std::array<std::uint8_t, 64> signature{};
  // The signature is always 64 bytes, so libsodium's optional length output is not asked for.
  crypto_sign_detached(signature.data(), nullptr, message, size, key.secret_key.data());
  return signature;
}

}  // namespace

std::string MinisignKeyPair::public_key_file() const {
  return "untrusted comment: minisign public key: " + key_id_text(key_id) + "\n" +
         bytes_base64("Ed", key_id, public_key) + "\n";
}

std::string MinisignKeyPair::public_key_base64() const { return base::encode_base64(public_key_file()); }

base::Result<MinisignKeyPair> generate_minisign_key_pair() {
  // sodium_init returns a negative value only on failure; calling it again is allowed, so each key
  // pair may call it.
  if (sodium_init() < 0) return base::fail(0, "libsodium could not be initialised");
  MinisignKeyPair pair;
  // The key id is random and independent of the key; the keys themselves come from libsodium's own
  // generator.
  if (auto r = base::fill_random_bytes(pair.key_id); !r) return base::fail(std::move(r.error()));
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

std::string minisign_sign(const MinisignKeyPair& key, std::span<const std::uint8_t> data,
                          const MinisignSignOptions& options) {
  std::array<std::uint8_t, 64> signature{};
  if (options.hashed) {
    // BLAKE2b with the maximum 64-byte output and no key, as the hashed "ED" form requires.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    signature = ed25519_sign(key, digest.data(), digest.size());
  } else {
    signature = ed25519_sign(key, data.data(), data.size());
  }
  // The global signature covers the signature bytes followed by the trusted comment, so that
  // comment cannot be changed without breaking it.
  std::vector<unsigned char> global(signature.begin(), signature.end());
  global.insert(global.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  const auto global_signature = ed25519_sign(key, global.data(), global.size());
  return "untrusted comment: " + options.untrusted_comment + "\n" +
         bytes_base64(options.hashed ? "ED" : "Ed", key.key_id, signature) + "\n" +
         "trusted comment: " + options.trusted_comment + "\n" + base::encode_base64(global_signature) + "\n";
}

std::string minisign_sign(const MinisignKeyPair& key, std::string_view data, const MinisignSignOptions& options) {
  // Reinterprets the characters as bytes, with no copy, and signs them through the span overload.
  return minisign_sign(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), options);
}

std::string minisign_sign_base64(const MinisignKeyPair& key, std::string_view data,
                                 const MinisignSignOptions& options) {
  // The whole four-line .sig text is encoded, not only the signature line.
  return base::encode_base64(minisign_sign(key, data, options));
}

}  // namespace quelto::tools
