// The capsule's settings and files: the profile dot-files under a test USERPROFILE, the
// hand-over files in the shared data folder under a test LOCALAPPDATA (byte for byte), the
// owner decision with the capsule window it implies, and the settings changes with their
// /subtitle request and the start it may cause.

#include "app/assistant/capsule_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/data_dirs.h"
#include "app/tests/app_fixture.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "test-support/scratch_dir.h"
#include "winport/sim/window_ops_sim.h"
#include "winport/window_ops.h"

namespace quelto::app::assistant {
namespace {

namespace fs = std::filesystem;

// Writes the bytes exactly as given, truncating any earlier file; binary mode keeps "\r\n" and
// other bytes from being translated, so the size and encoding cases see precisely these bytes.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns "<missing>" when the file cannot be read, so a missing file never matches an expected
// empty or JSON text by accident.
std::string file_text(const fs::path& path) {
  auto text = base::read_whole_file(path);
  return text ? *text : std::string("<missing>");
}

// Turns a read result into its compact JSON text so that cases compare plain strings; no value
// stays no value, and key order in the text is whatever to_compact produces (sorted, as the object
// case shows).
std::optional<std::string> compact_of(const std::optional<base::json::Value>& v) {
  if (!v) return std::nullopt;
  return base::json::to_compact(*v).value();
}

// The profile reader takes exactly one JSON value, allowing only trailing whitespace, with no
// byte-order mark, valid UTF-8 and at most 65536 bytes of raw file; anything else reads as nothing
// rather than failing.
TEST(CapsuleProfileFile, ReadsExactlyOneJsonValueOfAtMost64KiB) {
  quelto::testing::ScratchDir dir;
  // Only USERPROFILE resolves, pointing at the scratch folder, so the reader looks up "f.json"
  // directly inside it.
  const base::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "USERPROFILE") return dir.path().string();
    return std::nullopt;
  };
  // One quote, 65534 letters and one quote make exactly 65536 bytes; the case after it appends one
  // space, and although trailing whitespace is otherwise accepted, 65537 bytes are refused, so the
  // limit applies to the file size before parsing.
  const std::string padded_64k = "\"" + std::string(65534, 'a') + "\"";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    std::optional<std::string> value;  // compact; none: nothing read
  };
  const Case cases[] = {
      {"an object", R"({"y":2, "x":1})", R"({"x":1,"y":2})"},
      {"trailing whitespace", "[1,2] \r\n\t", "[1,2]"},
      {"two values", "{} {}", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"not UTF-8", "\"\xFF\"", std::nullopt},
      {"not JSON", "x=1", std::nullopt},
      {"empty", "", std::nullopt},
      {"exactly 65536 bytes", padded_64k, "\"" + std::string(65534, 'a') + "\""},
      {"65537 bytes", padded_64k + " ", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first lets the "missing" case really have no file and keeps each case from seeing
    // the previous one's bytes.
    fs::remove(dir / "f.json");
    if (c.bytes) write_bytes(dir / "f.json", *c.bytes);
    EXPECT_EQ(compact_of(read_profile_json_file(env, "f.json")), c.value);
  }
  // A valid file is not found when USERPROFILE is unset, and a directory with a JSON name is not
  // read as a file.
  write_bytes(dir / "f.json", "{}");
  const base::EnvLookup unset = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(read_profile_json_file(unset, "f.json"));
  fs::create_directory(dir / "folder.json");
  EXPECT_FALSE(read_profile_json_file(env, "folder.json"));
}

