/*
 * Tests verify_minisign and parse_minisign_signature against signatures made by the signer tool.
 * The fixture makes two fresh key pairs for each test: key_ signs and verifies, and other_
 * supplies a foreign key and signature. verify() base64-encodes the .sig text and passes key_'s
 * public key in base64, the form verify_minisign takes for both. Tests split a signature into its
 * lines with lines_of, change one line or the bytes decoded from it, and rejoin the lines with
 * joined. Each altered input must give a failure of the expected kind: mismatch for files that are
 * well formed but do not verify, and not_base64 or malformed for inputs that cannot be read.
 */
#include "app/updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tools/minisign-signer/minisign_signer.h"

namespace quelto::app::updater {
namespace minisign_test {

using tools::MinisignKeyPair;

// The span borrows s's storage, so the string behind s must stay alive while the span is used;
// each call here passes a parameter or a member that lives through the call.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces the first `from` in `text` (which must hold it).
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A missing `from` is recorded as a test failure, but the text comes back unchanged so the test
  // can go on.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The .sig lines of `sig_text`, for tests that change one of them.
std::vector<std::string> lines_of(const std::string& sig_text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // Each line is taken up to its '\n', without the newline; the tests index the result as
  // untrusted comment, signature line, trusted comment and global signature (0 to 3).
  while (start < sig_text.size()) {
    const auto nl = sig_text.find('\n', start);
    lines.push_back(sig_text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // Every line, the last one included, gets a '\n', which restores the layout that lines_of split.
  for (const auto& l : lines) text += l + "\n";
  return text;
}

class Minisign : public ::testing::Test {
 protected:
  // A failed ASSERT inside SetUp ends the test before its body runs, so no test uses an empty key
  // pair.
  void SetUp() override {
    auto made = tools::generate_minisign_key_pair();
    ASSERT_TRUE(made) << made.error().message;
    key_ = *made;
    auto other = tools::generate_minisign_key_pair();
    ASSERT_TRUE(other);
    other_ = *other;
  }

  MinisignResult<void> verify(std::string_view data, const std::string& sig_text) const {
    return verify_minisign(bytes(data), base::encode_base64(sig_text), key_.public_key_base64());
  }

  // The first piece is given an explicit length of 4 so that its embedded '\0' is kept; with the
  // 5000 'p' bytes the package is 5004 bytes.
  const std::string package_ = std::string("MZ\x90\0", 4) + std::string(5000, 'p');
  MinisignKeyPair key_;
  MinisignKeyPair other_;
};

TEST_F(Minisign, BothFormsVerify) {
  for (const bool hashed : {true, false}) {
    tools::MinisignSignOptions options;
    options.hashed = hashed;
    // options.hashed picks the form. Parsing must then report the matching algorithm, the options'
    // default trusted comment and the signing key's id.
    const std::string sig = tools::minisign_sign(key_, package_, options);
    const auto result = verify(package_, sig);
    EXPECT_TRUE(result) << "hashed=" << hashed << ": " << result.error().message;
    const auto parsed = parse_minisign_signature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->algorithm, hashed ? MinisignAlgorithm::hashed : MinisignAlgorithm::legacy);
    EXPECT_EQ(parsed->trusted_comment, options.trusted_comment);
    EXPECT_EQ(parsed->key_id, key_.key_id);
  }
}

TEST_F(Minisign, EmptyPackageAndCrlfFilesVerify) {
  // An empty payload still signs and verifies.
  EXPECT_TRUE(verify("", tools::minisign_sign(key_, std::string_view())));
  std::string crlf;
  // The same four lines, each ended with CRLF instead of LF.
  for (const auto& l : lines_of(tools::minisign_sign(key_, package_))) crlf += l + "\r\n";
  EXPECT_TRUE(verify(package_, crlf));
  // The key as a file with CRLF line ends too, and without its final newline.
  auto key_file = key_.public_key_file();
  // Drops the last character, which the test treats as the final newline. Only one '\n' is left,
  // between the comment and the key line, so replaced(), which changes only the first match, turns
  // every line end into CRLF.
  key_file.pop_back();
  EXPECT_TRUE(verify_minisign(bytes(package_), base::encode_base64(tools::minisign_sign(key_, package_)),
                              base::encode_base64(replaced(key_file, "\n", "\r\n"))));
}

TEST_F(Minisign, EveryMismatchIsRefused) {
  struct Case {
    std::string_view name;
    std::string data;
    std::string sig;
  };
  const std::string good = tools::minisign_sign(key_, package_);
  std::string tampered = package_;
  // Flips the lowest bit of byte 2502, the middle of the 5004-byte package.
  tampered[tampered.size() / 2] ^= 1;
  auto comment_changed = lines_of(good);
  comment_changed[2] = "trusted comment: timestamp:1\tfile:package";
  // Another key's signature under this key's id: the id agrees, the signature does not.
  auto foreign = lines_of(tools::minisign_sign(other_, package_));
  {
    auto raw = *base::decode_base64_strict(foreign[1]);
    // The key id is written from byte offset 2 of the decoded signature line, after the two
    // algorithm bytes.
    std::copy(key_.key_id.begin(), key_.key_id.end(), raw.begin() + 2);
    foreign[1] = base::encode_base64(raw);
  }
  // The hashed signature relabelled as legacy: the algorithm is covered too.
  auto relabelled = lines_of(good);
  {
    auto raw = *base::decode_base64_strict(relabelled[1]);
    // Only the second algorithm byte changes; the signature bytes stay as they were.
    raw[1] = 'd';
    relabelled[1] = base::encode_base64(raw);
  }
  // A global signature taken from another signature of the same key.
  auto swapped_global = lines_of(good);
  // The global signature is replaced by one from a signature of "other", while the trusted comment
  // line is left alone.
  swapped_global[3] = lines_of(tools::minisign_sign(key_, std::string_view("other")))[3];
  // Every case here is a well-formed file that does not verify, so each must come back as mismatch
  // rather than malformed; a signature under another key id counts as mismatch too.
  const Case cases[] = {
      {"tampered package", tampered, good},
      {"truncated package", package_.substr(0, package_.size() - 1), good},
      {"tampered trusted comment", package_, joined(comment_changed)},
      {"wrong key id", package_, tools::minisign_sign(other_, package_)},
      {"another key's signature under this key id", package_, joined(foreign)},
      {"hashed signature read as legacy", package_, joined(relabelled)},
      {"global signature of another signature", package_, joined(swapped_global)},
  };
  for (const Case& c : cases) {
    const auto result = verify(c.data, c.sig);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, MinisignFailure::mismatch) << c.name << ": " << result.error().message;
  }
}

// not_base64 is kept for the outer base64 arguments, the signature file and the key file. Anything
// wrong inside the decoded text is malformed, including a signature line that does not decode.
TEST_F(Minisign, MalformedTextsAreToldApartFromBadBase64) {
  const std::string good = tools::minisign_sign(key_, package_);
  const auto g = lines_of(good);
  struct Case {
    std::string_view name;
    std::string sig_base64;
    std::string key_base64;
    MinisignFailure kind;
  };
  const std::string key = key_.public_key_base64();
  const std::string sig = base::encode_base64(good);
  const auto b64 = [](const std::string& s) { return base::encode_base64(s); };
  std::string unknown_algorithm;
  {
    auto raw = *base::decode_base64_strict(g[1]);
    // Replaces the first algorithm byte, so the line decodes but names no known algorithm.
    raw[0] = 'X';
    unknown_algorithm = base::encode_base64(raw);
  }
  // Strict decoding refuses missing padding and a trailing space. The two "too short" cases cut
  // the signature line to 96 characters and the global signature to 84. The last case changes the
  // first two characters of the key line.
  const Case cases[] = {
      {"signature not base64", "not base64!", key, MinisignFailure::not_base64},
      {"signature base64 without padding", sig.substr(0, sig.find('=')), key, MinisignFailure::not_base64},
      {"key not base64", sig, key + " ", MinisignFailure::not_base64},
      {"empty signature", "", key, MinisignFailure::malformed},
      {"empty key", sig, "", MinisignFailure::malformed},
      {"signature of three lines", b64(g[0] + "\n" + g[1] + "\n" + g[2] + "\n"), key, MinisignFailure::malformed},
      {"no untrusted comment prefix", b64(joined({"comment", g[1], g[2], g[3]})), key, MinisignFailure::malformed},
      {"no trusted comment prefix", b64(joined({g[0], g[1], "comment: x", g[3]})), key, MinisignFailure::malformed},
      {"signature line too short", b64(joined({g[0], g[1].substr(0, 96), g[2], g[3]})), key,
       MinisignFailure::malformed},
      {"signature line not base64", b64(joined({g[0], "%%%%", g[2], g[3]})), key, MinisignFailure::malformed},
      {"unknown algorithm", b64(joined({g[0], unknown_algorithm, g[2], g[3]})), key, MinisignFailure::malformed},
      {"global signature too short", b64(joined({g[0], g[1], g[2], g[3].substr(0, 84)})), key,
       MinisignFailure::malformed},
      {"text after the signature", b64(good + "more\n"), key, MinisignFailure::malformed},
      {"key file without key line", sig, b64("untrusted comment: x\n"), MinisignFailure::malformed},
      {"signature given as key", sig, sig, MinisignFailure::malformed},
      {"key of another algorithm", sig, b64(replaced(key_.public_key_file(), "\nRW", "\nRU")),
       MinisignFailure::malformed},
  };
  for (const Case& c : cases) {
    const auto result = verify_minisign(bytes(package_), c.sig_base64, c.key_base64);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
  }
}

}  // namespace minisign_test
}  // namespace quelto::app::updater
