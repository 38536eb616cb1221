/*
 * Runs the audio worker's render side: it takes WasapiRequest messages from a channel, owns the
 * RenderStream, a queue of mono samples and at most one pending finish, and publishes state
 * through AudioSnapshot under its mutex. Requests go select or restore, begin (streaming under a
 * generation), push, then finish (draining) or interrupt. After each request, and on timed wakeups
 * while a stream is started or a finish waits, pump writes queued samples, starts the stream after
 * its first write and answers the finish once playback has emptied. WASAPI failures release the
 * stream but keep the chosen endpoint for recovery.
 */
#include "quelto-windows/audio/wasapi_render_loop.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quelto-windows/audio/audio_endpoints.h"
#include "winport/runtime.h"
#include "base/saturating.h"

namespace quelto::windows {

using model::AudioPhase;
using model::AudioSnapshot;
using model::PlatformError;
using model::PlatformErrorKind;

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Streaming and draining both count as a voice session in use, so select, restore and begin refuse
// with wasapi_busy while either holds.
bool is_active_session(AudioPhase p) { return p == AudioPhase::streaming || p == AudioPhase::draining; }

class RenderLoop {
 public:
  RenderLoop(base::Receiver<WasapiRequest> requests, std::shared_ptr<AudioShared> shared, RenderContext context)
      : requests_(std::move(requests)), shared_(std::move(shared)), ctx_(std::move(context)) {}

  void run();

 private:
  // The one finish the loop is waiting to answer: the generation it belongs to, which is checked
  // again when draining ends, and the caller's reply channel.
  struct PendingFinish {
    std::uint64_t generation = 0;
    AudioReply<AudioSnapshot> reply;
    base::Clock::Instant started;
  };

  // False for the stop request.
  bool handle(WasapiRequest& request);
  void on_list(ListEndpointsRequest& r);
  void on_select(SelectEndpointRequest& r);
  void on_restore(RestoreEndpointRequest& r);
  void on_begin(BeginSessionRequest& r);
  AudioResult<AudioSnapshot> begin(std::uint64_t generation);
  void on_push(PushPcmRequest& r);
  void on_finish(FinishSessionRequest& r);
  void on_interrupt(InterruptSessionRequest& r);
  void on_stop();

  void pump();
  void write_queued();
  void drain();
  // Answers the pending finish with `error`, after failing the stream with it when asked.
  void finish_failed(const PlatformError& error, bool stream_failed = false);
  AudioResult<void> reset_render_stream();
  void fail_audio_stream(const PlatformError& error);

  // Log lines are dropped when no sink is set.
  void log(std::string line) const {
    if (ctx_.log) ctx_.log(std::move(line));
  }
  std::string elapsed_ms(base::Clock::Instant since) const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock.now() - since).count());
  }
  AudioSnapshot snapshot() const { return shared_->copy(); }

  template <class T>
  static void reply(AudioReply<T>& to, AudioResult<T> answer) {
    // A caller that stopped waiting has dropped its receiver; the answer goes nowhere.
    (void)to.try_send(std::move(answer));
  }

  base::Receiver<WasapiRequest> requests_;
  std::shared_ptr<AudioShared> shared_;
  RenderContext ctx_;
  // Empty while no endpoint is open, including after any failure has released it; begin tries to
  // reopen the named endpoint when it is empty.
  std::optional<RenderStream> stream_;
  // Mono samples waiting for buffer room. Only this thread touches the queue, and its size is
  // mirrored into queued_samples under the mutex.
  std::deque<std::int16_t> queue_;
  // Set by on_finish and cleared whenever it is answered. While it is set, the loop keeps waking
  // on the pump period so that drain can poll.
  std::optional<PendingFinish> pending_;
};

