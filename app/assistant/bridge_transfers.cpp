#include "app/assistant/bridge_transfers.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"

namespace quelto::app::assistant {
namespace {

struct Transfer {
  std::unique_ptr<PreparedBridgeRequest> prepared;
  std::string group;
  std::chrono::steady_clock::time_point arrived;
  BridgeTransferLoop::Done done;
  bool cancelled = false;  // its group was ended after it arrived, before it was handed over
};

struct Finished {
  BridgeTransferLoop::Done done;
  BridgeTransferLoop::Outcome outcome;
};

BridgeFailure cancelled() { return BridgeFailure{BridgeFailure::Kind::cancelled, "the request was ended"}; }

// What the completion lanes wait with: their waits have no deadline, and the process's clock
// may be a test's for a while.
base::RealClock& lane_clock() {
  static auto* clock = new base::RealClock();
  return *clock;
}

// A reply longer than this (the default cap, what the status and configuration calls get)
// is completed on the lane for long replies.
constexpr std::size_t kQuickReplyBytes = kMaxBridgeReplyBytes;

bool is_long(const BridgeTransferLoop::Outcome& outcome) { return outcome && outcome->body.size() > kQuickReplyBytes; }

}  // namespace

struct BridgeTransferLoop::Impl {
  explicit Impl(std::size_t capacity) : capacity(capacity), multi(curl_multi_init()) {}
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  const std::size_t capacity;
  CURLM* const multi;
  base::JoinHandle thread;

  // The completions, off the transfer thread: what the caller does with a reply (parsing it,
  // answering its page) takes as long as the reply is, and the transfers under way must go
  // on meanwhile, or their replies sit unread until curl's time limit ends them. Two lanes,
  // each one thread taking its finished transfers in order: failures and replies of up to
  // kQuickReplyBytes, and the long replies, so a short answer never waits behind a long
  // one's completion.
  struct Lane {
    base::Sender<Finished> to;
    base::JoinHandle thread;
  };
  Lane quick;
  Lane slow;

  mutable std::mutex m;
  std::vector<Transfer> incoming;       // started, not yet handed to the multi handle
  // A group's requests started before `before` are to end.
  struct Cancel {
    std::string group;
    std::chrono::steady_clock::time_point before;
  };
  std::vector<Cancel> cancels;
  // Each group's latest cancellation: a request whose call arrived before it and that is
  // started only now (it was on its way) is ended all the same.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> ended_before;
  // Incoming, running, and finished until their completion begins: a finished reply keeps its
  // place while it waits for its lane, so at most `capacity` replies are held at once.
  std::size_t count = 0;
  bool stopping = false;

  // The loop thread's own.
  std::map<CURL*, Transfer> running;

  void wake() const { curl_multi_wakeup(multi); }