// A position is an object with integer "x" and "y" (extra keys ignored) or a two-element array; a
// float such as 1.0, a string, a missing key, a third element or a value outside the signed 32-bit
// range (2147483648) gives no position.
TEST(CapsuleProfileFile, PositionsAndAppearance) {
  struct PositionCase {
    const char* json;
    std::optional<model::Position> position;
  };
  const PositionCase positions[] = {
      {R"({"x":10,"y":-20})", model::Position{10, -20}},
      {R"({"x":1,"y":2,"other":"kept elsewhere"})", model::Position{1, 2}},
      {"[3,4]", model::Position{3, 4}},
      {R"({"x":-2147483648,"y":2147483647})", model::Position{-2147483648, 2147483647}},
      {"[3,4,5]", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"({"x":1.0,"y":2})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {R"({"x":2147483648,"y":0})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : positions) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(position_from_value(base::json::parse(c.json).value()), c.position);
  }

  using model::CapsuleResponseEffect;
  using model::CapsuleSize;
  // Appearance falls back to shake and small for no file, a non-object, wrong-typed fields and
  // values in the wrong case, as the "Large"/"Pulse" case shows, so the names match
  // case-sensitively.
  struct AppearanceCase {
    const char* json;  // null: no file
    model::CapsuleAppearance appearance;
  };
  const AppearanceCase appearances[] = {
      {nullptr, {CapsuleResponseEffect::shake, CapsuleSize::small}},
      {R"({"size":"large","response_effect":"pulse"})", {CapsuleResponseEffect::pulse, CapsuleSize::large}},
      {R"({"size":"medium","response_effect":"none"})", {CapsuleResponseEffect::none, CapsuleSize::medium}},
      {R"({"size":"Large","response_effect":"Pulse"})", {CapsuleResponseEffect::shake, CapsuleSize::small}},
      {R"({"size":3,"response_effect":null})", {CapsuleResponseEffect::shake, CapsuleSize::small}},
      {R"(["large","pulse"])", {CapsuleResponseEffect::shake, CapsuleSize::small}},
  };
  for (const auto& c : appearances) {
    SCOPED_TRACE(c.json ? c.json : "none");
    std::optional<base::json::Value> v;
    if (c.json) v = base::json::parse(c.json).value();
    EXPECT_EQ(appearance_from_value(v), c.appearance);
  }
}

// The hand-over texts are fixed byte forms: the display file sorts its keys, the owner file
// carries the full unsigned 32-bit pid (4294967295 here), and the settings text keeps the order
// enabled, content, appearance, position.
TEST(CapsuleHandOverFiles, ByteForms) {
  model::AiCapsuleContent content;
  content.transcription = false;
  content.key_scene = false;
  EXPECT_EQ(capsule_display_json(content, true),
            R"({"content":{"ai_reply":true,"key_scene":false,"software_status":true,"transcription":false},"enabled":true})");
  EXPECT_EQ(capsule_owner_json("legacy", 4294967295u), R"({"owner":"legacy","pid":4294967295})");
  // A default AiCapsuleSettings has the capsule enabled, every content switch on and shake/small
  // appearance, as the expected text shows; only the position is set here.
  model::AiCapsuleSettings s;
  s.position = model::Position{-3, 4};
  EXPECT_EQ(capsule_settings_json(s),
            R"({"enabled":true,"content":{"transcription":true,"ai_reply":true,"software_status":true,)"
            R"("key_scene":true},"appearance":{"response_effect":"shake","size":"small"},"position":{"x":-3,"y":4}})");
}

// The application with a settings store, a user profile and the capsule's own host and
// collapse state; the assistant's activity, the bridge and the start are the test's.
class CapsuleFilesTest : public testing::AppFixture {
 protected:
  // USERPROFILE is set in the constructor so it is in place before SetUp starts the application.
  CapsuleFilesTest() { vars_["USERPROFILE"] = (dir_ / "profile").string(); }

