/*
 * Checks how package records read and write. Component and the source_patch Envelope, Patch and
 * FileChange skip unknown members. The runtime_package records FileSpec, SourceSpec, Data, Layout,
 * Journal and Envelope refuse unknown members and name the accepted ones. Most records also read
 * from an array holding their fields in declaration order. Journal writes its initial state as a
 * capitalised variant name and reads it from a string or a one-member object.
 */
#include "quelto-model/package_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelto-model/runtime_package_records.h"
#include "quelto-model/tests/record_forms.h"

namespace quelto::model {
namespace {

using ::testing::HasSubstr;
using testing::compact;
using testing::error_of;
using testing::from_both;

// Reads `text` as T and checks the outcome: an empty `error` means it must read.
template <class T>
void expect_read(std::string_view text, std::string_view error) {
  // decode_text reads the whole text, so syntax errors and trailing characters are reported too.
  auto r = base::json::decode_text<T>(text);
  if (error.empty()) {
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
  } else {
    // error_of yields the error text, which is matched by substring.
    EXPECT_THAT(error_of(r), HasSubstr(error)) << text;
  }
}

// The fields every built component shares after any extra member: digest, size and required paths.
constexpr std::string_view kComponentTail =
    R"("sha256": "ab", "bytes": 10, "required": ["a/b.txt"])";

// Builds a component object from the fixed leading fields, then extra, then the fixed tail. A
// non-empty extra must end in a comma and a space. component("") puts sha256 straight after
// filename.
std::string component(std::string_view extra) {
  return std::string(R"({"id": "ai", "name": "AI", "version": "1", "filename": "ai.zip", )") + std::string(extra) +
         std::string(kComponentTail) + "}";
}

TEST(ComponentTest, Decode) {
  // Two components, the first with source_base set and the second without, so the optional is
  // checked both ways.
  auto catalogue = base::json::decode_text<std::vector<Component>>(
      "[" + component(R"("source_base": "00ff", )") + ", " + component("") + "]");
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
  ASSERT_EQ(catalogue->size(), 2u);
  EXPECT_EQ((*catalogue)[0], (Component{"ai", "AI", "1", "ai.zip", "ab", 10, {"a/b.txt"}, "00ff"}));
  EXPECT_EQ((*catalogue)[1].source_base, std::nullopt);

  // Unknown members, a null source_base, an empty digest and the largest u64 size are all
  // accepted. The size must be a non-negative integer, and required must be an array. In the last
  // case filename and bytes are both missing, and filename is named because it is declared first.
  const std::pair<std::string, std::string_view> cases[] = {
      {component(R"("extra": {"x": [1]}, )"), ""},
      {component(R"("source_base": null, )"), ""},
      {R"({"id": "r", "name": "R", "version": "1", "filename": "r.zip", "sha256": "", "bytes": 18446744073709551615,
           "required": []})",
       ""},
      {R"({"id": "r", "name": "R", "version": "1", "filename": "r.zip", "sha256": "", "bytes": 1.5, "required": []})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id": "r", "name": "R", "version": "1", "filename": "r.zip", "sha256": "", "bytes": -1, "required": []})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id": "r", "name": "R", "version": "1", "filename": "r.zip", "sha256": "", "bytes": 1,
           "required": null})",
       "invalid type: null, expected a sequence"},
      {R"({"id": "r", "name": "R", "version": "1", "sha256": "", "required": []})", "missing field `filename`"},
  };
  for (const auto& [text, error] : cases) expect_read<Component>(text, error);
  // A lone component object is not a list.
  EXPECT_THAT(error_of(base::json::decode_text<std::vector<Component>>(component(""))),
              HasSubstr("invalid type: map, expected a sequence"));
}

TEST(SourcePatchTest, Decode) {
  // The source_patch envelope reads from an object, skipping unknown members, or from a
  // two-element array of payload and signature. A repeated member name is refused.
  const std::pair<std::string_view, std::string_view> envelopes[] = {
      {R"({"payload": "H4sI", "signature": "c2ln", "comment": "ignored"})", ""},
      {R"(["H4sI", "c2ln"])", ""},
      {R"(["H4sI"])", "invalid length 1, expected struct Envelope with 2 elements"},
      {R"({"payload": "H4sI"})", "missing field `signature`"},
      {R"({"payload": 1, "signature": "c2ln"})", "invalid type: integer `1`, expected a string"},
      {R"({"payload": "a", "payload": "b", "signature": "c"})", "duplicate field `payload`"},
  };
  for (const auto& [text, error] : envelopes) expect_read<source_patch::Envelope>(text, error);

  // The patch and its file records skip unknown members. Each item of before is null or a string.
  auto patch = from_both<source_patch::Patch>(
      R"({"schema": 1, "base": "fam", "revision": 7, "x": 0,
          "files": [{"path": "core/a.py", "before": [null, "0f"], "sha256": "aa", "data": "eA==", "y": 1}]})");
  ASSERT_TRUE(patch.has_value()) << patch.error();
  ASSERT_EQ(patch->files.size(), 1u);
  EXPECT_EQ(patch->files[0],
            (source_patch::FileChange{"core/a.py", {std::nullopt, std::string("0f")}, "aa", "eA=="}));

  // The array form gives the patch as schema, base, revision and files, and each file as path,
  // before, sha256 and data.
  const std::pair<std::string_view, std::string_view> patches[] = {
      {R"({"schema": 1, "base": "fam", "revision": 7, "files": []})", ""},
      {R"([1, "fam", 7, [["a.py", [], "aa", "eA=="]]])", ""},
      {R"({"schema": 1, "base": "fam", "revision": 7, "files": [{"path": "a.py", "before": [], "sha256": "aa"}]})",
       "missing field `data`"},
      {R"({"schema": 1, "base": "fam", "revision": 7, "files": [{"path": "a.py", "before": [1], "sha256": "aa",
           "data": "x"}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"schema": 1, "base": "fam", "files": []})", "missing field `revision`"},
  };
  for (const auto& [text, error] : patches) expect_read<source_patch::Patch>(text, error);
}

