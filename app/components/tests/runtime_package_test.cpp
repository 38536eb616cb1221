// The fixed runtime package check: a package of the test's own key passes and hands over its
// delta files; each way a layout, capsule or source patch can differ from the one known
// package is refused with its message; and the revision rules of kept packages.

#include "app/components/runtime_package.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/components/package_paths.h"
#include "app/components/signed_envelope.h"
#include "app/components/tests/runtime_fixture.h"
#include "base/base64.h"
#include "base/sha256.h"

namespace quelto::app::components {
namespace runtime_package_test {

using runtime_fixture::TestPackage;
using runtime_fixture::TestPackageBuilder;
namespace json = base::json;

// Loads `pkg` against its own binding and layout text; the host version requirement is on unless a
// case turns it off.
RuntimeResult<CheckedPackage> load(const TestPackage& pkg, bool require_host_version = true) {
  return load_fixed_runtime_package(pkg.binding(), pkg.capsule, pkg.layout_text, require_host_version);
}

TEST(LoadFixedRuntimePackage, AcceptsTheKnownPackageAndDecodesItsDeltaFiles) {
  TestPackageBuilder builder;
  const TestPackage pkg = builder.build();
  auto checked = load(pkg);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->layout, pkg.layout);
  EXPECT_EQ(checked->capsule, pkg.capsule_record);
  // The expected delta files are the target runtime files minus those the layout reuses, since a
  // reused file is refused when it is carried.
  std::map<std::string, std::string> expected;
  const auto reused = runtime_fixture::reused_runtime_files();
  for (const auto& [path, bytes] : runtime_fixture::target_runtime_files()) {
    if (!reused.contains(path)) expected.emplace(path, bytes);
  }
  EXPECT_EQ(checked->delta_files, expected);
  EXPECT_EQ(checked->delta_files.at("edge_tts/empty.py"), "");  // a zero-length delta file
}

// One refusal case: `change` edits the builder before the build, and `after` edits the built
// package, for changes that have to be made after signing, such as swapping the envelope.
struct Refusal {
  const char* name;
  std::function<void(TestPackageBuilder&)> change;
  std::string_view message;
  std::function<void(TestPackage&, TestPackageBuilder&)> after = nullptr;  // on the built package
};

// Each case starts from a fresh builder and must fail with its exact message and the invalid_data
// kind.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    TestPackageBuilder builder;
    c.change(builder);
    TestPackage pkg = builder.build();
    if (c.after) c.after(pkg, builder);
    auto checked = load(pkg);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
    EXPECT_EQ(runtime_error_kind(checked.error()), RuntimeErrorKind::invalid_data) << c.name;
  }
}

TEST(LoadFixedRuntimePackage, RefusesALayoutOtherThanTheKnownOne) {
  // Wraps a layout change so that it is applied to the given layout and to the program's embedded
  // layout alike; the two still agree, so only the path checks can refuse.
  const auto both = [](auto change) {
    // The program's own layout changed the same way, so only the later steps can refuse it.
    return [change](TestPackageBuilder& b) {
      change(b.layout);
      b.embedded_layout = json::encode(b.layout).value();
    };
  };
  // The first cases fail to read one of the layout texts, the middle ones differ from the known
  // layout, and the last ones break only the path rules.
  expect_refusals({
      {"embedded layout unreadable", [](auto& b) { b.embedded_layout = "{"; }, kEmbeddedLayoutInvalidText},
      {"given layout unreadable", [](auto& b) { b.layout_text = R"({"schema":1})"; }, kLayoutInvalidText},
      {"given layout with an unknown member", [](auto& b) {
         std::string text = json::encode(b.layout).value();
         // Index 1 is just after the opening brace of the encoded object, so this adds a member
         // the layout does not know.
         text.insert(1, R"("extra":1,)");
         b.layout_text = text;
       }, kLayoutInvalidText},
      {"schema 2", [](auto& b) { b.layout.schema = 2; }, kLayoutMismatchText},
      {"another family", [](auto& b) { b.layout.family = base::sha256_hex("other"); }, kLayoutMismatchText},
      {"another wheel", [](auto& b) { b.layout.wheel_sha256 = base::sha256_hex("other"); }, kLayoutMismatchText},
      {"another retired folder", [](auto& b) { b.layout.retire_old_metadata = "edge_tts-7.2.7.dist-info"; },
       kLayoutMismatchText},
      {"an old file more", [](auto& b) { b.layout.old["edge_tts/extra.py"] = runtime_fixture::spec_of("x"); },
       kLayoutMismatchText},
      {"a target digest differs", [](auto& b) { b.layout.target.at("edge_tts/util.py").sha256 = base::sha256_hex("x"); },
       kLayoutMismatchText},
      {"a reuse dropped", [](auto& b) { b.layout.target.at("edge_tts/voices.py").reuse_from.reset(); },
       kLayoutMismatchText},
      {"an interpreter file differs", [](auto& b) { b.layout.interpreter.at("python.exe").bytes += 1; },
       kLayoutMismatchText},
      {"an old path outside the package folders",
       both([](auto& l) { l.old["site.py"] = runtime_fixture::spec_of("x"); }), kOutsidePackageText},
      {"a target path in a folder that only begins like one",
       both([](auto& l) { l.target["edge_tts_extra/x.py"] = runtime_fixture::spec_of("x", "edge_tts/util.py"); }),
       kOutsidePackageText},
      {"an escaping path", both([](auto& l) { l.old["edge_tts/../../x.py"] = runtime_fixture::spec_of("x"); }),
       kPackagePathInvalidText},
  });
}

