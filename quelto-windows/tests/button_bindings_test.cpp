// The bindings table: the validation texts in walk order, the table's whole-set swap and
// its re-sync, the mask and the lookups the engines and profiles use.

#include "quelto-windows/keys/button_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelto::windows::bindings_test {
namespace {

using model::ButtonAction;
using model::ButtonActionsCells;
using model::ButtonMappings;
using model::ButtonTrigger;
using model::KeyCode;
using model::RemoteButton;

// Wraps the keys, in the given order, as a single chord in a shortcut action.
ButtonAction shortcut(std::vector<KeyCode> keys) { return model::ShortcutAction{model::KeyChord{std::move(keys)}}; }

// A mapping set with just one button bound. enabled defaults to true so that the switch does not
// hide validation results.
ButtonMappings with(RemoteButton b, ButtonActionsCells cells, bool enabled = true) {
  ButtonMappings m;
  m.enabled = enabled;
  m.actions[b] = std::move(cells);
  return m;
}

std::string validation_text(const ButtonMappings& m) {
  auto r = validate_button_bindings(m);
  // Errors are formatted for display. Mouse-amount and application-list errors come out with the
  // SendInput prefix, while shortcut errors come out bare, as the expected texts in these tests
  // show.
  return r ? std::string("ok") : model::format_send_input_error(r.error());
}

class ButtonBindingsTest : public ::testing::Test {
 protected:
  // The bindings table is process-wide, so it is reset on both sides of each test to keep tests
  // from seeing each other's sets.
  void SetUp() override { reset_button_bindings_for_tests(); }
  void TearDown() override { reset_button_bindings_for_tests(); }
};

TEST_F(ButtonBindingsTest, CellRulesAndTheirTexts) {
  const std::string steps = "SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100";
  const std::string distance =
      "SendInput backend failed with unknown delivery state: mouse amount must be within 1..=2000";
  struct Case {
    ButtonAction action;
    std::string text;
  };
  // The cases probe each range at its edges: scroll steps 1..100, move distance 1..2000, and 65535
  // rejected. Control with left_control passes because they are different key codes, and an empty
  // app name is accepted.
  const std::vector<Case> cases = {
      {model::ScrollAction{model::ScrollDirection::up, 0}, steps},
      {model::ScrollAction{model::ScrollDirection::up, 1}, "ok"},
      {model::ScrollAction{model::ScrollDirection::down, 100}, "ok"},
      {model::ScrollAction{model::ScrollDirection::down, 101}, steps},
      {model::ScrollAction{model::ScrollDirection::down, 65535}, steps},
      {model::MouseMoveAction{model::MoveDirection::left, 0}, distance},
      {model::MouseMoveAction{model::MoveDirection::left, 2000}, "ok"},
      {model::MouseMoveAction{model::MoveDirection::left, 2001}, distance},
      {shortcut({}), "a shortcut must contain at least one key"},
      {shortcut({KeyCode::control, KeyCode::control}), "a shortcut contains duplicate key Control"},
      {shortcut({KeyCode::control, KeyCode::left_control}), "ok"},
      {shortcut({KeyCode::control, KeyCode::shift, KeyCode::alt, KeyCode::a}), "ok"},
      {model::OpenAppAction{""}, "ok"},
      {model::MouseClickAction{model::MouseClickKind::middle}, "ok"},
  };
  for (const Case& c : cases) {
    // The same action must give the same verdict in each of the three trigger cells.
    for (ButtonTrigger t : {ButtonTrigger::single, ButtonTrigger::double_, ButtonTrigger::long_}) {
      ButtonActionsCells cells;
      model::cell(cells, t) = c.action;
      EXPECT_EQ(validation_text(with(RemoteButton::menu, cells)), c.text) << c.text;
    }
  }
}

TEST_F(ButtonBindingsTest, FirstFailureInButtonThenCellOrderIsReported) {
  ButtonMappings m;
  // back (first in button order) has a bad long cell; ok has a bad single cell.
  m.actions[RemoteButton::ok].single = model::ScrollAction{model::ScrollDirection::up, 0};
  m.actions[RemoteButton::back].long_ = shortcut({KeyCode::control, KeyCode::shift, KeyCode::alt, KeyCode::a, KeyCode::b});
  m.actions[RemoteButton::back].double_ = model::MouseClickAction{};
  // ok's bad single cell is not reported and back's valid double cell is passed over, so back is
  // walked before ok. A shortcut allows at most four keys.
  EXPECT_EQ(validation_text(m), "a shortcut may contain at most 4 keys, got 5");
  // Within one button: single before double before long.
  ButtonMappings n;
  n.actions[RemoteButton::up].long_ = shortcut({});
  n.actions[RemoteButton::up].double_ = model::ScrollAction{model::ScrollDirection::up, 0};
  EXPECT_EQ(validation_text(n),
            "SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100");
}

TEST_F(ButtonBindingsTest, ApplicationListIsCheckedFirstAndNormalised) {
  ButtonMappings m;
  m.actions[RemoteButton::ok].single = shortcut({});
  m.applications.assign(2001, model::CustomAppPick{"a", "C:\\a.exe"});
  // The bad shortcut on ok is not reported, so the application list is validated before any
  // button.
  EXPECT_EQ(validation_text(m), "SendInput backend failed with unknown delivery state: 应用列表最多支持 2000 项");
  m.applications = {{"x", "not a target"}};
  EXPECT_EQ(validation_text(m),
            "SendInput backend failed with unknown delivery state: 应用列表包含无效的名称或启动目标");

  ButtonMappings ok;
  ok.enabled = false;
  ok.actions[RemoteButton::ok].single = shortcut({KeyCode::enter});
  // Names are trimmed, and targets are compared without regard to case. "again" is dropped as a
  // duplicate of "alpha"'s target even though it sorts before "alpha", so the earliest entry is
  // kept and the survivors are then sorted by name.
  ok.applications = {{" beta ", "C:\\b.exe"}, {"alpha", "C:\\a.exe"}, {"again", "c:\\A.EXE"}};
  auto valid = validate_button_bindings(ok);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->applications,
            (std::vector<model::CustomAppPick>{{"alpha", "C:\\a.exe"}, {"beta", "C:\\b.exe"}}));
  // Actions and the enabled switch pass through validation unchanged.
  EXPECT_EQ(valid->actions, ok.actions);
  EXPECT_FALSE(valid->enabled);
}