void RenderLoop::run() {
  log("audio_worker phase=started backend=wasapi direction=render sample_rate=16000 channels=1 sample_format=s16");
  // This thread's WASAPI calls need COM. If initialisation fails, the worker publishes a failed
  // phase and ends without serving any request.
  auto com = winport::co_initialize_ex(winport::kCoInitMultithreaded, ctx_.world);
  if (!com) {
    {
      std::lock_guard g(shared_->m);
      shared_->snapshot = AudioSnapshot{};
      shared_->snapshot.phase = AudioPhase::failed;
      shared_->snapshot.last_error = "WASAPI COM 初始化失败：" + com.error().text();
    }
    log("audio_worker phase=completed terminal_result=failed error_domain=com error_code=initialize_mta_failed "
        "reason=wasapi_apartment_unavailable retryable=false");
    // Releasing the receiver here, as at normal shutdown, ends the worker's side of the channel.
    requests_ = {};
    return;
  }
  log("audio_worker phase=ready result=passed com_apartment=mta");

  for (;;) {
    // Blocks without a deadline while nothing is playing or draining. Otherwise it wakes every
    // kRenderPumpPeriod, so samples keep flowing and drain can poll the padding even when no
    // request arrives.
    const bool timed = pending_ || (stream_ && stream_->started);
    auto next = timed ? requests_.recv_until(ctx_.clock.now() + kRenderPumpPeriod) : requests_.recv();
    if (next) {
      // A timeout falls through to pump just like a handled request, while a disconnected channel
      // ends the loop as the stop request does.
      if (!handle(*next)) break;
    } else if (next.error() == base::RecvError::disconnected) {
      break;
    }
    pump();
  }

  // The stream's COM interfaces are released before COM is uninitialised on this thread.
  release_render_stream(stream_);
  winport::co_uninitialize();
  requests_ = {};
  log("audio_worker phase=completed terminal_result=passed");
}

bool RenderLoop::handle(WasapiRequest& request) {
  return std::visit(
      [this](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ListEndpointsRequest>) {
          on_list(r);
        } else if constexpr (std::is_same_v<R, SelectEndpointRequest>) {
          on_select(r);
        } else if constexpr (std::is_same_v<R, RestoreEndpointRequest>) {
          on_restore(r);
        } else if constexpr (std::is_same_v<R, BeginSessionRequest>) {
          on_begin(r);
        } else if constexpr (std::is_same_v<R, PushPcmRequest>) {
          on_push(r);
        } else if constexpr (std::is_same_v<R, FinishSessionRequest>) {
          on_finish(r);
        } else if constexpr (std::is_same_v<R, InterruptSessionRequest>) {
          on_interrupt(r);
        } else {
          // Every variant alternative not matched above lands here as the stop request, and
          // returning false breaks the run loop.
          on_stop();
          return false;
        }
        return true;
      },
      request);
}

// Failures are logged and passed back unchanged; endpoint counts are logged only for a successful
// list.
void RenderLoop::on_list(ListEndpointsRequest& r) {
  const auto started = ctx_.clock.now();
  log("audio_endpoint action=list phase=requested");
  auto listed = enumerate_render_endpoints(ctx_.world);
  if (!listed) {
    log("audio_endpoint action=list phase=completed terminal_result=failed error_domain=wasapi "
        "error_code=enumeration_failed reason=render_endpoint_enumeration_failed retryable=true elapsed_ms=" +
        elapsed_ms(started));
    reply(r.reply, std::move(listed));
    return;
  }
  std::size_t cables = 0;
  std::size_t bluetooth = 0;
  for (const auto& e : *listed) {
    if (e.is_virtual_cable_candidate) ++cables;
    if (classify_endpoint_kind(e.id, e.name) == kEndpointKindBluetooth) ++bluetooth;
  }
  const std::size_t total = listed->size();
  // An endpoint can count both as a cable candidate and as Bluetooth, so the sum can exceed the
  // total. For example, total 5, cables 1, Bluetooth 1 gives others 3, while total 1, cables 1,
  // Bluetooth 1 gives 0 instead of wrapping.
  const std::size_t others = total > cables + bluetooth ? total - cables - bluetooth : 0;
  // Inactive endpoints are counted for the log line only and are not part of the reply.
  const InactiveEndpointCounts inactive = count_inactive_render_endpoints(ctx_.world);
  log("audio_endpoint action=list phase=completed terminal_result=passed active_count=" + num(total) +
      " active_virtual_cable_count=" + num(cables) + " active_bluetooth_count=" + num(bluetooth) +
      " active_other_count=" + num(others) + " inactive_state_observed=" + (inactive.observed ? "true" : "false") +
      " disabled_count=" + num(inactive.disabled) + " unplugged_count=" + num(inactive.unplugged) +
      " not_present_count=" + num(inactive.not_present) + " elapsed_ms=" + elapsed_ms(started));
  reply(r.reply, std::move(listed));
}

