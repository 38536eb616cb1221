/*
 * Tests the pure pieces behind remote key handling and the shared claim state that links the
 * remote listener to the key gate. Raw HID reports are parsed into sorted, de-duplicated usage
 * lists. Three tables map scan and virtual keys, HID usages and helper codes to remote buttons,
 * and a fourth maps consumer keys to key chords. Device paths are matched and filtered. The
 * per-button claim deadlines are then checked against the default clock, which each claim test
 * swaps for a manual clock and resets before and after.
 */
#include "quelto-windows/keys/remote_hid.h"

#include <gtest/gtest.h>

#include <memory>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "base/clock.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using model::KeyChord;
using model::KeyCode;
using model::RemoteButton;

using Bytes = std::vector<std::uint8_t>;
using Usages = std::vector<std::uint16_t>;

// The accepted shapes are read as three little-endian 16-bit slots behind a prefix: none for 6
// bytes, 0x01 for 7 bytes and 01 00 00 for 9 bytes. Zero slots are dropped. For example, 01 80 00
// 35 00 80 00 gives 0x0080, 0x0035 and 0x0080, which is kept as {0x35, 0x80}.
TEST(RemoteHidReport, AcceptedShapes) {
  struct Case {
    const char* name;
    Bytes report;
    Usages usages;
  };
  const Case cases[] = {
      {"7 bytes, one key", {0x01, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x28}},
      {"7 bytes, all up", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {}},
      {"6 bytes, no prefix", {0x81, 0x00, 0x28, 0x00, 0x00, 0x00}, {0x28, 0x81}},
      {"9 bytes", {0x01, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x00, 0x52, 0x00}, {0x52, 0xF1}},
      {"duplicates kept once, sorted", {0x01, 0x80, 0x00, 0x35, 0x00, 0x80, 0x00}, {0x35, 0x80}},
      {"16-bit little-endian slots", {0x34, 0x12, 0x00, 0x00, 0x01, 0x00}, {0x0001, 0x1234}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_remote_hid_report(c.report);
    // ASSERT stops a case before the value is compared, because comparing a failed result would
    // read a missing value.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().display_text();
    EXPECT_EQ(*parsed, c.usages) << c.name;
  }
}

TEST(RemoteHidReport, ErrorTexts) {
  struct Case {
    Bytes report;
    std::string error;
  };
  const std::string prefix = "invalid Xiaomi voice remote HID report prefix";
  // The 9-byte cases fail when byte 1 or byte 2 is nonzero, not only when byte 0 is wrong. Any
  // length other than 6, 7 or 9 is a shape error that names the length.
  const Case cases[] = {
      {{0x02, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00}, prefix},
      {{0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00}, prefix},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, prefix},
      {{0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, prefix},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, prefix},
      {Bytes(8, 0), "unsupported Xiaomi voice remote HID report shape: 8 bytes"},
      {Bytes(0), "unsupported Xiaomi voice remote HID report shape: 0 bytes"},
      {Bytes(5, 0), "unsupported Xiaomi voice remote HID report shape: 5 bytes"},
      {Bytes(10, 0), "unsupported Xiaomi voice remote HID report shape: 10 bytes"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_remote_hid_report(c.report);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().display_text(), c.error);
  }
}

