/*
 * Tests two readers of a signed package envelope. verify_update_package_signature parses the
 * decompressed text as a patch and reports every refusal as one generic invalid-data error.
 * verify_package_envelope returns the decompressed text and names each cause. The fixture
 * gzip-compresses each document, signs it with a fresh key pair, and reduces each reader's result
 * to pass/fail or to a message. The cases cover the envelope's JSON forms, strict Base64, key and
 * signature checks, the rule that the signature is checked before anything is decompressed, both
 * size bounds, gzip decoder errors and the patch document's own rules.
 */
#include "app/components/signed_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/components/gzip_stream.h"
#include "base/base64.h"
#include "base/os_error.h"

namespace quelto::app::components {
namespace signed_envelope_test {

using ::testing::HasSubstr;

// A patch document with `files` entries.
std::string patch_json(int schema, int revision, int files) {
  std::string list;
  for (int i = 0; i < files; ++i) {
    // A comma goes only between entries, so the list never has a leading or trailing comma.
    if (i > 0) list += ",";
    list += R"({"path":"core/f)" + std::to_string(i) + R"(.py","before":[null],"sha256":"aa","data":"eA=="})";
  }
  return R"({"schema":)" + std::to_string(schema) + R"(,"base":"fam","revision":)" + std::to_string(revision) +
         R"(,"files":[)" + list + "]}";
}

// Members of an envelope made by hand around a signed payload.
std::string members(std::string_view payload, std::string_view signature, std::string_view extra = "") {
  return R"({"payload":")" + std::string(payload) + R"(","signature":")" + std::string(signature) + "\"" +
         std::string(extra) + "}";
}

class SignedEnvelope : public ::testing::Test {
 protected:
  // The document is compressed first and then signed, so the signature covers the gzip bytes and
  // not the plain text.
  std::string sign(std::string_view document) const { return sign_envelope(gzip_compress(document), keys_.secret); }
  // The payload and signature texts of an envelope this fixture signed.
  std::pair<std::string, std::string> texts(std::string_view document) const {
    // decode_envelope_runtime only splits the envelope, without verifying it. The two Base64 texts
    // it yields are then edited by hand to build damaged envelopes.
    auto envelope = decode_envelope_runtime(sign(document));
    return {envelope->payload, envelope->signature};
  }
  base::Result<model::source_patch::Patch> patch(std::string_view envelope) const {
    return verify_update_package_signature(envelope, keys_.public_key_text);
  }
  base::Result<std::string> runtime(std::string_view envelope) const {
    return verify_package_envelope(envelope, keys_.public_key_text);
  }
  // The runtime form's message, or "ok".
  std::string runtime_outcome(std::string_view envelope) const {
    auto r = runtime(envelope);
    return r ? std::string("ok") : r.error().message;
  }
  // Any refusal by the patch form must be exactly the generic invalid-data error. So the patch
  // form never reveals which check failed, while runtime_outcome exposes the specific message.
  bool patch_passes(std::string_view envelope) const {
    auto r = patch(envelope);
    if (!r) {
      EXPECT_EQ(r.error(), (base::Error{base::kErrorInvalidData, std::string(kUpdatePackageInvalid)}));
    }
    return r.has_value();
  }

  // Each test gets its own newly generated pair, so a key never carries over between tests.
  SigningKeyPair keys_ = make_signing_key_pair().value();
};

// 32 key bytes take 44 Base64 characters (11 groups of four, one of them padded), plus CRLF, which
// makes 46. The check runs on both the generated key and the shipped package key.
TEST_F(SignedEnvelope, KeysAreHeldAs44Base64CharactersAndALineEnd) {
  for (std::string_view text : {std::string_view(keys_.public_key_text), package_public_key_text()}) {
    ASSERT_EQ(text.size(), 46u);
    EXPECT_TRUE(text.ends_with("\r\n"));
    auto key = base::decode_base64_strict(text.substr(0, 44));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
  }
  // Two generated pairs must differ, so keys are not derived from a fixed seed.
  EXPECT_NE(make_signing_key_pair()->public_key_text, keys_.public_key_text);
}

TEST_F(SignedEnvelope, ASignedPatchReadsByBothForms) {
  const std::string document = patch_json(1, 7, 1);
  auto read = patch(sign(document));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->revision, 7u);
  ASSERT_EQ(read->files.size(), 1u);
  EXPECT_EQ(read->files[0].path, "core/f0.py");
  // The runtime form hands back the decompressed document byte for byte.
  EXPECT_EQ(runtime(sign(document)).value(), document);