void RenderLoop::on_select(SelectEndpointRequest& r) {
  const std::uint64_t attempt_id = next_audio_attempt_id();
  const std::string attempt = num(attempt_id);
  const auto started = ctx_.clock.now();
  log("audio_endpoint attempt_id=" + attempt + " action=select phase=requested source=user");

  if (is_active_session(snapshot().phase)) {
    log("audio_endpoint attempt_id=" + attempt +
        " action=select phase=completed terminal_result=failed error_domain=state error_code=audio_busy "
        "reason=active_voice_session retryable=true elapsed_ms=" +
        elapsed_ms(started));
    reply<AudioSnapshot>(r.reply, base::fail(PlatformError::wasapi_busy()));
    return;
  }

  // The old stream and its queued samples go before the new endpoint opens, so a failed open
  // leaves no stream at all.
  release_render_stream(stream_);
  queue_.clear();
  auto opened = open_render_endpoint(ctx_, r.endpoint_id, attempt_id);
  if (!opened) {
    {
      std::lock_guard g(shared_->m);
      // Resetting the whole snapshot also clears the selected endpoint, so a later begin reports
      // no_output_endpoint instead of recovering the device that failed to open.
      shared_->snapshot = AudioSnapshot{};
      shared_->snapshot.phase = AudioPhase::failed;
      shared_->snapshot.last_error = opened.error().display_text();
    }
    log("audio_endpoint attempt_id=" + attempt +
        " action=select phase=completed terminal_result=failed error_domain=wasapi error_code=open_failed "
        "reason=endpoint_format_or_state_unavailable retryable=true elapsed_ms=" +
        elapsed_ms(started));
    reply<AudioSnapshot>(r.reply, base::fail(std::move(opened).error()));
    return;
  }

  stream_ = std::move(*opened);
  AudioSnapshot s;
  s.phase = AudioPhase::ready;
  s.selected_endpoint_id = stream_->id;
  s.selected_endpoint_name = stream_->name;
  {
    std::lock_guard g(shared_->m);
    shared_->snapshot = s;
  }
  log("audio_endpoint attempt_id=" + attempt +
      " action=select phase=completed terminal_result=passed endpoint_kind=" + std::string(stream_->kind) +
      " format_autoconvert=true sample_rate=16000 channels=1 elapsed_ms=" + elapsed_ms(started));
  reply<AudioSnapshot>(r.reply, std::move(s));
}

void RenderLoop::on_restore(RestoreEndpointRequest& r) {
  if (is_active_session(snapshot().phase)) {
    reply<AudioSnapshot>(r.reply, base::fail(PlatformError::wasapi_busy()));
    return;
  }
  release_render_stream(stream_);
  queue_.clear();
  // restore_render_endpoint publishes the snapshot and writes its own log lines, so this handler
  // only passes its result on.
  reply<AudioSnapshot>(
      r.reply, restore_render_endpoint(ctx_, std::move(r.endpoint_id), std::move(r.endpoint_name), stream_, *shared_));
}

void RenderLoop::on_begin(BeginSessionRequest& r) {
  const std::string generation = num(r.generation);
  const auto started = ctx_.clock.now();
  log("audio_session generation=" + generation + " action=begin phase=requested");
  auto begun = begin(r.generation);
  if (begun) {
    log("audio_session generation=" + generation +
        " action=begin phase=completed terminal_result=passed queued_samples=" + num(begun->queued_samples) +
        " elapsed_ms=" + elapsed_ms(started));
  } else {
    // Only WASAPI failures tear the stream down; busy or no_output_endpoint rejections leave the
    // open stream and the phase as they were.
    if (begun.error().kind() == PlatformErrorKind::wasapi_failed) fail_audio_stream(begun.error());
    log("audio_session generation=" + generation +
        " action=begin phase=completed terminal_result=failed error_domain=audio error_code=" +
        std::string(wasapi_log_error_code(begun.error())) +
        " reason=begin_rejected retryable=true elapsed_ms=" + elapsed_ms(started));
  }
  reply(r.reply, std::move(begun));
}