TEST_F(ButtonBindingsTest, TableStartsEmptyAndDisabledAndSwapsWhole) {
  const ButtonMappings start = snapshot_button_bindings();
  EXPECT_FALSE(start.enabled);
  EXPECT_TRUE(start.actions.empty());
  EXPECT_TRUE(start.applications.empty());

  ButtonMappings m = with(RemoteButton::ok, {.single = shortcut({KeyCode::enter}), .double_ = {}, .long_ = {}}, false);
  ASSERT_TRUE(apply_button_bindings(m));
  EXPECT_EQ(snapshot_button_bindings(), m);

  // A bad set is refused with its display text and leaves the table as it was.
  ButtonMappings bad = with(RemoteButton::up, {.single = shortcut({}), .double_ = {}, .long_ = {}});
  // Applying a bad set returns the same display text as validation and installs nothing.
  EXPECT_EQ(apply_button_bindings(bad).error(), "a shortcut must contain at least one key");
  EXPECT_EQ(snapshot_button_bindings(), m);
}

TEST_F(ButtonBindingsTest, ResyncRunsAfterTheSwapAndItsFailureIsTheResult) {
  ButtonMappings seen_by_resync;
  set_model_key_resync([&]() -> base::Expected<void, std::string> {
    seen_by_resync = snapshot_button_bindings();  // the table's lock is free by now
    return base::fail(std::string("resync failed"));
  });
  ButtonMappings m = with(RemoteButton::home, {.single = {}, .double_ = {}, .long_ = model::MouseClickAction{}});
  // The resync's failure becomes apply's result, yet the table already holds the new set.
  EXPECT_EQ(apply_button_bindings(m).error(), "resync failed");
  EXPECT_EQ(seen_by_resync, m);
  EXPECT_EQ(snapshot_button_bindings(), m);  // installed all the same
}