  // One turn: take what came in, end what was cancelled, move the transfers on, collect the
  // finished ones. False once the loop is to stop.
  bool turn(std::vector<Finished>& finished) {
    std::vector<Transfer> added;
    std::vector<Cancel> groups;
    {
      std::lock_guard lock(m);
      if (stopping) return false;
      added.swap(incoming);
      groups.swap(cancels);
    }
    for (Transfer& t : added) {
      if (t.cancelled) {
        finished.push_back({std::move(t.done), base::fail(cancelled())});
        continue;
      }
      CURL* easy = static_cast<CURL*>(t.prepared->handle());
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        finished.push_back({std::move(t.done), base::fail(BridgeFailure{BridgeFailure::Kind::client, "curl_multi_add_handle failed"})});
        continue;
      }
      running.emplace(easy, std::move(t));
    }
    for (const Cancel& cancel : groups) {
      for (auto it = running.begin(); it != running.end();) {
        if (it->second.group != cancel.group || it->second.arrived >= cancel.before) {
          ++it;
          continue;
        }
        curl_multi_remove_handle(multi, it->first);
        finished.push_back({std::move(it->second.done), base::fail(cancelled())});
        it = running.erase(it);
      }
    }
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = running.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (it == running.end()) continue;
      finished.push_back({std::move(it->second.done), it->second.prepared->outcome(code)});
      running.erase(it);
    }
    return true;
  }

  // The place of a finished transfer is given up as its completion begins.
  void complete(Finished& f) {
    {
      std::lock_guard lock(m);
      count -= std::min<std::size_t>(count, 1);
    }
    if (f.done) f.done(std::move(f.outcome));
  }

  // Hands the finished transfers to their lanes (to this thread when a lane has none).
  void settle(std::vector<Finished>& finished) {
    for (Finished& f : finished) {
      Lane& lane = is_long(f.outcome) ? slow : quick;
      if (!lane.thread.joinable() || lane.to.try_send(std::move(f)) != base::SendStatus::ok) complete(f);
    }
    finished.clear();
  }

  void start_lane(Lane& lane, std::string name) {
    auto [to, from] = base::unbounded_channel<Finished>(lane_clock());
    // The lane ends once the loop has let go of its sender and it has completed everything.
    auto thread = base::spawn_named(std::move(name), [this, from = std::move(from)]() mutable {
      for (auto next = from.recv(); next; next = from.recv()) complete(*next);
    });
    if (!thread) return;
    lane.to = std::move(to);
    lane.thread = std::move(*thread);
  }

  // Once the loop's thread has ended: every completion handed over runs, then the lanes end.
  void close_lanes() {
    for (Lane* lane : {&quick, &slow}) {
      lane->to = base::Sender<Finished>();
      lane->thread.join();
    }
  }

  void run() {
    std::vector<Finished> finished;
    while (turn(finished)) {
      settle(finished);
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, 1000, &ready);
    }
    settle(finished);
    // Stopping: whatever is still under way ends now.
    std::vector<Transfer> left;
    {
      std::lock_guard lock(m);
      left.swap(incoming);
    }
    for (auto& [easy, t] : running) {
      curl_multi_remove_handle(multi, easy);
      finished.push_back({std::move(t.done), base::fail(cancelled())});
    }
    running.clear();
    for (Transfer& t : left) finished.push_back({std::move(t.done), base::fail(cancelled())});
    settle(finished);
  }
};

BridgeTransferLoop::BridgeTransferLoop(std::size_t capacity) : impl_(std::make_shared<Impl>(capacity)) {
  if (impl_->multi == nullptr) return;
  // The lanes run until the destructor ends them, which it does before `impl_` goes.
  impl_->start_lane(impl_->quick, "quelto-bridge-replies");
  impl_->start_lane(impl_->slow, "quelto-bridge-long-replies");
  auto thread = base::spawn_named("quelto-bridge-relay", [impl = impl_] { impl->run(); });
  if (thread) impl_->thread = std::move(*thread);
}

BridgeTransferLoop::~BridgeTransferLoop() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  if (impl_->multi != nullptr) impl_->wake();
  impl_->thread.join();
  impl_->close_lanes();
}

BridgeTransferLoop::Start BridgeTransferLoop::start(BridgeRequest request, std::string group,
                                                    std::chrono::steady_clock::time_point arrived, Done done) {
  if (impl_->multi == nullptr || !impl_->thread.joinable()) return Start::failed;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopping) return Start::failed;
    if (impl_->count >= impl_->capacity) return Start::full;
    ++impl_->count;  // held while the request is made ready
  }
  auto prepared = PreparedBridgeRequest::make(std::move(request));
  {
    std::lock_guard lock(impl_->m);
    if (!prepared || impl_->stopping) {
      --impl_->count;
      return Start::failed;
    }
    // Checked under the lock cancel_group takes: a cancellation either came first and is seen
    // here, or comes later and finds the request handed over.
    const auto ended = impl_->ended_before.find(group);
    const bool cancelled = ended != impl_->ended_before.end() && arrived < ended->second;
    impl_->incoming.push_back(Transfer{std::move(*prepared), std::move(group), arrived, std::move(done), cancelled});
  }
  impl_->wake();
  return Start::started;
}

void BridgeTransferLoop::cancel_group(std::string_view group, std::chrono::steady_clock::time_point before) {
  {
    std::lock_guard lock(impl_->m);
    // Those not yet handed over end at the loop's next turn, with the running ones.
    impl_->cancels.push_back(Impl::Cancel{std::string(group), before});
    auto [ended, added] = impl_->ended_before.try_emplace(std::string(group), before);
    if (!added) ended->second = std::max(ended->second, before);
  }
  impl_->wake();
}

std::size_t BridgeTransferLoop::under_way() const {
  std::lock_guard lock(impl_->m);
  return impl_->count;
}

BridgeTransferLoop& bridge_relay_transfers() {
  static auto* loop = new BridgeTransferLoop();
  return *loop;
}

}  // namespace quelto::app::assistant