AudioResult<AudioSnapshot> RenderLoop::begin(std::uint64_t generation) {
  if (!stream_) {
    const AudioSnapshot s = snapshot();
    // Both the id and the name are needed, since restore reopens only an id that is still listed
    // under the same name.
    if (!s.selected_endpoint_id || !s.selected_endpoint_name) {
      return base::fail(PlatformError::no_output_endpoint());
    }
    // Only the endpoint the user chose is tried again, never another one.
    log("audio_endpoint action=recover phase=requested reason=voice_press_after_failure same_device_only=true");
    restore_render_endpoint(ctx_, *s.selected_endpoint_id, *s.selected_endpoint_name, stream_, *shared_);
    if (!stream_) {
      // last_error is whatever restore published for this attempt; the fixed text covers a
      // snapshot that carries none.
      return base::fail(PlatformError::wasapi_failed(snapshot().last_error.value_or("原语音设备暂不可用")));
    }
  }
  // A second begin while a session streams or drains is refused here, after any recovery has
  // already run.
  if (is_active_session(snapshot().phase)) return base::fail(PlatformError::wasapi_busy());

  if (auto repaired = repair_cable_mute(ctx_, stream_->id, stream_->virtual_cable, "begin_session"); !repaired) {
    return base::fail(std::move(repaired).error());
  }
  if (auto unmuted = ensure_app_session_unmuted(ctx_, *stream_, "begin_session", true); !unmuted) {
    return base::fail(std::move(unmuted).error());
  }
  // Stop and Reset clear whatever the endpoint still holds from an earlier session before new
  // samples arrive. The stream is left not started, so pump prebuffers again.
  if (auto reset = stop_and_reset(*stream_, "重置 WASAPI 会话"); !reset) return base::fail(std::move(reset).error());
  queue_.clear();

  std::lock_guard g(shared_->m);
  // Only the phase, counters, generation and error change here; the selected endpoint fields stay
  // as select or restore set them.
  shared_->snapshot.phase = AudioPhase::streaming;
  shared_->snapshot.queued_samples = 0;
  shared_->snapshot.submitted_samples = 0;
  shared_->snapshot.generation = generation;
  shared_->snapshot.last_error.reset();
  return shared_->snapshot;
}

void RenderLoop::on_push(PushPcmRequest& r) {
  {
    std::lock_guard g(shared_->m);
    // Late audio of an old or finished session never plays into the current one.
    if (shared_->snapshot.phase != AudioPhase::streaming || shared_->snapshot.generation != r.generation) return;
    // A chunk that would push the queue past kPcmQueueCapacity is never partly taken. With 10
    // slots left, a push of 20 samples fails the whole stream with pcm_queue_full.
    if (queue_.size() + r.samples.size() <= kPcmQueueCapacity) {
      queue_.insert(queue_.end(), r.samples.begin(), r.samples.end());
      shared_->snapshot.queued_samples = queue_.size();
      return;
    }
  }
  // Reached only after the lock block closes, because fail_audio_stream locks the shared mutex
  // itself.
  fail_audio_stream(PlatformError::pcm_queue_full());
}

void RenderLoop::on_finish(FinishSessionRequest& r) {
  const std::string generation = num(r.generation);
  std::unique_lock lock(shared_->m);
  AudioSnapshot& s = shared_->snapshot;
  log("audio_session generation=" + generation + " action=finish phase=requested queued_samples=" +
      num(s.queued_samples) + " submitted_samples=" + num(s.submitted_samples));
  // A finish for another generation, or a second finish after the phase has moved to draining, is
  // answered at once and changes nothing.
  if (s.phase != AudioPhase::streaming || s.generation != r.generation) {
    lock.unlock();
    log("audio_session generation=" + generation +
        " action=finish phase=completed terminal_result=failed error_domain=state error_code=session_mismatch "
        "reason=stale_or_duplicate_finish retryable=false");
    reply<AudioSnapshot>(r.reply, base::fail(PlatformError::wasapi_foreign_session()));
    return;
  }
  // From here on, pushes are dropped because on_push accepts only the streaming phase. Drain runs
  // in pump right after this handler returns.
  s.phase = AudioPhase::draining;
  lock.unlock();
  // An older pending finish is dropped, which tells its caller the worker will not answer.
  pending_ = PendingFinish{r.generation, std::move(r.reply), ctx_.clock.now()};
}

void RenderLoop::on_interrupt(InterruptSessionRequest& r) {
  const auto started = ctx_.clock.now();
  const AudioSnapshot before = snapshot();
  const std::string generation = num(before.generation);
  log("audio_session generation=" + generation + " action=interrupt phase=requested queued_samples=" +
      num(before.queued_samples) + " submitted_samples=" + num(before.submitted_samples));
  // A waiting finish is answered as interrupted before the reset, so its caller learns why its
  // session ended.
  if (pending_) {
    reply<AudioSnapshot>(pending_->reply, base::fail(PlatformError::wasapi_interrupted()));
    pending_.reset();
  }
  // The generation in these log lines is the one from before the reset, which sets it to 0.
  auto reset = reset_render_stream();
  // On failure, reset_render_stream has already failed the stream, so the phase is left as failed.
  if (!reset) {
    log("audio_session generation=" + generation +
        " action=interrupt phase=completed terminal_result=failed error_domain=audio error_code=" +
        std::string(wasapi_log_error_code(reset.error())) +
        " reason=reset_failed retryable=true elapsed_ms=" + elapsed_ms(started));
    reply<AudioSnapshot>(r.reply, base::fail(std::move(reset).error()));
    return;
  }
  const AudioSnapshot after = snapshot();
  log("audio_session generation=" + generation +
      " action=interrupt phase=completed terminal_result=passed next_phase=" +
      std::string(model::wire_name(after.phase)) + " elapsed_ms=" + elapsed_ms(started));
  reply<AudioSnapshot>(r.reply, after);
}

