#pragma once
// The cipher the program carries its fixed runtime capsule in: AES-256-GCM (through OpenSSL,
// so any CPU runs it) over the capsule's envelope text, with a fixed label as associated
// data. The key and nonce are packaging, not protection: they are made fresh with each
// build's blob. The capsule's integrity rests on its Ed25519 signature and on the SHA-256 of
// the plaintext that the program pins.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quelto::app::components {

inline constexpr std::size_t kCapsuleKeyBytes = 32;
inline constexpr std::size_t kCapsuleNonceBytes = 12;
inline constexpr std::size_t kCapsuleTagBytes = 16;

// Names the embedded capsule format and its version (26 ASCII bytes).
inline constexpr std::string_view kCapsuleLabel = "quelto-embedded-capsule-v1";
static_assert(kCapsuleLabel.size() == 26);

using CapsuleNonce = std::array<std::uint8_t, kCapsuleNonceBytes>;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
CipherContext new_cipher_context();
const unsigned char* capsule_label_bytes();

// The ciphertext of `plaintext` followed by its 16-byte tag (empty if OpenSSL fails).
std::string seal_capsule(std::string_view plaintext, std::span<const std::uint8_t> key, const CapsuleNonce& nonce);

}  // namespace quelto::app::components