  void SetUp() override {
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "config");
    // One primary 1920 x 1080 monitor at 96 DPI, so logical and physical pixels match; the later
    // comments give its work area as 1920 x 1040.
    winport::WindowOpsSim(world_).set_monitors({winport::make_monitor(0, 0, 1920, 1080, 96, true)});
    start(/*run_setup=*/false);
    // The settings store lives under the scratch config folder with the fixture's clock; store_
    // keeps the same store so tests can save and load around the application.
    auto state = std::make_shared<AppState>();
    state->settings = settings::open_settings_store(dir_ / "config" / "settings.json", clock);
    ASSERT_TRUE(app_->manage(state));
    store_ = state->settings;
    // The lambdas read the fixture's fields when called, so each case can change active,
    // post_outcome and launch_outcome between calls and count what was posted or launched.
    deps.assistant_active = [this] { return active; };
    deps.process_id = [] { return 4242u; };
    deps.automation = &automation;
    deps.collapse = &collapse;
    deps.post_subtitle = [this](bool enabled, const std::string& origin) -> MessageResult<bool> {
      posts.push_back({enabled, origin});
      return post_outcome;
    };
    deps.launch_assistant = [this]() -> LaunchResult {
      ++launches;
      return launch_outcome;
    };
  }

  fs::path shared() const { return shared_data_dir_for(env_->env); }
  fs::path profile(std::string_view name) const { return dir_ / "profile" / std::string(name); }
  std::optional<shell::WindowState> capsule() const { return shell_->window("ai-capsule"); }
  model::AppSettings stored() const { return settings::load_settings_locked(store_).value(); }

  // The automation host's answer to a running announcement (through the control socket).
  std::int64_t announce(std::uint64_t id) {
    // Sends the registered automation message, with wParam set to id, to the window carrying the
    // host property; returns the message result, or -1 when the reply does not parse or has no
    // result.
    const std::string line = std::string(R"({"op":"shell.send_message","property":")") +
                             std::string(kAutomationHostProperty) + R"(","message":")" +
                             std::string(kAutomationMessageName) + R"(","wParam":)" + std::to_string(id) +
                             R"(,"lParam":1073741825})";
    auto reply = base::json::parse(world_.handle_control_line(line));
    return reply && reply->get("result") ? *reply->get("result")->as_i64() : -1;
  }

  CapsuleAutomation automation;
  CollapseState collapse;
  CapsuleFilesDeps deps;
  settings::SettingsStore store_;
  bool active = false;
  std::vector<std::pair<bool, std::string>> posts;
  MessageResult<bool> post_outcome = true;
  int launches = 0;
  LaunchResult launch_outcome = true;
};