// Answers any waiting finish as worker_unavailable, then resets the stream. A reset failure is
// ignored because run releases the stream once this request ends the loop.
void RenderLoop::on_stop() {
  log("audio_worker phase=stopping reason=app_shutdown");
  if (pending_) {
    reply<AudioSnapshot>(pending_->reply, base::fail(PlatformError::wasapi_worker_unavailable()));
    pending_.reset();
  }
  (void)reset_render_stream();
}

// Returns the loop to an idle phase: ready with a stream, failed when an endpoint is still named
// but not open, and unconfigured when none is named. submitted_samples is left as it was.
AudioResult<void> RenderLoop::reset_render_stream() {
  queue_.clear();
  if (stream_) {
    if (auto reset = stop_and_reset(*stream_, "中断 WASAPI 会话"); !reset) {
      fail_audio_stream(reset.error());
      return reset;
    }
  }
  std::lock_guard g(shared_->m);
  AudioSnapshot& s = shared_->snapshot;
  if (stream_) {
    s.phase = AudioPhase::ready;
    s.last_error.reset();
  } else {
    s.phase = s.selected_endpoint_id ? AudioPhase::failed : AudioPhase::unconfigured;
  }
  s.queued_samples = 0;
  s.generation = 0;
  return {};
}

void RenderLoop::pump() {
  // While the stream is started, the app session's mute state is rechecked once
  // kSessionWatchPeriod has passed since last_session_check. A failing check fails the whole
  // stream.
  if (stream_ && stream_->started && ctx_.clock.now() - stream_->last_session_check >= kSessionWatchPeriod) {
    if (auto watched = ensure_app_session_unmuted(ctx_, *stream_, "stream_watch", false); !watched) {
      fail_audio_stream(watched.error());
    }
  }
  // Before the first start, writing waits until kPrebufferSamples have queued, unless a finish is
  // pending, so a clip shorter than the prebuffer still plays. stream_ is checked again because
  // the watch above may have released it.
  if (stream_ && (stream_->started || pending_ || queue_.size() >= kPrebufferSamples)) write_queued();
  // drain polls on each pump until both the queue and the endpoint buffer are empty.
  if (pending_) drain();
}

void RenderLoop::write_queued() {
  // Frames and samples are the same count here because the stream is mono.
  auto room = free_frames(*stream_);
  if (!room) {
    fail_audio_stream(room.error());
    return;
  }
  // Only queued audio is written: an empty queue writes nothing, never silence.
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(queue_.size(), *room));
  if (n > 0) {
    if (auto written = write_frames(*stream_, queue_, n); !written) {
      fail_audio_stream(written.error());
      return;
    }
    // Samples are removed only after a successful write. For example, 500 queued samples and 320
    // free frames write 320 and leave 180 for the next pump.
    queue_.erase(queue_.begin(), queue_.begin() + n);
    if (!stream_->started) {
      // Start follows the first write, so the endpoint begins with queued audio in its buffer
      // rather than an empty one.
      if (auto started = start_stream(*stream_); !started) {
        fail_audio_stream(started.error());
        return;
      }
      log("audio_stream phase=started result=passed endpoint_kind=" + std::string(stream_->kind) +
          " prebuffer_samples=" + num(kPrebufferSamples) + " first_write_frames=" + num(n));
      // The session is checked again right after Start, and this time the result is always logged.
      if (auto unmuted = ensure_app_session_unmuted(ctx_, *stream_, "after_start", true); !unmuted) {
        fail_audio_stream(unmuted.error());
        return;
      }
    }
  }
  std::lock_guard g(shared_->m);
  shared_->snapshot.queued_samples = queue_.size();
  // Runs even when nothing was written; the submitted count saturates at its type's maximum
  // instead of wrapping.
  shared_->snapshot.submitted_samples = base::saturating_add(shared_->snapshot.submitted_samples, n);
}