  // The array form, trailing whitespace, and an unknown member (the patch form only).
  const auto [payload, signature] = texts(document);
  // The two-element array holds the payload first and the signature second.
  const std::string array = "[\"" + payload + "\",\"" + signature + "\"]";
  EXPECT_TRUE(patch_passes(array));
  EXPECT_EQ(runtime_outcome(array), "ok");
  EXPECT_TRUE(patch_passes(members(payload, signature) + " \t\r\n"));
  EXPECT_EQ(runtime_outcome(members(payload, signature) + " \t\r\n"), "ok");
  // An unknown member splits the two forms: the patch form ignores it, while the runtime form
  // refuses it as malformed.
  const std::string versioned = members(payload, signature, R"(,"version":3)");
  EXPECT_TRUE(patch_passes(versioned));
  EXPECT_EQ(runtime_outcome(versioned), kRuntimeEnvelopeMalformed);
}

TEST_F(SignedEnvelope, EnvelopeFormFaults) {
  const auto [payload, signature] = texts(patch_json(1, 1, 1));
  // In order: a duplicate payload member, a missing signature, a non-string signature, one- and
  // three-element arrays, trailing text, a second JSON value, a trailing comma in the array, and
  // empty input.
  const std::string refused_by_both[] = {
      R"({"payload":")" + payload + R"(","payload":")" + payload + R"(","signature":")" + signature + "\"}",
      R"({"payload":")" + payload + "\"}",
      R"({"payload":")" + payload + R"(","signature":1})",
      "[\"" + payload + "\"]",
      "[\"" + payload + "\",\"" + signature + "\",\"x\"]",
      members(payload, signature) + " x",
      members(payload, signature) + "{}",
      "[\"" + payload + "\",\"" + signature + "\",]",
      "",
  };
  for (const std::string& text : refused_by_both) {
    // The text is cut to 120 characters only to keep failure output short.
    EXPECT_FALSE(patch_passes(text)) << text.substr(0, 120);
    EXPECT_EQ(runtime_outcome(text), kRuntimeEnvelopeMalformed) << text.substr(0, 120);
  }
}

TEST_F(SignedEnvelope, Base64FormsAndSignatures) {
  const std::string document = patch_json(1, 1, 1);
  const auto [payload, signature] = texts(document);
  auto unpadded = [](std::string text) {
    while (text.ends_with("=")) text.pop_back();
    return text;
  };
  // Non-zero trailing bits: the last data character one step on keeps the length valid.
  auto trailing_bits = [](std::string text) {
    const std::size_t last = text.find_last_not_of('=');
    // Swapping A and B changes only the low bits of the final data character, so the length and
    // padding stay valid and only the spare bits differ.
    text[last] = text[last] == 'A' ? 'B' : 'A';
    return text;
  };
  ASSERT_TRUE(signature.ends_with("=="));  // 64 bytes: two pad characters, four spare bits
  // A line break, escaped in the JSON text (a raw one is no JSON string at all).
  const std::string bad_signature = signature.substr(0, 40) + "\\n" + signature.substr(40);
  // A final character followed by "==" may carry only two used bits. 'B' has a low spare bit set,
  // so this text decodes but is not canonical.
  const std::string spare_bits = signature.substr(0, signature.size() - 3) + "B==";
  std::string other_signature = base::decode_base64_strict(signature).value();
  // Flipping one bit of the first byte keeps the Base64 well formed, so the refusal must come from
  // the signature check and not from encoding.
  other_signature[0] = static_cast<char>(other_signature[0] ^ 1);
  const auto signed_over_document = [&] {
    // The signature of the decompressed text, put beside the gzip payload.
    auto other = decode_envelope_runtime(sign_envelope(document, keys_.secret));
    return other->signature;
  }();
  // The cases run in order. Each pairs an envelope with the message the runtime form must give,
  // while the patch form must refuse every one.
  const std::pair<std::string, std::string_view> cases[] = {
      {members(unpadded(payload), signature), kRuntimePayloadEncoding},
      {members(payload + "\\r\\n", signature), kRuntimePayloadEncoding},
      {members(unpadded(payload), unpadded(signature)), kRuntimePayloadEncoding},  // the payload's message wins
      {members(payload, unpadded(signature)), kRuntimeSignatureEncoding},
      {members(payload, bad_signature), kRuntimeSignatureEncoding},
      {members(payload, spare_bits), kRuntimeSignatureEncoding},
      {members(payload, base::encode_base64(other_signature)), kRuntimeSignatureInvalid},
      {members(payload, base::encode_base64(other_signature.substr(0, 63))), kRuntimeSignatureInvalid},
      {members(payload, signed_over_document), kRuntimeSignatureInvalid},
      {members(payload, ""), kRuntimeSignatureInvalid},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_FALSE(patch_passes(text)) << text.substr(0, 160);
    EXPECT_EQ(runtime_outcome(text), message) << text.substr(0, 160);
  }
  // Only a padded payload has spare bits to set; a payload whose length is a multiple of three
  // bytes has none.
  if (payload.ends_with("=")) {
    EXPECT_EQ(runtime_outcome(members(trailing_bits(payload), signature)), kRuntimePayloadEncoding);
  }

  // The key text: trimmed, then canonical Base64 of 32 bytes.
  const std::string key = keys_.public_key_text.substr(0, 44);
  const std::string envelope = sign(document);
  // Surrounding white space is trimmed, but a line break inside the key is not. A 43-character key
  // is refused as a key. A key that parses but does not match the signer gives the signature
  // message.
  const std::pair<std::string, std::string_view> keys[] = {
      {"  " + key + "\r\n\n", "ok"},
      {key, "ok"},
      {key.substr(0, 43), kRuntimePublicKeyInvalid},
      {key.substr(0, 20) + "\r\n" + key.substr(20), kRuntimePublicKeyInvalid},
      {base::encode_base64(std::string(31, 'k')), kRuntimeSignatureInvalid},
      {make_signing_key_pair()->public_key_text, kRuntimeSignatureInvalid},
  };
  for (const auto& [text, outcome] : keys) {
    auto r = verify_package_envelope(envelope, text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, outcome) << text;
    // The patch form must accept exactly the keys the runtime form accepts.
    EXPECT_EQ(verify_update_package_signature(envelope, text).has_value(), outcome == "ok") << text;
  }
}

