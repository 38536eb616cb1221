#pragma once
// The body of the thread "quelto-wasapi": serves the requests in arrival order and, between
// them, pumps the PCM queue into the open stream every 5 ms while audio flows.

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/channel.h"
#include "quelto-windows/audio/render_stream.h"
#include "quelto-windows/audio/wasapi_request.h"

namespace quelto::windows {

// Two seconds of 16 kHz audio; more fails the stream rather than growing the queue.
inline constexpr std::size_t kPcmQueueCapacity = 32000;
// The first write waits for 30 ms of audio, unless a finish is pending.
inline constexpr std::size_t kPrebufferSamples = 480;
inline constexpr auto kRenderPumpPeriod = std::chrono::milliseconds(5);
inline constexpr auto kSessionWatchPeriod = std::chrono::milliseconds(100);

// Runs until the stop request or until every handle is gone; `requests` is dropped on the
// way out, so later requests find the worker unavailable.
void wasapi_render_loop(base::Receiver<WasapiRequest> requests, std::shared_ptr<AudioShared> shared,
                        RenderContext context);

}  // namespace quelto::windows