void RenderLoop::drain() {
  // A stream that was released while the finish waited cannot drain, so the finish fails without
  // the snapshot being touched.
  if (!stream_) {
    finish_failed(PlatformError::no_output_endpoint());
    return;
  }
  // Returning without an answer leaves pending_ set, so the next timed pump tries again.
  if (!queue_.empty()) return;
  // A stream that never started has nothing in the endpoint buffer, so the padding check is
  // skipped.
  if (stream_->started) {
    auto padding = current_padding(*stream_);
    if (!padding) {
      const PlatformError error = wasapi_step_failure("读取 WASAPI 排空状态", padding.error().display_text());
      finish_failed(error, true);
      return;
    }
    // Nonzero padding means earlier writes are still playing, so the finish waits for a later
    // tick.
    if (*padding > 0) return;
  }
  // Stop and Reset run only once the buffer has played out, so the tail of the clip is not cut
  // off.
  if (auto reset = stop_and_reset(*stream_, "结束 WASAPI 会话"); !reset) {
    finish_failed(reset.error(), true);
    return;
  }
  queue_.clear();

  std::unique_lock lock(shared_->m);
  AudioSnapshot& s = shared_->snapshot;
  // If the snapshot no longer carries this finish's generation, the finish is answered as
  // foreign_session and the phase is left as it is.
  if (s.generation != pending_->generation) {
    lock.unlock();
    finish_failed(PlatformError::wasapi_foreign_session());
    return;
  }
  s.phase = AudioPhase::ready;
  s.queued_samples = 0;
  s.last_error.reset();
  // Copied under the lock, so the log line and the reply both show the values the shared snapshot
  // held.
  const AudioSnapshot done = s;
  lock.unlock();
  log("audio_session generation=" + num(pending_->generation) +
      " action=finish phase=completed terminal_result=passed submitted_samples=" + num(done.submitted_samples) +
      " queued_samples=" + num(done.queued_samples));
  reply<AudioSnapshot>(pending_->reply, done);
  pending_.reset();
}

// Expects pending_ to be set, since it is dereferenced unchecked. With stream_failed the stream is
// released and the phase goes to failed; otherwise only the finish is answered.
void RenderLoop::finish_failed(const PlatformError& error, bool stream_failed) {
  // Taken out first: the stream failure must not answer it before its own line is written.
  PendingFinish finish = std::move(*pending_);
  pending_.reset();
  if (stream_failed) fail_audio_stream(error);
  log("audio_session generation=" + num(finish.generation) +
      " action=finish phase=completed terminal_result=failed error_domain=audio error_code=" +
      std::string(wasapi_log_error_code(error)) + " reason=drain_or_reset_failed retryable=true");
  reply<AudioSnapshot>(finish.reply, base::fail(error));
}

// Logs the error as a session failure when a session was streaming or draining, and otherwise as a
// failure before streaming. It answers any waiting finish with the same error and leaves the phase
// failed with the error's display text. The generation stays unchanged.
void RenderLoop::fail_audio_stream(const PlatformError& error) {
  const AudioSnapshot s = snapshot();
  const std::string code(wasapi_log_error_code(error));
  if (is_active_session(s.phase)) {
    log("audio_session generation=" + num(s.generation) +
        " action=stream phase=completed terminal_result=failed error_domain=audio error_code=" + code +
        " reason=wasapi_pipeline_failed retryable=true queued_samples=" + num(s.queued_samples) +
        " submitted_samples=" + num(s.submitted_samples));
  } else {
    log("audio_pipeline event=failure phase=observed error_domain=audio error_code=" + code +
        " reason=pre_stream_failure retryable=true");
  }
  if (pending_) {
    reply<AudioSnapshot>(pending_->reply, base::fail(error));
    pending_.reset();
  }
  queue_.clear();
  release_render_stream(stream_);
  // The endpoint stays named, so the next begin can recover the same device.
  std::lock_guard g(shared_->m);
  shared_->snapshot.phase = AudioPhase::failed;
  shared_->snapshot.queued_samples = 0;
  shared_->snapshot.last_error = error.display_text();
}

}  // namespace

// Blocks the calling thread until a stop request arrives or the channel disconnects.
void wasapi_render_loop(base::Receiver<WasapiRequest> requests, std::shared_ptr<AudioShared> shared,
                        RenderContext context) {
  RenderLoop loop(std::move(requests), std::move(shared), std::move(context));
  loop.run();
}

}  // namespace quelto::windows
