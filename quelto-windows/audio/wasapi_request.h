#pragma once
// The requests on the audio worker's channel and the state it publishes. The channel is
// bounded to 32 requests; requests are served strictly in arrival order, so audio from the
// BLE worker and endpoint commands from the application interleave on it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "quelto-model/audio_status.h"
#include "quelto-windows/audio/wasapi_error.h"

namespace quelto::windows {

inline constexpr std::size_t kWasapiRequestCapacity = 32;

// Where the worker's log lines go (the diagnostic log unless a test captures them).
using AudioLog = std::function<void(std::string)>;

// The published snapshot: the only data the worker shares. The worker holds the lock only
// to read or write the snapshot.
struct AudioShared {
  mutable std::mutex m;
  model::AudioSnapshot snapshot;

  model::AudioSnapshot copy() const {
    std::lock_guard g(m);
    return snapshot;
  }
};

// A one-slot channel on which the worker answers; dropped unanswered, the caller learns
// that the worker is unavailable.
template <class T>
using AudioReply = base::Sender<AudioResult<T>>;

struct ListEndpointsRequest {
  AudioReply<std::vector<model::AudioEndpointEntry>> reply;
};
struct SelectEndpointRequest {
  std::string endpoint_id;
  AudioReply<model::AudioSnapshot> reply;
};
struct RestoreEndpointRequest {
  std::string endpoint_id;
  std::string endpoint_name;
  AudioReply<model::AudioSnapshot> reply;
};
struct BeginSessionRequest {
  std::uint64_t generation = 0;
  AudioReply<model::AudioSnapshot> reply;
};
struct PushPcmRequest {
  std::vector<std::int16_t> samples;
  std::uint64_t generation = 0;
};
// Answered when the drain completes.
struct FinishSessionRequest {
  std::uint64_t generation = 0;
  AudioReply<model::AudioSnapshot> reply;
};
struct InterruptSessionRequest {
  AudioReply<model::AudioSnapshot> reply;
};
struct StopRequest {};

using WasapiRequest =
    std::variant<ListEndpointsRequest, SelectEndpointRequest, RestoreEndpointRequest, BeginSessionRequest,
                 PushPcmRequest, FinishSessionRequest, InterruptSessionRequest, StopRequest>;

}  // namespace quelto::windows