// The first argument is the make (scan) code and the second is the virtual key. A non-0xFF virtual
// key is matched by itself, and the make code only decides when the virtual key is 0xFF.
TEST(RemoteHidTables, VirtualKeys) {
  struct Case {
    std::uint16_t make;
    std::uint16_t vk;
    std::optional<RemoteButton> button;
  };
  const Case cases[] = {
      {0x1C, 0x0D, RemoteButton::ok},          {0x47, 0x24, RemoteButton::home},
      {0x4B, 0x25, RemoteButton::left},        {0x48, 0x26, RemoteButton::up},
      {0x4D, 0x27, RemoteButton::right},       {0x50, 0x28, RemoteButton::down},
      {0x5D, 0x5D, RemoteButton::menu},        {0x5F, 0x5F, RemoteButton::power},
      {0x20, 0xAD, RemoteButton::volume_mute}, {0x2E, 0xAE, RemoteButton::volume_down},
      {0x30, 0xAF, RemoteButton::volume_up},   {0x29, 0xC0, RemoteButton::tv},
      // By scan code under virtual key 0xFF.
      {0x20, 0xFF, RemoteButton::volume_mute}, {0x2E, 0xFF, RemoteButton::volume_down},
      {0x30, 0xFF, RemoteButton::volume_up},   {0x5E, 0xFF, RemoteButton::power},
      {0x6A, 0xFF, RemoteButton::back},
      // The make code only counts under 0xFF; the voice key and other keys are no button.
      {0x6A, 0x41, std::nullopt},              {0x00, 0xFF, std::nullopt},
      {0x3F, 0x74, std::nullopt},              {0x1C, 0x00, std::nullopt},
      {0x49, 0x21, std::nullopt},              {0x51, 0x22, std::nullopt},
      {0x53, 0x2E, std::nullopt},              {0x22, 0xB3, std::nullopt},
  };
  for (const Case& c : cases) {
    // std::hex makes a failing case print both codes in hex, the same form as the table.
    EXPECT_EQ(remote_button_for_key(c.make, c.vk), c.button) << std::hex << c.make << "/" << c.vk;
  }
}

// Each entry here is one HID usage. The sweep below checks that no other usage maps to a button.
TEST(RemoteHidTables, HidUsagesAndHelperCodes) {
  const std::pair<std::uint16_t, RemoteButton> usages[] = {
      {0x28, RemoteButton::ok},          {0x35, RemoteButton::tv},          {0x4A, RemoteButton::home},
      {0x4F, RemoteButton::right},       {0x50, RemoteButton::left},        {0x51, RemoteButton::down},
      {0x52, RemoteButton::up},          {0x65, RemoteButton::menu},        {0x66, RemoteButton::power},
      {0x7F, RemoteButton::volume_mute}, {0x80, RemoteButton::volume_up},   {0x81, RemoteButton::volume_down},
      {0xF1, RemoteButton::back},
  };
  std::vector<RemoteButton> reached;
  for (const auto& [usage, button] : usages) {
    EXPECT_EQ(remote_button_for_hid_usage(usage), button) << std::hex << usage;
    reached.push_back(button);
  }
  // Every other usage is no button; page_up, page_down, delete and play_pause are reached by
  // no entry of either table.
  int mapped = 0;
  for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
    auto b = remote_button_for_hid_usage(static_cast<std::uint16_t>(u));
    if (b) ++mapped;
    // The key table is swept only where both codes are below 0x100, which is 65,536 pairs. The
    // inner loop therefore runs only for u below 0x100.
    for (std::uint16_t vk = 0; vk < 0x100 && u < 0x100; ++vk) {
      auto k = remote_button_for_key(static_cast<std::uint16_t>(u), vk);
      for (RemoteButton never : {RemoteButton::page_up, RemoteButton::page_down, RemoteButton::delete_,
                                 RemoteButton::play_pause}) {
        EXPECT_NE(k, never);
        EXPECT_NE(b, never);
      }
    }
  }
  // 13 is the number of entries in the usages table, so any extra mapped usage in the full 16-bit
  // sweep would raise the count.
  EXPECT_EQ(mapped, 13);

  EXPECT_EQ(remote_button_for_helper_code(0x80), RemoteButton::volume_up);
  EXPECT_EQ(remote_button_for_helper_code(0x81), RemoteButton::volume_down);
  EXPECT_EQ(remote_button_for_helper_code(0xF1), RemoteButton::back);
  // Only these three, although the others are usages of the remote too.
  EXPECT_EQ(remote_button_for_helper_code(0x7F), std::nullopt);
  EXPECT_EQ(remote_button_for_helper_code(0x28), std::nullopt);
}