TEST_F(CapsuleFilesTest, SetupRecordsTheOwnerAndOpensTheCapsuleWhileTheAssistantIsInactive) {
  // With the assistant inactive the owner is "ai" with the pid from deps (4242), and the display
  // file holds the default switches.
  ASSERT_TRUE(record_capsule_owner(*app_, deps));
  EXPECT_EQ(file_text(shared() / "ai-capsule-display.json"),
            R"({"content":{"ai_reply":true,"key_scene":true,"software_status":true,"transcription":true},"enabled":true})");
  EXPECT_EQ(file_text(shared() / "ai-capsule-owner.json"), R"({"owner":"ai","pid":4242})");
  // Masking with perms::all and comparing to owner_all shows the shared folder gives no group or
  // other access.
  EXPECT_EQ(fs::status(shared()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The host is on the main window, and the capsule opened 24 pixels from the bottom-right
  // corner of the primary work area (1920 x 1040).
  EXPECT_EQ(winport::get_prop(*shell_->native_handle("main"), kAutomationHostProperty, world_), static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(capsule());
  EXPECT_TRUE(capsule()->shown);
  EXPECT_EQ(capsule()->outer_position, (shell::PhysicalPosition{1920 - 310 - 24, 1040 - 124 - 24}));
  EXPECT_TRUE(subtitle_enabled_flag());
  // Installing the host twice is refused.
  EXPECT_EQ(record_capsule_owner(*app_, deps).error(), "胶囊避让重复初始化");
}

// An active assistant makes the owner "legacy" with no shell window; an inactive one makes it "ai"
// with a window only while the switch is on. The display file and the subtitle flag follow the
// switch in every step.
TEST_F(CapsuleFilesTest, TheWindowFollowsTheOwnerAndTheSwitch) {
  fs::create_directories(shared());
  write_bytes(profile(".mivora_basic_subtitle_pos.json"), R"({"x":100,"y":200})");
  write_bytes(profile(".mivora_subtitle_appearance.json"), R"({"size":"large"})");
  struct Step {
    const char* name;
    bool active;
    bool enabled;
    const char* owner;
    bool window;
  };
  const Step steps[] = {
      {"assistant active: its own window draws the capsule", true, true, "legacy", false},
      {"assistant switched off: the shell's window", false, true, "ai", true},
      {"capsule switched off", false, false, "ai", false},
      {"on again", false, true, "ai", true},
      {"active again", true, true, "legacy", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    active = s.active;
    // Passing no content saves only the switch and leaves the stored content switches unchanged.
    ASSERT_TRUE(settings::save_capsule_display_settings(store_, s.enabled, std::nullopt));
    ASSERT_TRUE(sync_capsule_display_files(*app_, deps));
    EXPECT_EQ(file_text(shared() / "ai-capsule-owner.json"), std::string(R"({"owner":")") + s.owner + R"(","pid":4242})");
    EXPECT_EQ(capsule().has_value(), s.window);
    EXPECT_EQ(subtitle_enabled_flag(), s.enabled);
    EXPECT_NE(file_text(shared() / "ai-capsule-display.json").find(s.enabled ? "\"enabled\":true" : "\"enabled\":false"),
              std::string::npos);
    if (s.window) {
      // The saved basic position fits the work area; the size follows the appearance.
      EXPECT_EQ(capsule()->outer_position, (shell::PhysicalPosition{100, 200}));
      // The large appearance gives a 360 x 146 inner size, and (100, 200) plus that size fits the
      // work area, so the saved position is used.
      EXPECT_EQ(capsule()->inner_size, (shell::Size{360, 146}));
    }
  }

  // An existing window is kept as it is.
  active = false;
  // Once a window exists, later syncs keep its handle, its moved position (700, 300) and its large
  // size even though the appearance file now says small.
  ASSERT_TRUE(sync_capsule_display_files(*app_, deps));
  const auto handle = capsule()->handle;
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":700,"y":300})"), "{\"ok\":true}");
  write_bytes(profile(".mivora_subtitle_appearance.json"), R"({"size":"small"})");
  ASSERT_TRUE(sync_capsule_display_files(*app_, deps));
  EXPECT_EQ(capsule()->handle, handle);
  EXPECT_EQ(capsule()->outer_position, (shell::PhysicalPosition{700, 300}));
  EXPECT_EQ(capsule()->inner_size, (shell::Size{360, 146}));
}

// The display file is written before the owner file and a failed write ends the sync at once, so
// no owner file appears; a failed owner write leaves the capsule window unopened.
TEST_F(CapsuleFilesTest, AFailingWriteStopsTheSync) {
  fs::create_directories(shared());
  {
    base::ScopedAtomicWriteFailureForTests failing(shared() / "ai-capsule-display.json", ENOSPC);
    // ScopedAtomicWriteFailureForTests makes the atomic write of that one path fail with the given
    // errno until the scope ends.
    EXPECT_EQ(sync_capsule_display_files(*app_, deps).error(), "无法同步字幕显示设置");
  }
  EXPECT_FALSE(fs::exists(shared() / "ai-capsule-owner.json"));
  {
    base::ScopedAtomicWriteFailureForTests failing(shared() / "ai-capsule-owner.json", EACCES);
    EXPECT_EQ(sync_capsule_display_files(*app_, deps).error(), "无法同步字幕窗口归属");
  }
  EXPECT_FALSE(capsule());
  // At setup the first owner write has its own text.
  base::ScopedAtomicWriteFailureForTests failing(shared() / "ai-capsule-owner.json", EACCES);
  // record_capsule_owner reports the failed first owner write with its own text, different from
  // the one sync gives.
  EXPECT_EQ(record_capsule_owner(*app_, deps).error(), "无法记录字幕窗口归属");
}

TEST_F(CapsuleFilesTest, SettingsReadTheSwitchesAndTheProfileFiles) {
  // The switch and the four content flags come from the store, and appearance and position come
  // from the profile files; the extra "scale" key in the position file is ignored.
  ASSERT_TRUE(settings::save_capsule_display_settings(store_, false, model::AiCapsuleContent{true, false, true, false}));
  write_bytes(profile(".mivora_subtitle_appearance.json"), R"({"size":"medium","response_effect":"none"})");
  write_bytes(profile(".radezer_subtitle_pos.json"), R"({"x":-40,"y":50,"scale":1.5})");
  EXPECT_EQ(capsule_settings_json(get_ai_capsule_settings(*app_).value()),
            R"({"enabled":false,"content":{"transcription":true,"ai_reply":false,"software_status":true,)"
            R"("key_scene":false},"appearance":{"response_effect":"none","size":"medium"},"position":{"x":-40,"y":50}})");
  // Unusable files give the defaults and no position, never a failure.
  write_bytes(profile(".mivora_subtitle_appearance.json"), "not json");
  // A string "x" and no "y" make the position unusable, so it is left out.
  write_bytes(profile(".radezer_subtitle_pos.json"), R"({"x":"1"})");
  const auto s = get_ai_capsule_settings(*app_).value();
  EXPECT_EQ(s.appearance, model::CapsuleAppearance{});
  EXPECT_FALSE(s.position);
}

// Saving a position merges "x" and "y" into the existing object and rewrites it with sorted keys.
// A file that is not a JSON object of at most 65536 bytes is left untouched and the save fails.
TEST_F(CapsuleFilesTest, CapsulePositionKeepsTheOtherKeysAndNeverOverwritesWhatItCannotRead) {
  const fs::path file = profile(".radezer_subtitle_pos.json");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
    const char* error;  // null: saved
  };
  // Twenty bytes of prefix, 65537 spaces and two closing bytes are well past the 65536-byte limit,
  // so the file counts as unreadable even though it is valid JSON.
  const std::string oversize = R"({"x":0,"y":0,"pad":")" + std::string(65537, ' ') + "\"}";
  const Case cases[] = {
      {"no file: only x and y", std::nullopt, R"({"x":5,"y":-6})", nullptr},
      {"further keys kept", R"({"y":1,"scale":1.25,"x":0,"a":[1,{"b":null}]})",
       R"({"a":[1,{"b":null}],"scale":1.25,"x":5,"y":-6})", nullptr},
      {"an array", "[1,2]", "[1,2]", "原胶囊位置格式无效，未覆盖"},
      {"not JSON", "{x:1}", "{x:1}", "原胶囊位置格式无效，未覆盖"},
      {"65537 bytes and more", oversize, oversize, "原胶囊位置格式无效，未覆盖"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.before) write_bytes(file, *c.before);
    // Every case saves (5, -6), so successful cases end with "x":5 and "y":-6 in the file.
    auto saved = save_ai_capsule_position(*app_, model::Position{5, -6}, deps);
    if (c.error) {
      EXPECT_EQ(saved.error(), c.error);
    } else {
      EXPECT_TRUE(saved) << saved.error();
    }
    EXPECT_EQ(file_text(file), c.after);
  }
  fs::remove(file);
  {
    // A failed atomic write of the position file gives its own error, apart from the
    // unreadable-file one.
    base::ScopedAtomicWriteFailureForTests failing(file, ENOSPC);
    EXPECT_EQ(save_ai_capsule_position(*app_, model::Position{1, 1}, deps).error(), "保存胶囊位置失败");
  }

  // Without USERPROFILE neither position can be saved.
  vars_.erase("USERPROFILE");
  AppHandle no_profile(make_env());
  EXPECT_EQ(save_ai_capsule_position(no_profile, model::Position{1, 1}, deps).error(), "无法定位胶囊位置设置");
  EXPECT_EQ(save_basic_subtitle_position(no_profile.env().env, 1, 1, deps).error(), "无法定位基础浮窗位置");
}

TEST_F(CapsuleFilesTest, MovesSaveTheBasicPositionInLogicalPixelsUnlessAsideOrCollapsed) {
  // At 144 DPI the scale is 1.5, so physical (300, 401) becomes logical (200, 267.3), stored as
  // whole numbers.
  winport::WindowOpsSim(world_).set_monitors({winport::make_monitor(0, 0, 2880, 1620, 144, true)});
  ASSERT_TRUE(record_capsule_owner(*app_, deps));
  const fs::path basic = profile(".mivora_basic_subtitle_pos.json");
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":300,"y":401})"), "{\"ok\":true}");
  EXPECT_EQ(file_text(basic), R"({"x":200,"y":267})");  // 401 / 1.5 = 267.3

  // While collapsed, moves of the pill are not saved as the basic position; clear() restores the
  // expanded state for the next part.
  collapse.set({"left", {}});
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":30,"y":30})"), "{\"ok\":true}");
  EXPECT_EQ(file_text(basic), R"({"x":200,"y":267})");
  collapse.clear();

  // Moved aside by an automation: neither position file changes.
  ASSERT_EQ(announce(7), 1);
  ASSERT_TRUE(automation.is_displaced());
  ASSERT_EQ(world_.handle_control_line(R"({"op":"shell.move","label":"ai-capsule","x":60,"y":60})"), "{\"ok\":true}");
  EXPECT_TRUE(save_ai_capsule_position(*app_, model::Position{9, 9}, deps));
  EXPECT_EQ(file_text(basic), R"({"x":200,"y":267})");
  EXPECT_FALSE(fs::exists(profile(".radezer_subtitle_pos.json")));
}

