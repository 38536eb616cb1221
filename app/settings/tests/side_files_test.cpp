/*
 * Tests the readers and writers of three side files kept beside settings.json in the store's
 * folder: the g10 restore flag, the multi-remote device list and the voice hold hotkey. Each test
 * gets a fresh scratch folder, with the configuration folder already created and a store opened on
 * settings.json inside it. A test either writes a file directly and checks what a reader returns,
 * or calls a writer and reads the bytes back. Exact file texts, file modes, error strings and
 * whether a writer creates the folder are all pinned, so any change in formatting or messages
 * fails here.
 */
#include "app/settings/side_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings/tests/settings_test_support.h"
#include "base/atomic_write.h"
#include "base/json/reader.h"

namespace quelto::app::settings {
namespace {

namespace fs = std::filesystem;
using model::KeyChord;
using model::KeyCode;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The configuration folder is created before the store is opened, because the flag and
// multi-remote writers fail rather than create it; config is built from dir, so dir must be
// declared first.
class SideFilesTest : public ::testing::Test {
 protected:
  SideFilesTest() {
    fs::create_directories(config);
    store = open_settings_store(config / "settings.json");
  }

  // Path of a side file in the folder the store was opened on.
  fs::path file(const char* name) const { return config / name; }

  ScratchDir dir;
  fs::path config = dir / "Roaming" / "app.quelto.standalone";
  SettingsStore store;
};

// --- g10-restore.json ---------------------------------------------------------------------

TEST_F(SideFilesTest, G10FlagIsTrueOnlyForTheLiteralTrue) {
  // With no file the flag reads as false, not as a failure.
  EXPECT_FALSE(read_g10_restore_flag(store));  // no file
  // Only the bare word true reads as true, with surrounding whitespace allowed. A quoted string, a
  // number, trailing text, a leading three-byte prefix, empty text or an object all read as false,
  // never as an error.
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"true", true}, {"true\n", true},  {" \t true \r\n", true},     {"false", false}, {"\"true\"", false},
      {"1", false},   {"true x", false}, {"\xEF\xBB\xBFtrue", false}, {"", false},      {"{\"a\":true}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case overwrites the same file, so no case depends on another.
    write_file(file(kG10RestoreFileName), c.text);
    EXPECT_EQ(read_g10_restore_flag(store), c.expected);
  }
  fs::remove(file(kG10RestoreFileName));
  // A folder at the file's path cannot be read as a file, and the reader still answers false.
  fs::create_directory(file(kG10RestoreFileName));  // unreadable as a file
  EXPECT_FALSE(read_g10_restore_flag(store));
}

TEST_F(SideFilesTest, G10FlagIsWrittenAsItsLiteral) {
  ASSERT_TRUE(write_g10_restore_flag(store, true));
  // The literal is written with no trailing newline.
  EXPECT_EQ(read_file(file(kG10RestoreFileName)), "true");
  EXPECT_TRUE(read_g10_restore_flag(store));
  ASSERT_TRUE(write_g10_restore_flag(store, false));
  EXPECT_EQ(read_file(file(kG10RestoreFileName)), "false");
  // Only the owner can read and write the file.
  EXPECT_EQ(testing::mode_of(file(kG10RestoreFileName)), 0600u);
}

TEST_F(SideFilesTest, SideFileWritersDoNotCreateTheFolder) {
  // This store's folder does not exist.
  SettingsStore elsewhere = open_settings_store(dir / "missing" / "settings.json");
  // The failure is the atomic write's text alone, with no prefix.
  EXPECT_EQ(write_g10_restore_flag(elsewhere, true).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(save_multi_remote_settings(elsewhere, base::json::Object{}).error(),
            "No such file or directory (os error 2)");
  // Neither writer created the folder, unlike save_voice_hold_hotkey below.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// --- multi-remotes.json -------------------------------------------------------------------

TEST_F(SideFilesTest, MultiRemoteSettingsAcceptAnyContent) {
  using Ids = std::vector<std::string>;
  // With no file the reader gives the default-constructed settings.
  EXPECT_EQ(load_multi_remote_settings(store), MultiRemoteSettings{});  // no file
  // Reading is lenient: non-string ids are dropped, an enabled that is not a boolean reads as
  // false, a deviceIds that is not an array gives no ids, and unknown keys are ignored. Some
  // inputs give the whole default instead: five ids (four are accepted), an empty id, a top-level
  // array, broken JSON or a leading three-byte prefix.
  const struct {
    const char* text;
    MultiRemoteSettings expected;
  } cases[] = {
      {R"({"version":1,"enabled":true,"deviceIds":["a","b"]})", {true, Ids{"a", "b"}}},
      {R"({"enabled":true,"deviceIds":["a",7,null,"b"]})", {true, Ids{"a", "b"}}},
      {R"({"enabled":true,"deviceIds":["a","b","c","d"]})", {true, Ids{"a", "b", "c", "d"}}},
      {R"({"enabled":true,"deviceIds":["a","b","c","d","e"]})", {}},
      {R"({"enabled":true,"deviceIds":["a",""]})", {}},
      {R"({"enabled":"yes","deviceIds":["a"]})", {false, Ids{"a"}}},
      {R"({"enabled":true,"deviceIds":"a"})", {true, Ids{}}},
      {R"({"enabled":true})", {true, Ids{}}},
      {R"({"version":"x","extra":1,"enabled":false,"deviceIds":["a"]})", {false, Ids{"a"}}},
      {R"(["a"])", {}},
      {R"({"enabled":true,)", {}},
      {"\xEF\xBB\xBF{\"enabled\":true}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case replaces the file before the read.
    write_file(file(kMultiRemotesFileName), c.text);
    EXPECT_EQ(load_multi_remote_settings(store), c.expected);
  }
}

TEST_F(SideFilesTest, MultiRemoteSettingsAreWrittenFromThePoolSnapshot) {
  // From the snapshot only each device's string id is kept, in order. Entries without an id or
  // with a non-string id are skipped, and other device fields such as battery are not written.
  auto snapshot = base::json::parse(
      R"({"enabled":true,"devices":[{"id":"e4:aa"},{"name":"no id"},{"id":5},{"id":"c0:3c","battery":80}]})");
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(save_multi_remote_settings(store, *snapshot));
  // Keys come out sorted with two-space indentation, and version 1 is added.
  EXPECT_EQ(read_file(file(kMultiRemotesFileName)),
            "{\n  \"deviceIds\": [\n    \"e4:aa\",\n    \"c0:3c\"\n  ],\n  \"enabled\": true,\n  \"version\": 1\n}");
  EXPECT_EQ(load_multi_remote_settings(store), (MultiRemoteSettings{true, {"e4:aa", "c0:3c"}}));

  // No `enabled` writes false; no limit applies when writing (the reader refuses six ids).
  auto six = base::json::parse(R"({"devices":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"},{"id":"5"},{"id":""}]})");
  // All six ids are written, including the empty one, and the reader then refuses the file.
  ASSERT_TRUE(save_multi_remote_settings(store, *six));
  EXPECT_EQ(read_file(file(kMultiRemotesFileName)),
            "{\n  \"deviceIds\": [\n    \"1\",\n    \"2\",\n    \"3\",\n    \"4\",\n    \"5\",\n    \"\"\n  ],\n"
            "  \"enabled\": false,\n  \"version\": 1\n}");
  EXPECT_EQ(load_multi_remote_settings(store), MultiRemoteSettings{});

  // A snapshot that is not an object still writes an empty, disabled list.
  ASSERT_TRUE(save_multi_remote_settings(store, base::json::Value("not an object")));
  EXPECT_EQ(read_file(file(kMultiRemotesFileName)),
            "{\n  \"deviceIds\": [],\n  \"enabled\": false,\n  \"version\": 1\n}");
}

// --- voice-hold-hotkey.json ---------------------------------------------------------------

TEST_F(SideFilesTest, HotkeyDefaultsUntilSavedAndNullMeansNone) {
  // With no file the default chord is left control plus left Windows.
  EXPECT_EQ(load_voice_hold_hotkey(store).value(), (KeyChord{{KeyCode::left_control, KeyCode::left_windows}}));

  // Saving none writes the literal null, and the save returns the value it stored.
  ASSERT_EQ(save_voice_hold_hotkey(store, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(read_file(file(kVoiceHoldHotkeyFileName)), "null");
  EXPECT_EQ(load_voice_hold_hotkey(store).value(), std::nullopt);

  const KeyChord chord{{KeyCode::right_control, KeyCode::f12}};
  ASSERT_EQ(save_voice_hold_hotkey(store, chord).value(), chord);
  // Keys are stored under their snake_case names, in chord order.
  EXPECT_EQ(read_file(file(kVoiceHoldHotkeyFileName)), "{\n  \"keys\": [\n    \"right_control\",\n    \"f12\"\n  ]\n}");
  EXPECT_EQ(testing::mode_of(file(kVoiceHoldHotkeyFileName)), 0600u);
  EXPECT_EQ(load_voice_hold_hotkey(store).value(), chord);
}

// Unlike the other side-file writers, this save creates the missing folders, giving the
// configuration folder mode 0700.
TEST_F(SideFilesTest, HotkeySaveCreatesTheFolderAndWritesAtomically) {
  SettingsStore fresh = open_settings_store(dir / "new" / "config" / "settings.json");
  ASSERT_TRUE(save_voice_hold_hotkey(fresh, KeyChord{{KeyCode::a}}));
  EXPECT_EQ(testing::mode_of(dir / "new" / "config"), 0700u);
  EXPECT_EQ(read_file(dir / "new" / "config" / kVoiceHoldHotkeyFileName), "{\n  \"keys\": [\n    \"a\"\n  ]\n}");

  // Replaced by a rename, never truncated in place: a crash mid-write leaves the old file.
  const ino_t before = testing::inode_of(dir / "new" / "config" / kVoiceHoldHotkeyFileName);
  ASSERT_TRUE(save_voice_hold_hotkey(fresh, std::nullopt));
  // A new inode shows that the file was replaced rather than rewritten.
  EXPECT_NE(testing::inode_of(dir / "new" / "config" / kVoiceHoldHotkeyFileName), before);
}

TEST_F(SideFilesTest, InvalidChordsAreRefusedAndTheFileKept) {
  // The existing file must survive every refused save.
  write_file(file(kVoiceHoldHotkeyFileName), "null");
  // The writer checks the chord: at least one key, at most four keys, and no key twice. The
  // duplicate is named in its display form (LeftControl), not by its file name.
  const struct {
    std::vector<KeyCode> keys;
    const char* message;
  } cases[] = {
      {{}, "按住说话快捷键无效：a shortcut must contain at least one key"},
      {{KeyCode::a, KeyCode::b, KeyCode::c, KeyCode::d, KeyCode::e},
       "按住说话快捷键无效：a shortcut may contain at most 4 keys, got 5"},
      {{KeyCode::left_control, KeyCode::a, KeyCode::left_control},
       "按住说话快捷键无效：a shortcut contains duplicate key LeftControl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(save_voice_hold_hotkey(store, KeyChord{c.keys}).error(), c.message);
    // A refused chord never touches the file.
    EXPECT_EQ(read_file(file(kVoiceHoldHotkeyFileName)), "null");
  }
}

TEST_F(SideFilesTest, DamagedHotkeyFilesFailTheReadAndStay) {
  // Each damaged file fails the read with a fixed label followed by the parse message. An unknown
  // key name, a leading three-byte prefix and a missing keys field all count as damage.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{", "解析按住说话快捷键失败：EOF while parsing an object at line 1 column 1"},
      {R"({"keys":["left_ctrl"]})", "解析按住说话快捷键失败："},
      {"\xEF\xBB\xBFnull", "解析按住说话快捷键失败："},
      {"{}", "解析按住说话快捷键失败：missing field `keys` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file(kVoiceHoldHotkeyFileName), c.text);
    auto loaded = load_voice_hold_hotkey(store);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), ::testing::StartsWith(c.message));
    // The reader leaves a damaged file exactly as it was.
    EXPECT_EQ(read_file(file(kVoiceHoldHotkeyFileName)), c.text);
  }
  // A chord read back is not validated: only the writer refuses five keys.
  write_file(file(kVoiceHoldHotkeyFileName), R"({"keys":["a","b","c","d","a"]})");
  // Five keys with a repeat load without complaint.
  EXPECT_EQ(load_voice_hold_hotkey(store).value()->keys.size(), 5u);
}

TEST_F(SideFilesTest, HotkeyFileSystemFailures) {
  // A folder in place of the file: the read fails (not "missing"), and so does the write.
  fs::create_directory(file(kVoiceHoldHotkeyFileName));
  EXPECT_EQ(load_voice_hold_hotkey(store).error(), "读取按住说话快捷键失败：Is a directory (os error 5)");
  fs::remove(file(kVoiceHoldHotkeyFileName));
  // The write at this path is made to fail with EISDIR, and no file is left behind.
  const base::ScopedAtomicWriteFailureForTests refused_write(file(kVoiceHoldHotkeyFileName), EISDIR);
  EXPECT_EQ(save_voice_hold_hotkey(store, std::nullopt).error(), "保存按住说话快捷键失败：Is a directory (os error 5)");
  EXPECT_FALSE(fs::exists(file(kVoiceHoldHotkeyFileName)));

  // A file in place of the configuration folder.
  write_file(dir / "blocker", "");
  SettingsStore blocked = open_settings_store(dir / "blocker" / "config" / "settings.json");
  // The folder failure carries its own label, distinct from the save label.
  EXPECT_THAT(save_voice_hold_hotkey(blocked, std::nullopt).error(), ::testing::StartsWith("创建应用设置目录失败："));
  // Reading through it is the path-not-found case: the default chord.
  EXPECT_EQ(load_voice_hold_hotkey(blocked).value(), default_voice_hold_hotkey());
}

}  // namespace
}  // namespace quelto::app::settings