TEST_F(SignedEnvelope, NothingIsDecompressedBeforeTheSignatureHolds) {
  // Not gzip at all: refused by the decoder only when signed, by the signature otherwise.
  const std::string plain = patch_json(1, 1, 1);
  // The plain text is signed without compression, so the signature holds and only the gzip decoder
  // can refuse it. Its error must differ from every envelope, key, signature and size message.
  const std::string signed_plain = sign_envelope(plain, keys_.secret);
  EXPECT_FALSE(patch_passes(signed_plain));
  const std::string decoder_error = runtime_outcome(signed_plain);
  EXPECT_NE(decoder_error, "ok");
  for (std::string_view message : {kRuntimeEnvelopeTooLarge, kRuntimeEnvelopeMalformed, kRuntimePayloadEncoding,
                                   kRuntimeSignatureEncoding, kRuntimePublicKeyInvalid, kRuntimeSignatureInvalid,
                                   kRuntimePayloadTooLarge}) {
    EXPECT_NE(decoder_error, message);
  }
  const auto other = make_signing_key_pair().value();
  // Under another key the signature message comes first, which shows decompression never starts
  // before the signature holds.
  EXPECT_EQ(verify_package_envelope(signed_plain, other.public_key_text).error().message, kRuntimeSignatureInvalid);
}

TEST_F(SignedEnvelope, DamagedPayloadsAreTheDecodersErrors) {
  const std::string gz = gzip_compress(patch_json(1, 1, 1));
  std::string bad_crc = gz;
  // In a gzip trailer the last eight bytes are the CRC32 and then the length, so byte size-6 lies
  // inside the CRC. Flipping it fails the data check.
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 0x40);
  std::string bad_magic = gz;
  bad_magic[0] = 0;
  // A raw deflate stream: the gzip member without its header and trailer.
  const std::string raw_deflate = gz.substr(10, gz.size() - 18);
  const std::pair<std::string, std::string_view> damaged[] = {
      {bad_crc, "incorrect data check"},
      {bad_magic, "incorrect header check"},
      {gz.substr(0, gz.size() - 4), "unexpected end of file"},
      {gz.substr(0, 5), "unexpected end of file"},
      {raw_deflate, "incorrect header check"},
      {gz + gz, "trailing bytes after the gzip stream"},
      {gz + "x", "trailing bytes after the gzip stream"},
      {std::string(), "unexpected end of file"},
  };
  for (const auto& [payload, decoder_text] : damaged) {
    const std::string envelope = sign_envelope(payload, keys_.secret);
    EXPECT_FALSE(patch_passes(envelope)) << decoder_text;
    auto r = runtime(envelope);
    ASSERT_FALSE(r) << decoder_text;
    // The runtime form passes the decoder's own text through under the invalid-data code.
    EXPECT_EQ(r.error(), (base::Error{base::kErrorInvalidData, std::string(decoder_text)}));
  }
}

