/*
 * Checks on its own thread whether the input method reacted to the dictation chord. After
 * kWetypeFirstWait it drops out if the session stopped streaming or the stream epoch moved on,
 * then judges a fresh microphone reading against the baseline taken at the press. When there was
 * no reaction, it either gives up with the user text once the attempt count reaches
 * kWetypeMaxAttempts, or cycles the input method, waits, checks again and sends a ChordRetry; the
 * worker presses again and starts a check for the next attempt.
 */
#include "quelto-windows/ble/wetype_check.h"

#include <mutex>
#include <string>
#include <utility>

#include "quelto-windows/link/link_log.h"

namespace quelto::windows {
namespace {

using model::VoiceSessionState;

// For example, at(1, 7) gives "attempt=1 epoch=7".
std::string at(std::uint32_t attempt, std::uint64_t epoch) {
  return "attempt=" + std::to_string(attempt) + " epoch=" + std::to_string(epoch);
}

struct StreamView {
  bool streaming = false;
  bool same_epoch = false;
};

// A null session reads as not streaming, and a null epoch counter as not the same epoch.
StreamView view(const WetypeCheckArgs& a) {
  StreamView v;
  if (a.session) {
    std::lock_guard lock(a.session->mutex);
    v.streaming = a.session->record.voice_state == VoiceSessionState::streaming;
  }
  v.same_epoch = a.current_epoch && a.current_epoch->load() == a.epoch;
  return v;
}

// The only reading that means "WeType did not react": it is not using the microphone and
// nothing in its history moved since the baseline.
bool unchanged_and_inactive(const WetypeMicObservation& now, const WetypeMicObservation& baseline) {
  return now.state == MicUseState::inactive && baseline.state != MicUseState::unknown &&
         now.last_used_start == baseline.last_used_start && now.entry_count >= baseline.entry_count;
}

enum class Verdict { reacted, unavailable, not_reacted };

// Checked in order: an unknown reading now, or an unknown baseline, cannot be judged; active use
// or a later last_used_start means it reacted; an earlier start or fewer entries than the baseline
// cannot be compared.
Verdict judge(const WetypeMicObservation& now, const WetypeMicObservation& baseline) {
  if (now.state == MicUseState::unknown) return Verdict::unavailable;
  if (now.state == MicUseState::active) return Verdict::reacted;
  if (baseline.state == MicUseState::unknown) return Verdict::unavailable;
  if (now.last_used_start > baseline.last_used_start) return Verdict::reacted;
  if (now.last_used_start < baseline.last_used_start || now.entry_count < baseline.entry_count) {
    return Verdict::unavailable;
  }
  return Verdict::not_reacted;
}

}  // namespace

// For example, attempt 1 waits 3000 ms; every attempt from 2 up waits 5000 ms.
std::chrono::milliseconds wetype_revive_wait(std::uint32_t attempt) {
  switch (attempt) {
    case 0: return std::chrono::milliseconds(2000);
    case 1: return std::chrono::milliseconds(3000);
    default: return std::chrono::milliseconds(5000);
  }
}

void run_wetype_check(WetypeCheckArgs a) {
  base::Clock& clock = a.env.clock_ref();
  clock.sleep_for(kWetypeFirstWait);

  const StreamView first = view(a);
  if (!first.streaming) {
    link_log_line(first.same_epoch ? std::string("wetype_check skipped reason=session_ended")
                                   : "wetype_check skipped reason=session_replaced epoch=" + std::to_string(a.epoch));
    return;
  }
  if (!first.same_epoch) {
    link_log_line("wetype_check skipped reason=session_replaced epoch=" + std::to_string(a.epoch));
    return;
  }
  switch (judge(read_wetype_microphone_consent(a.env), a.baseline)) {
    case Verdict::unavailable:
      link_log_line("wetype_check skipped reason=observation_unavailable " + at(a.attempt, a.epoch));
      return;
    case Verdict::reacted:
      link_log_line("wetype_check reacted=true " + at(a.attempt, a.epoch));
      return;
    case Verdict::not_reacted:
      break;
  }
  // Attempt 0 is the first press and each retry adds one, so checks 0, 1 and 2 can each ask for a
  // retry and check 3 gives up: at most three retries.
  if (a.attempt >= kWetypeMaxAttempts) {
    link_log_line("wetype_check final=not_reacted attempts=" + std::to_string(kWetypeMaxAttempts));
    if (a.session) {
      std::lock_guard lock(a.session->mutex);
      a.session->record.last_error = std::string(kWetypeNotReactedText);
    }
    return;
  }
  link_log_line("wetype_check reacted=false " + at(a.attempt, a.epoch) + " reviving");
  const bool revived = start_ime_cycle(a.env.ime()).has_value();
  link_log_line(std::string("wetype_revive result=") + (revived ? "ok" : "err") + " " + at(a.attempt, a.epoch));
  clock.sleep_for(wetype_revive_wait(a.attempt));

  const StreamView after = view(a);
  // The epoch is checked before the streaming state, so a replaced stream logs as replaced even if
  // it still streams.
  if (!after.same_epoch) {
    link_log_line("wetype_check skipped_retry reason=session_replaced epoch=" + std::to_string(a.epoch));
    return;
  }
  if (!after.streaming) {
    link_log_line("wetype_check skipped_retry reason=session_ended");
    return;
  }
  if (unchanged_and_inactive(read_wetype_microphone_consent(a.env), a.baseline)) {
    (void)a.worker.send(ChordRetryMessage{a.epoch, a.attempt + 1, a.baseline});
    return;
  }
  link_log_line("wetype_check skipped_retry reason=mic_active_or_unknown " + at(a.attempt, a.epoch));
}

}  // namespace quelto::windows