TEST_F(ButtonBindingsTest, BoundMask) {
  const ButtonAction click = model::MouseClickAction{};
  // A button whose cells are all disabled sets no bit, and neither does any binding while the set
  // is switched off.
  EXPECT_EQ(bound_buttons_mask(with(RemoteButton::ok, {})), 0u);  // only disabled cells
  EXPECT_EQ(bound_buttons_mask(with(RemoteButton::ok, {.single = {}, .double_ = click, .long_ = {}})), 0x2u);
  EXPECT_EQ(bound_buttons_mask(with(RemoteButton::ok, {.single = click, .double_ = {}, .long_ = {}}, false)), 0u);
  ButtonMappings m;
  m.actions[RemoteButton::back].long_ = click;
  m.actions[RemoteButton::play_pause].single = click;
  m.actions[RemoteButton::tv].single = click;
  m.actions[RemoteButton::home].double_ = click;
  // From these expectations: ok sits at bit 1, home and tv take bits 2 and 3 between them, and
  // back and play_pause take bits 0 and 16. home_tv_mask_of picks out 0xC from 0x1000D.
  EXPECT_EQ(bound_buttons_mask(m), 0x1000Du);
  EXPECT_EQ(home_tv_mask_of(bound_buttons_mask(m)), 0xCu);
}

TEST_F(ButtonBindingsTest, LookupsTreatMissingAsDisabledAndIgnoreTheSwitch) {
  const ButtonAction click = model::MouseClickAction{model::MouseClickKind::right};
  const ButtonMappings m = with(RemoteButton::ok, {.single = {}, .double_ = click, .long_ = {}}, false);
  // The set is switched off, yet the lookup still returns the cell, so lookups ignore the enabled
  // flag.
  EXPECT_EQ(resolve_gesture_action(m, RemoteButton::ok, ButtonTrigger::double_), click);
  EXPECT_EQ(resolve_gesture_action(m, RemoteButton::ok, ButtonTrigger::single), ButtonAction(model::DisabledAction{}));
  for (ButtonTrigger t : {ButtonTrigger::single, ButtonTrigger::double_, ButtonTrigger::long_}) {
    EXPECT_EQ(resolve_gesture_action(m, RemoteButton::up, t), ButtonAction(model::DisabledAction{}));
  }
  // An unbound button yields default cells, each of which resolves to DisabledAction.
  EXPECT_EQ(lookup_button_actions(m, RemoteButton::up), ButtonActionsCells{});
  EXPECT_EQ(lookup_button_actions(m, RemoteButton::ok).double_, click);
}

TEST_F(ButtonBindingsTest, HelperKeyCodes) {
  EXPECT_EQ(button_for_helper_key_code(0x80), RemoteButton::volume_up);
  EXPECT_EQ(button_for_helper_key_code(0x81), RemoteButton::volume_down);
  EXPECT_EQ(button_for_helper_key_code(0xF1), RemoteButton::back);
  // 0x1F1 is rejected even though its low byte is 0xF1, so the whole 16-bit code is compared.
  for (std::uint16_t other : {0x00, 0x7F, 0x82, 0xF0, 0xF2, 0x1F1}) {
    EXPECT_EQ(button_for_helper_key_code(other), std::nullopt) << other;
  }
}

TEST_F(ButtonBindingsTest, ListenersAreCopiedSoOneMayBeAddedDuringDelivery) {
  int calls = 0;
  add_button_event_listener([&](const model::ButtonEvent&) {
    ++calls;
    // A listener registered during delivery is not called in that same delivery, because the loop
    // walks a copy taken before it ran. It is still kept for later deliveries, so calls stays 1
    // while the list grows to two.
    add_button_event_listener([&](const model::ButtonEvent&) { ++calls; });
  });
  for (const auto& l : button_event_listeners()) l(model::ButtonEvent{RemoteButton::ok, true});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(button_event_listeners().size(), 2u);
}

}  // namespace
}  // namespace quelto::windows::bindings_test
