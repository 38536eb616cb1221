#pragma once
// Signed envelopes: a package document compressed as one gzip stream, and an Ed25519
// signature over exactly those compressed bytes, both as canonical Base64 in a small JSON
// document ({"payload": ..., "signature": ...}, or the two texts as an array in that order).
// Nothing of a payload is decompressed or read before its signature holds.
//
// Two forms read the same document: the assistant's source patch package skips unknown
// members and reports every failure with one message; the fixed runtime's packages refuse
// them and name the failing step. Both are pure: no file, no state, any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/components/package_key.h"
#include "base/result.h"
#include "quelto-model/package_records.h"
#include "quelto-model/runtime_package_records.h"

namespace quelto::app::components {

inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;
inline constexpr std::size_t kMaxPackageDocumentBytes = 8388608;

// The one message of every failure of verify_update_package_signature.
inline constexpr std::string_view kUpdatePackageInvalid = "岚宝更新包签名或格式无效";

// The failures of verify_package_envelope, in the order of its steps (a gzip decoder error
// keeps the decoder's own text).
inline constexpr std::string_view kRuntimeEnvelopeTooLarge = "固定运行包签名或大小无效";
inline constexpr std::string_view kRuntimeEnvelopeMalformed = "固定运行包格式无效";
inline constexpr std::string_view kRuntimePayloadEncoding = "固定运行包编码无效";
inline constexpr std::string_view kRuntimeSignatureEncoding = "固定运行包签名编码无效";
inline constexpr std::string_view kRuntimePublicKeyInvalid = "固定运行包公钥无效";
inline constexpr std::string_view kRuntimeSignatureInvalid = "固定运行包签名无效";
inline constexpr std::string_view kRuntimePayloadTooLarge = "固定运行包解压超限";

// The private half of a package maker's key: the 32-byte Ed25519 seed. It exists only in
// the build folder, a release's own key store and tests, never in the repository.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
};

struct SigningKeyPair {
  SigningKey secret;
  std::string public_key_text;  // as public_key_text() writes it
};

// A fresh key pair from the system's random source.
base::Result<SigningKeyPair> make_signing_key_pair();

// The public key of `key` in the form the program holds it: 44 characters of Base64, then
// a carriage return and a line feed.
std::string public_key_text(const SigningKey& key);

// The envelope of `gzip_payload` (already compressed; signed as it is), as compact JSON.
std::string sign_envelope(std::string_view gzip_payload, const SigningKey& key);

// The envelope's members, each reader's way: the patch form skips unknown members, the
// runtime form refuses them. Both refuse a repeated or missing member, a member that is not
// a string, nesting beyond 128 levels and anything but whitespace after the value; the
// failure is the JSON reader's description.
base::Expected<model::source_patch::Envelope, std::string> decode_envelope_patch(std::string_view json);
base::Expected<model::runtime_package::Envelope, std::string> decode_envelope_runtime(std::string_view json);

// The assistant source patch package: at most 1 MiB of envelope, signed by the key of
// `public_key` (trimmed, then canonical Base64 of 32 bytes), decompressing to at most 8 MiB,
// holding a Patch with schema 1, a non-zero revision and 1 to 128 files. Every failure is
// kUpdatePackageInvalid (code 13, invalid data); the cause is dropped.
base::Result<model::source_patch::Patch> verify_update_package_signature(std::string_view envelope_bytes,
                                                                         std::string_view public_key);
inline base::Result<model::source_patch::Patch> verify_update_package_signature(std::string_view envelope_bytes) {
  return verify_update_package_signature(envelope_bytes, package_public_key_text());
}

// The fixed runtime's packages: the decompressed payload, not yet read, or invalid data with
// the message of the first failing step (a gzip error as the decoder words it).
base::Result<std::string> verify_package_envelope(std::string_view envelope_bytes, std::string_view public_key);
inline base::Result<std::string> verify_package_envelope(std::string_view envelope_bytes) {
  return verify_package_envelope(envelope_bytes, package_public_key_text());
}

}  // namespace quelto::app::components