TEST(LoadFixedRuntimePackage, RefusesACapsuleNotBoundToTheGivenLayout) {
  expect_refusals({
      {"signed by another key", [](auto&) {}, kRuntimeSignatureInvalid,
       [](TestPackage& p, TestPackageBuilder&) {
         // The record is signed again by a second builder, so the envelope no longer verifies
         // under the package's key.
         TestPackageBuilder other;
         p.capsule = other.sign(json::encode(p.capsule_record).value());
       }},
      {"a payload that is no capsule", [](auto&) {}, kCapsulePayloadInvalidText,
       [](TestPackage& p, TestPackageBuilder& b) { p.capsule = b.sign(R"({"schema":2})"); }},
      {"capsule schema 1", [](auto& b) { b.capsule.schema = 1; }, kCapsuleVersionMismatchText},
      {"another host version", [](auto& b) { b.capsule.target_host_version = "0.4.129"; },
       kCapsuleVersionMismatchText},
      {"the layout text with one more space", [](auto& b) {
         // bind_layout_digest is off, so this digest stays as set. It covers the encoded layout,
         // but the given text has one extra space, so it no longer matches the given bytes.
         b.bind_layout_digest = false;
         b.capsule.layout_sha256 = base::sha256_hex(json::encode(b.layout).value());
         b.layout_text = json::encode(b.layout).value() + " ";
       }, kCapsuleVersionMismatchText},
      {"a source entry more in the layout", [](auto& b) {
         // The digest is taken before the source entry is added, so the capsule binds a layout
         // without that entry.
         b.bind_layout_digest = false;
         b.capsule.layout_sha256 = base::sha256_hex(json::encode(b.layout).value());
         b.layout.source["extra.py"] = model::runtime_package::SourceSpec{1, base::sha256_hex("x"), {std::nullopt}};
       }, kCapsuleVersionMismatchText},
  });
  // Without the host version requirement, 0.4.129 passes the capsule step and is then held
  // to its own revision, 16.
  TestPackageBuilder builder;
  // Without the host version requirement, 0.4.129 passes the capsule step, but the builder's
  // revision is not the one 0.4.129 is tied to.
  builder.capsule.target_host_version = "0.4.129";
  auto checked = load(builder.build(), false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, kUnknownRevisionText);
  // With revision 16, the same capsule loads.
  builder.patch.as_object()->set("revision", 16);
  EXPECT_TRUE(load(builder.build(), false));
}

