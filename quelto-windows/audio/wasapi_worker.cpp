/*
 * Builds the handle to the audio worker thread and turns each call into a request on the bounded
 * channel that thread serves. Command calls wrap a fresh one-slot reply channel into the request
 * and block until the worker answers, the reply limit passes, or the reply sender is dropped. PCM
 * pushes carry no reply; they retry a full channel with try_send and check the published snapshot
 * for a failed stream between tries. AudioShared's snapshot is the only worker state the handle
 * reads directly, and stopping sends StopRequest and then joins the thread at most once.
 */
#include "quelto-windows/audio/wasapi_worker.h"

#include <utility>

#include "base/log_sink.h"
#include "base/os_error.h"
#include "quelto-windows/audio/wasapi_render_loop.h"
#include "winport/world.h"

namespace quelto::windows {

using model::AudioPhase;
using model::AudioSnapshot;
using model::PlatformError;

std::shared_ptr<AudioWorker> start_wasapi_worker(WasapiWorkerOptions options) {
  // Each null or empty option falls back to the process-wide clock, the process-wide world or the
  // diagnostic log.
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::default_clock();
  winport::World& world = options.world != nullptr ? *options.world : winport::world();
  AudioLog log = base::or_diagnostic_log(std::move(options.log));

  // The channel is built on the same clock the handle uses for its deadlines and retry sleeps.
  auto channel = base::channel<WasapiRequest>(clock, kWasapiRequestCapacity);
  auto shared = std::make_shared<AudioShared>();
  RenderContext context{clock, world, log};
  auto spawned =
      base::spawn_named(kWasapiThreadName, [requests = std::move(channel.receiver), shared, context]() mutable {
        wasapi_render_loop(std::move(requests), shared, context);
      });
  std::optional<base::JoinHandle> thread;
  if (spawned) {
    thread = std::move(*spawned);
  } else {
    // The receiver went down with the thread body, so every request finds the worker gone.
    std::lock_guard g(shared->m);
    // The snapshot is reset first, so only the failed phase and the system's error text describe
    // the worker.
    shared->snapshot = AudioSnapshot{};
    shared->snapshot.phase = AudioPhase::failed;
    shared->snapshot.last_error = "无法启动 WASAPI 工作线程：" + base::os_error_message(spawned.error());
  }
  return std::make_shared<WasapiWorker>(std::move(channel.sender), std::move(shared), std::move(thread), clock,
                                        std::move(log));
}

WasapiWorker::WasapiWorker(base::Sender<WasapiRequest> requests, std::shared_ptr<AudioShared> shared,
                           std::optional<base::JoinHandle> thread, base::Clock& clock, AudioLog log)
    : requests_(std::move(requests)),
      shared_(std::move(shared)),
      clock_(clock),
      log_(std::move(log)),
      thread_(std::move(thread)) {}

// A later explicit stop, or this one after an explicit stop, finds thread_ empty and joins
// nothing.
WasapiWorker::~WasapiWorker() { stop_wasapi_worker(); }

AudioSnapshot WasapiWorker::snapshot() const { return shared_->copy(); }

template <class T, class Make>
AudioResult<T> WasapiWorker::request(Make make, base::Clock::Duration limit) {
  // One slot is enough because the worker sends at most one answer per request.
  auto reply = base::channel<AudioResult<T>>(clock_, 1);
  // A refused send is reported the same way as a reply sender dropped unanswered: the worker is
  // unavailable.
  if (!requests_.send(make(std::move(reply.sender)))) {
    return base::fail(PlatformError::wasapi_worker_unavailable());
  }
  // The deadline is absolute from now, so finish waits up to 3 s in total, including the drain,
  // and every other command waits up to 10 s.
  auto answer = reply.receiver.recv_until(clock_.now() + limit);
  if (answer) return std::move(*answer);
  // Any other receive error means the worker dropped the reply sender without answering.
  if (answer.error() == base::RecvError::timeout) return base::fail(PlatformError::wasapi_timeout());
  return base::fail(PlatformError::wasapi_worker_unavailable());
}

AudioResult<std::vector<model::AudioEndpointEntry>> WasapiWorker::wasapi_list_output_endpoints() {
  using List = std::vector<model::AudioEndpointEntry>;
  return request<List>([](AudioReply<List> reply) { return WasapiRequest{ListEndpointsRequest{std::move(reply)}}; },
                       kWasapiReplyLimit);
}

AudioResult<AudioSnapshot> WasapiWorker::wasapi_select_output_endpoint(std::string endpoint_id) {
  return request<AudioSnapshot>(
      [&](AudioReply<AudioSnapshot> reply) {
        return WasapiRequest{SelectEndpointRequest{std::move(endpoint_id), std::move(reply)}};
      },
      kWasapiReplyLimit);
}

AudioResult<AudioSnapshot> WasapiWorker::wasapi_restore_output_endpoint(std::string endpoint_id,
                                                                        std::string endpoint_name) {
  return request<AudioSnapshot>(
      [&](AudioReply<AudioSnapshot> reply) {
        return WasapiRequest{
            RestoreEndpointRequest{std::move(endpoint_id), std::move(endpoint_name), std::move(reply)}};
      },
      kWasapiReplyLimit);
}

AudioResult<AudioSnapshot> WasapiWorker::wasapi_begin_session(std::uint64_t generation) {
  return request<AudioSnapshot>(
      [&](AudioReply<AudioSnapshot> reply) {
        return WasapiRequest{BeginSessionRequest{generation, std::move(reply)}};
      },
      kWasapiReplyLimit);
}

AudioResult<AudioSnapshot> WasapiWorker::wasapi_finish_session(std::uint64_t generation) {
  return request<AudioSnapshot>(
      [&](AudioReply<AudioSnapshot> reply) {
        return WasapiRequest{FinishSessionRequest{generation, std::move(reply)}};
      },
      kWasapiFinishReplyLimit);
}

AudioResult<AudioSnapshot> WasapiWorker::wasapi_interrupt_session() {
  return request<AudioSnapshot>(
      [](AudioReply<AudioSnapshot> reply) { return WasapiRequest{InterruptSessionRequest{std::move(reply)}}; },
      kWasapiReplyLimit);
}

AudioResult<void> WasapiWorker::wasapi_push_pcm(std::vector<std::int16_t> samples, std::uint64_t generation) {
  const auto started = clock_.now();
  // The same message is offered again on every retry.
  WasapiRequest message{PushPcmRequest{std::move(samples), generation}};
  // Set on the first full channel, so only a push that actually waited logs its recovery and
  // elapsed time.
  bool waited = false;
  for (;;) {
    switch (requests_.try_send(std::move(message))) {
      case base::SendStatus::ok:
        if (waited) {
          log_("audio_enqueue generation=" + std::to_string(generation) +
               " result=passed reason=backpressure_recovered elapsed_ms=" +
               std::to_string(base::whole_ms(clock_.now() - started)));
        }
        return {};
      case base::SendStatus::disconnected:
        return base::fail(PlatformError::wasapi_worker_unavailable());
      case base::SendStatus::full:
        break;
    }
    waited = true;
    // With 5 ms sleeps and a 10 s limit, a push gives up after roughly 2000 tries.
    if (clock_.now() - started >= kWasapiPushLimit) {
      log_("audio_enqueue generation=" + std::to_string(generation) + " result=failed reason=worker_timeout");
      return base::fail(PlatformError::wasapi_timeout());
    }
    // A stream already marked failed ends the wait early with its error text, instead of retrying
    // until the limit.
    if (auto failure = wasapi_stream_failed()) return base::fail(PlatformError::wasapi_failed(std::move(*failure)));
    clock_.sleep_for(kWasapiPushRetry);
  }
}

std::optional<std::string> WasapiWorker::wasapi_stream_failed() const {
  std::lock_guard g(shared_->m);
  if (shared_->snapshot.phase != AudioPhase::failed) return std::nullopt;
  // A failed phase with no recorded error still yields a non-empty failure text.
  return shared_->snapshot.last_error.value_or("WASAPI 音频流失败");
}

void WasapiWorker::stop_wasapi_worker() {
  requests_.send(WasapiRequest{StopRequest{}});  // a worker already gone needs no request
  std::optional<base::JoinHandle> thread;
  {
    std::lock_guard g(thread_m_);
    thread.swap(thread_);
  }
  if (thread) thread->join();
}

}  // namespace quelto::windows
