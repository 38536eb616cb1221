#pragma once
// The WASAPI render worker: the thread "quelto-wasapi" that plays decoded remote voice into
// the selected render endpoint, and the handle through which everyone else reaches it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "quelto-windows/audio/audio_worker.h"
#include "quelto-windows/audio/wasapi_request.h"

namespace quelto::winport {
class World;
}

namespace quelto::windows {

inline constexpr auto kWasapiReplyLimit = std::chrono::seconds(10);
inline constexpr auto kWasapiFinishReplyLimit = std::chrono::seconds(3);
// How long an audio push keeps retrying a full channel, and how often.
inline constexpr auto kWasapiPushLimit = std::chrono::seconds(10);
inline constexpr auto kWasapiPushRetry = std::chrono::milliseconds(5);

inline constexpr const char* kWasapiThreadName = "quelto-wasapi";

struct WasapiWorkerOptions {
  base::Clock* clock = nullptr;     // null: the process-wide clock
  winport::World* world = nullptr;  // null: the process-wide world
  AudioLog log;                     // empty: the diagnostic log
};

// Starts the worker thread. Never fails: when the thread cannot be created the snapshot
// shows phase failed with "无法启动 WASAPI 工作线程：" and the system's text, and every
// request answers that the worker is unavailable.
std::shared_ptr<AudioWorker> start_wasapi_worker(WasapiWorkerOptions options = {});

// The handle: the sending side of the request channel, the published snapshot and the
// thread. Built by start_wasapi_worker; tests build one on a channel they serve themselves.
class WasapiWorker final : public AudioWorker {
 public:
  WasapiWorker(base::Sender<WasapiRequest> requests, std::shared_ptr<AudioShared> shared,
               std::optional<base::JoinHandle> thread, base::Clock& clock, AudioLog log);
  ~WasapiWorker() override;
  WasapiWorker(const WasapiWorker&) = delete;
  WasapiWorker& operator=(const WasapiWorker&) = delete;

  model::AudioSnapshot snapshot() const override;
  AudioResult<std::vector<model::AudioEndpointEntry>> wasapi_list_output_endpoints() override;
  AudioResult<model::AudioSnapshot> wasapi_select_output_endpoint(std::string endpoint_id) override;
  AudioResult<model::AudioSnapshot> wasapi_restore_output_endpoint(std::string endpoint_id,
                                                                   std::string endpoint_name) override;
  AudioResult<model::AudioSnapshot> wasapi_begin_session(std::uint64_t generation) override;
  AudioResult<void> wasapi_push_pcm(std::vector<std::int16_t> samples, std::uint64_t generation) override;
  AudioResult<model::AudioSnapshot> wasapi_finish_session(std::uint64_t generation) override;
  AudioResult<model::AudioSnapshot> wasapi_interrupt_session() override;
  std::optional<std::string> wasapi_stream_failed() const override;
  void stop_wasapi_worker() override;

 private:
  // Sends the request that `make` builds around a fresh reply sender and waits `limit`.
  template <class T, class Make>
  AudioResult<T> request(Make make, base::Clock::Duration limit);

  base::Sender<WasapiRequest> requests_;
  std::shared_ptr<AudioShared> shared_;
  base::Clock& clock_;
  AudioLog log_;
  std::mutex thread_m_;
  std::optional<base::JoinHandle> thread_;
};

}  // namespace quelto::windows
