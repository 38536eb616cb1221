/*
 * Seals plaintext with AES-256-GCM through OpenSSL's EVP interface, with the fixed capsule label
 * authenticated as associated data, and returns the ciphertext followed by its tag.
 */
#include "app/components/capsule_cipher.h"

namespace quelto::app::components {

// A failed allocation gives a null pointer, which seal_capsule tests before any use.
CipherContext new_cipher_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* capsule_label_bytes() { return reinterpret_cast<const unsigned char*>(kCapsuleLabel.data()); }

std::string seal_capsule(std::string_view plaintext, std::span<const std::uint8_t> key, const CapsuleNonce& nonce) {
  CipherContext ctx = new_cipher_context();
  // GCM keeps the plaintext's length, so 100 bytes in gives 116 bytes out, with the tag at offset
  // 100.
  std::string out(plaintext.size() + kCapsuleTagBytes, '\0');
  auto* cipher = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  // The && chain stops at the first step that fails. A null context or a key that is not 32 bytes
  // fails before OpenSSL is called. Feeding the label with a null output buffer makes it
  // associated data.
  const bool ok =
      ctx && key.size() == kCapsuleKeyBytes &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, capsule_label_bytes(), static_cast<int>(kCapsuleLabel.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      (total = n, EVP_EncryptFinal_ex(ctx.get(), cipher + total, &n) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kCapsuleTagBytes),
                          cipher + plaintext.size()) == 1;
  // Even an empty plaintext yields a 16-byte tag, so an empty result can only mean failure.
  return ok ? out : std::string();
}

}  // namespace quelto::app::components