TEST_F(CapsuleFilesTest, SettingsChangesSaveSyncAndTellTheBridge) {
  fs::create_directories(shared());
  // No switch in the patch: saved and synced as they are, nothing sent.
  auto same = apply_capsule_settings(*app_, model::SettingsPatch{}, deps);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, get_ai_capsule_settings(*app_).value());
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(fs::exists(shared() / "ai-capsule-owner.json"));
  EXPECT_TRUE(capsule());

  // Content fields merge into what is stored.
  model::SettingsPatch content;
  // Unset fields keep the stored values, so only ai_reply and key_scene turn off, giving {true,
  // false, true, false}.
  content.content = model::ContentPatch{.transcription = std::nullopt, .ai_reply = false, .software_status = std::nullopt,
                                        .key_scene = false};
  ASSERT_TRUE(apply_capsule_settings(*app_, content, deps));
  EXPECT_EQ(stored().ai_capsule_content, (model::AiCapsuleContent{true, false, true, false}));
  EXPECT_EQ(file_text(shared() / "ai-capsule-display.json"),
            R"({"content":{"ai_reply":false,"key_scene":false,"software_status":true,"transcription":true},"enabled":true})");
  EXPECT_TRUE(posts.empty());

  // A patch with the switch always posts /subtitle once, on or off. Only an unanswered "on" while
  // the assistant is active starts it; a failed start or a client error becomes the result's
  // error.
  struct Case {
    const char* name;
    bool enabled;
    MessageResult<bool> answered;  // the /subtitle outcome
    bool active;
    LaunchResult launch;
    int launches;
    const char* error;
  };
  const Case cases[] = {
      {"on, the bridge took it", true, true, true, true, 0, nullptr},
      {"on, no answer, assistant active: started", true, false, true, false, 1, nullptr},
      {"on, no answer, the start fails", true, false, true, base::fail(std::string("岚宝启动失败: boom")), 1,
       "岚宝启动失败: boom"},
      {"on, no answer, assistant inactive", true, false, false, true, 0, nullptr},
      {"off, no answer: nobody to tell", false, false, true, true, 0, nullptr},
      {"no client", true, base::fail(std::string("client error")), true, true, 0, "client error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posts.clear();
    launches = 0;
    // Each case resets the counters and sets what the post and launch callbacks will return before
    // the call.
    post_outcome = c.answered;
    active = c.active;
    launch_outcome = c.launch;
    model::SettingsPatch patch;
    patch.enabled = c.enabled;
    auto result = apply_capsule_settings(*app_, patch, deps);
    if (c.error) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->enabled, c.enabled);
    }
    // Saved before anything was sent, whatever the outcome.
    EXPECT_EQ(stored().subtitle_enabled, c.enabled);
    ASSERT_EQ(posts.size(), 1u);
    // The post carries the new switch and the shell's origin.
    EXPECT_EQ(posts[0], std::make_pair(c.enabled, shell_->origin()));
    EXPECT_EQ(launches, c.launches);
  }
}

}  // namespace
}  // namespace quelto::app::assistant
