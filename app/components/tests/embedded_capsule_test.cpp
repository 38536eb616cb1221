/*
 * Tests check the capsule embedded in the build and the sealing that protects it. The first test
 * opens the embedded capsule, verifies its signed envelope and decodes it, then checks that the
 * capsule, the layout text, the signed source patch and the carried files all agree in digests and
 * sizes. The second test checks the layout text against runtime files in the source tree and in
 * the component stage folder. SealedCapsuleTest seals a known text under a random key and nonce,
 * then checks that open_capsule returns only that text and rejects altered blobs, other digests,
 * nonces and keys.
 */
#include "app/components/embedded_capsule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/components/file_record.h"
#include "app/components/signed_envelope.h"
#include "base/base64.h"
#include "base/build_info.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/random_bytes.h"
#include "quelto-model/runtime_package_records.h"

namespace quelto::app::components {
namespace embedded_capsule_test {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;

// Runtime contents as kept in the source tree; the fixed runtime's site-packages is read from
// here.
const fs::path kContents = fs::path(QUELTO_SOURCE_DIR) / "app/components/contents";
// The components as packed: their contents with the programs the build lays over them.
const fs::path kStaged = QUELTO_COMPONENT_STAGE_DIR;

// A failed digest is recorded as a test failure, and the empty string is returned so the calling
// comparison also fails with its path.
std::string digest_of(const fs::path& file) {
  auto digest = file_sha256(file);
  EXPECT_TRUE(digest) << file << ": " << (digest ? "" : digest.error());
  return digest ? *digest : std::string();
}

TEST(EmbeddedCapsule, OpensToTheSignedCapsuleOfTheCarriedLayout) {
  auto text = open_embedded_capsule();
  ASSERT_TRUE(text) << text.error().message;
  // Opening a second time gives the same text.
  EXPECT_EQ(open_embedded_capsule().value(), *text);

  auto payload = verify_package_envelope(*text);
  ASSERT_TRUE(payload) << payload.error().message;
  auto capsule = base::json::decode_text<rp::Capsule>(*payload);
  ASSERT_TRUE(capsule) << capsule.error();
  // The capsule's written form: compact, members in declaration order.
  EXPECT_EQ(base::json::encode(*capsule).value(), *payload);
  EXPECT_EQ(capsule->schema, 2u);
  EXPECT_EQ(capsule->target_host_version, base::build_values::ver);
  // The capsule is tied to the exact embedded layout text through its digest.
  EXPECT_EQ(capsule->layout_sha256, base::sha256_hex(embedded_layout_text()));

  auto layout = base::json::decode_text<rp::Layout>(embedded_layout_text());
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->schema, 1u);
  EXPECT_EQ(layout->family, fixed_runtime_family());
  EXPECT_EQ(layout->wheel_sha256, fixed_runtime_wheel_sha256());
  EXPECT_EQ(layout->retire_old_metadata, "edge_tts-7.2.8.dist-info");

  // The source patch it carries: one file per layout source entry, with its digest and
  // `before` list, and content of the entry's length.
  auto patch = verify_update_package_signature(capsule->source);
  ASSERT_TRUE(patch) << patch.error().message;
  EXPECT_EQ(patch->base, fixed_runtime_family());
  EXPECT_EQ(patch->revision, fixed_runtime_source_revision());
  ASSERT_EQ(patch->files.size(), layout->source.size());
  // Each patch file must match its layout source entry in digest, before list, decoded size and
  // the digest of its decoded bytes.
  for (const auto& file : patch->files) {
    ASSERT_TRUE(layout->source.contains(file.path)) << file.path;
    const rp::SourceSpec& spec = layout->source.at(file.path);
    EXPECT_EQ(file.sha256, spec.sha256);
    EXPECT_EQ(file.before, spec.before);
    auto bytes = base::decode_base64_strict(file.data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), spec.bytes);
    EXPECT_EQ(base::sha256_hex(*bytes), spec.sha256);
  }

