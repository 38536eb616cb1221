#pragma once
// The fixed runtime package the program carries: its capsule (a signed envelope whose
// payload is the Capsule document), stored enciphered (capsule_cipher.h), and the layout
// text the capsule binds by digest, both made by the build's packer from the project's own
// runtime files. The transaction that applies the package deciphers the capsule, checks it
// against the carried layout and writes both into its folder as capsule.json and
// layout.json.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/components/capsule_cipher.h"
#include "base/result.h"

namespace quelto::app::components {

inline constexpr std::string_view kCapsulePayloadInvalid = "内置组件载荷无效";
inline constexpr std::string_view kCapsuleAuthenticationFailed = "内置组件载荷校验失败";
inline constexpr std::string_view kCapsuleNotExpected = "内置组件目标不符";

// One carried capsule: what the build stored, and the SHA-256 (64 lower-case hexadecimal
// digits) of the envelope text it must decipher to.
struct SealedCapsule {
  std::span<const std::uint8_t> key;
  CapsuleNonce nonce{};
  std::span<const std::uint8_t> blob;  // ciphertext, then the tag
  std::string_view expected_sha256;
};

// Deciphers a fresh copy of the blob (the stored bytes are never changed) and returns the
// envelope text when it is exactly the expected one. Failures are invalid data (code 13):
// kCapsulePayloadInvalid for a key that is no AES-256 key or text that is not UTF-8,
// kCapsuleAuthenticationFailed when the tag does not hold, kCapsuleNotExpected when the
// digest differs.
base::Result<std::string> open_capsule(const SealedCapsule& capsule);

// The build's capsule, opened as above. Pure over read-only data: any thread.
base::Result<std::string> open_embedded_capsule();

// The carried layout text (layout.json, byte for byte: the capsule's layout_sha256 is its
// digest).
std::string_view embedded_layout_text();

// The values the package is bound to besides the layout text: the runtime family (the
// layout's `family`, the source patch's `base`, the "ai" component's source base), the
// digest of the edge-tts 7.3.1 wheel, and the source revision the package brings.
std::string_view fixed_runtime_family();
std::string_view fixed_runtime_wheel_sha256();
std::uint64_t fixed_runtime_source_revision();

}  // namespace quelto::app::components