// These are consumer virtual keys. 0xAC becomes the two-key chord left Windows + D, and 0xB3 has
// no chord.
TEST(RemoteHidTables, T1ConsumerKeyChords) {
  EXPECT_EQ(t1_consumer_key_chord(0xA6), (KeyChord{{KeyCode::escape}}));
  EXPECT_EQ(t1_consumer_key_chord(0xAC), (KeyChord{{KeyCode::left_windows, KeyCode::d}}));
  EXPECT_EQ(t1_consumer_key_chord(0xAD), (KeyChord{{KeyCode::volume_mute}}));
  EXPECT_EQ(t1_consumer_key_chord(0xAE), (KeyChord{{KeyCode::volume_down}}));
  EXPECT_EQ(t1_consumer_key_chord(0xAF), (KeyChord{{KeyCode::volume_up}}));
  EXPECT_EQ(t1_consumer_key_chord(0xB3), std::nullopt);
  EXPECT_EQ(t1_consumer_key_chord(0x0D), std::nullopt);
}

// A path counts only when it carries both the 2717 vendor part and the 32B8 product part. This
// holds in the plain VID_/PID_ form and in the form with a GUID prefix followed by VID&00/VID&01,
// in any letter case.
TEST(RemoteHidPath, Matching) {
  struct Case {
    const char* path;
    bool remote;
  };
  const Case cases[] = {
      {R"(\\?\HID#VID_2717&PID_32B8&Col01#8&1&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd})", true},
      {R"(\\?\hid#vid_2717&pid_32b8#x)", true},
      {R"(\\?\HID#{00001812-0000-1000-8000-00805f9b34fb}_Dev_VID&012717_PID&32b8_REV&0001_e4aaec123456#9&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
       true},
      {R"(\\?\HID#{00001812-0000-1000-8000-00805f9b34fb}_DEV_VID&002717_PID&32B8_REV&0001#x)", true},
      // The vendor part alone, another vendor source, another product.
      {R"(\\?\HID#VID_2717&PID_0001#x)", false},
      {R"(\\?\HID#{00001812}_Dev_VID&022717_PID&32b8#x)", false},
      {R"(\\?\HID#VID_046D&PID_32B8#x)", false},
      {R"(\\?\HID#VID_046D&PID_C31C&MI_00#7&1&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd})", false},
      {"", false},
  };
  std::vector<std::string> all;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(is_xiaomi_remote_hid_path(c.path), c.remote) << c.path;
    all.emplace_back(c.path);
    if (c.remote) expected.emplace_back(c.path);
  }
  // choose_remote_hid_path keeps only the matching paths, in their input order, because expected
  // was built in the same order.
  EXPECT_EQ(choose_remote_hid_path(all), expected);
  // Only the ASCII letters change case. The backslashes and punctuation stay as they are.
  EXPECT_EQ(lower_ascii_path("\\\\?\\HID#VID_2717&Pid_32B8"), "\\\\?\\hid#vid_2717&pid_32b8");
}

TEST(RemoteEdgeClaims, DeadlinesOnTheInputClock) {
  base::ManualClock clock;
  // The clock is installed before the reset, so the edge state and input_clock_ms start from this
  // manual clock.
  base::set_default_clock(&clock);
  reset_remote_edges_for_tests();
  EXPECT_EQ(input_clock_ms(), 0u);
  clock.advance(1500ms);
  claim_remote_button(RemoteButton::ok, kRemoteClaimWindowMs);
  // A window of 0 is stretched to 1 ms. At 1500 ms, ok with kRemoteClaimWindowMs gives 5500, and
  // back gives 1501.
  claim_remote_button(RemoteButton::back, 0);  // at least 1 ms
  auto& seen = remote_edge_seen_until();
  EXPECT_EQ(seen[static_cast<std::size_t>(RemoteButton::ok)].load(), 5500u);
  EXPECT_EQ(seen[static_cast<std::size_t>(RemoteButton::back)].load(), 1501u);
  EXPECT_EQ(seen[static_cast<std::size_t>(RemoteButton::tv)].load(), 0u);
  clear_remote_edge_claims();
  // clear_remote_edge_claims zeroes every button's deadline, including ones that were never
  // claimed.
  for (auto& entry : seen) EXPECT_EQ(entry.load(), 0u);
  reset_remote_edges_for_tests();
  base::set_default_clock(nullptr);
}