TEST(RuntimePackageTest, RecordsReadStrictly) {
  using namespace runtime_package;
  // FileSpec members may come in any order, and reuse_from may be left out. The array form takes
  // two or three elements, size first, and any other length is refused. Unknown members are
  // refused too.
  const std::pair<std::string_view, std::string_view> file_specs[] = {
      {R"({"bytes": 3, "sha256": "aa"})", ""},
      {R"({"bytes": 3, "sha256": "aa", "reuse_from": null})", ""},
      {R"({"sha256": "aa", "bytes": 3})", ""},
      {R"([3, "aa"])", ""},
      {R"([3, "aa", "edge_tts/a.py"])", ""},
      {R"([3, "aa", null])", ""},
      {R"(["aa", 3])", "invalid type: string \"aa\", expected u64"},
      {R"([3])", "invalid length 1, expected struct FileSpec with 3 elements"},
      {R"([3, "aa", null, 4])", "invalid length 4, expected struct FileSpec with 3 elements"},
      {R"({"bytes": 3, "sha256": "aa", "extra": 1})", "unknown field `extra`, expected one of `bytes`, `sha256`, `reuse_from`"},
      {R"({"bytes": -1, "sha256": "aa"})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [text, error] : file_specs) expect_read<FileSpec>(text, error);
  // The array form is [length, digest, reuse], as the record is declared.
  EXPECT_EQ(base::json::decode_text<FileSpec>(R"([3, "aa", "old/x"])").value(), (FileSpec{3, "aa", "old/x"}));
  // Written as objects, `reuse_from` only where it is set.
  EXPECT_EQ(compact(FileSpec{3, "aa", std::nullopt}), R"({"bytes":3,"sha256":"aa"})");
  EXPECT_EQ(compact(FileSpec{3, "aa", "old/x"}), R"({"bytes":3,"sha256":"aa","reuse_from":"old/x"})");

  // SourceSpec requires before, and its array form needs all three elements.
  const std::pair<std::string_view, std::string_view> source_specs[] = {
      {R"({"bytes": 1, "sha256": "aa", "before": [null]})", ""},
      {R"([1, "aa", ["bb", null]])", ""},
      {R"({"bytes": 1, "sha256": "aa"})", "missing field `before`"},
      {R"([1, "aa"])", "invalid length 2, expected struct SourceSpec with 3 elements"},
  };
  for (const auto& [text, error] : source_specs) expect_read<SourceSpec>(text, error);

  const std::pair<std::string_view, std::string_view> data[] = {
      {R"({"path": "edge_tts/a.py", "data": "eA=="})", ""},
      {R"({"path": "edge_tts/a.py", "data": "eA==", "mode": 1})", "unknown field `mode`, expected `path` or `data`"},
  };
  for (const auto& [text, error] : data) expect_read<Data>(text, error);

  // Capsule's schema is a u32, so 2^32 and -1 are refused. A trailing comma is a syntax error,
  // reported with its text position.
  const std::pair<std::string_view, std::string_view> capsules[] = {
      {R"({"schema": 2, "target_host_version": "0.4.130", "layout_sha256": "aa", "source": "{}", "files": []})", ""},
      // The reader takes any version; its users accept only 2.
      {R"({"schema": 1, "target_host_version": "0.4.130", "layout_sha256": "aa", "source": "{}", "files": []})", ""},
      {R"({"schema": 4294967296, "target_host_version": "v", "layout_sha256": "aa", "source": "", "files": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema": -1, "target_host_version": "v", "layout_sha256": "aa", "source": "", "files": []})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"schema": 2, "target_host_version": "v", "layout_sha256": "aa", "source": "", "files": [{"path": "p"}]})",
       "missing field `data`"},
      {R"({"schema": 2, "target_host_version": "v", "layout_sha256": "aa", "source": "", "files": [],})",
       "at line 1 column"},
  };
  for (const auto& [text, error] : capsules) expect_read<Capsule>(text, error);

  // The runtime's envelope refuses what the patch package's envelope skips.
  expect_read<Envelope>(R"({"payload": "a", "signature": "b", "comment": "c"})",
                        "unknown field `comment`, expected `payload` or `signature`");
  expect_read<Envelope>(R"(["a", "b"])", "");
  // Text after the first value is refused, even when it is another valid object.
  expect_read<Envelope>(R"({"payload": "a", "signature": "b"} {})", "trailing characters");
}