TEST_F(SignedEnvelope, EnvelopeSizeBound) {
  const std::string envelope = sign(patch_json(1, 1, 1));
  // Trailing spaces are allowed after the envelope, so padding it to exactly kMaxEnvelopeBytes
  // still verifies. One more byte crosses the bound.
  std::string at_bound = envelope + std::string(kMaxEnvelopeBytes - envelope.size(), ' ');
  EXPECT_TRUE(patch_passes(at_bound));
  EXPECT_EQ(runtime_outcome(at_bound), "ok");
  at_bound += ' ';
  EXPECT_FALSE(patch_passes(at_bound));
  EXPECT_EQ(runtime_outcome(at_bound), kRuntimeEnvelopeTooLarge);
  // Refused by its size before it is read at all.
  EXPECT_EQ(runtime_outcome(std::string(kMaxEnvelopeBytes + 1, '!')), kRuntimeEnvelopeTooLarge);
}

TEST_F(SignedEnvelope, DecompressedSizeBound) {
  const std::string document = patch_json(1, 1, 1);
  // Spaces pad the document to exactly kMaxPackageDocumentBytes once decompressed. At that size
  // both forms accept it, and one byte more gives the payload-too-large message.
  const std::string at_bound = document + std::string(kMaxPackageDocumentBytes - document.size(), ' ');
  EXPECT_TRUE(patch_passes(sign(at_bound)));
  EXPECT_EQ(runtime(sign(at_bound)).value().size(), kMaxPackageDocumentBytes);
  EXPECT_FALSE(patch_passes(sign(at_bound + " ")));
  EXPECT_EQ(runtime_outcome(sign(at_bound + " ")), kRuntimePayloadTooLarge);
}

TEST_F(SignedEnvelope, PatchValidityRules) {
  // 128 files pass and 129 fail. Schema 2, revision 0, an empty file list, trailing text, a file
  // without data, and a duplicate member are all refused. Unknown members at either level are
  // accepted, but nesting 200 levels deep is refused.
  const std::pair<std::string, bool> documents[] = {
      {patch_json(1, 1, 128), true},
      {patch_json(2, 1, 1), false},
      {patch_json(1, 0, 1), false},
      {patch_json(1, 1, 0), false},
      {patch_json(1, 1, 129), false},
      {patch_json(1, 1, 1) + " x", false},
      {R"({"schema":1,"base":"fam","revision":1,"files":[{"path":"a.py","before":[],"sha256":"aa"}]})", false},
      {R"({"schema":1,"schema":1,"base":"fam","revision":1,"files":[]})", false},
      {R"({"schema":1,"base":"fam","revision":1,"note":{"x":[1]},"files":[{"path":"a.py","before":[],)"
       R"("sha256":"aa","data":"","extra":true}]})",
       true},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& [document, passes] : documents) {
    EXPECT_EQ(patch_passes(sign(document)), passes) << document.substr(0, 160);
  }
}

TEST(Gunzip, BoundsTheOutputAndReadsOneMember) {
  const std::string text(100000, 'q');
  const std::string gz = gzip_compress(text);
  // A bound equal to the output size, or one byte over, returns the whole text.
  EXPECT_EQ(gunzip_bounded(gz, text.size()).value(), text);
  EXPECT_EQ(gunzip_bounded(gz, text.size() + 1).value(), text);
  // Cut at the bound: the caller sees more than it allows and refuses.
  EXPECT_EQ(gunzip_bounded(gz, 10).value(), std::string(10, 'q'));
  EXPECT_EQ(gunzip_bounded(gzip_compress(""), 1).value(), "");
  // Compression is deterministic, so the same input always yields the same gzip bytes.
  EXPECT_EQ(gzip_compress(text), gz);  // the same bytes compress alike
}

}  // namespace signed_envelope_test
}  // namespace quelto::app::components
