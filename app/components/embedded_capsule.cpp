/*
 * Deciphers the carried capsule with AES-256-GCM through OpenSSL and hands out the other constants
 * the build packed beside it. open_capsule authenticates the label and the ciphertext against the
 * trailing tag, then checks the plaintext's SHA-256 and its UTF-8 form; open_embedded_capsule
 * feeds it the compiled-in key, blob and digest with a nonce rebuilt at run time.
 */
#include "app/components/embedded_capsule.h"

#include "app/components/file_record.h"
#include "app/components/fixed_runtime_capsule_data.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace quelto::app::components {
namespace {

base::Unexpected<base::Error> invalid_data(std::string_view message) {
  return base::fail(base::kErrorInvalidData, std::string(message));
}

// The nonce is kept as three constants in the code and put together here, at run time.
CapsuleNonce embedded_nonce() {
  CapsuleNonce nonce{};
  const std::uint32_t parts[] = {capsule_data::kNonceHigh, capsule_data::kNonceMiddle, capsule_data::kNonceLow};
  // Byte i comes from part i / 4, most significant byte first: for i = 5 it is parts[1] shifted
  // right by 16, that part's second-highest byte.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(parts[i / 4] >> (24 - 8 * (i % 4)));
  return nonce;
}

}  // namespace

base::Result<std::string> open_capsule(const SealedCapsule& capsule) {
  CipherContext ctx = new_cipher_context();
  if (!ctx || capsule.key.size() != kCapsuleKeyBytes ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, capsule.key.data(), capsule.nonce.data()) != 1) {
    return invalid_data(kCapsulePayloadInvalid);
  }
  // Checked before the subtraction below, which would otherwise wrap around for a blob shorter
  // than the tag.
  if (capsule.blob.size() < kCapsuleTagBytes) return invalid_data(kCapsuleAuthenticationFailed);
  // A working copy, opened in place; the stored blob stays as it is.
  std::string text(capsule.blob.begin(), capsule.blob.end());
  const std::size_t cipher_size = text.size() - kCapsuleTagBytes;
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  int n = 0;
  const bool authentic =
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, capsule_label_bytes(), static_cast<int>(kCapsuleLabel.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes, &n, bytes, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kCapsuleTagBytes), bytes + cipher_size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes + n, &n) == 1;
  if (!authentic) return invalid_data(kCapsuleAuthenticationFailed);
  // Drops the tag bytes, leaving only the deciphered text.
  text.resize(cipher_size);
  if (sha256_hex(text) != capsule.expected_sha256) return invalid_data(kCapsuleNotExpected);
  if (!base::is_valid_utf8(text)) return invalid_data(kCapsulePayloadInvalid);
  return text;
}

base::Result<std::string> open_embedded_capsule() {
  return open_capsule(SealedCapsule{.key = capsule_data::kKey,
                                    .nonce = embedded_nonce(),
                                    .blob = capsule_data::kBlob,
                                    .expected_sha256 = capsule_data::kExpectedSha256});
}

std::string_view embedded_layout_text() { return capsule_data::kLayoutText; }
std::string_view fixed_runtime_family() { return capsule_data::kFamily; }
std::string_view fixed_runtime_wheel_sha256() { return capsule_data::kWheelSha256; }
std::uint64_t fixed_runtime_source_revision() { return capsule_data::kSourceRevision; }

}  // namespace quelto::app::components