  // One carried file for each target entry without reuse_from, each path once.
  std::set<std::string> carried;
  // A carried file must be a target entry without reuse_from; the set rejects a path carried
  // twice.
  for (const rp::Data& file : capsule->files) {
    ASSERT_TRUE(layout->target.contains(file.path)) << file.path;
    const rp::FileSpec& spec = layout->target.at(file.path);
    EXPECT_EQ(spec.reuse_from, std::nullopt) << file.path;
    EXPECT_TRUE(carried.insert(file.path).second) << file.path;
    auto bytes = base::decode_base64_strict(file.data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), spec.bytes);
    EXPECT_EQ(base::sha256_hex(*bytes), spec.sha256);
  }
  // Together with the loop above, this pairs carried files one to one with target entries lacking
  // reuse_from. Each reused entry must point at an old file with the same digest.
  for (const auto& [path, spec] : layout->target) {
    if (spec.reuse_from) {
      ASSERT_TRUE(layout->old.contains(*spec.reuse_from)) << path;
      EXPECT_EQ(layout->old.at(*spec.reuse_from).sha256, spec.sha256) << path;
    } else {
      EXPECT_TRUE(carried.contains(path)) << path;
    }
  }
}

TEST(EmbeddedCapsule, TheLayoutTextIsWrittenFromTheProjectsRuntimeFiles) {
  const std::string_view text = embedded_layout_text();
  auto layout = base::json::decode_text<rp::Layout>(text);
  ASSERT_TRUE(layout) << layout.error();
  // Its written form: pretty, two-space indentation, members in byte order at every level,
  // reuse_from only where set, a final line feed.
  EXPECT_EQ(base::json::to_pretty(base::json::to_value(*layout)).value() + "\n", text);
  EXPECT_TRUE(text.starts_with("{\n  \"family\": \""));
  EXPECT_TRUE(text.ends_with("\n}\n"));
  // An unset reuse_from is left out of the text rather than written as null.
  EXPECT_EQ(text.find("\"reuse_from\": null"), std::string_view::npos);

  // Old entries are checked against the staged runtime's Lib/site-packages, and target entries
  // against the fixed runtime's site-packages.
  const fs::path installed = kStaged / "ai/radezer/runtime";
  const fs::path updated = kContents / "ai-fixed-runtime";
  for (const auto& [path, spec] : layout->old) {
    EXPECT_EQ(spec.sha256, digest_of(installed / "Lib/site-packages" / path)) << path;
  }
  for (const auto& [path, spec] : layout->target) {
    EXPECT_EQ(spec.sha256, digest_of(updated / "site-packages" / path)) << path;
  }
  EXPECT_EQ(layout->target.at("edge_tts/__init__.py").reuse_from, "edge_tts/__init__.py");
  EXPECT_EQ(layout->target.at("edge_tts-7.3.1.dist-info/WHEEL").reuse_from, "edge_tts-7.2.8.dist-info/WHEEL");
  EXPECT_EQ(layout->target.at("edge_tts/progress.py").reuse_from, std::nullopt);
  EXPECT_FALSE(layout->target.contains("edge_tts-7.3.1.dist-info/INSTALLER"));

  std::vector<std::string> interpreter;
  for (const auto& [name, spec] : layout->interpreter) {
    interpreter.push_back(name);
    EXPECT_EQ(spec.sha256, digest_of(installed / name)) << name;
  }
  // Interpreter names come out in sorted order, so the layout's map iterates by name.
  EXPECT_EQ(interpreter, (std::vector<std::string>{"python.exe", "python310.dll", "pythonw.exe"}));
  // A source file the component already has admits its installed content; a new one, none.
  EXPECT_EQ(layout->source.at("core/ota.py").before,
            (std::vector<std::optional<std::string>>{digest_of(kStaged / "ai/radezer/app/src/core/ota.py")}));
  // A source file the component lacks admits only absence, written as a single nullopt.
  EXPECT_EQ(layout->source.at("utils/physical_path.py").before, (std::vector<std::optional<std::string>>{std::nullopt}));
}

// A capsule sealed here under a fresh key and nonce.
class SealedCapsuleTest : public ::testing::Test {
 protected:
  // Random fill failures are only flagged; the blob is sealed in any case.
  SealedCapsuleTest() {
    EXPECT_TRUE(base::fill_random_bytes(key_));
    EXPECT_TRUE(base::fill_random_bytes(nonce_));
    blob_ = bytes_of(seal_capsule(kText, key_, nonce_));
  }

