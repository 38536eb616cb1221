/*
 * Tests for the checks run on a signed fixed-launch source patch before it is used, and for
 * staging one. An envelope is a patch encoded as JSON, gzip-compressed and signed.
 * check_fixed_launch_patch and precheck_fixed_launch_patch verify it against the public key,
 * compare its family with the expected one and require its revision to be above the one in
 * src/.mivora-patch-revision. apply_fixed_launch_patch stages the patched tree under
 * .mivora-src-update/next only once those checks pass. The fixture makes a fresh key pair and a
 * tree at revision 3 for each test.
 */
#include "app/components/fixed_launch_patch.h"

#include <gtest/gtest.h>

#include "app/components/file_record.h"
#include "app/components/gzip_stream.h"
#include "app/components/signed_envelope.h"
#include "app/components/tests/source_tree_fixture.h"
#include "base/sha256.h"
#include "base/base64.h"
#include "base/json/record.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace fixed_launch_patch_test {

namespace fs = std::filesystem;
using quelto::model::source_patch::Patch;
using quelto::testing::ScratchDir;
using source_fixture::kDir;
using source_fixture::make_tree;
using source_fixture::read_tree;
using source_fixture::Tree;

// The family every envelope carries and every check expects, unless a case gives another.
constexpr std::string_view kFamily = "5f0c3a9e1d2b4c6a8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c0d2e4f6a8b0c2d";

class FixedLaunchRecovery final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const fs::path&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

class FixedLaunchPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = make_signing_key_pair();
    ASSERT_TRUE(pair) << pair.error().message;
    key_ = *pair;
    // Revision 3 is the baseline every case is measured against: 4 passes, while 3 and 2 are
    // refused as not newer.
    make_tree(root(), {{"src/core/ota.py", "ota v1"}, {"src/.mivora-patch-revision", "3"}});
  }
  fs::path root() const { return dir_ / "app"; }

  // Builds a one-file patch that moves core/ota.py from the bytes "ota v1" (named by their digest)
  // to "ota v2" (digest plus base64 content). It is signed with the fixture's secret unless
  // another signer is given.
  std::string envelope(std::uint64_t revision, std::string_view family = kFamily,
                       const SigningKey* signer = nullptr) const {
    const Patch patch{1, std::string(family), revision,
                      {{"core/ota.py", {base::sha256_hex("ota v1")}, base::sha256_hex("ota v2"), base::encode_base64("ota v2")}}};
    return sign_envelope(gzip_compress(base::json::encode(patch).value()), signer ? *signer : key_.secret);
  }
  base::Expected<Patch, std::string> check(std::string_view env, std::string_view family = kFamily) const {
    return check_fixed_launch_patch(root(), env, family, key_.public_key_text);
  }

  ScratchDir dir_;
  SigningKeyPair key_;
  FixedLaunchRecovery recovery_;
};

TEST_F(FixedLaunchPatch, ChecksInOrder) {
  auto newer = check(envelope(4));
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(newer->revision, 4u);
  // The precheck must accept exactly what the full check accepts.
  EXPECT_TRUE(precheck_fixed_launch_patch(root(), envelope(4), kFamily, key_.public_key_text));

  auto other_key = make_signing_key_pair().value();
  const struct {
    const char* why;
    std::string envelope;
    std::string family;
    std::string message;
  } cases[] = {
      {"signed by another key", envelope(4, kFamily, &other_key.secret), std::string(kFamily),
       "岚宝更新包签名或格式无效"},
      {"not an envelope", "{}", std::string(kFamily), "岚宝更新包签名或格式无效"},
      // The family is compared before the revision, exactly (case counts).
      {"other family", envelope(2, "00"), std::string(kFamily), "固定启动源码族不匹配"},
      {"family in upper case", envelope(4), "5F0C3A9E1D2B4C6A8E0F1A3B5C7D9E1F2A4B6C8D0E2F4A6B8C0D2E4F6A8B0C2D",
       "固定启动源码族不匹配"},
      {"same revision", envelope(3), std::string(kFamily), "当前源码版本较新，固定启动更新需要重新协调，原文件保留"},
      {"older revision", envelope(2), std::string(kFamily), "当前源码版本较新，固定启动更新需要重新协调，原文件保留"},
  };
  // The full check and the precheck must refuse each case with the same message, so neither can
  // let through what the other refuses.
  for (const auto& c : cases) {
    auto r = check(c.envelope, c.family);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.message) << c.why;
    auto pre = precheck_fixed_launch_patch(root(), c.envelope, c.family, key_.public_key_text);
    ASSERT_FALSE(pre) << c.why;
    EXPECT_EQ(pre.error(), c.message) << c.why;
  }
}

TEST_F(FixedLaunchPatch, UnreadableRevisionRecord) {
  // A record that is not a plain number makes the check fail, even for an envelope whose revision
  // would be newer.
  quelto::testing::write_file(root() / "src/.mivora-patch-revision", "3a");
  auto r = check(envelope(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "岚宝更新版本记录无效");
}

// A refused apply must leave the tree byte for byte as it was. A successful one writes only to the
// staging folder: src stays at revision 3 and recovery is never called.
TEST_F(FixedLaunchPatch, ApplyStagesOnlyAfterTheCheck) {
  const Tree before = read_tree(root());
  auto refused = apply_fixed_launch_patch(root(), envelope(3), kFamily, recovery_, key_.public_key_text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "当前源码版本较新，固定启动更新需要重新协调，原文件保留");
  EXPECT_EQ(read_tree(root()), before) << "no transaction folder";

  auto applied = apply_fixed_launch_patch(root(), envelope(4), kFamily, recovery_, key_.public_key_text);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(read_tree(root() / ".mivora-src-update/next"),
            (Tree{{".mivora-patch-revision", "4"}, {"core", kDir}, {"core/ota.py", "ota v2"}}));
  EXPECT_EQ(read_tree(root() / "src"), (Tree{{".mivora-patch-revision", "3"}, {"core", kDir}, {"core/ota.py", "ota v1"}}));
  EXPECT_EQ(recovery_.calls, 0);
}

}  // namespace fixed_launch_patch_test
}  // namespace quelto::app::components
