#pragma once
// The WASAPI audio worker as the platform object and the BLE workers see it. The worker runs
// on its own thread; releasing the last reference stops that thread and joins it.
//
// Every operation but snapshot() and wasapi_stream_failed() is a request to the worker's
// thread. Requests with a reply wait at most 10 s (3 s for a finish): a worker that has
// ended answers "WASAPI audio worker is unavailable" at once, one that does not answer in
// time "WASAPI operation timed out"; a late answer goes nowhere.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelto-model/audio_status.h"
#include "quelto-windows/audio/wasapi_error.h"

namespace quelto::windows {

class AudioWorker {
 public:
  virtual ~AudioWorker() = default;

  // The worker's published state; never fails and never waits for the thread.
  virtual model::AudioSnapshot snapshot() const = 0;

  // --- Endpoints (the platform's operation set) ---
  // The active render endpoints, virtual-cable candidates first, then by name.
  virtual AudioResult<std::vector<model::AudioEndpointEntry>> wasapi_list_output_endpoints() = 0;
  // Opens `endpoint_id` as the output; refused while a voice session runs.
  virtual AudioResult<model::AudioSnapshot> wasapi_select_output_endpoint(std::string endpoint_id) = 0;
  // Reopens the saved endpoint, only when its id still exists under the same name. A
  // refusal or failure is reported in the snapshot it answers (phase failed, lastError).
  virtual AudioResult<model::AudioSnapshot> wasapi_restore_output_endpoint(std::string endpoint_id,
                                                                           std::string endpoint_name) = 0;

  // --- Voice sessions (the BLE worker), each under the voice session's generation ---
  virtual AudioResult<model::AudioSnapshot> wasapi_begin_session(std::uint64_t generation) = 0;
  // Queues the samples of one decoded packet without waiting for the worker. While the
  // request channel is full it retries every 5 ms, gives up when the stream has failed,
  // and times out after 10 s.
  virtual AudioResult<void> wasapi_push_pcm(std::vector<std::int16_t> samples, std::uint64_t generation) = 0;
  // Answered once everything queued has been played.
  virtual AudioResult<model::AudioSnapshot> wasapi_finish_session(std::uint64_t generation) = 0;
  virtual AudioResult<model::AudioSnapshot> wasapi_interrupt_session() = 0;
  // The failure text while the phase is failed (lastError, or "WASAPI 音频流失败" without
  // one); nothing otherwise.
  virtual std::optional<std::string> wasapi_stream_failed() const = 0;

  // Sends the shutdown request and joins the thread; later calls return at once. The
  // destructor does the same.
  virtual void stop_wasapi_worker() = 0;
};

}  // namespace quelto::windows
