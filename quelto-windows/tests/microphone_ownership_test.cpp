/*
 * Tests the bookkeeping for who owns the microphone. At most one OS thread id owns it at a time,
 * and a claimant that is refused goes into a waiter set. A table of calls checks the owner and the
 * waiters after every step. A second test checks voice_owner_check, which answers for the calling
 * thread against the shared link state.
 */
#include "quelto-windows/link/microphone_ownership.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "quelto-windows/link/phase_registry.h"

namespace quelto::windows {
namespace {

enum class Op { claim, release, forget, release_and_forget, owned_by_or_free };

// Each row holds a call, the thread id it acts for, the expected result where the call returns
// one, and the owner and waiters expected right after the call.
struct Step {
  Op op;
  OsThreadId worker;
  bool answer;  // claim and owned_by_or_free only
  std::optional<OsThreadId> owner;
  std::set<OsThreadId> waiters;
};

// The rows show that owned_by_or_free is true for the owner or when nobody owns the microphone. A
// release by a non-owner changes nothing. release_and_forget on a waiter only removes it from the
// waiters.
TEST(MicrophoneOwnershipTest, ClaimReleaseForgetSequence) {
  const Step steps[] = {
      {Op::owned_by_or_free, 2, true, std::nullopt, {}},
      {Op::claim, 1, true, 1, {}},
      {Op::claim, 1, true, 1, {}},  // the owner asking again
      {Op::claim, 2, false, 1, {2}},
      {Op::owned_by_or_free, 2, false, 1, {2}},
      {Op::owned_by_or_free, 1, true, 1, {2}},
      {Op::release, 2, false, 1, {2}},  // only the owner releases
      {Op::release, 1, false, std::nullopt, {2}},
      // A waiter is refused even with the microphone free, until it has been forgotten.
      {Op::claim, 2, false, std::nullopt, {2}},
      {Op::owned_by_or_free, 2, true, std::nullopt, {2}},
      {Op::forget, 2, false, std::nullopt, {}},
      {Op::claim, 2, true, 2, {}},
      {Op::claim, 3, false, 2, {3}},
      {Op::forget, 2, false, 2, {3}},  // forgetting the owner does not release it
      {Op::release_and_forget, 3, false, 2, {}},
      {Op::release_and_forget, 2, false, std::nullopt, {}},
  };
  MicrophoneOwnership mic;
  int index = 0;
  for (const Step& s : steps) {
    // SCOPED_TRACE labels each failure with the index of the row that produced it.
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (s.op) {
      case Op::claim:
        EXPECT_EQ(mic.claim(s.worker), s.answer);
        break;
      case Op::release:
        mic.release(s.worker);
        break;
      case Op::forget:
        mic.forget(s.worker);
        break;
      case Op::release_and_forget:
        mic.release_and_forget(s.worker);
        break;
      case Op::owned_by_or_free:
        EXPECT_EQ(mic.owned_by_or_free(s.worker), s.answer);
        break;
    }
    EXPECT_EQ(mic.owner(), s.owner);
    EXPECT_EQ(mic.waiters(), s.waiters);
  }
}

TEST(MicrophoneOwnershipTest, VoiceOwnerCheckAsksForTheCallingThread) {
  // The ownership is shared link state, so it is reset at the start and again at the end to keep
  // it from leaking between tests.
  reset_link_state_for_tests();
  EXPECT_TRUE(voice_owner_check());  // nobody owns it
  ASSERT_TRUE(microphone_ownership().claim(current_os_thread_id()));
  EXPECT_TRUE(voice_owner_check());

  bool other_may_stop = true;
  // The thread is joined before other_may_stop is read, so its write is visible. A thread other
  // than the owner gets false.
  std::thread([&] { other_may_stop = voice_owner_check(); }).join();
  EXPECT_FALSE(other_may_stop);
  reset_link_state_for_tests();
}

}  // namespace
}  // namespace quelto::windows