TEST(LoadFixedRuntimePackage, RefusesASourcePatchThatDiffersFromTheLayout) {
  // A source envelope made and signed by a second builder.
  const std::string other_key_source = [] {
    TestPackageBuilder other;
    return other.build().signed_source;
  }();
  expect_refusals({
      {"source signed by another key", [&](auto& b) {
         // With bind_source off, capsule.source stays as set here.
         b.bind_source = false;
         b.capsule.source = other_key_source;
       }, kRuntimeSignatureInvalid},
      {"source not JSON", [](auto& b) { b.patch_text = "{not json"; }, kSourcePackageInvalidText},
      {"source schema 2", [](auto& b) { b.patch.as_object()->set("schema", 2); }, kSourceFamilyMismatchText},
      {"source schema as text", [](auto& b) { b.patch.as_object()->set("schema", "1"); }, kSourceFamilyMismatchText},
      {"another base", [](auto& b) { b.patch.as_object()->set("base", base::sha256_hex("x")); },
       kSourceFamilyMismatchText},
      {"a document that is no object", [](auto& b) { b.patch_text = "[]"; }, kSourceFamilyMismatchText},
      {"revision 0", [](auto& b) { b.patch.as_object()->set("revision", 0); }, kUnknownRevisionText},
      {"files as an object", [](auto& b) { b.patch.as_object()->set("files", json::Object()); },
       kSourceFieldsInvalidText},
      {"no files", [](auto& b) { b.patch.as_object()->set("files", json::Array()); }, kSourceCountInvalidText},
      {"129 files", [](auto& b) {
         json::Array files;
         // 129 copies of the first entry are refused with the count text, as are zero entries.
         for (int i = 0; i < 129; ++i) files.push_back(b.patch_files()[0]);
         b.patch.as_object()->set("files", std::move(files));
       }, kSourceCountInvalidText},
      {"a path that is no text", [](auto& b) { b.patch_file("application.py").set("path", 7); },
       kSourcePathInvalidText},
      {"a path breaking the patch rule", [](auto& b) { b.patch_file("application.py").set("path", "app-lication.py"); },
       kSourcePathRuleText},
      {"a path not in the layout", [](auto& b) { b.patch_file("application.py").set("path", "other.py"); },
       kSourceNotListedText},
      {"a path twice", [](auto& b) {
         // A copy of the first entry repeats its path.
         json::Value copy = b.patch_files()[0];
         b.patch_files().push_back(copy);
       }, kSourceRepeatedText},
      {"a digest differs", [](auto& b) { b.patch_file("application.py").set("sha256", base::sha256_hex("x")); },
       kSourceRepeatedText},
      {"before missing", [](auto& b) { b.patch_file("application.py").erase("before"); }, kSourceBeforeInvalidText},
      {"before holding a number", [](auto& b) {
         json::Array before;
         before.push_back(json::Value(7));
         b.patch_file("application.py").set("before", std::move(before));
       }, kSourceBeforeInvalidText},
      {"before in another order", [](auto& b) {
         json::Object& file = b.patch_file("utils/office_wps_print.py");
         // The same entries in reverse order are refused, so the order of `before` counts.
         json::Array reversed = *file.find("before")->as_array();
         std::reverse(reversed.begin(), reversed.end());
         file.set("before", std::move(reversed));
       }, kSourceBeforeMismatchText},
      {"data that is no text", [](auto& b) { b.patch_file("application.py").set("data", nullptr); },
       kSourceDataInvalidText},
      {"data not Base64", [](auto& b) { b.patch_file("application.py").set("data", "***"); },
       kSourceEncodingInvalidText},
      {"empty data", [](auto& b) { b.patch_file("application.py").set("data", ""); }, kSourceDataMismatchText},
      {"other bytes", [](auto& b) { b.patch_file("application.py").set("data", base::encode_base64("application 18\n")); },
       kSourceDataMismatchText},
      {"a layout source file not covered", [](auto& b) { b.patch_files().pop_back(); }, kSourceFileMissingText},
  });
}

TEST(LoadFixedRuntimePackage, RefusesCarriedFilesOtherThanTheDeltaFiles) {
  // Returns the carried file entry for `path` by reference so that a case can edit it, and throws
  // if the path is absent so that a wrong path cannot pass silently.
  const auto find = [](TestPackageBuilder& b, std::string_view path) -> model::runtime_package::Data& {
    for (auto& file : b.capsule.files) {
      if (file.path == path) return file;
    }
    throw std::out_of_range(std::string(path));
  };
  // Carried files must be exactly the target files that are not reused, each one once, in valid
  // Base64 and with the listed bytes.
  expect_refusals({
      {"an escaping path", [](auto& b) { b.capsule.files.push_back({"edge_tts/../x", ""}); }, kPackagePathInvalidText},
      {"a path not in target", [](auto& b) { b.capsule.files.push_back({"edge_tts/x.py", ""}); },
       kRuntimeFileNotListedText},
      {"a reused file carried", [](auto& b) { b.capsule.files.push_back({"edge_tts/voices.py", base::encode_base64("voices\n")}); },
       kRuntimeFileRepeatedText},
      {"a delta file twice", [](auto& b) { b.capsule.files.push_back(b.capsule.files.front()); }, kRuntimeFileRepeatedText},
      {"data not Base64", [&](auto& b) { find(b, "edge_tts/util.py").data = "@@"; }, kRuntimeFileEncodingText},
      {"other bytes", [&](auto& b) { find(b, "edge_tts/util.py").data = base::encode_base64("util 7.3.2\n"); },
       kRuntimeFileMismatchText},
      {"a delta file missing", [](auto& b) {
         // Dropping one carried delta file leaves a target file that is neither carried nor
         // reused.
         std::erase_if(b.capsule.files, [](const auto& f) { return f.path == "edge_tts/progress.py"; });
       }, kRuntimeDeltaMissingText},
  });
}