// The key gate's wait for the listener's stamp, on a manual clock: up to 60 ms.
class RemoteClaimWaitTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kWaitMs = 60;

  // The constructor installs the clock before resetting, and the destructor undoes the two steps
  // in reverse order, so the next test finds the default clock again.
  RemoteClaimWaitTest() {
    base::set_default_clock(&clock_);
    reset_remote_edges_for_tests();
    (void)input_clock_ms();
  }
  ~RemoteClaimWaitTest() override {
    reset_remote_edges_for_tests();
    base::set_default_clock(nullptr);
  }
  // The wait on its own thread; the test's end lets it go by its deadline.
  std::unique_ptr<quelto::testing::TestTask<bool>> start_wait(RemoteButton button) {
    // The second lambda is the release step. It advances the clock by the full wait so that a wait
    // still parked at teardown reaches its deadline and the thread can be joined.
    auto waiting = std::make_unique<quelto::testing::TestTask<bool>>(
        [button] { return wait_for_remote_claim(button, input_clock_ms() + kWaitMs); },
        [this] { clock_.advance(std::chrono::milliseconds(kWaitMs)); });
    // Waiting until the worker sleeps on the clock means any later advance or claim happens after
    // the wait has taken its deadline, which is input_clock_ms() + 60.
    EXPECT_TRUE(clock_.wait_for_waiters(1));
    return waiting;
  }

  base::ManualClock clock_;
};

TEST_F(RemoteClaimWaitTest, TheListenersClaimWakesTheWaitAtOnce) {
  auto waiting = start_wait(RemoteButton::ok);
  claim_remote_button(RemoteButton::ok, kRemoteClaimWindowMs);
  const bool answered = waiting->wait_for(quelto::testing::kPatience);
  // A wait that did not answer is pushed past its deadline before get(), so get() cannot block
  // forever.
  if (!answered) clock_.advance(std::chrono::milliseconds(kWaitMs));  // let a hung wait go
  EXPECT_TRUE(answered);
  EXPECT_TRUE(waiting->get());
}

TEST_F(RemoteClaimWaitTest, WithoutAClaimTheWaitEndsAtItsDeadline) {
  // A claim that ran out before the wait began does not count.
  claim_remote_button(RemoteButton::ok, 1);
  // The claim made at 0 lasts until 1. At time 1 it no longer counts, so a deadline is exclusive.
  clock_.advance(1ms);
  EXPECT_FALSE(remote_button_claimed(RemoteButton::ok, input_clock_ms()));
  auto waiting = start_wait(RemoteButton::ok);
  // The deadline is 1 + 60 = 61. At 60 the wait must still be asleep, and the next 1 ms ends it
  // with false.
  clock_.advance(59ms);
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // it has seen the time and waits on
  EXPECT_FALSE(waiting->wait_for(0ms));
  clock_.advance(1ms);
  EXPECT_FALSE(waiting->get());
  // At the deadline itself a claim is too late.
  claim_remote_button(RemoteButton::ok, kRemoteClaimWindowMs);
  // At 61 the claim runs until 61 + kRemoteClaimWindowMs. A wait whose deadline is the current
  // time still returns false.
  EXPECT_FALSE(wait_for_remote_claim(RemoteButton::ok, input_clock_ms()));
}

}  // namespace
}  // namespace quelto::windows