// The keys are written out of alphabetical order. edge_tts/b.py appears twice in target, and
// edge_tts/a.py names itself as reuse_from.
constexpr std::string_view kLayout = R"({
  "family": "fa",
  "interpreter": {"python.exe": {"bytes": 1, "sha256": "p"}},
  "old": {"edge_tts/a.py": {"bytes": 2, "sha256": "o"}},
  "retire_old_metadata": "edge_tts-7.2.8.dist-info",
  "schema": 1,
  "source": {"core/main.py": {"bytes": 4, "sha256": "s", "before": ["b1", null]}},
  "target": {"edge_tts/b.py": {"bytes": 3, "sha256": "t2"}, "edge_tts/a.py": {"bytes": 2, "sha256": "o",
             "reuse_from": "edge_tts/a.py"}, "edge_tts/b.py": {"bytes": 5, "sha256": "t3"}},
  "wheel_sha256": "wh"
}
)";

TEST(RuntimePackageTest, Layout) {
  using namespace runtime_package;
  auto layout = base::json::decode_text<Layout>(kLayout);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  EXPECT_EQ(layout->schema, 1u);
  // Path maps are looked up by their path keys.
  EXPECT_EQ(layout->interpreter.at("python.exe"), (FileSpec{1, "p", std::nullopt}));
  // A path named twice keeps its second record; maps keep key order.
  ASSERT_EQ(layout->target.size(), 2u);
  EXPECT_EQ(layout->target.begin()->first, "edge_tts/a.py");
  EXPECT_EQ(layout->target.at("edge_tts/a.py").reuse_from, "edge_tts/a.py");
  EXPECT_EQ(layout->target.at("edge_tts/b.py"), (FileSpec{5, "t3", std::nullopt}));
  // The null item in before is kept as an empty optional.
  EXPECT_EQ(layout->source.at("core/main.py").before, (std::vector<std::optional<std::string>>{"b1", std::nullopt}));

  std::string extra(kLayout);
  // Puts an unknown member before family. The error lists the accepted fields in declaration
  // order, which differs from the alphabetical order used in kLayout.
  extra.insert(extra.find("\"family\""), "\"version\": 2, ");
  EXPECT_THAT(error_of(base::json::decode_text<Layout>(extra)),
              HasSubstr("unknown field `version`, expected one of `schema`, `family`, `wheel_sha256`, `old`, "
                        "`target`, `interpreter`, `retire_old_metadata`, `source`"));
}

TEST(RuntimePackageTest, Journal) {
  using namespace runtime_package;
  // Fields in order: initial, source_pending, capsule_sha256, source_before, source_after.
  const Journal journal{JournalInitial::partial, true, "0fa0", "before", "after"};
  EXPECT_EQ(compact(journal),
            R"({"initial":"Partial","source_pending":true,"capsule_sha256":"0fa0","source_before":"before",)"
            R"("source_after":"after"})");
  // The variants are written with capitals: Old, Partial, Target.
  EXPECT_EQ(compact(JournalInitial::old), R"("Old")");
  EXPECT_EQ(compact(JournalInitial::target), R"("Target")");

  // The rest of a journal after initial, beginning with the comma that follows it and ending with
  // the closing brace.
  const std::string_view tail = R"(, "source_pending": false, "capsule_sha256": "c", "source_before": "b",
      "source_after": "a"})";
  // The variant reads from its exact name or from a one-member object holding null. Lower-case
  // names and non-null values are refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Old")", ""},
      {R"({"Target": null})", ""},
      {R"("old")", "unknown variant `old`, expected one of `Old`, `Partial`, `Target`"},
      {R"({"Target": 1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& [initial, error] : cases) {
    expect_read<Journal>("{\"initial\": " + std::string(initial) + std::string(tail), error);
  }
  EXPECT_EQ(base::json::decode_text<Journal>(R"({"initial": {"Target": null})" + std::string(tail))->initial,
            JournalInitial::target);
  expect_read<Journal>(R"({"initial": "Old", "source_pending": false, "capsule_sha256": "c", "source_before": "b"})",
                       "missing field `source_after`");
  // Journal refuses unknown members, like the other runtime records.
  expect_read<Journal>("{\"initial\": \"Old\", \"note\": 1" + std::string(tail), "unknown field `note`");
}

}  // namespace
}  // namespace quelto::model
