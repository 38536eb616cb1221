#pragma once
// The bridge relay's transfers: one thread drives every request the pages make to the
// assistant (libcurl's multi interface), so a request that waits on an assistant that does
// not answer holds no thread that other commands need. That thread only moves bytes: what
// the caller does with an outcome runs on a completion thread, one for failures and short
// replies and one for long replies. At most `capacity` requests are under way at once,
// finished ones waiting for their completion included; a request beyond that is refused at
// once rather than queued. The requests of one group (the window that made them) can be
// ended together, when that window's page is gone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/assistant/bridge_client.h"
#include "base/result.h"

namespace quelto::app::assistant {

inline constexpr std::size_t kBridgeTransferCapacity = 32;

class BridgeTransferLoop {
 public:
  using Outcome = base::Expected<BridgeReply, BridgeFailure>;
  using Done = std::function<void(Outcome)>;
  enum class Start : std::uint8_t {
    started,  // `done` will be called once, on a completion thread of the loop
    full,     // `capacity` requests are under way: nothing was started
    failed,   // the request or the loop could not be set up: nothing was started
  };

  explicit BridgeTransferLoop(std::size_t capacity = kBridgeTransferCapacity);
  // Ends every request under way (each `done` gets a cancelled failure) and joins the threads,
  // once every `done` has run.
  ~BridgeTransferLoop();
  BridgeTransferLoop(const BridgeTransferLoop&) = delete;
  BridgeTransferLoop& operator=(const BridgeTransferLoop&) = delete;

  // `arrived` is when the call that makes the request came in: a cancellation of its group
  // for an instant after it ends it, whether it comes before the request is started here,
  // while it is made ready, or once it runs.
  Start start(BridgeRequest request, std::string group, std::chrono::steady_clock::time_point arrived, Done done);
  // Ends the requests of `group` whose call arrived before `before`, those started later
  // included; their `done` gets a cancelled failure. Only the order of the instants is read.
  void cancel_group(std::string_view group, std::chrono::steady_clock::time_point before);
  // Requests under way (started, and not yet at the start of their completion).
  std::size_t under_way() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process's loop, made on first use and never destroyed.
BridgeTransferLoop& bridge_relay_transfers();

}  // namespace quelto::app::assistant
