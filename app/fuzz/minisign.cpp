// Feeds arbitrary bytes to the minisign readers and verification: as a signature file, a
// public key file and base64 text of either, and as a package signed at test time. What must
// hold whatever the bytes: nothing crashes or reads out of bounds; a package signed in either
// form verifies, and fails once one byte of it or of its trusted comment changes; a random
// signature text never verifies a package it was not made for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updater/minisign.h"
#include "base/base64.h"
#include "tools/minisign-signer/minisign_signer.h"

namespace {

using namespace quelto::app::updater;
namespace signer = quelto::tools;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const signer::MinisignKeyPair& key() {
  static const signer::MinisignKeyPair pair = signer::generate_minisign_key_pair().value();
  return pair;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string kPackage = "MZ fuzz package";
  const std::string key_base64 = key().public_key_base64();

  // The input as signature and key texts, raw and in base64.
  (void)parse_minisign_public_key(text);
  (void)decode_minisign_public_key(text);
  (void)decode_minisign_signature(text);
  if (auto sig = parse_minisign_signature(text)) {
    check(!verify_minisign(bytes(kPackage), *sig, *decode_minisign_public_key(key_base64)));
  }
  check(!verify_minisign(bytes(kPackage), text, key_base64));
  check(!verify_minisign(bytes(kPackage), quelto::base::encode_base64(text), key_base64));

  // The input as a package and as a trusted comment (one line of text).
  signer::MinisignSignOptions options;
  options.hashed = size % 2 == 0;
  options.trusted_comment = std::string(text.substr(0, text.find_first_of("\r\n")));
  const std::string sig = signer::minisign_sign_base64(key(), text, options);
  check(verify_minisign(bytes(text), sig, key_base64).has_value());
  if (size > 0) {
    std::string changed(text);
    changed[size / 2] = static_cast<char>(changed[size / 2] ^ 0x01);
    const auto refused = verify_minisign(bytes(changed), sig, key_base64);
    check(!refused && refused.error().kind == MinisignFailure::mismatch);
    auto parsed = decode_minisign_signature(sig);
    check(parsed.has_value());
    parsed->trusted_comment += "x";
    check(!verify_minisign(bytes(text), *parsed, *decode_minisign_public_key(key_base64)));
  }
  return 0;
}
