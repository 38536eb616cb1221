/*
 * Tests the button-mapping file layer against a scratch folder. It covers the first load of an
 * empty folder, migration of legacy JSON files into the profile document, applying a set, import
 * and export through a versioned wrapper file, and concurrent first loads. Each test builds a
 * SettingsStore over the "cfg" subfolder through the fixture helper. The standalone flag decides
 * whether a first load seeds the built-in set and writes the legacy mappings file. Many assertions
 * compare raw file bytes as well as parsed values, which pins down when the code must leave a file
 * unwritten.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "app/profiles/default_mappings.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "base/atomic_write.h"
#include "base/json/record.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

class MappingFileTest : public ::testing::Test {
 protected:
  // The scene-store lock is reset before every test, so lock state from an earlier test in the
  // same process cannot carry over.
  void SetUp() override { reset_scene_store_lock_for_tests(); }
  ScratchDir dir_;
  std::filesystem::path folder() const { return dir_.path() / "cfg"; }
  // Returns a fresh store value on each call. The standalone argument is what separates a first
  // load that seeds the built-in set from one that starts empty.
  settings::SettingsStore store(bool standalone = false) const { return fixtures::store_in(folder(), standalone); }
};

// Collapses a result to "ok" or its error text, so results can be compared as plain strings across
// repeated calls and threads.
std::string error_of(const base::Expected<model::ButtonMappings, std::string>& r) {
  return r.has_value() ? std::string("ok") : r.error();
}

// Starting from an empty folder in standalone mode, the load returns the built-in set and writes
// it, pretty-encoded, as the legacy mappings file. It also creates a document whose active model
// is rc003.
TEST_F(MappingFileTest, StandaloneFirstLoadWritesTheBuiltInSetAndTheFirstDocument) {
  auto loaded = load_active_mappings(store(true));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, xiaomi_default_mappings());
  EXPECT_EQ(read_file(folder() / "button-mappings.json"),
            base::json::encode(xiaomi_default_mappings(), base::json::Style::pretty).value());
  auto doc = read_remote_profiles(folder());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->active_model, "rc003");
  // Using at() means any model in kProfileModels that has no profile throws, so the check covers
  // every listed model. Each one needs a single locked "original" scene at revision 1, with no
  // overrides and no rules.
  for (std::string_view m : kProfileModels) {
    const model::Profile& p = doc->profiles.at(std::string(m));
    EXPECT_EQ(p.revision, 1u);
    EXPECT_TRUE(p.locked);
    EXPECT_EQ(p.active_scene, "original");
    EXPECT_EQ(p.fallback_scene, "original");
    ASSERT_EQ(p.scenes.size(), 1u);
    EXPECT_EQ(p.scenes[0].name, "我的原方案");
    EXPECT_EQ(p.scenes[0].mappings, xiaomi_default_mappings());
    EXPECT_EQ(p.scenes[0].vox, model::vox3::Bindings{});
    EXPECT_FALSE(p.scenes[0].overrides.has_value());
    EXPECT_TRUE(p.rules.empty());
  }
}

// Without standalone, the first load yields the empty set and writes no legacy file, but it still
// creates the document.
TEST_F(MappingFileTest, NotStandaloneStartsFromTheEmptySet) {
  auto loaded = load_active_mappings(store(false));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, model::ButtonMappings{});
  EXPECT_FALSE(std::filesystem::exists(folder() / "button-mappings.json"));
  EXPECT_TRUE(remote_profiles_exist(folder()));
}

TEST_F(MappingFileTest, LegacyFilesAreMigratedAndLeftByteIdentical) {
  // The legacy file carries an unknown key "x" and an application name padded with spaces. The
  // load must accept the first and trim the second.
  const std::string legacy = R"({"enabled":false,"actions":{"menu":{"type":"shortcut","chord":{"keys":["apps"]}}},)"
                             R"("applications":[{"name":" 记事本 ","path":"C:\\Windows\\notepad.exe"}],"x":1})";
  const std::string vox = R"({"single":"none","double":"remote:ok:single","long":"toggle_ai"})";
  std::filesystem::create_directories(folder());
  write_file(folder() / "button-mappings.json", legacy);
  write_file(folder() / "vox3-buttons.json", vox);
  auto loaded = load_active_mappings(store(true));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->enabled);
  EXPECT_EQ(loaded->applications, (std::vector<model::CustomAppPick>{{.name = "记事本", .path = "C:\\Windows\\notepad.exe"}}));
  // The vox file's bindings must land in the first scene of the vox3 profile.
  const model::Scene scene = read_remote_profiles(folder())->profiles.at("vox3").scenes[0];
  EXPECT_EQ(scene.vox.double_, "remote:ok:single");
  // A later change goes to the document only.
  model::ButtonMappings changed = *loaded;
  changed.enabled = true;
  ASSERT_TRUE(apply_button_mapping_configuration(store(true), changed));
  // Byte-for-byte equality shows that neither migration nor the later apply rewrites the legacy
  // files. The load below then sees enabled=true, so later loads read the document rather than
  // these files.
  EXPECT_EQ(read_file(folder() / "button-mappings.json"), legacy);
  EXPECT_EQ(read_file(folder() / "vox3-buttons.json"), vox);
  EXPECT_TRUE(load_active_mappings(store(true))->enabled);
}

// Each case gives legacy file contents and the expected outcome. "ok" means the load must succeed;
// otherwise its error must start with the given prefix, no document may exist, and a second load
// must fail identically.
TEST_F(MappingFileTest, LegacyFailuresCreateNoDocument) {
  const struct {
    std::string name;
    std::string mappings;  // "" for no file
    std::string vox;       // "" for no file
    std::string error;
  } cases[] = {
      {"empty object", "{}", "", "ok"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "", "解析按键映射失败："},
      {"refused set", R"({"actions":{"up":{"type":"scroll","direction":"up","steps":0}}})", "",
       "按键映射无效：SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100"},
      {"broken vox", "{}", "{", "VOX3 原配置损坏，未迁移"},
      {"vox preset", "{}", R"({"single":"jump","double":"none","long":"none"})", "VOX3 B 键预设无效"},
      {"not utf-8", "{\"x\":\"\xFF\"}", "", "读取按键映射失败：stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case has its own scratch directory, so files or a document from one case cannot reach
    // the next.
    ScratchDir d;
    const std::filesystem::path f = d / "cfg";
    std::filesystem::create_directories(f);
    if (!c.mappings.empty()) write_file(f / "button-mappings.json", c.mappings);
    if (!c.vox.empty()) write_file(f / "vox3-buttons.json", c.vox);
    const auto s = fixtures::store_in(f);
    const std::string got = error_of(load_active_mappings(s));
    if (c.error == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
      continue;
    }
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.name << ": " << got;  // the reader's message may follow
    EXPECT_FALSE(remote_profiles_exist(f)) << c.name;
    // Loading twice proves a failed migration leaves nothing behind that would change the next
    // attempt.
    EXPECT_EQ(error_of(load_active_mappings(s)), got) << c.name << " (the same again)";
  }
}

// Applying the set that is already stored must not rewrite the document. Both the bytes and the
// modification time are checked.
TEST_F(MappingFileTest, ApplyingTheSameSetWritesNothing) {
  ASSERT_TRUE(load_active_mappings(store(true)));
  const std::string before = fixtures::document_bytes(folder());
  auto path = folder() / "remote-profiles-v2.json";
  // The timestamp is pushed back one hour first, so a rewrite landing in the same clock tick would
  // still show up as a changed stamp.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  const auto stamp = std::filesystem::last_write_time(path);
  auto applied = apply_button_mapping_configuration(store(true), xiaomi_default_mappings());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // first is the name of the active model the set was applied to.
  EXPECT_EQ(applied->first, "rc003");
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
  EXPECT_EQ(fixtures::document_bytes(folder()), before);
}

// The document holds p at revision 4 for each model, with rc001 active and three scenes.
TEST_F(MappingFileTest, ApplySpreadsEnabledLocksAndRaisesTheRevision) {
  model::Profile p = fixtures::simple_profile();
  p.locked = false;
  p.revision = 4;
  p.scenes.push_back(fixtures::scene("b", "第二"));
  p.scenes.push_back(fixtures::scene("c", "第三"));
  ASSERT_TRUE(write_remote_profiles(folder(), fixtures::document_of(p, "rc001")));
  model::ButtonMappings off = p.scenes[0].mappings;
  off.enabled = false;
  // Applying a set with enabled=false raises rc001 to revision 5, locks it, and copies the flag
  // into every scene. rc003 stays at revision 4, so only the active model's profile changes.
  auto applied = apply_button_mapping_configuration(store(), off);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->first, "rc001");
  const model::Profile got = read_remote_profiles(folder())->profiles.at("rc001");
  EXPECT_EQ(got.revision, 5u);
  EXPECT_TRUE(got.locked);
  for (const auto& s : got.scenes) EXPECT_FALSE(s.mappings.enabled) << s.id;
  EXPECT_EQ(read_remote_profiles(folder())->profiles.at("rc003").revision, 4u);
}

// The profile starts at the largest uint64 revision, so any real change cannot raise it.
TEST_F(MappingFileTest, ApplyRefusalsLeaveTheFileByteIdentical) {
  model::Profile at_max = fixtures::simple_profile();
  at_max.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(write_remote_profiles(folder(), fixtures::document_of(at_max)));
  const std::string before = fixtures::document_bytes(folder());
  model::ButtonMappings bad;
  bad.actions[model::RemoteButton::ok].single = model::ShortcutAction{};
  // A shortcut with no keys is rejected with the validation error rather than the overflow error.
  // The empty set then passes validation and fails on the overflow. Neither call changes a byte of
  // the file.
  auto refused = apply_button_mapping_configuration(store(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a shortcut must contain at least one key");
  auto overflow = apply_button_mapping_configuration(store(), model::ButtonMappings{});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "版本号溢出");
  EXPECT_EQ(fixtures::document_bytes(folder()), before);
}

TEST_F(MappingFileTest, ImportLimitsAndTexts) {
  ASSERT_TRUE(load_active_mappings(store()));
  auto import_text = [&](const std::string& text) {
    write_file(dir_ / "in.json", text);
    auto r = import_button_mapping_configuration_file(store(), dir_ / "in.json");
    return r.has_value() ? std::string("ok") : r.error();
  };
  const std::string body = R"({"formatVersion":1,"buttonMappings":{"actions":{"ok":{"type":"disabled"}}}})";
  // The body padded with newlines to exactly kMaxMappingConfigurationBytes is accepted, and one
  // byte more is refused. For example, a 90-byte body gets kMax−90 newlines, totalling kMax, which
  // passes.
  EXPECT_EQ(import_text(body + std::string(kMaxMappingConfigurationBytes - body.size(), '\n')), "ok");
  EXPECT_EQ(import_text(body + std::string(kMaxMappingConfigurationBytes - body.size() + 1, '\n')), "按键映射配置文件过大");
  EXPECT_EQ(import_text(R"({"formatVersion":2,"buttonMappings":{}})"), "不支持的按键映射配置版本：2");
  EXPECT_EQ(import_text(R"({"formatVersion":1})"), "解析按键映射配置失败：missing field `buttonMappings` at line 1 column 19");
  // A leading byte-order mark is reported as a parse failure, not skipped.
  EXPECT_EQ(import_text("\xEF\xBB\xBF" + body).rfind("解析按键映射配置失败：", 0), 0u);
  // A two-element top-level array is also accepted, and the following load sees enabled=false from
  // it.
  EXPECT_EQ(import_text(R"([1,{"enabled":false}])"), "ok");
  EXPECT_FALSE(load_active_mappings(store())->enabled);
  auto missing = import_button_mapping_configuration_file(store(), dir_ / "nowhere.json");
  ASSERT_FALSE(missing);
  // The missing-file error carries the operating system's message after the fixed prefix.
  EXPECT_EQ(missing.error(), "读取按键映射配置失败：No such file or directory (os error 2)");
}

TEST_F(MappingFileTest, ExportIsSortedAtomicAndReadsBack) {
  ASSERT_TRUE(load_active_mappings(store()));
  model::ButtonMappings m;
  m.actions[model::RemoteButton::ok] = fixtures::single_key(model::KeyCode::escape);
  const auto out = dir_ / "export.json";
  ASSERT_TRUE(export_mapping_configuration_file(out, m));
  // Keys are sorted at every level, the two cells left unset are written out as disabled actions,
  // and the set sits under buttonMappings next to formatVersion 1.
  EXPECT_EQ(read_file(out), R"({
  "buttonMappings": {
    "actions": {
      "ok": {
        "double": {
          "type": "disabled"
        },
        "long": {
          "type": "disabled"
        },
        "single": {
          "chord": {
            "keys": [
              "escape"
            ]
          },
          "type": "shortcut"
        }
      }
    },
    "enabled": true
  },
  "formatVersion": 1
})");
  auto imported = import_button_mapping_configuration_file(store(), out);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // second is the imported set, which must equal the exported one exactly.
  EXPECT_EQ(imported->second, m);

  // A failed export leaves the file already there.
  const std::string before = read_file(out);
  {
    // The hook makes every rename fail with EIO while it is in scope. The export must report a
    // write error, and the file already at the path must keep its old bytes.
    base::ScopedRenameHookForTests hook([](const auto&, const auto&) { return EIO; });
    auto failed = export_mapping_configuration_file(out, model::ButtonMappings{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("写入按键映射配置失败：", 0), 0u) << failed.error();
  }
  EXPECT_EQ(read_file(out), before);
  model::ButtonMappings bad;
  bad.actions[model::RemoteButton::ok].single = model::ShortcutAction{model::KeyChord{
      {model::KeyCode::a, model::KeyCode::b, model::KeyCode::c, model::KeyCode::d, model::KeyCode::e}}};
  // Validation runs on export too, capping a chord at 4 keys.
  auto refused = export_mapping_configuration_file(out, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "按键映射无效：a shortcut may contain at most 4 keys, got 5");
}

// Four threads perform a standalone first load on the same folder at once. Each writes only its
// own slot of results, because i is captured by value.
TEST_F(MappingFileTest, ConcurrentFirstLoadsCreateOneDocument) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = error_of(load_active_mappings(store(true))); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  // Every thread must succeed, and rc001 must still read revision 1 afterwards.
  EXPECT_EQ(read_remote_profiles(folder())->profiles.at("rc001").revision, 1u);
}

}  // namespace
}  // namespace quelto::app::profiles