TEST(SourceRevision, TiedToTheHostVersionByTheFixedTable) {
  // Each case gives a host version, the revision put in the patch, and the revision expected back,
  // or none when the pair must be refused.
  const struct {
    const char* host;
    json::Value revision;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0.4.114", 9, 9},     {"0.4.117", 12, 12},  {"0.4.124", 13, 13}, {"0.4.130", 17, 17},
      {"0.4.130", 16, {}},   {"0.4.131", 18, {}},  {"0.4.129", "16", {}}, {"0.4.129", -16, {}},
      {"0.4.129", 16.0, {}}, {"0.4.118", 13, {}},
  };
  // Known pairs return their revision. A revision not tied to its host, an unknown host, and a
  // revision given as text, as a negative number or as 16.0 are each refused.
  for (const auto& c : cases) {
    TestPackageBuilder builder;
    builder.capsule.target_host_version = c.host;
    builder.patch.as_object()->set("revision", c.revision);
    const TestPackage pkg = builder.build();
    auto revision = source_revision(pkg.capsule_record, pkg.public_key);
    EXPECT_EQ(revision.has_value(), c.expected.has_value()) << c.host;
    if (revision && c.expected) {
      EXPECT_EQ(*revision, *c.expected) << c.host;
    }
    if (!revision) {
      EXPECT_EQ(revision.error().message, kUnknownRevisionText) << c.host;
    }
  }
  TestPackageBuilder builder;
  // A source patch that is not JSON gives the successor-record text, not the unknown-revision one.
  builder.patch_text = "not json";
  const TestPackage pkg = builder.build();
  EXPECT_EQ(source_revision(pkg.capsule_record, pkg.public_key).error().message, kSuccessorRecordInvalidText);
}

TEST(CheckSuccessorRevision, OnlyALaterKnownRevision) {
  TestPackageBuilder builder;
  // One builder is reused, so the capsules differ only in host version and revision and are all
  // signed with the same key.
  const auto capsule_of = [&](const char* host, int revision) {
    builder.capsule.target_host_version = host;
    builder.patch.as_object()->set("revision", revision);
    return builder.build().capsule_record;
  };
  const auto r15 = capsule_of("0.4.128", 15);
  const auto r16 = capsule_of("0.4.129", 16);
  const auto r17 = capsule_of("0.4.130", 17);
  const std::string key = builder.key.public_key_text;
  // A later known revision is accepted whether it is the next one or skips one.
  EXPECT_TRUE(check_successor_revision(r15, r16, key));
  EXPECT_TRUE(check_successor_revision(r15, r17, key));
  // The same revision or an earlier one is refused.
  EXPECT_EQ(check_successor_revision(r15, r15, key).error().message, kSuccessorRefusedText);
  EXPECT_EQ(check_successor_revision(r16, r15, key).error().message, kSuccessorRefusedText);
  // No capsule here, 17 itself included, is accepted after revision 17.
  for (const auto* newer : {&r15, &r16, &r17}) {
    EXPECT_EQ(check_successor_revision(r17, *newer, key).error().message, kSuccessorRefusedText);
  }
  const auto unknown = capsule_of("0.4.131", 18);
  // An unknown successor revision is reported as unknown, not as a refused successor.
  EXPECT_EQ(check_successor_revision(r15, unknown, key).error().message, kUnknownRevisionText);
}

TEST(SourceBackupPath, NamedByTheEnvelopesDigest) {
  // The backup folder name is fixed text plus the SHA-256 hex of the envelope text, so the same
  // envelope always gives the same path and one changed character gives another.
  const std::filesystem::path a = source_backup_path("/x/radezer", "envelope");
  EXPECT_EQ(a, source_backup_path("/x/radezer", "envelope"));
  EXPECT_EQ(a, std::filesystem::path("/x/radezer") / (".mivora-edge731-source-backup-" + base::sha256_hex("envelope")));
  EXPECT_NE(a, source_backup_path("/x/radezer", "envelopf"));
}

}  // namespace runtime_package_test
}  // namespace quelto::app::components
