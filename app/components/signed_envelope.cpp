/*
 * Builds and checks Ed25519-signed JSON envelopes with libsodium. Signing derives the key pair
 * from a 32-byte seed on each call and zeroes the secret key after use. Both verify paths run in
 * the same order: envelope size, JSON decode, Base64 of payload and signature, key decode, a
 * detached signature check over the still-compressed payload, bounded gunzip, then a document size
 * limit. verified_patch folds every failure into nullopt and parses the Patch, while
 * verify_package_envelope names each failing step and returns the document unparsed.
 */
#include "app/components/signed_envelope.h"

#include <sodium.h>

#include <optional>
#include <utility>

#include "app/components/gzip_stream.h"
#include "base/base64.h"
#include "base/json/reader.h"
#include "base/os_error.h"
#include "base/random_bytes.h"

namespace quelto::app::components {
namespace {

// Views the characters as the unsigned bytes libsodium takes, without copying.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Unexpected<base::Error> invalid_package(std::string_view message) {
  return base::fail(base::kErrorInvalidData, std::string(message));
}

// The key text trimmed of surrounding whitespace and decoded; whatever its length (a key
// that is not 32 bytes fails the signature check, as a wrong key does).
std::optional<std::string> decode_key_text(std::string_view text) {
  // Trims the six ASCII whitespace characters; for " ab \n", first is 1 and the last non-space is
  // 2, so the substring is 2 characters long.
  constexpr std::string_view kWhitespace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  // An all-whitespace text is passed to the decoder as empty input rather than sliced.
  if (first == std::string_view::npos) return base::decode_base64_strict({});
  return base::decode_base64_strict(text.substr(first, text.find_last_not_of(kWhitespace) + 1 - first));
}

// A signature that is not 64 bytes or a key that is not 32 counts as a mismatch.
bool signature_holds(std::string_view signature, std::string_view key, std::string_view signed_bytes) {
  if (signature.size() != crypto_sign_BYTES || key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  // libsodium allows repeated calls to sodium_init, so it runs before each check; a negative
  // result counts as a mismatch.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(signed_bytes), signed_bytes.size(),
                                     bytes_of(key)) == 0;
}

// crypto_sign_seed_keypair is deterministic, so one seed always gives the same pair. The public
// half goes into `pk`, and the returned secret key is zeroed by each caller.
std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_of(const SigningKey& key,
                                                                    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>& pk) {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed.data());
  return sk;
}

// The patch package's steps after the envelope has been read; every failure is nullopt.
std::optional<model::source_patch::Patch> verified_patch(std::string_view envelope_bytes,
                                                         std::string_view public_key) {
  // The size limit comes before any parsing, and nothing is decompressed before the signature
  // holds.
  if (envelope_bytes.size() > kMaxEnvelopeBytes) return std::nullopt;
  auto envelope = decode_envelope_patch(envelope_bytes);
  if (!envelope) return std::nullopt;
  auto payload = base::decode_base64_strict(envelope->payload);
  if (!payload) return std::nullopt;
  auto signature = base::decode_base64_strict(envelope->signature);
  if (!signature) return std::nullopt;
  auto key = decode_key_text(public_key);
  if (!key || !signature_holds(*signature, *key, *payload)) return std::nullopt;
  // The bound is one byte over the limit, so an oversized document either fails in the decoder or
  // comes back larger than the limit and is refused on the next line.
  auto document = gunzip_bounded(*payload, kMaxPackageDocumentBytes + 1);
  if (!document || document->size() > kMaxPackageDocumentBytes) return std::nullopt;
  auto patch = base::json::decode_text<model::source_patch::Patch>(*document);
  if (!patch) return std::nullopt;
  if (patch->schema != 1 || patch->revision == 0 || patch->files.empty() || patch->files.size() > 128) {
    return std::nullopt;
  }
  return std::move(*patch);
}

}  // namespace

base::Result<SigningKeyPair> make_signing_key_pair() {
  SigningKeyPair pair;
  // Only the seed is random; the public key text is derived from it.
  if (auto filled = base::fill_random_bytes(pair.secret.seed); !filled) return base::fail(filled.error());
  pair.public_key_text = public_key_text(pair.secret);
  return pair;
}

std::string public_key_text(const SigningKey& key) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  auto sk = secret_key_of(key, pk);
  // Here the secret key is only a by-product and is zeroed at once.
  sodium_memzero(sk.data(), sk.size());
  return base::encode_base64(std::span<const std::uint8_t>(pk)) + "\r\n";
}

std::string sign_envelope(std::string_view gzip_payload, const SigningKey& key) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  auto sk = secret_key_of(key, pk);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // Signs the compressed bytes exactly as given; the nullptr skips reporting the signature length.
  crypto_sign_detached(signature.data(), nullptr, bytes_of(gzip_payload), gzip_payload.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  // Plain concatenation works because Base64 text holds no quote or backslash that JSON would need
  // escaped.
  return R"({"payload":")" + base::encode_base64(gzip_payload) + R"(","signature":")" +
         base::encode_base64(std::span<const std::uint8_t>(signature)) + R"("})";
}

base::Expected<model::source_patch::Envelope, std::string> decode_envelope_patch(std::string_view json) {
  return base::json::decode_text<model::source_patch::Envelope>(json);
}

base::Expected<model::runtime_package::Envelope, std::string> decode_envelope_runtime(std::string_view json) {
  return base::json::decode_text<model::runtime_package::Envelope>(json);
}

base::Result<model::source_patch::Patch> verify_update_package_signature(std::string_view envelope_bytes,
                                                                         std::string_view public_key) {
  auto patch = verified_patch(envelope_bytes, public_key);
  if (!patch) return invalid_package(kUpdatePackageInvalid);
  return std::move(*patch);
}

base::Result<std::string> verify_package_envelope(std::string_view envelope_bytes, std::string_view public_key) {
  // The same steps as verified_patch up to the document, each with its own message; the document
  // is returned unparsed.
  if (envelope_bytes.size() > kMaxEnvelopeBytes) return invalid_package(kRuntimeEnvelopeTooLarge);
  auto envelope = decode_envelope_runtime(envelope_bytes);
  if (!envelope) return invalid_package(kRuntimeEnvelopeMalformed);
  auto payload = base::decode_base64_strict(envelope->payload);
  if (!payload) return invalid_package(kRuntimePayloadEncoding);
  auto signature = base::decode_base64_strict(envelope->signature);
  if (!signature) return invalid_package(kRuntimeSignatureEncoding);
  auto key = decode_key_text(public_key);
  if (!key) return invalid_package(kRuntimePublicKeyInvalid);
  if (!signature_holds(*signature, *key, *payload)) return invalid_package(kRuntimeSignatureInvalid);
  auto document = gunzip_bounded(*payload, kMaxPackageDocumentBytes + 1);
  if (!document) return invalid_package(document.error());
  if (document->size() > kMaxPackageDocumentBytes) return invalid_package(kRuntimePayloadTooLarge);
  return std::move(*document);
}

}  // namespace quelto::app::components