  static std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

  // Returns the opened text or the error message. An empty expected digest stands for the digest
  // of kText, and every failure must carry kErrorInvalidData.
  std::string outcome(const std::vector<std::uint8_t>& blob, std::string_view expected = {}) const {
    const std::string digest = base::sha256_hex(kText);
    auto r = open_capsule(SealedCapsule{key_, nonce_, blob, expected.empty() ? std::string_view(digest) : expected});
    if (!r) {
      EXPECT_EQ(r.error().code, base::kErrorInvalidData);
    }
    return r ? *r : r.error().message;
  }

  static constexpr std::string_view kText = R"({"payload":"H4sI","signature":"c2ln"})";
  std::array<std::uint8_t, kCapsuleKeyBytes> key_{};
  CapsuleNonce nonce_{};
  std::vector<std::uint8_t> blob_;
};

TEST_F(SealedCapsuleTest, OpensOnlyTheExpectedCapsule) {
  // The blob is the ciphertext, as long as the text, followed by the tag.
  ASSERT_EQ(blob_.size(), kText.size() + kCapsuleTagBytes);
  const std::vector<std::uint8_t> stored = blob_;
  EXPECT_EQ(outcome(blob_), kText);
  EXPECT_EQ(outcome(blob_), kText);
  EXPECT_EQ(blob_, stored) << "the stored blob is never changed";

  auto flipped = [&](std::size_t at, std::uint8_t bit) {
    auto copy = blob_;
    copy[at] ^= bit;
    return copy;
  };
  // Flipping a bit in the tag, in the tag's first byte or in the ciphertext's first byte each
  // fails authentication. A 15-byte blob or an empty blob fails the same way.
  EXPECT_EQ(outcome(flipped(blob_.size() - 1, 0x80)), kCapsuleAuthenticationFailed);  // the tag
  EXPECT_EQ(outcome(flipped(blob_.size() - kCapsuleTagBytes, 0x01)), kCapsuleAuthenticationFailed);
  EXPECT_EQ(outcome(flipped(0, 0x01)), kCapsuleAuthenticationFailed);  // the ciphertext
  EXPECT_EQ(outcome({blob_.begin(), blob_.begin() + 15}), kCapsuleAuthenticationFailed);
  EXPECT_EQ(outcome({}), kCapsuleAuthenticationFailed);

  // Enciphered correctly, but from another envelope: not the capsule this build pins.
  EXPECT_EQ(outcome(bytes_of(seal_capsule(R"({"payload":"","signature":""})", key_, nonce_))), kCapsuleNotExpected);
  // A blob that authenticates but whose text has another digest, or an expected value that is no
  // digest at all, is refused as not expected.
  EXPECT_EQ(outcome(blob_, base::sha256_hex("another capsule")), kCapsuleNotExpected);
  EXPECT_EQ(outcome(blob_, "7F"), kCapsuleNotExpected);

  // Another nonce or key does not authenticate; a key of the wrong size is no AES-256 key.
  CapsuleNonce other_nonce = nonce_;
  // One flipped nonce bit is enough to fail authentication.
  other_nonce[11] ^= 1;
  const std::string digest = base::sha256_hex(kText);
  EXPECT_EQ(open_capsule({key_, other_nonce, blob_, digest}).error().message, kCapsuleAuthenticationFailed);
  // A 31-byte key is refused as invalid payload rather than as an authentication failure.
  EXPECT_EQ(open_capsule({std::span(key_).first(31), nonce_, blob_, digest}).error().message,
            kCapsulePayloadInvalid);
}

TEST_F(SealedCapsuleTest, TextThatIsNotUtf8IsRefusedAfterItsDigest) {
  // The text authenticates and its digest matches, yet the byte 0xFF makes it invalid UTF-8, so it
  // is refused only after the digest check.
  const std::string text = "{\"payload\":\"\xff\"}";
  const auto blob = bytes_of(seal_capsule(text, key_, nonce_));
  EXPECT_EQ(open_capsule({key_, nonce_, blob, base::sha256_hex(text)}).error().message, kCapsulePayloadInvalid);
}

}  // namespace embedded_capsule_test
}  // namespace quelto::app::components
